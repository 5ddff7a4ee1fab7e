#include "request_decode.h"

#include <exception>

#include "foundation/secret.h"
#include "foundation/serializer.h"
#include "nrvctl_error.h"

namespace request_decode {

namespace {

// Whether the payload is one item list of `count` items and nothing else:
// the list reader drops what it cannot read, so a list read back and
// written again gives the same bytes only when every byte was part of it.
bool is_item_list(const bytes& payload, std::size_t count)
{
    Serializer list;
    list.deserialize(payload);
    bytes again = list.serialize();
    const bool whole = list.size() == count && again == payload;
    // The data item of a DiskControl may be a disk key.
    foundation::wipe(again);
    foundation::wipe(list);
    return whole;
}

}  // namespace

bool disk_control(const bytes& payload, DiskControl& record, std::error_code& ec)
{
    if (!is_item_list(payload, 2)) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    try {
        DiskControl read;
        read.deserialize(payload);
        record = std::move(read);
    } catch (const std::exception&) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    return true;
}

bool disk(const bytes& payload, Container::Disk& record, std::error_code& ec)
{
    if (payload.empty()) {
        record = Container::Disk();
        return true;
    }
    if (!is_item_list(payload, 4)) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    try {
        Container::Disk read;
        read.deserialize(payload);
        record = std::move(read);
    } catch (const std::exception&) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    return true;
}

}  // namespace request_decode
