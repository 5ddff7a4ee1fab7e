/*
 * Codes of the D-Bus server binding; the is_error_code_enum specialization below lets a
 * server_error convert implicitly to std::error_code through this make_error_code.
 */
#pragma once
#include <string>
#include <system_error>

#include "foundation/error_category.h"

// Failures of the D-Bus server binding.
enum class server_error : int {
    not_connected = 4096,
    invalid_connection = 4097,
    path_not_set = 4098,
    path_in_use = 4099,
    interface_in_use = 4100,
    bus_in_use = 4101,
    invalid_name = 4102,
    invalid_sender = 4103,
    register_failure = 4104,
    not_registered = 4105,
    // What a route row sends as the error envelope when its worker throws or gives neither an
    // envelope nor an error.
    internal_error = 4106,
};

class server_category : public foundation::table_category {
public:
    server_category();
};

const std::error_category& make_server_category();
std::error_code make_error_code(server_error e);
std::error_condition make_error_condition(server_error e);

namespace std {
template <>
struct is_error_code_enum<server_error> : true_type {};
}  // namespace std
