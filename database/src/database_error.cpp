/*
 * Gives each database_error value (1024 to 1035) a message through a table-backed error category
 * named "database". make_error_code and make_error_condition both pair the value with the single
 * category instance.
 */
#include "database/database_error.h"

namespace {

constexpr foundation::error_entry database_messages[] = {
    {1024, "Admin with this name already exists"},
    {1025, "Admin with this name is missing"},
    {1026, "Should be at least one admin"},
    {1027, "User with this id already exists"},
    {1028, "User with this name already exists"},
    {1029, "User not found"},
    {1030, "Access denied"},
    {1031, "Permission denied"},
    {1032, "UUID not found"},
    {1033, "Container is already registered"},
    {1034, "Database corrupted"},
    {1035, "Failure"},
};

}  // namespace

database_category::database_category() : table_category("database", database_messages) {}

const std::error_category& make_database_category()
{
    // A function-local static, built once on the first call; every code and condition refers to
    // this one object.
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
