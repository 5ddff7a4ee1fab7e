#pragma once

#include <utility>
#include <vector>

#include "database/entry_info.h"

// The status lists as the administrator's proxy relays the daemon's GetList:
// one item list of exactly two items, the users' list first and the
// administrators' second, each an item list of serialised EntryInfo
// records. The command-line status and the web connector's status read
// them alike.
namespace status_lists {

using bytes = std::vector<unsigned char>;

// (users, administrators) of a GetList payload; two empty byte strings for
// anything but exactly two items.
std::pair<bytes, bytes> get_lists(const bytes& payload);

// The entries of one list in the reply's order, each decoded on its own
// (nothing of one element carried over to the next); none for an empty or
// malformed list.
std::vector<EntryInfo> read_entries(const bytes& list);

}  // namespace status_lists
