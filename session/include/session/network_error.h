/*
 * Codes of the D-Bus message layer; the is_error_code_enum specialization below lets a
 * network_error convert implicitly to std::error_code through this make_error_code.
 */
#pragma once
#include <string>
#include <system_error>

#include "foundation/error_category.h"

// Failures of the D-Bus message layer.
enum class network_error : int {
    disconnected = 0x10000,
    not_received = 0x10001,
    not_processed = 0x10002,
    // The 0x10003 that network_protocol reports for a missing or argument-less message.
    invalid_argument = 0x10003,
};

class network_category : public foundation::table_category {
public:
    network_category();
};

const std::error_category& make_network_category();
std::error_code make_error_code(network_error e);
std::error_condition make_error_condition(network_error e);

namespace std {
template <>
struct is_error_code_enum<network_error> : true_type {};
}  // namespace std
