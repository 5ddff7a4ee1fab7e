/*
 * Builds packets from a header word, a phase word, a status word and a payload, given separately
 * or as a tuple. A move leaves the source with all three words zero and its payload moved out.
 */
#include "session/packet.h"

#include <utility>

packet::packet(unsigned header, unsigned phase, unsigned status, bytes payload)
    : m_header(header), m_phase(phase), m_status(status), m_payload(std::move(payload))
{}

packet::packet(std::tuple<unsigned, unsigned, unsigned, bytes>&& words)
    : m_header(std::get<0>(words)),
      m_phase(std::get<1>(words)),
      m_status(std::get<2>(words)),
      m_payload(std::move(std::get<3>(words)))
{}

packet::packet(packet&& other) noexcept
    : m_header(std::exchange(other.m_header, 0u)),
      m_phase(std::exchange(other.m_phase, 0u)),
      m_status(std::exchange(other.m_status, 0u)),
      m_payload(std::move(other.m_payload))
{}

packet& packet::operator=(packet&& other) noexcept
{
    // The self-move guard keeps a packet assigned to itself from zeroing its own words.
    if (this != &other) {
        m_header = std::exchange(other.m_header, 0u);
        m_phase = std::exchange(other.m_phase, 0u);
        m_status = std::exchange(other.m_status, 0u);
        m_payload = std::move(other.m_payload);
    }
    return *this;
}
