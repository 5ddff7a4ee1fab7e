/*
 * Declares the database error codes and what lets std::error_code carry them: the
 * is_error_code_enum specialization makes a database_error convert implicitly, and make_error_code
 * ties each value to the category object.
 */
#pragma once

#include <string>
#include <system_error>

#include "foundation/error_category.h"

// Errors of the entry store and the database file, in the category named
// "database".
enum class database_error : int {
    success = 0,
    // Codes start at 1024, while success stays 0, the value std::error_code reads as no error.
    admin_exists = 1024,
    admin_missing = 1025,
    last_admin = 1026,
    user_id_exists = 1027,
    user_name_exists = 1028,
    user_not_found = 1029,
    access_denied = 1030,
    permission_denied = 1031,
    uuid_not_found = 1032,
    container_registered = 1033,
    corrupted = 1034,
    failure = 1035,
};

class database_category : public foundation::table_category {
public:
    database_category();
};

const std::error_category& make_database_category();
std::error_code make_error_code(database_error e);
std::error_condition make_error_condition(database_error e);

namespace std {
template <>
struct is_error_code_enum<database_error> : true_type {};
}  // namespace std
