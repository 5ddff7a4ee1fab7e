/*
 * Writes and reads the subset of DER that the containers use: sequences, non-negative integers of
 * up to 64 bits and octet strings. The writers build each element as tag, length and content in a
 * fresh byte vector, and sequence concatenates parts that are already encoded. Reader walks a view
 * from front to back. next checks the first element's tag and length and advances, enter descends
 * into a constructed element, and finish requires nothing to be left, so a caller reads elements
 * in the order they were written. Every deviation throws InvalidArgumentException.
 */
#include "der.h"

#include <algorithm>

#include "cryptolib/exception.h"

namespace cryptolib::der {

namespace {

[[noreturn]] void malformed(const char* what)
{
    throw InvalidArgumentException(std::string("crypto library: malformed container: ") + what);
}

}  // namespace

void append_header(Bytes& out, unsigned char tag, std::size_t length)
{
    out.push_back(tag);
    // Lengths below 128 use the short form. Otherwise a count byte with the high bit set is
    // followed by the length big-endian in as few octets as it needs, so 300 becomes 0x82 0x01
    // 0x2C.
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    unsigned char octets[sizeof(std::size_t)];
    int count = 0;
    for (std::size_t n = length; n != 0; n >>= 8)
        octets[count++] = static_cast<unsigned char>(n & 0xFF);
    out.push_back(static_cast<unsigned char>(0x80 | count));
    while (count > 0)
        out.push_back(octets[--count]);
}

Bytes element(unsigned char tag, View content)
{
    Bytes out;
    out.reserve(content.size() + 6);
    append_header(out, tag, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes sequence(std::initializer_list<View> parts)
{
    // The header needs the total length first, so the parts are summed before any of them is
    // copied.
    std::size_t length = 0;
    for (View part : parts)
        length += part.size();
    Bytes out;
    out.reserve(length + 6);
    append_header(out, kSequence, length);
    for (View part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes integer(std::uint64_t value)
{
    Bytes content;
    for (int shift = 56; shift >= 0; shift -= 8) {
        auto octet = static_cast<unsigned char>(value >> shift);
        // Leading zero octets are skipped, but the last octet always stays, so 0 encodes as 02 01
        // 00.
        if (content.empty() && octet == 0 && shift != 0)
            continue;
        // A set high bit would read as negative: lead with a zero octet.
        if (content.empty() && (octet & 0x80) != 0)
            content.push_back(0);
        content.push_back(octet);
    }
    return element(kInteger, content);
}

Bytes octet_string(View content)
{
    return element(kOctetString, content);
}

Reader::Element Reader::next(unsigned char expected_tag)
{
    if (m_rest.size() < 2)
        malformed("truncated header");
    const unsigned char tag = m_rest[0];
    if (tag != expected_tag)
        malformed("unexpected element");
    std::size_t length = m_rest[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        // Lengths of one to four octets are read; zero octets or more than four are rejected.
        if (count == 0 || count > 4)
            malformed("unsupported length form");
        if (m_rest.size() < 2 + count)
            malformed("truncated length");
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | m_rest[2 + i];
        // A long form must be needed: a leading zero octet or a value under 128 would have a
        // shorter encoding, and DER allows only the shortest.
        if (m_rest[2] == 0 || length < 0x80)
            malformed("length not in its shortest form");
        header += count;
    }
    // Compared as a difference so no sum can overflow; the check above already ensures header fits
    // in the rest.
    if (length > m_rest.size() - header)
        malformed("element runs past its end");
    // Besides the content, the element keeps its full encoding, header included, for callers that
    // compare or reuse the exact bytes.
    Element element{tag, m_rest.subspan(header, length), m_rest.first(header + length)};
    m_rest = m_rest.subspan(header + length);
    return element;
}

Reader Reader::enter(unsigned char expected_tag, View* encoding)
{
    Element element = next(expected_tag);
    if (encoding != nullptr)
        *encoding = element.encoding;
    return Reader(element.content);
}

std::uint64_t Reader::integer()
{
    View content = next(kInteger).content;
    if (content.empty())
        malformed("empty integer");
    if (content[0] & 0x80)
        malformed("negative integer");
    if (content.size() > 1 && content[0] == 0 && (content[1] & 0x80) == 0)
        malformed("integer not minimal");
    // Up to eight value octets are allowed, or nine when the first is the sign zero, as for values
    // from 2^63 up.
    if (content.size() > 9 || (content.size() == 9 && content[0] != 0))
        malformed("integer too large");
    std::uint64_t value = 0;
    for (unsigned char octet : content)
        value = (value << 8) | octet;
    return value;
}

void Reader::expect(View encoding)
{
    if (encoding.empty())
        malformed("nothing expected");
    Element element = next(encoding[0]);
    // The whole element, tag, length and content, must match byte for byte.
    if (!std::equal(element.encoding.begin(), element.encoding.end(), encoding.begin(), encoding.end()))
        malformed("unexpected value");
}

void Reader::finish() const
{
    if (!m_rest.empty())
        malformed("trailing bytes");
}

}  // namespace cryptolib::der
