#pragma once

#include <cstddef>
#include <vector>

// Key bytes that are wiped when they go: on destruction, and in the source of
// a move.
class secret_key {
public:
    secret_key() noexcept = default;
    // Takes the bytes over; the source is left empty and without storage.
    explicit secret_key(std::vector<unsigned char>&& bytes) noexcept;
    secret_key(secret_key&& other) noexcept;
    secret_key& operator=(secret_key&& other) noexcept;
    secret_key(const secret_key&) = delete;
    secret_key& operator=(const secret_key&) = delete;
    ~secret_key();

    const std::vector<unsigned char>& bytes() const noexcept { return m_bytes; }
    const unsigned char* data() const noexcept { return m_bytes.data(); }
    std::size_t size() const noexcept { return m_bytes.size(); }
    bool empty() const noexcept { return m_bytes.empty(); }
    explicit operator bool() const noexcept { return !m_bytes.empty(); }

    // Wipes the bytes and releases their storage.
    void clear() noexcept;

private:
    std::vector<unsigned char> m_bytes;
};
