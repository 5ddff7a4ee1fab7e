/*
 * Repeats the JSONParser tests with every fixture deriving from GlibComplaints, which routes
 * GLib's default log handler into a list and fails the test for any error, critical or warning
 * logged while it runs. It adds two cases: texts holding no JSON value, which must fail in the
 * parser's error domain and keep whatever document was parsed before, and the return value of
 * end_object, true only when it closes an object opened by get_object. Each Json test starts from
 * body parsed in SetUp; JsonFresh tests build their own parser.
 */
#include "foundation/json_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds one member of each type a getter reads, plus a null, an array and a nested object, so the
// same text serves both successful and refused reads; "half" in exponent form must read as 0.2.
constexpr char body[] = R"({"user":"alice","size":1024,"ratio":1.5,"half":2e-1,"web":true,
  "nothing":null,"list":[1,2],"disk":{"name":"d1","mounted":false}})";

// Owns the GError of one getter call.
class Error {
public:
    ~Error() { g_clear_error(&m_error); }
    // Clearing before handing out the slot gives GLib the null GError* it needs to set a new
    // error, and makes get report only the latest call.
    GError** out()
    {
        g_clear_error(&m_error);
        return &m_error;
    }
    const GError* get() const { return m_error; }

private:
    GError* m_error = nullptr;
};

// json-glib answers misuse with a GLib critical and carries on, so a test
// would pass straight over one: every test here fails on any critical or
// warning logged while it runs.
class GlibComplaints : public ::testing::Test {
protected:
    // Installed in the constructor and put back to GLib's own default handler in the destructor,
    // so messages logged during SetUp and TearDown are caught as well as those of the test body.
    GlibComplaints() { g_log_set_default_handler(&GlibComplaints::record, this); }
    ~GlibComplaints() override { g_log_set_default_handler(g_log_default_handler, nullptr); }
    void TearDown() override
    {
        // Reported in TearDown, after the body has run, so every complaint of one test shows up,
        // each as its own failure.
        for (const std::string& complaint : m_complaints)
            ADD_FAILURE() << complaint;
    }

private:
    // The level is a bitmask, so only the error, critical and warning bits are tested and info or
    // debug messages pass unrecorded. A null domain becomes an empty string, so a message "x" with
    // no domain is kept as ": x".
    static void record(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self)
    {
        if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
            static_cast<GlibComplaints*>(self)->m_complaints.push_back(std::string(domain != nullptr ? domain : "") +
                                                                       ": " + message);
        }
    }

    std::vector<std::string> m_complaints;
};

class Json : public GlibComplaints {
protected:
    // The ASSERT stops the test if body fails to parse, so no getter runs on an empty parser.
    void SetUp() override { ASSERT_TRUE(m_parser.parse(body, m_error.out())); }
    JSONParser m_parser;
    Error m_error;
};

// Has no members of its own; it lets tests that build their own parser also fail on GLib
// complaints.
class JsonFresh : public GlibComplaints {};

TEST_F(Json, GettersReadTheirTypes)
{
    EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("alice")));
    EXPECT_EQ(m_parser.get_integral("size", m_error.out()), std::make_pair(true, int64_t{1024}));
    EXPECT_EQ(m_parser.get_double("ratio", m_error.out()), std::make_pair(true, 1.5));
    EXPECT_EQ(m_parser.get_double("half", m_error.out()), std::make_pair(true, 0.2));
    EXPECT_EQ(m_parser.get_boolean("web", m_error.out()), std::make_pair(true, true));
    EXPECT_EQ(m_error.get(), nullptr);
    EXPECT_NE(m_parser.get_root(), nullptr);
}

// A mismatch gives the failed flag with the type's zero value and an error whose message is
// exactly the member name.
TEST_F(Json, WrongTypeIsInvalidTypeNamedByTheMember)
{
    EXPECT_EQ(m_parser.get_integral("ratio", m_error.out()), std::make_pair(false, int64_t{0}));
    ASSERT_TRUE(g_error_matches(m_error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
    EXPECT_STREQ(m_error.get()->message, "ratio");
    EXPECT_EQ(m_parser.get_double("size", m_error.out()), std::make_pair(false, 0.0));
    EXPECT_TRUE(g_error_matches(m_error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
    EXPECT_EQ(m_parser.get_string("web", m_error.out()), std::make_pair(false, std::string()));
    EXPECT_TRUE(g_error_matches(m_error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
    EXPECT_EQ(m_parser.get_boolean("user", m_error.out()), std::make_pair(false, false));
    EXPECT_TRUE(g_error_matches(m_error.get(), JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE));
}

// Absent, null, array and object members each fail in the reader's domain and must leave the
// reader on the top-level object, so "user" reads next. A null error slot is accepted; a null
// member name fails without setting an error.
TEST_F(Json, MissingOrNonValueMembersGiveTheReadersErrorAndRecover)
{
    for (const char* name : {"absent", "nothing", "list", "disk"}) {
        EXPECT_EQ(m_parser.get_string(name, m_error.out()), std::make_pair(false, std::string())) << name;
        EXPECT_NE(m_error.get(), nullptr) << name;
        EXPECT_EQ(m_error.get()->domain, JSON_READER_ERROR) << name;
        // The reader is back on the top-level object.
        EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("alice")));
    }
    EXPECT_EQ(m_parser.get_string("absent", nullptr), std::make_pair(false, std::string()));
    EXPECT_EQ(m_parser.get_string(nullptr, m_error.out()), std::make_pair(false, std::string()));
    EXPECT_EQ(m_error.get(), nullptr);
}

// Inside "disk" top-level members are not found until end_object; a failed get_object on a string
// or absent member leaves the reader at the top level, so "size" still reads.
TEST_F(Json, NestedObjects)
{
    ASSERT_TRUE(m_parser.get_object("disk", m_error.out()));
    EXPECT_EQ(m_parser.get_string("name", m_error.out()), std::make_pair(true, std::string("d1")));
    EXPECT_EQ(m_parser.get_boolean("mounted", m_error.out()), std::make_pair(true, false));
    EXPECT_FALSE(m_parser.get_string("user", m_error.out()).first);
    m_parser.end_object();
    EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("alice")));

    EXPECT_FALSE(m_parser.get_object("user", m_error.out()));
    EXPECT_NE(m_error.get(), nullptr);
    EXPECT_FALSE(m_parser.get_object("absent", m_error.out()));
    EXPECT_NE(m_error.get(), nullptr);
    EXPECT_EQ(m_parser.get_integral("size", m_error.out()), std::make_pair(true, int64_t{1024}));
}

// A failed parse keeps "alice"; only a parse that succeeds replaces the document.
TEST_F(Json, FailedParseKeepsThePreviousDocument)
{
    EXPECT_FALSE(m_parser.parse("{\"user\": ", m_error.out()));
    EXPECT_NE(m_error.get(), nullptr);
    EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("alice")));
    ASSERT_TRUE(m_parser.parse(R"({"user":"bob"})", m_error.out()));
    EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("bob")));
}

// A text with no value in it loads without a root in json-glib; taken as a
// document, every later getter would run on a missing node.
constexpr const char* rootless[] = {"", " \t\r\n", "\xEF\xBB\xBF", "/* only a comment */"};

// Each rootless text must fail with a parser-domain error, and the body document must stay whole,
// including stepping into "disk" and out again, which end_object confirms by returning true.
TEST_F(Json, TextWithoutAValueIsAFailedParse)
{
    for (const char* text : rootless) {
        EXPECT_FALSE(m_parser.parse(text, m_error.out())) << '"' << text << '"';
        ASSERT_NE(m_error.get(), nullptr) << '"' << text << '"';
        EXPECT_EQ(m_error.get()->domain, JSON_PARSER_ERROR);
        EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("alice")));
        ASSERT_TRUE(m_parser.get_object("disk", m_error.out()));
        EXPECT_EQ(m_parser.get_string("name", m_error.out()), std::make_pair(true, std::string("d1")));
        EXPECT_TRUE(m_parser.end_object());
    }
}

// A new parser given a rootless text keeps nothing: getters fail without setting the error and
// get_root is null.
TEST_F(JsonFresh, TextWithoutAValueLeavesNothingParsed)
{
    for (const char* text : rootless) {
        JSONParser parser;
        GError* error = nullptr;
        EXPECT_FALSE(parser.parse(text, &error)) << '"' << text << '"';
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, JSON_PARSER_ERROR);
        g_clear_error(&error);
        EXPECT_EQ(parser.get_string("user", &error), std::make_pair(false, std::string()));
        EXPECT_FALSE(parser.get_object("user", &error));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(parser.get_root(), nullptr);
    }
}

// end_object returns false when no object is open: before any get_object, after the one open
// object was closed, after a failed get_object, and on a parser with nothing parsed; each false
// call leaves the reader at the top level.
TEST_F(Json, EndObjectWithNoObjectOpenDoesNothing)
{
    EXPECT_FALSE(m_parser.end_object());
    EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("alice")));

    ASSERT_TRUE(m_parser.get_object("disk", m_error.out()));
    EXPECT_TRUE(m_parser.end_object());
    EXPECT_FALSE(m_parser.end_object());
    EXPECT_EQ(m_parser.get_string("user", m_error.out()), std::make_pair(true, std::string("alice")));

    // A failed get_object has already stepped back out.
    EXPECT_FALSE(m_parser.get_object("user", m_error.out()));
    EXPECT_FALSE(m_parser.end_object());
    ASSERT_TRUE(m_parser.get_object("disk", m_error.out()));
    EXPECT_EQ(m_parser.get_string("name", m_error.out()), std::make_pair(true, std::string("d1")));
    EXPECT_TRUE(m_parser.end_object());

    JSONParser fresh;
    EXPECT_FALSE(fresh.end_object());
}

// With nothing parsed, getters return their failed pairs without touching the error, and
// end_object runs with no object open.
TEST_F(JsonFresh, NothingParsedLeavesTheErrorUntouched)
{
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

// A top-level array parses, but a member lookup on it fails and sets an error.
TEST_F(JsonFresh, TopLevelThatIsNoObject)
{
    JSONParser parser;
    GError* error = nullptr;
    ASSERT_TRUE(parser.parse("[1,2,3]", &error));
    EXPECT_FALSE(parser.get_string("user", &error).first);
    EXPECT_NE(error, nullptr);
    g_clear_error(&error);
}

}  // namespace
