/*
 * Base of the messages: holds a replaceable request id and the type of service passed to the
 * constructor.
 */
#include <devscout/event.hpp>

namespace ds {

event::event(sdk::system::event_type type) : type_of_service_{type} {}

event::~event() = default;

std::string event::request_id() const { return request_id_; }

sdk::system::event_type event::type_of_service() const { return type_of_service_; }

void event::set_request_id(const std::string& request_id) { request_id_ = request_id; }

}  // namespace ds
