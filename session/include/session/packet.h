#pragma once
#include <tuple>

#include "session/bytes.h"

// One decoded set of transfer words with its payload. The all-zero packet
// stands for "nothing usable received".
class packet {
public:
    packet() = default;
    packet(unsigned header, unsigned phase, unsigned status, bytes payload = {});
    explicit packet(std::tuple<unsigned, unsigned, unsigned, bytes>&& words);
    packet(packet&& other) noexcept;
    packet& operator=(packet&& other) noexcept;
    packet(const packet&) = default;
    packet& operator=(const packet&) = default;
    ~packet() = default;

    unsigned header() const { return m_header; }
    unsigned phase() const { return m_phase; }
    unsigned status() const { return m_status; }
    const bytes& payload() const { return m_payload; }
    bytes& payload() { return m_payload; }

    // True when at least one of the three words is non-zero.
    explicit operator bool() const { return m_header != 0 || m_phase != 0 || m_status != 0; }

private:
    unsigned m_header = 0;
    unsigned m_phase = 0;
    unsigned m_status = 0;
    bytes m_payload;
};
