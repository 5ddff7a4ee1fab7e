#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "bytes.h"

// A small DER writer and a strict DER reader: definite lengths in their
// shortest form, at most four length octets, nothing read past its element.
namespace cryptolib::der {

using View = std::span<const unsigned char>;

enum Tag : unsigned char {
    kInteger = 0x02,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kGeneralizedTime = 0x18,
    kSequence = 0x30,
    kContext0 = 0xA0,  // [0], constructed
};

void append_header(Bytes& out, unsigned char tag, std::size_t length);
Bytes element(unsigned char tag, View content);
// The concatenation of the given encodings inside one SEQUENCE.
Bytes sequence(std::initializer_list<View> parts);
Bytes integer(std::uint64_t value);
Bytes octet_string(View content);

// Reads the elements of one level, in order. Every failure throws
// InvalidArgumentException.
class Reader {
public:
    struct Element {
        unsigned char tag;
        View content;
        View encoding;  // header and content
    };

    explicit Reader(View bytes) : m_rest(bytes) {}

    bool at_end() const noexcept { return m_rest.empty(); }
    Element next(unsigned char expected_tag);
    // A SEQUENCE (or other constructed element) read as a new level.
    Reader enter(unsigned char expected_tag, View* encoding = nullptr);
    std::uint64_t integer();
    // The element must be exactly these encoded bytes (an OID, a NULL).
    void expect(View encoding);
    // Fails unless every byte of this level was read.
    void finish() const;

private:
    View m_rest;
};

}  // namespace cryptolib::der
