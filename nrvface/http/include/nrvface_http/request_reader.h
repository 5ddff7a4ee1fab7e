#pragma once

#include <cstddef>
#include <string>

namespace http {

// Gathers one request from the bytes of a connection, as they arrive in
// however many segments: a head sent before its body is one request, not a
// request with an empty body.
//
// The request is complete once the head has ended (its empty line) and
// "Content-Length" bytes of body are in; or once the body can no longer
// match because the head and the announced body would pass the cap; or when
// the cap itself is reached, whatever has arrived; or when the peer ends its
// side. Beyond the cap nothing is read: such a body fails the length test
// and is handled as empty, and the bytes left over are the connection's to
// drain.
//
// The buffer is reserved once at the cap and never moves, and it is wiped
// when the reader goes: a body may hold a password.
class request_reader {
public:
    static constexpr std::size_t default_cap = 4096;

    explicit request_reader(std::size_t cap = default_cap);
    ~request_reader();
    request_reader(const request_reader&) = delete;
    request_reader& operator=(const request_reader&) = delete;

    // Room left before the cap, and where to put the next bytes.
    std::size_t room() const { return m_cap - m_size; }
    char* tail() { return m_text.data() + m_size; }
    // Counts n bytes written at tail(); true when the request is complete.
    bool commit(std::size_t n);
    // Takes size bytes at data (at most room()); true when complete.
    bool feed(const char* data, std::size_t size);
    // The peer has ended its side: whatever has arrived is the request.
    void finish() { m_done = true; }

    bool complete() const { return m_done; }
    bool empty() const { return m_size == 0; }
    // The text received (the request, once complete).
    std::string text() const { return m_text.substr(0, m_size); }
    // Only the text received, with no copy.
    const char* data() const { return m_text.data(); }
    std::size_t size() const { return m_size; }

private:
    void check();

    std::size_t m_cap;
    std::size_t m_size = 0;
    bool m_done = false;
    std::string m_text;
};

}  // namespace http
