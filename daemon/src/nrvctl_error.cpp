/*
 * Maps the nrvctl_error codes to the texts users read, through a table-driven error category named
 * "nrvctl", and builds error codes and conditions in that category from the enumeration.
 */
#include "nrvctl_error.h"

namespace {

// 8195 and 8207 have no row on purpose: see the enumeration.
constexpr foundation::error_entry nrvctl_messages[] = {
    {8192, "Session is not open or unsafe"},
    {8193, "Session is already open"},
    {8194, "Session isn't established"},
    {8196, "Invalid request format"},
    {8197, "Disk not created"},
    {8198, "Disk already created"},
    {8199, "Disk doesn't exist"},
    {8200, "Disc is already mounted"},
    {8201, "Disk is unmounted"},
    {8202, "Filesystem isn't supported"},
    {8203, "Mounted directory doesn't exist"},
    {8204, "Mount failure"},
    {8205, "Unmount failure"},
    {8206, "Kernel module not loaded"},
    {8208, "Service's file not found"},
    {8209, "Admin doesn't have a disk"},
    {8210, "Request not supported"},
    {8211, "User doesn't exist"},
    {8212, "User exists"},
    {8213, "Disk's devices are still held by another process"},
    {8214, "Held by another process: try again later"},
};

}  // namespace

// The table category looks codes up in nrvctl_messages; a code with no row, such as 8195, gets the
// text for an unknown code.
app_error_category::app_error_category() : table_category("nrvctl", nrvctl_messages) {}

const std::error_category& make_app_error_category()
{
    // Every code made here shares this one instance, and std::error_category compares categories
    // by address.
    static const app_error_category category;
    return category;
}

std::error_code make_error_code(nrvctl_error e)
{
    return {static_cast<int>(e), make_app_error_category()};
}

// This uses the same category as make_error_code, so a code and a condition made from the same
// value compare equal.
std::error_condition make_error_condition(nrvctl_error e)
{
    return {static_cast<int>(e), make_app_error_category()};
}
