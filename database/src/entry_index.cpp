/*
 * Keeps entries findable by a fingerprint of their name and one of their hash, each in a multimap
 * from fingerprint to key, while m_filed records the pair each key is filed under now so the old
 * pairs can be found and removed. put files an entry and ties it to this index's journal.
 * note_change pushes a tied entry onto the journal's intrusive doubly linked list, and settle
 * later refiles each listed entry and takes it off. forget unlinks an entry and cuts its tie, and
 * detach_all does that for every listed entry before clear or destruction.
 */
#include "database/entry_index.h"

#include <functional>
#include <utility>

#include "database/database_entry.h"

namespace db {

// The journal lives on the heap so its address, which tied entries hold, stays the same when the
// index is moved.
entry_index::entry_index() : m_journal(std::make_unique<journal>()) {}

// Other gets a fresh journal rather than none, so it stays usable and detach_all in its destructor
// has a list to walk; entries tied to the moved journal now belong to this index.
entry_index::entry_index(entry_index&& other)
    : m_by_name(std::move(other.m_by_name)),
      m_by_hash(std::move(other.m_by_hash)),
      m_filed(std::move(other.m_filed)),
      m_journal(std::exchange(other.m_journal, std::make_unique<journal>()))
{
    // A moved-from container is valid but unspecified, so clearing leaves other truly empty.
    other.m_by_name.clear();
    other.m_by_hash.clear();
    other.m_filed.clear();
}

entry_index::~entry_index()
{
    detach_all();
}

// Equal bytes give equal fingerprints, but different bytes may collide, which is why both maps
// allow several keys per fingerprint.
entry_index::fingerprint entry_index::of(std::string_view bytes) noexcept
{
    return std::hash<std::string_view>()(bytes);
}

entry_index::fingerprint entry_index::of(std::span<const unsigned char> bytes) noexcept
{
    return of(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void entry_index::put(BasicEntry& entry, std::uint64_t key)
{
    // Filing comes first so that a throw leaves the entry's ties as they were; forget then drops
    // any list place or journal it had, even another index's.
    refile(key, entry.name(), entry.hash());
    forget(entry);
    entry.m_journal = m_journal.get();
    entry.m_key = key;
}

void entry_index::refile(std::uint64_t key, std::string_view name, std::span<const unsigned char> hash)
{
    const filed now{of(name), of(hash)};
    const auto found = m_filed.find(key);
    // Same fingerprints as before: the maps already hold this key correctly.
    if (found != m_filed.end() && found->second.name == now.name && found->second.hash == now.hash)
        return;
    // Everything new is in place before anything old goes, so that running
    // out of memory leaves the index as it was.
    const auto by_name = m_by_name.emplace(now.name, key);
    try {
        const auto by_hash = m_by_hash.emplace(now.hash, key);
        try {
            if (found == m_filed.end())
                m_filed.emplace(key, now);
        } catch (...) {
            m_by_hash.erase(by_hash);
            throw;
        }
    } catch (...) {
        m_by_name.erase(by_name);
        throw;
    }
    // If only one fingerprint changed, say the name, the unchanged hash now has two pairs for this
    // key, and erase removes exactly one of them.
    if (found != m_filed.end()) {
        erase(m_by_name, found->second.name, key);
        erase(m_by_hash, found->second.hash, key);
        found->second = now;
    }
}

// Sizes all three maps for n keys up front, so later filing of that many rehashes none of them.
void entry_index::reserve(std::size_t n)
{
    m_by_name.reserve(n);
    m_by_hash.reserve(n);
    m_filed.reserve(n);
}

// Only the maps change here; an entry still tied to the journal stays tied.
void entry_index::remove(std::uint64_t key) noexcept
{
    const auto found = m_filed.find(key);
    if (found == m_filed.end())
        return;
    erase(m_by_name, found->second.name, key);
    erase(m_by_hash, found->second.hash, key);
    m_filed.erase(found);
}

void entry_index::clear() noexcept
{
    detach_all();
    m_by_name.clear();
    m_by_hash.clear();
    m_filed.clear();
}

// If refile throws, the entry stays first on the list and the loop can be run again.
void entry_index::settle()
{
    // An entry leaves the list only once it is filed again, so a failure
    // leaves it there for the next look-up.
    while (BasicEntry* entry = m_journal->first) {
        refile(entry->m_key, entry->name(), entry->hash());
        forget(*entry);
        entry->m_journal = m_journal.get();
    }
}

// Untied entries and entries already listed are skipped, so each entry is on the list at most
// once, newest at the front.
void entry_index::note_change(BasicEntry& entry) noexcept
{
    if (entry.m_journal == nullptr || entry.m_changed)
        return;
    journal& list = *entry.m_journal;
    entry.m_changed = true;
    entry.m_previous_changed = nullptr;
    entry.m_next_changed = list.first;
    if (list.first != nullptr)
        list.first->m_previous_changed = &entry;
    list.first = &entry;
}

// Also safe on an unlisted entry: only its pointers and flag are reset.
void entry_index::forget(BasicEntry& entry) noexcept
{
    if (entry.m_changed) {
        if (entry.m_previous_changed != nullptr)
            entry.m_previous_changed->m_next_changed = entry.m_next_changed;
        else
            entry.m_journal->first = entry.m_next_changed;
        if (entry.m_next_changed != nullptr)
            entry.m_next_changed->m_previous_changed = entry.m_previous_changed;
    }
    entry.m_changed = false;
    entry.m_previous_changed = nullptr;
    entry.m_next_changed = nullptr;
    entry.m_journal = nullptr;
}

// The entries on the list are the only ones that would reach the journal
// when they go; the others are cut off by the store, which clears or drops
// its maps with the index.
void entry_index::detach_all() noexcept
{
    if (!m_journal)
        return;
    while (BasicEntry* entry = m_journal->first)
        forget(*entry);
}

// Removes one pair holding id under this fingerprint, or nothing if there is none.
void entry_index::erase(multimap& map, fingerprint key, std::uint64_t id) noexcept
{
    const auto [first, last] = map.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == id) {
            map.erase(it);
            return;
        }
    }
}

}  // namespace db
