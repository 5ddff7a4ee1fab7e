#pragma once

#include <linux/fuse.h>
#include <unistd.h>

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

}  // namespace nrvtest
