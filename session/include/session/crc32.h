#pragma once
#include <array>
#include <cstdint>

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, init and final XOR all ones),
// computed sixteen bytes at a time with slicing-by-16 tables.
using crc32_table = std::array<std::array<std::uint32_t, 256>, 16>;

// The sixteen tables, built at compile time.
const crc32_table& crc32_lookup();

// The CRC of `length` bytes at `data`, continuing from `previous` (0 to
// start). `prefetch` is how far ahead the processor is asked to read.
std::uint32_t crc32(const void* data, unsigned long length, std::uint32_t previous = 0, unsigned long prefetch = 256);
