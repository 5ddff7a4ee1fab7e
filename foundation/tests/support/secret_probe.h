#pragma once

#include <algorithm>
#include <cstddef>

#include "foundation/secret.h"

// Watches, for its lifetime, every block that secret_bytes gives back: how
// many there were, the largest, and how many still held a non-zero byte when
// freed. Other subsystems' tests use it to see that a secret went through
// the secret type at all.
class secret_probe {
public:
    secret_probe()
    {
        s_blocks = 0;
        s_dirty = 0;
        s_largest = 0;
        foundation::secret_release_hook.store(&observe);
    }
    ~secret_probe() { foundation::secret_release_hook.store(nullptr); }
    secret_probe(const secret_probe&) = delete;
    secret_probe& operator=(const secret_probe&) = delete;

    std::size_t blocks() const { return s_blocks; }
    std::size_t dirty() const { return s_dirty; }
    std::size_t largest() const { return s_largest; }

private:
    static void observe(const void* block, std::size_t size) noexcept
    {
        const auto* bytes = static_cast<const unsigned char*>(block);
        ++s_blocks;
        s_largest = std::max(s_largest, size);
        if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; }))
            ++s_dirty;
    }

    static inline std::size_t s_blocks = 0;
    static inline std::size_t s_dirty = 0;
    static inline std::size_t s_largest = 0;
};
