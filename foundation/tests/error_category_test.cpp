// A category built from a name and a table: what every area's category of
// the system rests on.
#include "foundation/error_category.h"

#include <gtest/gtest.h>
#include <libintl.h>

#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>

#include "foundation/i18n.h"
#include "temp_dir.h"

namespace sample {

// Values start at 0x4000; unlisted is kept out of the table below to reach the unknown-code path.
enum class sample_error : int {
    first = 0x4000,
    second = 0x4001,
    unlisted = 0x4002,
};

constexpr foundation::error_entry sample_messages[] = {
    {0x4000, "First sample failure"},
    {0x4001, "Second sample failure"},
};

class sample_category : public foundation::table_category {
public:
    // Every message comes from the name and table given to table_category; the subclass adds
    // nothing else.
    sample_category() : table_category("sample area", sample_messages) {}
};

const std::error_category& make_sample_category()
{
    // One static instance, because codes compare their categories by address.
    static const sample_category category;
    return category;
}

// make_error_code and make_error_condition sit in namespace sample so that argument-dependent
// lookup finds them when a sample_error converts.
std::error_code make_error_code(sample_error e)
{
    return {static_cast<int>(e), make_sample_category()};
}

std::error_condition make_error_condition(sample_error e)
{
    return {static_cast<int>(e), make_sample_category()};
}

}  // namespace sample

// Lets a sample_error convert implicitly to std::error_code, as in the tests below.
template <>
struct std::is_error_code_enum<sample::sample_error> : std::true_type {};

namespace {

using sample::sample_error;

struct MessageCase {
    int value;
    const char* message;
};

void PrintTo(const MessageCase& c, std::ostream* out)
{
    *out << c.value;
}

class TableCategoryMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(TableCategoryMessage, ReadsTheTable)
{
    EXPECT_EQ(sample::make_sample_category().message(GetParam().value), GetParam().message);
}

// 0 reads as Success although the table has no entry for it; any other unlisted value, negative
// ones and INT_MIN included, prints as Unknown error: followed by its decimal value, so 0x4002
// shows as 16386.
INSTANTIATE_TEST_SUITE_P(Values, TableCategoryMessage,
                         ::testing::Values(MessageCase{0, "Success"}, MessageCase{0x4000, "First sample failure"},
                                           MessageCase{0x4001, "Second sample failure"},
                                           MessageCase{0x4002, "Unknown error: 16386"},
                                           MessageCase{0x3fff, "Unknown error: 16383"},
                                           MessageCase{-1, "Unknown error: -1"},
                                           MessageCase{INT_MIN, "Unknown error: -2147483648"}));

TEST(TableCategory, EmptyTableStillReadsSuccessForZero)
{
    const foundation::table_category empty("empty area", {});
    EXPECT_STREQ(empty.name(), "empty area");
    EXPECT_EQ(empty.message(0), "Success");
    EXPECT_EQ(empty.message(0x4000), "Unknown error: 16384");
}

TEST(TableCategory, ComparesAndConvertsLikeAStandardCategory)
{
    const std::error_code ec = sample_error::second;
    EXPECT_STREQ(ec.category().name(), "sample area");
    EXPECT_EQ(&ec.category(), &sample::make_sample_category());
    EXPECT_EQ(ec.value(), 0x4001);
    EXPECT_EQ(ec.message(), "Second sample failure");
    EXPECT_TRUE(ec);

    EXPECT_EQ(ec, sample_error::second);
    EXPECT_NE(ec, sample_error::first);
    EXPECT_EQ(ec, make_error_condition(sample_error::second));
    // The default condition keeps the same value and category, so the code and the condition
    // compare equal.
    EXPECT_EQ(ec.default_error_condition(), std::error_condition(0x4001, sample::make_sample_category()));

    // Categories compare by identity: the same name, table and value in
    // another instance, or the value in a standard category, is another code.
    const sample::sample_category twin;
    EXPECT_NE(ec, std::error_code(0x4001, twin));
    EXPECT_NE(ec, std::error_code(0x4001, std::generic_category()));

    const std::error_code unlisted = sample_error::unlisted;
    EXPECT_EQ(unlisted.message(), "Unknown error: 16386");
}

// A message catalog in the GNU .mo layout (no hash table, so the originals
// are searched in sorted order, which std::map gives).
void write_catalog(const std::string& path, const std::map<std::string, std::string>& texts)
{
    // The header is seven 32-bit words, 28 bytes; each table entry is a length and an offset, 8
    // bytes. With three texts the original table starts at 28, the translation table at 52, and
    // the strings at 76.
    const auto count = static_cast<std::uint32_t>(texts.size());
    const std::uint32_t originals = 28;
    const std::uint32_t translations = originals + 8 * count;
    std::uint32_t offset = translations + 8 * count;
    std::string table_from, table_to, strings_from, strings_to;
    // Words are written in host byte order; the first header word, the .mo magic, tells gettext
    // which order was used.
    auto put = [](std::string& out, std::uint32_t word) { out.append(reinterpret_cast<const char*>(&word), 4); };
    for (const auto& [from, to] : texts) {
        put(table_from, static_cast<std::uint32_t>(from.size()));
        put(table_from, offset + static_cast<std::uint32_t>(strings_from.size()));
        // Lengths exclude the terminating null that is appended to each string.
        strings_from += from + '\0';
    }
    offset += static_cast<std::uint32_t>(strings_from.size());
    for (const auto& [from, to] : texts) {
        put(table_to, static_cast<std::uint32_t>(to.size()));
        put(table_to, offset + static_cast<std::uint32_t>(strings_to.size()));
        strings_to += to + '\0';
    }
    std::string header;
    // Revision 0, then the count, both table offsets, and a zero hash table size and offset.
    for (std::uint32_t word : {0x950412deu, 0u, count, originals, translations, 0u, 0u})
        put(header, word);
    std::ofstream(path, std::ios::binary) << header << table_from << table_to << strings_from << strings_to;
}

TEST(TableCategory, TranslatesEveryMessage)
{
    TempDir dir;
    std::filesystem::create_directories(dir / "xx/LC_MESSAGES");
    write_catalog(dir / "xx/LC_MESSAGES/" + foundation::text_domain + ".mo",
                  {{"First sample failure", "Premier echec"}, {"Success", "Reussi"}, {"Unknown error: ", "Inconnu: "}});
    // Passing nullptr only queries the current directory so that it can be restored after the
    // messages are read.
    const std::string previous_dir = bindtextdomain(foundation::text_domain, nullptr);
    // gettext ignores LANGUAGE in the "C" locale, not in C.UTF-8.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    ::setenv("LANGUAGE", "xx", 1);
    bindtextdomain(foundation::text_domain, dir.path().c_str());

    const auto& category = sample::make_sample_category();
    const std::string zero = category.message(0);
    const std::string listed = category.message(0x4000);
    // 0x4001 has no translation in the catalog, so its English text must come through.
    const std::string untranslated = category.message(0x4001);
    const std::string unknown = category.message(7);

    // The messages are captured first so the process-wide binding, environment and locale can be
    // restored before the checks.
    bindtextdomain(foundation::text_domain, previous_dir.c_str());
    ::unsetenv("LANGUAGE");
    std::setlocale(LC_ALL, "C");

    EXPECT_EQ(zero, "Reussi");
    EXPECT_EQ(listed, "Premier echec");
    EXPECT_EQ(untranslated, "Second sample failure");
    // The unknown prefix is translated on its own and the number appended after it.
    EXPECT_EQ(unknown, "Inconnu: 7");
}

}  // namespace
