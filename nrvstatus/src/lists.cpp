/*
 * Splits the administrator's GetList payload into its two serialised lists and decodes each list's
 * items into EntryInfo records, one fresh record per item.
 */
#include "nrvstatus/lists.h"

#include "foundation/serializer.h"

namespace status_lists {

std::pair<bytes, bytes> get_lists(const bytes& payload)
{
    Serializer items;
    items.deserialize(payload);
    // Any item count but two gives two empty byte strings, which print_lists treats as a failure.
    if (items.size() != 2)
        return {};
    return {std::move(items[0]), std::move(items[1])};
}

std::vector<EntryInfo> read_entries(const bytes& list)
{
    Serializer items;
    items.deserialize(list);
    std::vector<EntryInfo> entries;
    entries.reserve(items.size());
    for (const Serializer::item& item : items) {
        EntryInfo entry;
        entry.deserialize(item);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace status_lists
