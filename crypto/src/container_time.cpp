#include "crypto/container_time.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "crypto/crypto_error.h"

namespace crypto {

namespace {

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kGeneralizedTime = 0x18;

// One pass along the fixed path to the creation time. The cursor only moves
// forward, and every header is checked to lie, with its element, inside the
// input before anything in it is read.
class Walk {
public:
    explicit Walk(const std::vector<unsigned char>& in) : m_in(in) {}

    struct Header {
        unsigned char tag = 0;
        std::size_t content = 0;
        std::size_t end = 0;
    };

    // move_pointer: the header at the cursor.
    bool header(Header& h)
    {
        const std::size_t size = m_in.size();
        if (m_pos >= size || size - m_pos < 2)
            return fail(crypto_error::undefined_encoding_length);
        h.tag = m_in[m_pos];
        const unsigned char first = m_in[m_pos + 1];
        std::size_t length = first;
        std::size_t content = m_pos + 2;
        if (first == 0x80)
            return fail(crypto_error::undefined_encoding_length);
        if (first > 0x80) {
            const std::size_t count = first - 0x80u;
            if (count > 4 || size - content < count)
                return fail(crypto_error::undefined_encoding_length);
            length = 0;
            for (std::size_t i = 0; i < count; ++i)
                length = (length << 8) | m_in[content + i];
            content += count;
        }
        if (length >= (std::size_t{1} << 31) || size - content < length)
            return fail(crypto_error::undefined_encoding_length);
        h.content = content;
        h.end = content + length;
        return true;
    }

    // skip_tag_02_06, n times: skip integers and identifiers, enter anything else.
    bool steps(int n)
    {
        for (int i = 0; i < n; ++i) {
            Header h;
            if (!header(h))
                return false;
            m_pos = (h.tag == kInteger || h.tag == kOid) ? h.end : h.content;
        }
        return true;
    }

    // skip_and_check_tag, followed by a skip of the whole element.
    bool skip(unsigned char tag)
    {
        Header h;
        if (!expect(tag, h))
            return false;
        m_pos = h.end;
        return true;
    }

    bool expect(unsigned char tag, Header& h)
    {
        if (!header(h))
            return false;
        if (h.tag != tag)
            return fail(crypto_error::invalid_container_structure);
        return true;
    }

    bool enter()
    {
        Header h;
        if (!header(h))
            return false;
        m_pos = h.content;
        return true;
    }

    bool skip_any()
    {
        Header h;
        if (!header(h))
            return false;
        m_pos = h.end;
        return true;
    }

    // parse_gost_part: the private part of the container, up to the first
    // element of the public part.
    bool key_part()
    {
        const std::size_t start = m_pos;
        Header h;
        bool ok = steps(8) && skip(kOid) && steps(1) && skip(kOctetString) && skip(kInteger) && steps(1) &&
                  skip(kOid) && steps(2) && skip(kOid) && steps(1);
        if (!ok)
            return false;
        // This step meets the GCM nonce, which a step would otherwise enter.
        if (!header(h))
            return false;
        if (h.tag != kOctetString)
            return fail(crypto_error::invalid_container_structure);
        m_pos = h.end;
        ok = skip(kOctetString) && enter() && skip_any();
        if (!ok)
            return false;
        if (m_pos - start >= (std::uint64_t{1} << 32))
            return fail(crypto_error::undefined_encoding_length);
        return true;
    }

    std::size_t position() const noexcept { return m_pos; }
    std::error_code error() const noexcept { return m_error; }

private:
    bool fail(crypto_error e)
    {
        m_error = e;
        return false;
    }

    const std::vector<unsigned char>& m_in;
    std::size_t m_pos = 0;
    std::error_code m_error;
};

bool leap(int year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int days_in_month(int year, int month)
{
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : days[month - 1];
}

// parse_time: the digits of a GeneralizedTime, read as UTC (the "Z" it ends with).
//
// Each field is read as "%4d%2d%2d%2d%2d%2d" reads it, and the fields after
// the first that does not match stay 0 (so "2023" alone is 2022-11-30). What
// is read must be the whole text bar the zone letter, and every field read
// must name a real date and time: otherwise the calendar conversion would
// quietly turn garbage into some other time and that would be stored as the
// container's creation time.
std::time_t parse_time(const unsigned char* text, std::size_t n, std::error_code& ec)
{
    const std::string content(reinterpret_cast<const char*>(text), n);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    struct Field {
        int width;
        int* value;
        int low;
        int high;
    };
    // A second of 60 is a leap second, which the conversion carries over.
    const Field fields[] = {{4, &year, 0, 9999}, {2, &month, 1, 12},  {2, &day, 1, 31},
                            {2, &hour, 0, 23},   {2, &minute, 0, 59}, {2, &second, 0, 60}};
    std::size_t pos = 0;
    int read = 0;
    for (const Field& field : fields) {
        const char* at = content.c_str() + pos;
        int used = 0;
        const int matched = field.width == 4 ? std::sscanf(at, "%4d%n", field.value, &used)
                                             : std::sscanf(at, "%2d%n", field.value, &used);
        if (matched != 1)
            break;
        pos += static_cast<std::size_t>(used);
        ++read;
        if (*field.value < field.low || *field.value > field.high) {
            ec = crypto_error::invalid_container_structure;
            return 0;
        }
    }
    const std::string_view rest = std::string_view(content).substr(pos);
    if (read == 0 || (!rest.empty() && rest != "Z") || (read >= 3 && day > days_in_month(year, month))) {
        ec = crypto_error::invalid_container_structure;
        return 0;
    }
    std::tm calendar{};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    calendar.tm_hour = hour;
    calendar.tm_min = minute;
    calendar.tm_sec = second;
    calendar.tm_isdst = 0;
    errno = 0;
    const std::time_t seconds = timegm(&calendar);
    if (seconds == static_cast<std::time_t>(-1) && errno != 0) {
        ec = crypto_error::invalid_container_structure;
        return 0;
    }
    return seconds;
}

}  // namespace

std::time_t extract_container_time(const std::vector<unsigned char>& container, std::error_code& ec)
{
    Walk walk(container);
    Walk::Header time;
    const bool found = walk.enter() && walk.steps(12) && walk.key_part() && walk.steps(4) && walk.skip(kOctetString) &&
                       walk.steps(2) && walk.skip(kOid) && walk.steps(3) && walk.expect(kGeneralizedTime, time);
    if (!found) {
        ec = walk.error();
        return 0;
    }
    return parse_time(container.data() + time.content, time.end - time.content, ec);
}

}  // namespace crypto
