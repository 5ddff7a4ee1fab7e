/*
 * Tests JSONParser against one fixed document: each typed getter returns a pair of a success flag
 * and the value, and fills a GError when it fails. The Json fixture parses body in SetUp and gives
 * each getter call a fresh error slot through Error::out. The tests cover type mismatches, missing
 * or non-value members, stepping into a nested object with get_object and back with end_object, a
 * failed parse that keeps the earlier document, and a parser that never parsed anything.
 */
#include "foundation/json_parser.h"

#include <gtest/gtest.h>

namespace {

// One member of each type a getter reads, plus a null, an array and a nested object, so the same
// text feeds both successful and refused reads; "half" is written as 2e-1 so the double getter
// must read exponent form as 0.2.
constexpr char body[] = R"({"user":"alice","size":1024,"ratio":1.5,"half":2e-1,"web":true,
  "nothing":null,"list":[1,2],"disk":{"name":"d1","mounted":false}})";

// Owns the GError of one getter call.
class Error {
public:
    ~Error() { g_clear_error(&m_error); }
    // Clearing first matters because GLib needs a null GError* to set a new error, and it means
    // get reports only the latest call's failure.
    GError** out() {
        g_clear_error(&m_error);
        return &m_error;
    }
    const GError* get() const { return m_error; }

private:
    GError* m_error = nullptr;
};

class Json : public ::testing::Test {
protected:
    // The ASSERT ends the test if body fails to parse, so no getter runs on an empty parser.
    void SetUp() override { ASSERT_TRUE(parser.parse(body, error.out())); }
    JSONParser parser;
    Error error;
};

TEST_F(Json, GettersReadTheirTypes) {
    EXPECT_EQ(parser.get_string("user", error.out()), std::make_pair(true, std::string("alice")));
    EXPECT_EQ(parser.get_integral("size", error.out()), std::make_pair(true, int64_t{1024}));
    EXPECT_EQ(parser.get_double("ratio", error.out()), std::make_pair(true, 1.5));
    EXPECT_EQ(parser.get_double("half", error.out()), std::make_pair(true, 0.2));
    EXPECT_EQ(parser.get_boolean("web", error.out()), std::make_pair(true, true));
    EXPECT_EQ(error.get(), nullptr);
    EXPECT_NE(parser.get_root(), nullptr);
}

// A mismatch gives the failed flag with the type's zero value, and the error's message is exactly
// the member name, as "ratio" shows.
TEST_F(Json, WrongTypeIsInvalidTypeNamedByTheMember) {
    EXPECT_EQ(parser.get_integral("ratio", error.out()), std::make_pair(false, int64_t{0}));
    ASSERT_TRUE(g_error_matches(error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
    EXPECT_STREQ(error.get()->message, "ratio");
    EXPECT_EQ(parser.get_double("size", error.out()), std::make_pair(false, 0.0));
    EXPECT_TRUE(g_error_matches(error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
    EXPECT_EQ(parser.get_string("web", error.out()), std::make_pair(false, std::string()));
    EXPECT_TRUE(g_error_matches(error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
    EXPECT_EQ(parser.get_boolean("user", error.out()), std::make_pair(false, false));
    EXPECT_TRUE(g_error_matches(error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
}

// For each of absent, null, array and object members the read fails in the reader's error domain,
// and the reader must be back on the top-level object, so "user" reads right after. A null error
// slot is accepted, and a null member name fails without setting any error.
TEST_F(Json, MissingOrNonValueMembersGiveTheReadersErrorAndRecover) {
    for (const char* name : {"absent", "nothing", "list", "disk"}) {
        EXPECT_EQ(parser.get_string(name, error.out()), std::make_pair(false, std::string())) << name;
        EXPECT_NE(error.get(), nullptr) << name;
        EXPECT_EQ(error.get()->domain, JSON_READER_ERROR) << name;
        // The reader is back on the top-level object.
        EXPECT_EQ(parser.get_string("user", error.out()), std::make_pair(true, std::string("alice")));
    }
    EXPECT_EQ(parser.get_string("absent", nullptr), std::make_pair(false, std::string()));
    EXPECT_EQ(parser.get_string(nullptr, error.out()), std::make_pair(false, std::string()));
    EXPECT_EQ(error.get(), nullptr);
}

// While inside "disk", top-level members such as "user" are not found until end_object. A failed
// get_object on a string or an absent member leaves the reader at the top level, so "size" still
// reads.
TEST_F(Json, NestedObjects) {
    ASSERT_TRUE(parser.get_object("disk", error.out()));
    EXPECT_EQ(parser.get_string("name", error.out()), std::make_pair(true, std::string("d1")));
    EXPECT_EQ(parser.get_boolean("mounted", error.out()), std::make_pair(true, false));
    EXPECT_FALSE(parser.get_string("user", error.out()).first);
    parser.end_object();
    EXPECT_EQ(parser.get_string("user", error.out()), std::make_pair(true, std::string("alice")));

    EXPECT_FALSE(parser.get_object("user", error.out()));
    EXPECT_NE(error.get(), nullptr);
    EXPECT_FALSE(parser.get_object("absent", error.out()));
    EXPECT_NE(error.get(), nullptr);
    EXPECT_EQ(parser.get_integral("size", error.out()), std::make_pair(true, int64_t{1024}));
}

// The truncated text fails, yet "user" still reads "alice"; only a parse that succeeds replaces
// the document.
TEST_F(Json, FailedParseKeepsThePreviousDocument) {
    EXPECT_FALSE(parser.parse("{\"user\": ", error.out()));
    EXPECT_NE(error.get(), nullptr);
    EXPECT_EQ(parser.get_string("user", error.out()), std::make_pair(true, std::string("alice")));
    ASSERT_TRUE(parser.parse(R"({"user":"bob"})", error.out()));
    EXPECT_EQ(parser.get_string("user", error.out()), std::make_pair(true, std::string("bob")));
}

// With nothing parsed, each getter returns its failed pair without setting the error, get_root is
// null, and end_object is called with no object open.
TEST(JsonFresh, NothingParsedLeavesTheErrorUntouched) {
    JSONParser parser;
    GError* error = nullptr;
    EXPECT_FALSE(parser.parse("not json", &error));
    ASSERT_NE(error, nullptr);
    g_clear_error(&error);
    EXPECT_EQ(parser.get_string("user", &error), std::make_pair(false, std::string()));
    EXPECT_EQ(parser.get_integral("user", &error), std::make_pair(false, int64_t{0}));
    EXPECT_EQ(parser.get_double("user", &error), std::make_pair(false, 0.0));
    EXPECT_EQ(parser.get_boolean("user", &error), std::make_pair(false, false));
    EXPECT_FALSE(parser.get_object("user", &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(parser.get_root(), nullptr);
    parser.end_object();
}

// A top-level array parses, but any member lookup on it fails and sets an error.
TEST(JsonFresh, TopLevelThatIsNoObject) {
    JSONParser parser;
    GError* error = nullptr;
    ASSERT_TRUE(parser.parse("[1,2,3]", &error));
    EXPECT_FALSE(parser.get_string("user", &error).first);
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
}

}  // namespace
