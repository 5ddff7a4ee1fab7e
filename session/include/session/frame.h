#pragma once
#include <system_error>

#include "session/bytes.h"
#include "session/packet.h"

// The transfer frame: little-endian words header, phase, status, then either
// the CRC-32 of those 12 bytes (16 bytes in all) or the payload length, the
// payload and the CRC-32 of everything before it (20 + n bytes). A frame
// never travels in the clear: the session cipher wraps it, and whatever the
// cipher pads after the CRC is ignored by the reader.

// The writers without a status argument write transfer_protocol_status::unset.
bytes serialize(unsigned header, unsigned phase);
bytes serialize(unsigned header, unsigned phase, unsigned status);
bytes serialize(unsigned header, unsigned phase, const bytes& payload);
bytes serialize(unsigned header, unsigned phase, unsigned status, const bytes& payload);

// Decodes one frame. A short buffer or a length field that points past the
// data gives 0x2000f, a CRC mismatch 0x20014; either yields the all-zero
// packet. Nothing past the given bytes is ever read.
packet deserialize(const bytes& frame, std::error_code& ec);

// True when `data` is null or the u32 stored right after `length` bytes is
// not their CRC-32. The caller guarantees `length + 4` readable bytes.
bool corrupted(const unsigned char* data, unsigned long length);
