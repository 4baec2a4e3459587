#include "request_id.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace ds {

std::string new_request_id() {
    // One generator per call: it holds no state worth sharing and is not safe to share.
    boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

}  // namespace ds
