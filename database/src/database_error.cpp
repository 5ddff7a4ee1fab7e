#include "database/database_error.h"

#include "foundation/i18n.h"

namespace {

const char* text_of(int value)
{
    switch (static_cast<database_error>(value)) {
    case database_error::success:
        return "Success";
    case database_error::admin_exists:
        return "Admin with this name already exists";
    case database_error::admin_missing:
        return "Admin with this name is missing";
    case database_error::last_admin:
        return "Should be at least one admin";
    case database_error::user_id_exists:
        return "User with this id already exists";
    case database_error::user_name_exists:
        return "User with this name already exists";
    case database_error::user_not_found:
        return "User not found";
    case database_error::access_denied:
        return "Access denied";
    case database_error::permission_denied:
        return "Permission denied";
    case database_error::uuid_not_found:
        return "UUID not found";
    case database_error::container_registered:
        return "Container is already registered";
    case database_error::corrupted:
        return "Database corrupted";
    case database_error::failure:
        return "Failure";
    }
    return nullptr;
}

}  // namespace

const char* database_category::name() const noexcept
{
    return "database";
}

std::string database_category::message(int value) const
{
    if (const char* text = text_of(value))
        return foundation::tr(text);
    return foundation::unknown_error_message(value);
}

const std::error_category& make_database_category()
{
    static const database_category instance;
    return instance;
}

std::error_code make_error_code(database_error e)
{
    return {static_cast<int>(e), make_database_category()};
}

std::error_condition make_error_condition(database_error e)
{
    return {static_cast<int>(e), make_database_category()};
}
