#pragma once

// The database file while it is loaded: read into pages of its own,
// decrypted where it lies, and given back piece by piece as the store is
// built from it.
//
// A store in memory is larger than its file (every field is a heap block of
// its own, every entry a map node and three index nodes), so keeping the
// whole file until the last entry is built made the load's peak the file and
// the store together. The entries lie in the file in the order they are
// read, so everything before the entry just built is never looked at again:
// it is wiped at once and its whole pages go back to the system. The peak is
// then little more than the larger of the two.
//
// The pages are an anonymous mapping of their own, not heap storage: only a
// mapping can give back the middle of a block, and a page given back reads
// as zeros again, the same as the wiped bytes it held, so the rest of the
// buffer never sees the difference.

#include <cstddef>
#include <span>
#include <string>
#include <system_error>

namespace db {

class load_buffer {
public:
    load_buffer() = default;
    load_buffer(const load_buffer&) = delete;
    load_buffer& operator=(const load_buffer&) = delete;
    // Wipes what was not given back yet and unmaps the pages.
    ~load_buffer();

    // The whole file, into a buffer that holds nothing yet; false with the
    // system's error when it cannot be opened or read. A file that grows while it is read is read to its end.
    bool read(const std::string& path, std::error_code& ec);

    std::span<unsigned char> bytes() const noexcept { return {m_data, m_size}; }

    // Everything before end (a pointer into bytes()) has been read for the
    // last time: it is wiped now, and its whole pages are given back once
    // enough of them have gathered to be worth a system call.
    void consumed(const unsigned char* end) noexcept;

private:
    bool grow(std::size_t capacity, std::error_code& ec);
    void give_back(std::size_t end) noexcept;

    unsigned char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    // Bytes [0, m_wiped) are zero; pages [0, m_given_back) are the system's.
    std::size_t m_wiped = 0;
    std::size_t m_given_back = 0;
};

}  // namespace db
