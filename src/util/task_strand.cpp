/*
 * Makes a new strand on each call, first unwrapping one strand layer so that strands do not nest.
 */
#include "util/task_strand.hpp"

#include <boost/asio/strand.hpp>

namespace kestrino::util {

namespace asio = boost::asio;

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return asio::make_strand(strand->get_inner_executor());
    return asio::make_strand(ex);
}

}  // namespace kestrino::util
