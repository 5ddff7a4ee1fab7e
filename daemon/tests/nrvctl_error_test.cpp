// The daemon's error category: what a client reads for every code the
// daemon answers.
#include "nrvctl_error.h"

#include <gtest/gtest.h>

#include <string>

#include "session/reply.h"

namespace {

// Each row pairs a value of the category with the exact text message() must return for it. Values
// below the first code, in the gaps between codes and one past the last code expect the "Unknown
// error: N" form.
struct message_case {
    int value;
    const char* message;
};

// Every row of the table, and the values around it that have none.
constexpr message_case messages[] = {
    {0, "Success"},
    {8191, "Unknown error: 8191"},
    {8192, "Session is not open or unsafe"},
    {8193, "Session is already open"},
    {8194, "Session isn't established"},
    {8195, "Unknown error: 8195"},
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
    {8207, "Unknown error: 8207"},
    {8208, "Service's file not found"},
    {8209, "Admin doesn't have a disk"},
    {8210, "Request not supported"},
    {8211, "User doesn't exist"},
    {8212, "User exists"},
    {8213, "Disk's devices are still held by another process"},
    {8214, "Held by another process: try again later"},
    {8215, "Unknown error: 8215"},
};

TEST(NrvctlCategory, EveryValueReadsItsMessage)
{
    // The category is fetched once and reused, so every row asks message() of the same object.
    const std::error_category& category = make_app_error_category();
    // Streaming the value names the failing row in the test's output.
    for (const auto& c : messages)
        EXPECT_EQ(category.message(c.value), c.message) << c.value;
}

TEST(NrvctlCategory, CodesCarryTheCategoryNamedNrvctl)
{
    EXPECT_STREQ(make_app_error_category().name(), "nrvctl");
    // Two calls must return the same object, because std::error_code compares categories by
    // address. A fresh instance per call would make equal codes compare unequal.
    EXPECT_EQ(&make_app_error_category(), &make_app_error_category());

    // The implicit conversion from the enum to std::error_code compiles only if the enum is
    // registered as an error-code enum, and it yields value 8210 here.
    const std::error_code code = nrvctl_error::not_supported;
    EXPECT_EQ(code.value(), 8210);
    EXPECT_EQ(&code.category(), &make_app_error_category());
    // Under the default equivalence, this holds only if make_error_condition maps the enum to this
    // same category and value.
    EXPECT_EQ(code, make_error_condition(nrvctl_error::not_supported));
    // The same value 8210 in the generic category differs, since comparison includes the category.
    EXPECT_NE(code, std::error_code(8210, std::generic_category()));
    // Value 0 tests false, so success reads as no error.
    EXPECT_FALSE(std::error_code(nrvctl_error::success));
}

// A client shows the daemon's own value, text and category name.
TEST(NrvctlCategory, CrossesTheBusInAnErrorEnvelope)
{
    // The outer builder is built from what obtain() returns, so the checks read the reply as a
    // receiver would and not as it was built.
    reply_builder read(reply_builder(make_error_code(nrvctl_error::disk_not_created)).obtain());
    EXPECT_EQ(read.status().code(), reply_status_code::failure);
    EXPECT_EQ(read.error().value(), 8197);
    EXPECT_EQ(read.error().message(), "Disk not created");
    // The category comes back as its name, compared as a string.
    EXPECT_EQ(read.error().category(), "nrvctl");
}

}  // namespace
