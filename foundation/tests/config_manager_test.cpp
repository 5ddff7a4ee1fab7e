/*
 * Tests config_manager against real files in a temporary directory: how a line is parsed into key
 * and value, how read, read_all, get and collect share the cache, how write rewrites the file, and
 * the error category it reports with. Each fixture writes the file first and then builds a manager
 * on its path.
 */
#include "foundation/config_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "foundation/fio.h"
#include "temp_dir.h"

namespace {

class ConfigFile : public ::testing::Test {
protected:
    void write_config(const std::string& text)
    {
        std::error_code ec;
        ASSERT_TRUE(fio::write(path(), text, 0644, ec)) << ec.message();
    }
    std::string contents()
    {
        std::error_code ec;
        return fio::read(path(), ec);
    }
    std::string path() const { return m_dir / "nrvctl.conf"; }

    TempDir m_dir;
};

struct ParseCase {
    const char* name;
    std::string file;
    const char* key;
    std::string expected;
    friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class ConfigParse : public ConfigFile, public ::testing::WithParamInterface<ParseCase> {};

// read (straight from the file) and read_all + get (through the cache)
// must agree on every line form.
TEST_P(ConfigParse, ReadAndCacheAgree)
{
    const ParseCase& c = GetParam();
    write_config(c.file);
    std::error_code ec;
    config_manager direct(path());
    EXPECT_EQ(direct.read(c.key, ec), c.expected);
    EXPECT_FALSE(ec);

    config_manager cached(path());
    ASSERT_TRUE(cached.read_all(ec));
    EXPECT_EQ(cached.get(c.key), c.expected);
}

// The cases fix the parse rules: all whitespace is removed from key and value, trailing slashes
// are cut, a line whose first visible character is # is a comment, a line with no text after = or
// with a second = is skipped, keys match case-sensitively and the first matching line wins even
// when its value ends up empty.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigParse,
    ::testing::Values(ParseCase{"trailing_slash", "service_path = /var/lib/x/\n", "service_path", "/var/lib/x"},
                      ParseCase{"only_slashes_and_stop_there", "service_path = //\nservice_path = /later\n",
                                "service_path", ""},
                      ParseCase{"inner_whitespace", " service path\t= /a b/c \r\n", "servicepath", "/ab/c"},
                      ParseCase{"hash_after_value_kept", "port = 80 #comment\n", "port", "80#comment"},
                      ParseCase{"comment_line", "  # port = 80\nport = 81\n", "port", "81"},
                      ParseCase{"ends_at_equals_ignored", "port =\nport = 82\n", "port", "82"},
                      ParseCase{"two_equals_ignored", "port = 1 = 2\nport = 83\n", "port", "83"},
                      ParseCase{"leading_equals_empty_key", "= 84\n", "", "84"},
                      ParseCase{"first_occurrence_wins", "port = 85\nport = 86\n", "port", "85"},
                      ParseCase{"crlf_line_ends", "a = 1\r\nport = 87\r\n", "port", "87"},
                      ParseCase{"no_final_newline", "port = 88", "port", "88"},
                      ParseCase{"key_is_case_sensitive", "Port = 89\n", "port", ""},
                      ParseCase{"empty_lines_skipped", "\n\n\nport = 90\n\n", "port", "90"},
                      ParseCase{"absent_key", "a = 1\n", "port", ""}));

TEST_F(ConfigFile, ReadUsesTheCacheOnlyForCachedKeys)
{
    write_config("a = 1\n");
    config_manager config(path());
    std::error_code ec;
    ASSERT_TRUE(config.read_all(ec));
    write_config("a = 2\nb = 3\n");
    // a was cached by read_all, so the stale 1 comes back although the file now says 2; b is not
    // cached and is read from the file.
    EXPECT_EQ(config.read("a", ec), "1");
    EXPECT_EQ(config.read("b", ec), "3");
    EXPECT_EQ(config.get("b"), "");  // read never fills the cache
    EXPECT_EQ(config.get(nullptr), "");
    EXPECT_EQ(config.read(nullptr, ec), "");
}

TEST_F(ConfigFile, ReadAllKeepsEarlierEntriesAndCollectsEverything)
{
    write_config("a = 1\nb = 2\n");
    config_manager config(path());
    std::error_code ec;
    ASSERT_TRUE(config.read_all(ec));
    write_config("a = 9\nc = 3\n");
    // A second read_all adds c but does not overwrite a, and b stays although the file lost it.
    ASSERT_TRUE(config.read_all(ec));
    auto pairs = config.collect();
    // collect gives no set order, so the pairs are sorted before comparing.
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

TEST_F(ConfigFile, MissingAndEmptyFiles)
{
    config_manager missing(m_dir / "none.conf");
    std::error_code ec;
    EXPECT_EQ(missing.read(nrvconfig::service_path, ec), "");
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    ec.clear();
    EXPECT_FALSE(missing.read_all(ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    write_config("");
    config_manager empty(path());
    ec.clear();
    // An empty file makes read_all return false without an error, while a file holding only a
    // comment returns true with nothing collected.
    EXPECT_FALSE(empty.read_all(ec));
    EXPECT_FALSE(ec);
    // write also fails on an empty file without setting an error.
    EXPECT_FALSE(empty.write("a", "1", ec));
    EXPECT_FALSE(ec);

    write_config("# only a comment\n");
    config_manager comments(path());
    EXPECT_TRUE(comments.read_all(ec));
    EXPECT_TRUE(comments.collect().empty());
}

TEST_F(ConfigFile, WriteReplacesTheFirstEntryOrAppends)
{
    write_config("# port = 1\nport = 2\nport = 3\nname = x\n");
    ::chmod(path().c_str(), 0640);
    config_manager config(path());
    std::error_code ec;
    ASSERT_TRUE(config.write("port", "8080", ec)) << ec.message();
    // Only the first real entry is replaced, the commented line and the later duplicate stay, and
    // the rewritten file has no final newline.
    EXPECT_EQ(contents(), "# port = 1\nport = 8080\nport = 3\nname = x");
    ASSERT_TRUE(config.write("new", " spaced /", ec));
    EXPECT_EQ(contents(), "# port = 1\nport = 8080\nport = 3\nname = x\nnew =  spaced /");
    EXPECT_EQ(config.get("new"), " spaced /");  // the cache holds the value as passed
    EXPECT_EQ(config.read("new", ec), " spaced /");
    // A fresh manager reads the file: whitespace removal turns " spaced /" into "spaced/" and the
    // trailing slash is cut, giving "spaced".
    EXPECT_EQ(config_manager(path()).read("new", ec), "spaced");

    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The rewrite keeps the file's mode bits as they were before.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ConfigFile, WriteRefusesWhatWouldNotReadBack)
{
    const std::string original = "port = 1\n";
    write_config(original);
    config_manager config(path());
    const std::pair<const char*, const char*> refused[] = {
        {"port", "a=b"}, {"po=rt", "1"}, {"port", "1\nother = 2"}, {"port\r", "1"},
        {"port", "1\r"}, {"#port", "1"}, {" \t#port", "1"},
    };
    // Each pair holds something that would change how the line reads back: =, a line break, a
    // carriage return, or a key starting with # after blanks.
    for (const auto& [key, value] : refused) {
        std::error_code ec;
        EXPECT_FALSE(config.write(key, value, ec)) << key << " / " << value;
        EXPECT_EQ(ec, config_manager_error::not_supported_symbol);
        EXPECT_EQ(config.get(key), "");
    }
    EXPECT_EQ(contents(), original);
    std::error_code ec;
    EXPECT_FALSE(config.write(nullptr, "1", ec));
    EXPECT_FALSE(config.write("port", nullptr, ec));
}

TEST_F(ConfigFile, FailedRewriteLeavesFileAndCache)
{
    write_config("port = 1\n");
    config_manager config(m_dir / "missing-dir/nrvctl.conf");
    std::error_code ec;
    // The file cannot be written in a missing directory, so the cache must not take the new value
    // either.
    EXPECT_FALSE(config.write("port", "2", ec));
    EXPECT_EQ(config.get("port"), "");
}

TEST(ConfigCategory, NamesAndMessages)
{
    const std::error_code ec = config_manager_error::not_supported_symbol;
    EXPECT_STREQ(ec.category().name(), "config manager");
    EXPECT_EQ(&ec.category(), &make_config_category());
    EXPECT_EQ(ec.message(), "Not supported symbol");
    EXPECT_EQ(make_error_code(config_manager_error::too_many_arguments).message(), "Too many arguments");
    // insertion_failure has the value 260; 255 is not in the table and gets the generic unknown
    // text, and 0 reads as Success.
    EXPECT_EQ(make_error_code(config_manager_error::insertion_failure).value(), 260);
    EXPECT_EQ(std::error_code(255, make_config_category()).message(), "Unknown error: 255");
    EXPECT_EQ(std::error_code(0, make_config_category()).message(), "Success");
}

TEST(ConfigKeys, Texts)
{
    EXPECT_STREQ(nrvconfig::service_path, "service_path");
    EXPECT_STREQ(nrvconfig::nrvface_timeout, "nrvface_connection_timeout");
}

}  // namespace
