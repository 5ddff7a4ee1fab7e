#include "nrvface_http/request_reader.h"

#include <algorithm>
#include <cstring>

#include "foundation/secret.h"
#include "nrvface_http/request.h"

namespace http {

request_reader::request_reader(std::size_t cap) : m_cap(cap), m_text(cap, '\0') {}

request_reader::~request_reader()
{
    foundation::wipe(m_text);
}

bool request_reader::commit(std::size_t n)
{
    m_size += std::min(n, room());
    check();
    return m_done;
}

bool request_reader::feed(const char* data, std::size_t size)
{
    const std::size_t n = std::min(size, room());
    if (n != 0)
        std::memcpy(tail(), data, n);
    return commit(n);
}

void request_reader::check()
{
    if (m_done)
        return;
    if (m_size >= m_cap) {
        m_done = true;
        return;
    }
    std::string received = text();
    const std::size_t offset = body_offset(received);
    if (offset != std::string::npos) {
        request head = parse(received.substr(0, offset));
        const unsigned long long length = get_content_length(head);
        wipe(head);
        const std::size_t body = m_size - offset;
        // A length that cannot fit under the cap can never be met: the
        // request is handled now, its body as empty, instead of waiting
        // for bytes that would be cut off anyway.
        if (length <= body || length > m_cap - offset)
            m_done = true;
    }
    foundation::wipe(received);
}

}  // namespace http
