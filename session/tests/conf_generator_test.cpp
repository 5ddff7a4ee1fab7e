/*
 * Tests the generator that turns a bus name into a D-Bus policy file. A well-formed name yields
 * the policy text and a file name, and the policy grants ownership of the name only to the login
 * taken from it. A name of maximal length grows the text by a predictable amount. Every crafted or
 * reserved name gives invalid_name with both outputs left empty.
 */
#include <gtest/gtest.h>

#include "session/conf_generator.h"
#include "session/server_error.h"

namespace {

// Counts newlines plus one, so text with no trailing newline still counts its last line: the 12
// expected below is 11 newlines plus one.
std::size_t count_lines(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

}  // namespace

TEST(ConfGenerator, GrantsTheNameToItsUserAlone)
{
    std::error_code ec;
    // The overload taking an error code reports refusal there; both outputs come back as a pair.
    auto [text, file] = conf_generator::generate("ru.corvane.alice", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(file, "ru.corvane.alice.conf");
    EXPECT_EQ(text, "<!DOCTYPE busconfig PUBLIC\n"
                    " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig>\n"
                    "  <policy user=\"alice\">\n"
                    "    <allow own=\"ru.corvane.alice\"/>\n"
                    "  </policy>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow send_destination=\"ru.corvane.server\" send_interface=\"ru.corvane.system\"/>\n"
                    "    <allow send_destination=\"ru.corvane.server\"/>\n"
                    "  </policy>\n"
                    "</busconfig>");
    EXPECT_EQ(count_lines(text), 12u);
    // The text ends exactly on the closing tag, with no trailing newline.
    EXPECT_EQ(text.back(), '>');
}

TEST(ConfGenerator, LengthGrowsWithTheNameAndNothingIsCut)
{
    // The base is built from a one-letter login, and "ru.corvane.a" is 12 characters long, which
    // is the 12 subtracted below.
    const auto base = conf_generator::generate("ru.corvane.a").first.size();
    // The longest bus name the bus accepts is 255 characters.
    const std::string longest = "ru.corvane." + std::string(244, 'b');
    auto [text, file] = conf_generator::generate(longest);
    // The file name is the bus name plus ".conf", five more characters: 255 + 5 = 260.
    EXPECT_EQ(file.size(), longest.size() + 5);
    // The login appears once, the full name once.
    EXPECT_EQ(text.size(), base + 2 * (longest.size() - 12));
    EXPECT_NE(text.find("</busconfig>"), std::string::npos);
}

TEST(ConfGenerator, CraftedNamesAreRefusedAndNothingIsProduced)
{
    // Covers quote and tag injection, an ampersand, a newline, an element starting with a digit,
    // an empty element, another prefix, an over-long name, a unique connection name and reserved
    // names.
    const std::string crafted[] = {
        "",
        "ru.corvane.",
        "ru.corvane.alice\"/><allow own=\"*\"/><x a=\"",
        "ru.corvane.bob</policy><policy context=\"default\"><allow own=\"*\"/>",
        "ru.corvane.a&b",
        "ru.corvane.eve\n",
        "ru.corvane.1digit",
        "ru.corvane..double",
        "org.example.alice",
        "ru.corvane.server.alice" + std::string(250, 'x'),
        ":1.42",
        // The system's own names: a user called "server" must not be
        // granted the daemon's name.
        "ru.corvane.server",
        "ru.corvane.helper",
    };
    for (const auto& name : crafted) {
        std::error_code ec;
        auto [text, file] = conf_generator::generate(name, ec);
        // A refused name must leave no partial text or file name behind, so all three outputs are
        // checked.
        EXPECT_EQ(ec, make_error_code(server_error::invalid_name)) << name;
        EXPECT_TRUE(text.empty()) << name;
        EXPECT_TRUE(file.empty()) << name;
    }
}
