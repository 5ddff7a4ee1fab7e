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
    return crypto_.create_encryptor(password, ec);
}

bool Database::create_encryptor(const std::wstring& password)
{
    std::error_code ignored;
    return crypto_.create_encryptor(password, ignored);
}

bool Database::insert_admin_entry(db::AdminEntry&& entry, std::error_code& ec)
{
    const std::uint64_t id = entry.get_id();
    if (admins_.contains(id))
        return fail(ec, database_error::admin_exists);
    if (!check_container_hash(entry.get_hash()))
        return fail(ec, database_error::container_registered);
    if (!admins_.emplace(id, std::move(entry)).second)
        return fail(ec, database_error::failure);
    return true;
}

bool Database::insert_user_entry(db::UserEntry&& entry, std::error_code& ec)
{
    const std::uint64_t id = entry.get_id();
    for (auto& [user_id, user] : users_) {
        if (user_id == id)
            return fail(ec, database_error::user_id_exists);
        if (user.get_name() == entry.get_name())
            return fail(ec, database_error::user_name_exists);
    }
    if (!check_container_hash(entry.get_hash()))
        return fail(ec, database_error::container_registered);
    if (!users_.emplace(id, std::move(entry)).second)
        return fail(ec, database_error::failure);
    return true;
}

bool Database::delete_admin_entry(std::uint64_t id, std::error_code& ec)
{
    if (admins_.size() == 1)
        return fail(ec, database_error::last_admin);
    if (admins_.erase(id) == 0)
        return fail(ec, database_error::admin_missing);
    return true;
}

bool Database::delete_admin_entry(const std::string& name, std::error_code& ec)
{
    if (admins_.size() == 1)
        return fail(ec, database_error::last_admin);
    auto it = find_by_name(admins_, name);
    if (it == admins_.end())
        return fail(ec, database_error::admin_missing);
    admins_.erase(it);
    return true;
}

bool Database::delete_user_entry(std::uint64_t id, std::error_code& ec)
{
    if (users_.erase(id) == 0)
        return fail(ec, database_error::user_not_found);
    return true;
}

bool Database::delete_user_entry(const std::string& name, std::error_code& ec)
{
    auto it = find_by_name(users_, name);
    if (it == users_.end())
        return fail(ec, database_error::user_not_found);
    users_.erase(it);
    return true;
}

db::AdminEntry* Database::select_admin_entry(std::uint64_t id)
{
    return select_by_id(admins_, id);
}

db::AdminEntry* Database::select_admin_entry(const std::string& name)
{
    return select_by_name(admins_, name);
}

db::UserEntry* Database::select_user_entry(std::uint64_t id)
{
    return select_by_id(users_, id);
}

db::UserEntry* Database::select_user_entry(const std::string& name)
{
    return select_by_name(users_, name);
}

bool Database::is_admin_entry(const std::string& name) const
{
    return std::any_of(admins_.begin(), admins_.end(),
                       [&](const auto& item) { return item.second.name() == name; });
}

bool Database::is_user_entry(const std::string& name) const
{
    return std::any_of(users_.begin(), users_.end(),
                       [&](const auto& item) { return item.second.name() == name; });
}

bool Database::check_container_hash(const std::vector<unsigned char>& hash) const
{
    auto holds = [&](const auto& item) { return item.second.hash() == hash; };
    return std::none_of(users_.begin(), users_.end(), holds) && std::none_of(admins_.begin(), admins_.end(), holds);
}

std::list<std::vector<unsigned char>> Database::hash_list() const
{
    std::list<std::vector<unsigned char>> out;
    for (const auto& item : users_)
        out.push_back(item.second.hash());
    for (const auto& item : admins_)
        out.push_back(item.second.hash());
    return out;
}

std::list<db::UserEntry*> Database::get_user_list()
{
    return list_of<db::UserEntry>(users_);
}

std::list<db::AdminEntry*> Database::get_admin_list()
{
    return list_of<db::AdminEntry>(admins_);
}

void Database::update_storage(db::DatabaseStorageIndex index, std::vector<unsigned char>&& blob)
{
    storage_[index] = std::move(blob);
}

std::vector<unsigned char> Database::get_from_storage(db::DatabaseStorageIndex index) const
{
    auto it = storage_.find(index);
    return it == storage_.end() ? std::vector<unsigned char>{} : it->second;
}

void Database::remove_from_storage(db::DatabaseStorageIndex index)
{
    storage_.erase(index);
}

void Database::clear()
{
    admins_.clear();
    users_.clear();
}
