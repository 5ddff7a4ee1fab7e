/*
 * Tests nrvl::Logger by installing record once as the process's GLib structured log writer and
 * inspecting the entries it collects. record keeps the level and the MESSAGE, PRIORITY and
 * GLIB_DOMAIN fields of each entry, and SetUp empties the list before every test. The tests check
 * the domain set by init, the level and priority of each call, printf-style formatting with
 * std::string arguments, and how forward hands arguments on.
 */
#include "foundation/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Entry {
    GLogLevelFlags level;
    std::string message;
    std::string priority;
    bool has_domain = false;
    std::string domain;
};

std::vector<Entry>& entries()
{
    static std::vector<Entry> all;
    return all;
}

// A field length below zero means a nul-terminated value; otherwise exactly length bytes are
// copied, so a value need not end in a nul.
GLogWriterOutput record(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer)
{
    Entry e{level, {}, {}, false, {}};
    for (gsize i = 0; i < n; ++i) {
        const std::string key = fields[i].key;
        const char* value = static_cast<const char*>(fields[i].value);
        const std::string text =
            fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(fields[i].length));
        if (key == "MESSAGE")
            e.message = text;
        if (key == "PRIORITY")
            e.priority = text;
        if (key == "GLIB_DOMAIN") {
            e.has_domain = true;
            e.domain = text;
        }
    }
    entries().push_back(e);
    return G_LOG_WRITER_HANDLED;
}

// GLib takes one writer per process: every case shares this one.
class Logger : public ::testing::Test {
protected:
    // set_writer answers true only for the first call, since GLib accepts one writer per process;
    // the second call must be refused.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(nrvl::Logger::set_writer(record, nullptr));
        EXPECT_FALSE(nrvl::Logger::set_writer(record, nullptr));
    }
    void SetUp() override { entries().clear(); }
};

TEST_F(Logger, DomainIsEmptyUntilInitAndKeptOnNull)
{
    // The domain is cleared directly so the first entry does not depend on tests run earlier;
    // init(nullptr) must keep "nrvctld".
    nrvl::Logger::m_domain.clear();
    nrvl::Logger::info("before init");
    nrvl::Logger::init("nrvctld");
    nrvl::Logger::init(nullptr);
    nrvl::Logger::info("after init");
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_FALSE(entries()[0].has_domain && !entries()[0].domain.empty());
    EXPECT_EQ(entries()[1].domain, "nrvctld");
    EXPECT_EQ(nrvl::Logger::m_domain, "nrvctld");
}

TEST_F(Logger, ErrorLevelReachesTheWriterAndReturns)
{
    nrvl::Logger::init("nrvctld");
    nrvl::Logger::error("Unable to start: %s (%d)", std::string("no database"), 2);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_ERROR);
    // GLib gives error-level entries the syslog priority 3.
    EXPECT_EQ(entries()[0].priority, "3");
    EXPECT_EQ(entries()[0].message, "Unable to start: no database (2)");
    EXPECT_EQ(entries()[0].domain, "nrvctld");
    // Still running: the next entry is written too.
    nrvl::Logger::info("after the error");
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(Logger, LevelsAndArguments)
{
    nrvl::Logger::init("nrvopen");
    const std::string name = "GetReady";
    nrvl::Logger::critical("c %s", "literal");
    nrvl::Logger::warning("w %s %lu", name, 42ul);
    nrvl::Logger::info("Request to be processed: %s", name);
    // The doubled percent sign must come out as a single "%".
    nrvl::Logger::info("100%% plain");
    ASSERT_EQ(entries().size(), 4u);
    EXPECT_EQ(entries()[0].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(entries()[0].message, "c literal");
    EXPECT_EQ(entries()[1].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
    EXPECT_EQ(entries()[1].message, "w GetReady 42");
    EXPECT_EQ(entries()[2].level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_INFO);
    EXPECT_EQ(entries()[2].message, "Request to be processed: GetReady");
    EXPECT_EQ(entries()[3].message, "100% plain");
}

TEST_F(Logger, TextFromOutsideIsLoggedAsAnArgumentNotAFormat)
{
    // The text is full of conversions; passed as the argument of "%s", it must appear in the
    // message unchanged.
    const std::string outside = "%s%s%n%x";
    nrvl::Logger::warning("%s", outside);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].message, outside);
}

TEST(LoggerForward, TextGivesItsCharacters)
{
    const std::string text = "abc";
    // Comparing const char* compares pointers, so this checks forward yields text's own buffer; a
    // const char* and an int pass through as they are.
    EXPECT_EQ(nrvl::Logger::forward(text), text.c_str());
    const char* raw = "raw";
    EXPECT_EQ(nrvl::Logger::forward(raw), raw);
    EXPECT_EQ(nrvl::Logger::forward(7), 7);
}

}  // namespace
