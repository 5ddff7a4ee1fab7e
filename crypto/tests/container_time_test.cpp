/*
 * Tests crypto::extract_container_time, which reads the creation time stored as the last element
 * of a container's tag-length encoding. Three real containers (key pair, agreed material,
 * symmetric key) are made once per suite between two clock readings, so a correct read falls
 * between them. The helpers parse element headers, re-encode elements and walk the layout, so a
 * case can swap in a chosen time text or replace one element's tag while every enclosing length
 * stays consistent. The remaining cases check that malformed lengths, structure or time text give
 * 0 with a set code, and that truncated or altered input never yields both a time and a code.
 */
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "crypto/container_time.h"
#include "crypto/crypto_service.h"
#include "crypto/key_manager.h"
#include "test_support.h"

namespace crypto_test {
namespace {

// The header of the element at the start of bytes: tag, header size, content size.
struct Header {
    unsigned char tag;
    std::size_t header;
    std::size_t length;
};

// Reads the header at pos. A length byte below 0x80 is the length itself; otherwise its low seven
// bits count the big-endian length octets that follow. For 30 82 01 2C the count is 2, the length
// 0x012C = 300 and the header 4. Uses at, so a header running past the end throws
// std::out_of_range.
Header header_at(const Bytes& bytes, std::size_t pos)
{
    Header h{bytes.at(pos), 2, bytes.at(pos + 1)};
    if (h.length & 0x80) {
        const std::size_t count = h.length & 0x7F;
        h.length = 0;
        for (std::size_t i = 0; i < count; ++i)
            h.length = (h.length << 8) | bytes.at(pos + 2 + i);
        // A first length byte of exactly 0x80 gives a count of 0, so the length stays 0 and the
        // header 2 bytes.
        h.header += count;
    }
    return h;
}

// Writes the short form below 128 bytes and otherwise always two length octets after 0x82, so
// content must stay under 65536 bytes; 200 bytes gives tag, 0x82, 0x00, 0xC8.
Bytes encode(unsigned char tag, const Bytes& content)
{
    Bytes out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<unsigned char>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(content.size() >> 8));
        out.push_back(static_cast<unsigned char>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The container with its creation time (the last element of the layout)
// replaced by the given text, every enclosing length adjusted.
Bytes with_time(const Bytes& element, const std::string& text)
{
    // Tag 0x18 marks the time element; any other element is taken as one whose last child leads
    // down to it.
    const Header h = header_at(element, 0);
    if (h.tag == 0x18)
        return encode(0x18, bytes_of(text));
    const Bytes content(element.begin() + static_cast<long>(h.header), element.end());
    std::size_t last = 0;
    // Steps over the children by header plus length, keeping the offset of the last one started.
    for (std::size_t pos = 0; pos < content.size();) {
        last = pos;
        const Header child = header_at(content, pos);
        pos += child.header + child.length;
    }
    Bytes rebuilt(content.begin(), content.begin() + static_cast<long>(last));
    // Recurses into the last child only, then re-encodes this element so its length grows or
    // shrinks with the new time text.
    const Bytes tail = with_time(Bytes(content.begin() + static_cast<long>(last), content.end()), text);
    rebuilt.insert(rebuilt.end(), tail.begin(), tail.end());
    return encode(h.tag, rebuilt);
}

class ContainerTime : public FactoryTest {
protected:
    static void SetUpTestSuite()
    {
        FactoryTest::SetUpTestSuite();
        // Read before any container is made, and m_after after all three, so every stored time
        // must fall within [m_before, m_after] at the clock's one-second resolution.
        m_before = std::time(nullptr);
        crypto_service service;
        std::error_code ec;
        ASSERT_TRUE(service.initialize(factory(), ec));
        // Heap objects owned by the suite: made once here and freed in TearDownTestSuite. The
        // tests copy them before changing anything.
        m_key_pair = new Bytes(service.export_container(L"pw", ec));
        // Material from the service that has just exported, giving the agreed kind of container.
        m_agreed = new Bytes(service.get_symmetric_key_container(L"pw"));
        key_manager manager;
        ASSERT_TRUE(manager.initialize(factory()));
        m_symmetric = new Bytes(manager.export_key(L"pw"));
        m_after = std::time(nullptr);
    }
    static void TearDownTestSuite()
    {
        delete m_key_pair;
        delete m_agreed;
        delete m_symmetric;
        FactoryTest::TearDownTestSuite();
    }

    static inline Bytes* m_key_pair = nullptr;
    static inline Bytes* m_agreed = nullptr;
    static inline Bytes* m_symmetric = nullptr;
    static inline std::time_t m_before = 0;
    static inline std::time_t m_after = 0;
};

// The walk over real exported containers is the layout's acceptance test.
TEST_F(ContainerTime, ReadsTheTimeOfEveryKindOfContainer)
{
    // Each kind must read without a code and give a time inside the bracket.
    for (const Bytes* container : {m_key_pair, m_agreed, m_symmetric}) {
        std::error_code ec;
        const std::time_t t = crypto::extract_container_time(*container, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GE(t, m_before);
        EXPECT_LE(t, m_after);
    }
}

// The stored time ends in "Z": it is UTC, in every time zone and season.
TEST_F(ContainerTime, ReadsTheTextAsUtc)
{
    struct Case {
        const char* text;
        std::time_t expected;
    };
    // Each text replaces the key pair's time through with_time; the expected values are the UTC
    // seconds for the dates noted beside them.
    const Case cases[] = {
        {"20230115103000Z", 1673778600},  // 2023-01-15 10:30:00
        {"20230715103000Z", 1689417000},  // 2023-07-15 10:30:00, summer
        {"2023", 1669766400},             // month 0, day 0: 2022-11-30 00:00:00
        {"19700101000000Z", 0},
        {"  2024 2 29", 1709164800},  // white space before a field is skipped
        {"20240229235959Z", 1709251199},
        {"20161231235960Z", 1483228800},  // a leap second
        {"99991231235959Z", 253402300799},
        {"20230115103000", 1673778600},  // the zone letter is not needed
    };
    // TZ is saved and restored afterwards so later tests run in the zone they started with;
    // setenv, unsetenv and tzset are the POSIX calls.
    const char* saved = std::getenv("TZ");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    // Zones with offsets on both sides of UTC and daylight rules in each hemisphere; the result
    // must not move with any of them.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "MSK-3", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        setenv("TZ", zone, 1);
        tzset();
        for (const Case& c : cases) {
            std::error_code ec;
            EXPECT_EQ(crypto::extract_container_time(with_time(*m_key_pair, c.text), ec), c.expected)
                << zone << " " << c.text;
            EXPECT_FALSE(ec);
        }
    }
    // A TZ that was unset is unset again, not set to an empty string.
    if (previous)
        setenv("TZ", previous->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

struct CorruptCase {
    const char* name;
    // Builds the damaged input from the key-pair container; std::function lets the captureless
    // lambdas and bad_time's capturing one share this field.
    std::function<Bytes(const Bytes&)> make;
    crypto_error expected;
};

// The offset of the index-th element of the container, counting every element
// in document order (SEQUENCE and [0] are entered, everything else skipped).
// Counting elements rather than bytes keeps the cases apart from the sizes of
// what they pass, such as the width of the iteration count.
std::size_t element_offset(const Bytes& container, std::size_t index)
{
    // seen counts elements across every level of the recursion, so index is a position in a
    // pre-order walk: index 0 is the outer element at offset 0, and index 1 is its first child.
    std::size_t seen = 0;
    std::function<std::optional<std::size_t>(std::size_t, std::size_t)> walk =
        [&](std::size_t pos, std::size_t end) -> std::optional<std::size_t> {
        while (pos < end) {
            const Header h = header_at(container, pos);
            if (seen++ == index)
                return pos;
            // Only 0x30 and 0xA0 are descended into; any other element counts once and is skipped
            // whole.
            if (h.tag == 0x30 || h.tag == 0xA0) {
                if (auto found = walk(pos + h.header, pos + h.header + h.length))
                    return found;
            }
            pos += h.header + h.length;
        }
        return std::nullopt;
    };
    // value() throws if the container has fewer than index + 1 elements.
    return walk(0, container.size()).value();
}

// The tag of the index-th element, which must be the expected one, replaced.
Bytes with_tag(const Bytes& container, std::size_t index, unsigned char expected, unsigned char value)
{
    const std::size_t pos = element_offset(container, index);
    // The tag check reports a changed layout instead of quietly damaging a different element.
    EXPECT_EQ(container.at(pos), expected) << "layout moved: element " << index;
    Bytes out = container;
    out[pos] = value;
    return out;
}

// Inherits ContainerTime's suite setup, so its cases damage a key-pair container made the same
// way.
class ContainerTimeCorrupt : public ContainerTime, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(ContainerTimeCorrupt, FailsWithItsCode)
{
    std::error_code ec;
    // Every failure must return 0 along with its code.
    EXPECT_EQ(crypto::extract_container_time(GetParam().make(*m_key_pair), ec), 0);
    EXPECT_EQ(ec, code(GetParam().expected));
}

// Elements are counted in the key-pair container's layout.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContainerTimeCorrupt,
    ::testing::Values(
        CorruptCase{"empty", [](const Bytes&) { return Bytes(); }, crypto_error::undefined_encoding_length},
        CorruptCase{"lone_tag", [](const Bytes&) { return Bytes{0x30}; }, crypto_error::undefined_encoding_length},
        CorruptCase{"indefinite_length", [](const Bytes&) { return Bytes{0x30, 0x80, 0x02, 0x01, 0x01, 0, 0}; },
                    crypto_error::undefined_encoding_length},
        CorruptCase{"five_length_octets", [](const Bytes&) { return Bytes{0x30, 0x85, 0, 0, 0, 0, 1, 0}; },
                    crypto_error::undefined_encoding_length},
        CorruptCase{"length_of_2_to_31", [](const Bytes&) { return Bytes{0x30, 0x84, 0x80, 0, 0, 0, 0}; },
                    crypto_error::undefined_encoding_length},
        CorruptCase{"element_past_the_end",
                    [](const Bytes&) {
                        // Declares 16 content bytes, but only three follow.
                        return Bytes{0x30, 0x10, 0x02, 0x01, 0x01};
                    },
                    crypto_error::undefined_encoding_length},
        CorruptCase{"no_pbkdf2_identifier", [](const Bytes& c) { return with_tag(c, 21, 0x06, 0x05); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"no_salt", [](const Bytes& c) { return with_tag(c, 23, 0x04, 0x03); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"no_iteration_count", [](const Bytes& c) { return with_tag(c, 24, 0x02, 0x04); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"nonce_not_an_octet_string", [](const Bytes& c) { return with_tag(c, 31, 0x04, 0x30); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"no_sealed_key", [](const Bytes& c) { return with_tag(c, 32, 0x04, 0x03); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"no_public_key", [](const Bytes& c) { return with_tag(c, 39, 0x04, 0x03); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"utc_time_instead", [](const Bytes& c) { return with_tag(c, 46, 0x18, 0x17); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"empty_time", [](const Bytes& c) { return with_time(c, ""); },
                    crypto_error::invalid_container_structure},
        CorruptCase{"blank_time", [](const Bytes& c) { return with_time(c, " \t "); },
                    crypto_error::invalid_container_structure}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return info.param.name; });

CorruptCase bad_time(const char* name, std::string text)
{
    // text is captured by value, so the lambda stays valid after bad_time returns.
    return {name, [text](const Bytes& c) { return with_time(c, text); }, crypto_error::invalid_container_structure};
}

// A time text that does not read whole, or whose fields lie outside the
// calendar, would otherwise come back as whatever the calendar conversion
// normalises it to, and be stored as the container's creation time.
INSTANTIATE_TEST_SUITE_P(
    BadTimes, ContainerTimeCorrupt,
    ::testing::Values(
        bad_time("letters", "ZZZZZZZZZZZZZZZ"), bad_time("all_nines", "99999999999999Z"),
        bad_time("month_13", "20231315103000Z"), bad_time("month_00", "20230015103000Z"),
        bad_time("day_00", "20230100103000Z"), bad_time("day_32", "20230132103000Z"),
        bad_time("april_31", "20230431103000Z"), bad_time("february_29_of_a_common_year", "20230229103000Z"),
        bad_time("february_29_of_1900", "19000229103000Z"), bad_time("hour_24", "20230115243000Z"),
        bad_time("minute_60", "20230115106000Z"), bad_time("second_61", "20230115103061Z"),
        bad_time("negative_year", "-999"), bad_time("negative_month", "2023-1"),
        bad_time("letter_in_the_minutes", "202301151O3000Z"), bad_time("fraction_of_a_second", "20230115103000.5Z"),
        bad_time("offset_instead_of_z", "20230115103000+0300"), bad_time("text_after_the_z", "20230115103000Zjunk"),
        bad_time("second_z", "20230115103000ZZ"), bad_time("white_space_at_the_end", "2023 "),
        bad_time("nul_inside", std::string("2023") + '\0' + "0115103000Z")),
    [](const ::testing::TestParamInfo<CorruptCase>& info) { return info.param.name; });

// Each prefix is its own allocation of exactly that size, so a read past the
// input is caught by the address sanitizer.
TEST_F(ContainerTime, EveryTruncationFailsWithoutReadingPastTheInput)
{
    for (const Bytes* container : {m_key_pair, m_symmetric}) {
        for (std::size_t n = 0; n < container->size(); ++n) {
            // Prefixes run from 0 to size - 1 bytes; the full container is not among them.
            const Bytes prefix(container->begin(), container->begin() + static_cast<long>(n));
            std::error_code ec;
            EXPECT_EQ(crypto::extract_container_time(prefix, ec), 0) << n;
            // Either code is accepted, since where the cut falls decides whether a length or the
            // structure fails first.
            EXPECT_TRUE(ec == code(crypto_error::undefined_encoding_length) ||
                        ec == code(crypto_error::invalid_container_structure))
                << n << ": " << ec.message();
        }
    }
}

TEST_F(ContainerTime, AnyChangedByteGivesATimeOrACode)
{
    for (std::size_t i = 0; i < m_key_pair->size(); ++i) {
        // The masks flip the lowest bit, the low seven bits, the top bit, or all eight bits of
        // each byte.
        for (unsigned char mask : {0x01, 0x7f, 0x80, 0xff}) {
            Bytes changed = *m_key_pair;
            changed[i] ^= mask;
            // Built from the iterator range so that its allocation holds just these bytes, as with
            // the prefixes above.
            const Bytes exact(changed.begin(), changed.end());
            std::error_code ec;
            const std::time_t t = crypto::extract_container_time(exact, ec);
            // A changed byte may still read as some time or may fail with a code, but a set code
            // must come with 0.
            EXPECT_TRUE(!ec || t == 0) << i;
        }
    }
}

}  // namespace
}  // namespace crypto_test
