#include "database/database.h"

#include <algorithm>

#include "database/database_error.h"

namespace {

bool fail(std::error_code& ec, database_error e)
{
    ec = make_error_code(e);
    return false;
}

template <class Map>
auto find_by_name(Map& map, const std::string& name)
{
    return std::find_if(map.begin(), map.end(), [&](auto& item) { return item.second.get_name() == name; });
}

template <class Map>
auto* select_by_id(Map& map, std::uint64_t id)
{
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

template <class Map>
auto* select_by_name(Map& map, const std::string& name)
{
    auto it = find_by_name(map, name);
    return it == map.end() ? nullptr : &it->second;
}

template <class Entry, class Map>
std::list<Entry*> list_of(Map& map)
{
    std::list<Entry*> out;
    for (auto& item : map)
        out.push_back(&item.second);
    return out;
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
    const std::uint64_t id = entry.get_id();
    if (m_admins.contains(id))
        return fail(ec, database_error::admin_exists);
    if (!check_container_hash(entry.get_hash()))
        return fail(ec, database_error::container_registered);
    if (!m_admins.emplace(id, std::move(entry)).second)
        return fail(ec, database_error::failure);
    return true;
}

bool Database::insert_user_entry(db::UserEntry&& entry, std::error_code& ec)
{
    const std::uint64_t id = entry.get_id();
    for (auto& [user_id, user] : m_users) {
        if (user_id == id)
            return fail(ec, database_error::user_id_exists);
        if (user.get_name() == entry.get_name())
            return fail(ec, database_error::user_name_exists);
    }
    if (!check_container_hash(entry.get_hash()))
        return fail(ec, database_error::container_registered);
    if (!m_users.emplace(id, std::move(entry)).second)
        return fail(ec, database_error::failure);
    return true;
}

bool Database::delete_admin_entry(std::uint64_t id, std::error_code& ec)
{
    if (m_admins.size() == 1)
        return fail(ec, database_error::last_admin);
    if (m_admins.erase(id) == 0)
        return fail(ec, database_error::admin_missing);
    return true;
}

bool Database::delete_admin_entry(const std::string& name, std::error_code& ec)
{
    if (m_admins.size() == 1)
        return fail(ec, database_error::last_admin);
    auto it = find_by_name(m_admins, name);
    if (it == m_admins.end())
        return fail(ec, database_error::admin_missing);
    m_admins.erase(it);
    return true;
}

bool Database::delete_user_entry(std::uint64_t id, std::error_code& ec)
{
    if (m_users.erase(id) == 0)
        return fail(ec, database_error::user_not_found);
    return true;
}

bool Database::delete_user_entry(const std::string& name, std::error_code& ec)
{
    auto it = find_by_name(m_users, name);
    if (it == m_users.end())
        return fail(ec, database_error::user_not_found);
    m_users.erase(it);
    return true;
}

db::AdminEntry* Database::select_admin_entry(std::uint64_t id)
{
    return select_by_id(m_admins, id);
}

db::AdminEntry* Database::select_admin_entry(const std::string& name)
{
    return select_by_name(m_admins, name);
}

db::UserEntry* Database::select_user_entry(std::uint64_t id)
{
    return select_by_id(m_users, id);
}

db::UserEntry* Database::select_user_entry(const std::string& name)
{
    return select_by_name(m_users, name);
}

bool Database::is_admin_entry(const std::string& name) const
{
    return std::any_of(m_admins.begin(), m_admins.end(), [&](const auto& item) { return item.second.name() == name; });
}

bool Database::is_user_entry(const std::string& name) const
{
    return std::any_of(m_users.begin(), m_users.end(), [&](const auto& item) { return item.second.name() == name; });
}

bool Database::check_container_hash(const std::vector<unsigned char>& hash) const
{
    auto holds = [&](const auto& item) { return item.second.hash() == hash; };
    return std::none_of(m_users.begin(), m_users.end(), holds) && std::none_of(m_admins.begin(), m_admins.end(), holds);
}

std::list<std::vector<unsigned char>> Database::hash_list() const
{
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
    m_storage[index] = std::move(blob);
}

std::vector<unsigned char> Database::get_from_storage(db::DatabaseStorageIndex index) const
{
    auto it = m_storage.find(index);
    return it == m_storage.end() ? std::vector<unsigned char>{} : it->second;
}

void Database::remove_from_storage(db::DatabaseStorageIndex index)
{
    m_storage.erase(index);
}

void Database::clear()
{
    m_admins.clear();
    m_users.clear();
}
