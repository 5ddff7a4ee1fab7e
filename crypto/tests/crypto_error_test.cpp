/*
 * Checks the crypto error category from both sides: a value-parameterised suite looks up one
 * message per table row, and a plain test checks that the category is a single instance named
 * "crypto" that std::error_code values built from crypto_error point at.
 */
#include <gtest/gtest.h>

#include "test_support.h"

namespace crypto_test {
namespace {

// One table row holds the raw integer passed to message() and the exact text expected back.
struct MessageCase {
    int value;
    const char* message;
};

class CryptoErrorMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CryptoErrorMessage, ReadsAsInTheTable)
{
    // message() returns a std::string, so EXPECT_EQ compares the text and not a pointer.
    EXPECT_EQ(make_crypto_category().message(GetParam().value), GetParam().message);
}

// The last rows probe the edges of the named range. 511 and 539 lie just outside 512..538, and 1
// and -5 show that below that range only 0 has a name. Each of them falls back to "Unknown error:
// " followed by the number.
INSTANTIATE_TEST_SUITE_P(
    Table, CryptoErrorMessage,
    ::testing::Values(MessageCase{0, "Success"}, MessageCase{512, "Initialize error"},
                      MessageCase{513, "Crypto object not initialized"}, MessageCase{514, "Encryptor not created"},
                      MessageCase{515, "Encrypt failure"}, MessageCase{516, "Decrypt failure"},
                      MessageCase{517, "Import key material error"}, MessageCase{518, "Import public key error"},
                      MessageCase{519, "Export container error"}, MessageCase{520, "Export public key error"},
                      MessageCase{521, "Export key material error"},
                      MessageCase{522, "Create symmetric algorithm error"}, MessageCase{523, "Create encryptor error"},
                      MessageCase{524, "Create random algorithm error"},
                      MessageCase{525, "Generate random generator error"},
                      MessageCase{526, "Set initialize vector error"}, MessageCase{527, "Set private parameter error"},
                      MessageCase{528, "Hash algorithm initialize error"}, MessageCase{529, "Invalid password"},
                      MessageCase{530, "Initialization vector is empty"},
                      MessageCase{531, "Key manager isn't initialized"}, MessageCase{532, "Factory not initialized"},
                      MessageCase{533, "Internal structure not initialized"},
                      MessageCase{534, "Initialize sequence failed random check"},
                      MessageCase{535, "Sequence is empty"}, MessageCase{536, "Invalid container structure"},
                      MessageCase{537, "Undefined encoding length"}, MessageCase{538, "Internal error"},
                      MessageCase{539, "Unknown error: 539"}, MessageCase{511, "Unknown error: 511"},
                      MessageCase{1, "Unknown error: 1"}, MessageCase{-5, "Unknown error: -5"}));

TEST(CryptoErrorCategory, IsOneNamedInstanceThatCodesAndConditionsShare)
{
    EXPECT_STREQ(make_crypto_category().name(), "crypto");
    // Two calls must return the same object, because std::error_code compares categories by
    // address.
    EXPECT_EQ(&make_crypto_category(), &make_crypto_category());
    // Converting straight from the enum picks this category through the standard error-code hooks.
    const std::error_code ec = crypto_error::invalid_password;
    EXPECT_EQ(ec.value(), 529);
    EXPECT_EQ(&ec.category(), &make_crypto_category());
    EXPECT_EQ(ec, make_error_condition(crypto_error::invalid_password));
    EXPECT_EQ(ec.message(), "Invalid password");
}

}  // namespace
}  // namespace crypto_test
