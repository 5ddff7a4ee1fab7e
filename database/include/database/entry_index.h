#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

namespace db {

class BasicEntry;

// Where the entries of one of the store's maps are, by name and by container
// hash, so that inserting n entries costs n look-ups instead of n walks over
// the map. The index keeps a 64-bit fingerprint of each, not the bytes: a
// fingerprint only narrows the search to a few identifiers, and the caller
// compares the entries themselves, so two names or hashes that share one are
// still told apart.
//
// The store hands out pointers into its maps, and a name, a container or a
// whole entry may change through them at any time after. So a filed entry
// knows its index: whatever may change its name or hash (the setters, the
// non-const get_name, assignment, being moved from, being read) puts it on
// the index's list of changed entries, without allocating, and the index
// files those again before it next answers. A look-up sees every change made
// before it, as a walk over the map would.
class entry_index {
public:
    using fingerprint = std::uint64_t;

    entry_index();
    // The filed entries keep noting their changes in the moved index; the
    // one moved from is empty.
    entry_index(entry_index&& other);
    entry_index& operator=(entry_index&&) = delete;
    entry_index(const entry_index&) = delete;
    entry_index& operator=(const entry_index&) = delete;
    ~entry_index();

    static fingerprint of(std::string_view bytes) noexcept;
    static fingerprint of(std::span<const unsigned char> bytes) noexcept;

    // Files the entry's name and hash under the key (its key in the map) and
    // ties the entry to this index; strong guarantee.
    void put(BasicEntry& entry, std::uint64_t key);
    // Room for n entries in all, so that filing a whole section of a file
    // rehashes nothing.
    void reserve(std::size_t n);
    // Unfiles the key; the entry under it is about to go.
    void remove(std::uint64_t key) noexcept;
    void clear() noexcept;

    // Calls visit(key) for every key whose name (or hash) has the fingerprint
    // of the one asked for, until visit returns false. Returns false when it
    // was stopped.
    template <class Visit>
    bool each_named(std::string_view name, Visit&& visit)
    {
        settle();
        return each(m_by_name, of(name), visit);
    }
    template <class Visit>
    bool each_hashed(std::span<const unsigned char> hash, Visit&& visit)
    {
        settle();
        return each(m_by_hash, of(hash), visit);
    }

    // Called by an entry that may have changed, and by one that goes.
    static void note_change(BasicEntry& entry) noexcept;
    static void forget(BasicEntry& entry) noexcept;

    // The changed entries, first of a list linked through the entries.
    struct journal {
        BasicEntry* first = nullptr;
    };

private:
    using multimap = std::unordered_multimap<fingerprint, std::uint64_t>;
    struct filed {
        fingerprint name;
        fingerprint hash;
    };

    template <class Visit>
    static bool each(const multimap& map, fingerprint key, Visit& visit)
    {
        const auto [first, last] = map.equal_range(key);
        for (auto it = first; it != last; ++it) {
            if (!visit(it->second))
                return false;
        }
        return true;
    }
    static void erase(multimap& map, fingerprint key, std::uint64_t id) noexcept;
    void refile(std::uint64_t key, std::string_view name, std::span<const unsigned char> hash);
    // Files the changed entries again.
    void settle();
    void detach_all() noexcept;

    multimap m_by_name;
    multimap m_by_hash;
    std::unordered_map<std::uint64_t, filed> m_filed;
    // On the heap, so that the entries' pointers to it survive a move.
    std::unique_ptr<journal> m_journal;
};

}  // namespace db
