/*
 * Builds and reads the summaries the daemon sends about administrators and users. EntryInfo writes
 * name, id, container time, kind and an extend flag, then five disk items only when the flag is
 * set, and reads them back in the same order. entry_profile writes only name, id and kind. Times
 * go out as 64-bit signed integers and kinds as their underlying integer, so the width on the wire
 * does not depend on time_t.
 */
#include "database/entry_info.h"

#include "database/record_items.h"

EntryInfo::Extended::Extended(std::string uuid, std::string path, std::uint64_t size, std::time_t creation_time,
                              DiskStateInfo status)
    : uuid(std::move(uuid)), path(std::move(path)), size(size), creation_time(creation_time), status(status)
{}

void EntryInfo::Extended::clear()
{
    uuid.clear();
    path.clear();
    size = 0;
    creation_time = 0;
    status = DiskStateInfo::none;
}

EntryInfo::EntryInfo(std::string name, std::uint64_t id, std::time_t container_time, entry_type type)
    : name(std::move(name)), id(id), container_time(container_time), type(type)
{}

// Only this constructor sets extend, so passing a disk is what makes an entry carry the disk part.
EntryInfo::EntryInfo(std::string name, std::uint64_t id, std::time_t container_time, entry_type type, Extended disk)
    : extend(true), name(std::move(name)), id(id), container_time(container_time), type(type), disk(std::move(disk))
{}

std::vector<unsigned char> EntryInfo::serialize() const
{
    db::items::writer out;
    out.text(name).number<std::uint64_t>(id).number<std::int64_t>(container_time).number(type).number(extend);
    if (extend) {
        out.text(disk.uuid)
            .text(disk.path)
            .number<std::uint64_t>(disk.size)
            .number<std::int64_t>(disk.creation_time)
            .number(disk.status);
    }
    return out.done();
}

void EntryInfo::deserialize(const std::vector<unsigned char>& data)
{
    if (data.empty())
        return;
    db::items::reader in(data);
    name = in.text();
    id = in.number<std::uint64_t>();
    container_time = in.number<std::int64_t>();
    type = in.number<entry_type>();
    extend = in.number<bool>();
    // The flag just read decides whether five more items are read. As the tests show, a flag item
    // of the wrong width reads as false.
    if (extend) {
        disk.uuid = in.text();
        disk.path = in.text();
        disk.size = in.number<std::uint64_t>();
        disk.creation_time = in.number<std::int64_t>();
        disk.status = in.number<DiskStateInfo>();
    } else {
        // A record reused after an extended reading must not keep that disk.
        disk.clear();
    }
}

entry_profile::entry_profile(std::string name, std::uint64_t id, entry_type type)
    : name(std::move(name)), id(id), type(type)
{}

std::vector<unsigned char> entry_profile::serialize() const
{
    return db::items::writer().text(name).number<std::uint64_t>(id).number(type).done();
}

void entry_profile::desiarialize(const std::vector<unsigned char>& data)
{
    // Empty input keeps every field as it was.
    if (data.empty())
        return;
    db::items::reader in(data);
    name = in.text();
    id = in.number<std::uint64_t>();
    type = in.number<entry_type>();
}
