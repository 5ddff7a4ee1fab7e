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

    const std::vector<unsigned char>& bytes() const noexcept { return bytes_; }
    const unsigned char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    explicit operator bool() const noexcept { return !bytes_.empty(); }

    // Wipes the bytes and releases their storage.
    void clear() noexcept;

private:
    std::vector<unsigned char> bytes_;
};
