#pragma once

#include <system_error>

#include "database/requests.h"
#include "session/bytes.h"

// The records that requests carry, read strictly. The records' own readers
// take any bytes and fill what they find, so a truncated or lying item list,
// or one short of an item, would read as a record with empty fields and be
// acted on. Here such a payload is "nrvctl" 8196 and the record is left as
// it was.
namespace request_decode {

// A DiskControl: a well-formed item list of exactly two items, the
// identifier text and the data (which may be empty).
bool disk_control(const bytes& payload, DiskControl& record, std::error_code& ec);

// A Container::Disk: a well-formed item list of exactly four items (user,
// image path, type, size), or no bytes at all, which read as a record of
// empty texts and size 0 and so name no user.
bool disk(const bytes& payload, Container::Disk& record, std::error_code& ec);

}  // namespace request_decode
