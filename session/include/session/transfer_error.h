/*
 * Declares the transfer protocol's error codes and hooks them into std::error_code. The
 * is_error_code_enum specialisation lets a transfer_error convert implicitly to an error_code,
 * which finds make_error_code by argument-dependent lookup and tags the value with the category
 * make_transfer_category returns.
 */
#pragma once
#include <string>
#include <system_error>

#include "foundation/error_category.h"

// Failures of the transfer protocol: frames, handshake steps and contexts.
enum class transfer_error : int {
    // Values run without gaps from 0x20000 to 0x20014.
    initialize_failure = 0x20000,
    object_not_initialized = 0x20001,
    not_authorized = 0x20002,
    already_established = 0x20003,
    establish_non_secured = 0x20004,
    establish_non_authenticated = 0x20005,
    establish_authenticated = 0x20006,
    not_established = 0x20007,
    not_secured = 0x20008,
    already_authenticated = 0x20009,
    invalid_protocol_id = 0x2000a,
    bad_header = 0x2000b,
    bad_metadata = 0x2000c,
    bad_status = 0x2000d,
    not_confirmed = 0x2000e,
    bad_data_format = 0x2000f,
    invalid_argument = 0x20010,
    invalid_start_condition = 0x20011,
    invalid_setup_phase = 0x20012,
    crypto_not_ready = 0x20013,
    data_corrupted = 0x20014,
};

class transfer_category : public foundation::table_category {
public:
    transfer_category();
};

const std::error_category& make_transfer_category();
std::error_code make_error_code(transfer_error e);
std::error_condition make_error_condition(transfer_error e);

namespace std {
// Must stay in namespace std; without it an assignment such as ec = transfer_error::bad_header
// would not compile.
template <>
struct is_error_code_enum<transfer_error> : true_type {};
}  // namespace std
