#pragma once

#include <linux/fuse.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace nrvtest {

// One answer of a FUSE server written straight to /dev/fuse: the header,
// then the payload, in one write as the device wants it. A request whose
// process has gone is answered into nothing (ENOENT), which is no error of
// the server's.
inline void fuse_answer(int device, std::uint64_t unique, int error, const void* payload, std::size_t size)
{
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(out.size());
    header.error = -error;
    header.unique = unique;
    std::memcpy(out.data(), &header, sizeof(header));
    if (size > 0)
        std::memcpy(out.data() + sizeof(header), payload, size);
    [[maybe_unused]] const ssize_t n = ::write(device, out.data(), out.size());
}

template <typename T>
void fuse_answer(int device, std::uint64_t unique, const T& payload)
{
    fuse_answer(device, unique, 0, &payload, sizeof(payload));
}

// The answer to FUSE_INIT, whose body of body_size bytes follows the
// header: this kernel's protocol, at most the minor version the kernel
// asked for, its read-ahead, and writes of a page at the most.
inline void fuse_answer_init(int device, std::uint64_t unique, const char* body, std::size_t body_size)
{
    fuse_init_in asked{};
    std::memcpy(&asked, body, std::min(sizeof(asked), body_size));
    fuse_init_out init{};
    init.major = FUSE_KERNEL_VERSION;
    init.minor = std::min<std::uint32_t>(asked.minor, FUSE_KERNEL_MINOR_VERSION);
    init.max_readahead = asked.max_readahead;
    init.max_write = 4096;
    fuse_answer(device, unique, init);
}

}  // namespace nrvtest
