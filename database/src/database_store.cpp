/*
 * Runs the in-memory store: admins and users sit in maps keyed by id, each map with an entry_index
 * that finds candidates by name and by container hash, plus storage blobs keyed by index. An
 * insert checks for a taken id, then (users only) a taken name, then a container hash already held
 * by any admin or user, before filing the entry into map and index together. Deletes remove an
 * entry from both. Name lookups take candidates from the index and confirm them against the map.
 */
#include "database/database.h"

#include <algorithm>

#include "database/database_error.h"

namespace {

bool fail(std::error_code& ec, database_error e)
{
    ec = make_error_code(e);
    return false;
}

// The first entry in map order that bears the name. The index names the
// candidates; only when several bear it does the order of the map decide.
template <class Map>
auto find_by_name(Map& map, db::entry_index& index, const std::string& name)
{
    auto found = map.end();
    bool several = false;
    // The callback returns whether to continue: it stops at the second confirmed match. For
    // example, if the index yields 5 (a different name, skipped), then 9 (a match), then 12 (a
    // second match), the walk stops there and the map scan below decides.
    index.each_named(name, [&](std::uint64_t id) {
        const auto it = map.find(id);
        // An id the map lacks, or whose entry bears another name, is not counted, so only
        // confirmed entries matter.
        if (it != map.end() && it->second.name() == name) {
            several = found != map.end();
            found = it;
        }
        return !several;
    });
    if (several)
        found = std::find_if(map.begin(), map.end(), [&](const auto& item) { return item.second.name() == name; });
    return found;
}

template <class Map>
bool holds_hash(const Map& map, db::entry_index& index, const std::vector<unsigned char>& hash)
{
    // The callback keeps going while the id is missing or carries a different hash; the result is
    // negated so that a stop on a matching entry reads as held.
    return !index.each_hashed(hash, [&](std::uint64_t id) {
        const auto it = map.find(id);
        return it == map.end() || it->second.hash() != hash;
    });
}

template <class Map>
auto* select_by_id(Map& map, std::uint64_t id)
{
    auto it = map.find(id);
    // The result points into the map; it is null when the id is absent.
    return it == map.end() ? nullptr : &it->second;
}

template <class Map>
auto* select_by_name(Map& map, db::entry_index& index, const std::string& name)
{
    auto it = find_by_name(map, index, name);
    return it == map.end() ? nullptr : &it->second;
}

template <class Entry, class Map>
std::list<Entry*> list_of(Map& map)
{
    // Pointers into the maps themselves, not copies, so an erase makes the matching pointer
    // invalid.
    std::list<Entry*> out;
    for (auto& item : map)
        out.push_back(&item.second);
    return out;
}

// Files the entry in its map and in the index, or in neither.
template <class Map, class Entry>
bool file(Map& map, db::entry_index& index, Entry&& entry, std::error_code& ec)
{
    // The id is read before the entry is moved into the map.
    const std::uint64_t id = entry.get_id();
    const auto [it, filed] = map.emplace(id, std::move(entry));
    // The insert functions already rule out a taken id, so a failed emplace falls back to the
    // generic failure code.
    if (!filed)
        return fail(ec, database_error::failure);
    try {
        index.put(it->second, id);
    } catch (...) {
        // When indexing throws, the map entry is removed again, so the map and the index stay in
        // step.
        map.erase(it);
        throw;
    }
    return true;
}

}  // namespace

bool Database::create_encryptor(const std::wstring& password, std::error_code& ec)
{
    return m_crypto.create_encryptor(password, ec);
}

bool Database::create_encryptor(const std::wstring& password)
{
    std::error_code ignored;
    return m_crypto.create_encryptor(password, ignored);
}

bool Database::insert_admin_entry(db::AdminEntry&& entry, std::error_code& ec)
{
    // Admins are checked by id and container hash only; two admins may share a name.
    if (m_admins.contains(entry.get_id()))
        return fail(ec, database_error::admin_exists);
    if (!check_container_hash(entry.get_hash()))
        return fail(ec, database_error::container_registered);
    return file(m_admins, m_admin_index, std::move(entry), ec);
}

bool Database::insert_user_entry(db::UserEntry&& entry, std::error_code& ec)
{
    const std::uint64_t id = entry.get_id();
    const bool id_taken = m_users.contains(id);
    const auto named = find_by_name(m_users, m_user_index, entry.get_name());
    // For example, entry id 4 named "b", with id 4 held by user "x" and user 9 named "b":
    // whichever of 4 and 9 comes first in the map decides between user_id_exists and
    // user_name_exists.
    if (id_taken && named != m_users.end() && named->first != id) {
        // Two users conflict, one by identifier and one by name: the first
        // of them in map order decides, as a walk would find it.
        for (const auto& [user_id, user] : m_users) {
            if (user_id == id)
                return fail(ec, database_error::user_id_exists);
            if (user.name() == entry.get_name())
                return fail(ec, database_error::user_name_exists);
        }
    }
    if (id_taken)
        return fail(ec, database_error::user_id_exists);
    if (named != m_users.end())
        return fail(ec, database_error::user_name_exists);
    if (!check_container_hash(entry.get_hash()))
        return fail(ec, database_error::container_registered);
    return file(m_users, m_user_index, std::move(entry), ec);
}

bool Database::delete_admin_entry(std::uint64_t id, std::error_code& ec)
{
    // This check comes before the lookup, so with one admin even an unknown id reports last_admin,
    // not admin_missing.
    if (m_admins.size() == 1)
        return fail(ec, database_error::last_admin);
    if (m_admins.erase(id) == 0)
        return fail(ec, database_error::admin_missing);
    m_admin_index.remove(id);
    return true;
}

bool Database::delete_admin_entry(const std::string& name, std::error_code& ec)
{
    if (m_admins.size() == 1)
        return fail(ec, database_error::last_admin);
    auto it = find_by_name(m_admins, m_admin_index, name);
    if (it == m_admins.end())
        return fail(ec, database_error::admin_missing);
    // The index is updated before the erase because it->first cannot be read once the iterator is
    // erased.
    m_admin_index.remove(it->first);
    m_admins.erase(it);
    return true;
}

bool Database::delete_user_entry(std::uint64_t id, std::error_code& ec)
{
    if (m_users.erase(id) == 0)
        return fail(ec, database_error::user_not_found);
    m_user_index.remove(id);
    return true;
}

bool Database::delete_user_entry(const std::string& name, std::error_code& ec)
{
    auto it = find_by_name(m_users, m_user_index, name);
    if (it == m_users.end())
        return fail(ec, database_error::user_not_found);
    m_user_index.remove(it->first);
    m_users.erase(it);
    return true;
}

db::AdminEntry* Database::select_admin_entry(std::uint64_t id)
{
    return select_by_id(m_admins, id);
}

db::AdminEntry* Database::select_admin_entry(const std::string& name)
{
    return select_by_name(m_admins, m_admin_index, name);
}

db::UserEntry* Database::select_user_entry(std::uint64_t id)
{
    return select_by_id(m_users, id);
}

db::UserEntry* Database::select_user_entry(const std::string& name)
{
    return select_by_name(m_users, m_user_index, name);
}

bool Database::is_admin_entry(const std::string& name) const
{
    return find_by_name(m_admins, m_admin_index, name) != m_admins.end();
}

bool Database::is_user_entry(const std::string& name) const
{
    return find_by_name(m_users, m_user_index, name) != m_users.end();
}

bool Database::check_container_hash(const std::vector<unsigned char>& hash) const
{
    // Returns true when the hash is free in both maps, so no container is registered to a user and
    // an admin at once.
    return !holds_hash(m_users, m_user_index, hash) && !holds_hash(m_admins, m_admin_index, hash);
}

std::list<std::vector<unsigned char>> Database::hash_list() const
{
    // Users come first, then admins, with no duplicates removed.
    std::list<std::vector<unsigned char>> out;
    for (const auto& item : m_users)
        out.push_back(item.second.hash());
    for (const auto& item : m_admins)
        out.push_back(item.second.hash());
    return out;
}

std::list<db::UserEntry*> Database::get_user_list()
{
    return list_of<db::UserEntry>(m_users);
}

std::list<db::AdminEntry*> Database::get_admin_list()
{
    return list_of<db::AdminEntry>(m_admins);
}

void Database::update_storage(db::DatabaseStorageIndex index, std::vector<unsigned char>&& blob)
{
    // Replaces any blob already stored at that index.
    m_storage[index] = std::move(blob);
}

std::vector<unsigned char> Database::get_from_storage(db::DatabaseStorageIndex index) const
{
    auto it = m_storage.find(index);
    // Returns a copy. A missing index and a stored empty blob both give an empty vector.
    return it == m_storage.end() ? std::vector<unsigned char>{} : it->second;
}

void Database::remove_from_storage(db::DatabaseStorageIndex index)
{
    m_storage.erase(index);
}

void Database::clear()
{
    // Only entries and their indexes are cleared; the storage blobs remain.
    m_admins.clear();
    m_users.clear();
    m_admin_index.clear();
    m_user_index.clear();
}
