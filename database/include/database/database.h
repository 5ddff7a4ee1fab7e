#pragma once

#include <cstdint>
#include <list>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/admin_entry.h"
#include "database/crypto_manager.h"
#include "database/entry_index.h"
#include "database/id_manager.h"
#include "database/storage_signature.h"
#include "database/user_entry.h"

namespace db {
class load_buffer;
namespace codec {
class list_writer;
}  // namespace codec
}  // namespace db

// The daemon's store of administrators, users and opaque storage blobs, kept
// in memory and written whole, encrypted, to the database file.
//
// Error codes are set on failure and never cleared; save alone also reads the
// code it is given: an error already in it stops the save before anything is
// written. The daemon passes the code of the backup it has just made, so a
// failed backup never lets a new file replace the last good one.
class Database {
public:
    using credentials = std::pair<std::wstring, std::vector<unsigned char>>;

    Database() = default;
    explicit Database(std::string path) : m_path(std::move(path)) {}

    DatabaseCryptoManager& crypto_service() { return m_crypto; }
    DatabaseIdManager& id_manager() { return m_ids; }
    bool create_encryptor(const std::wstring& password, std::error_code& ec);
    bool create_encryptor(const std::wstring& password);

    // The database file.
    bool load(const std::string& path, const credentials& service, std::error_code& ec);
    bool save(std::error_code& ec);
    bool backup(std::error_code& ec);
    const std::string& path() const { return m_path; }

    std::vector<unsigned char> serialize() const;
    bool deserialize(std::vector<unsigned char>&& plain);
    bool corrupted(const std::vector<unsigned char>& text, std::uint64_t& digest_size, std::error_code& ec);

    // The entry store.
    bool insert_admin_entry(db::AdminEntry&& entry, std::error_code& ec);
    bool insert_user_entry(db::UserEntry&& entry, std::error_code& ec);
    bool delete_admin_entry(std::uint64_t id, std::error_code& ec);
    bool delete_admin_entry(const std::string& name, std::error_code& ec);
    bool delete_user_entry(std::uint64_t id, std::error_code& ec);
    bool delete_user_entry(const std::string& name, std::error_code& ec);
    db::AdminEntry* select_admin_entry(std::uint64_t id);
    db::AdminEntry* select_admin_entry(const std::string& name);
    db::UserEntry* select_user_entry(std::uint64_t id);
    db::UserEntry* select_user_entry(const std::string& name);
    bool is_admin_entry(const std::string& name) const;
    bool is_user_entry(const std::string& name) const;
    bool check_container_hash(const std::vector<unsigned char>& hash) const;
    std::list<std::vector<unsigned char>> hash_list() const;
    std::list<db::UserEntry*> get_user_list();
    std::list<db::AdminEntry*> get_admin_list();

    void update_storage(db::DatabaseStorageIndex index, std::vector<unsigned char>&& blob);
    std::vector<unsigned char> get_from_storage(db::DatabaseStorageIndex index) const;
    void remove_from_storage(db::DatabaseStorageIndex index);

    void clear();

private:
    // A parsed section: views of its items after the tag.
    using section_items = std::span<const std::span<const unsigned char>>;

    // The plain text is written once into the buffer it is encrypted in, and
    // read from views into the buffer it was decrypted in; given that
    // buffer, the reader hands back to it what it has read.
    void write_plain(db::codec::list_writer& out) const;
    bool read_plain(std::span<const unsigned char> plain, db::load_buffer* buffer);
    bool check_digest(std::span<const unsigned char> text, std::uint64_t& digest_size, std::error_code& ec);
    std::vector<unsigned char> serialize_storage() const;
    void write_storage(db::codec::list_writer& out) const;
    void deserialize_storage(section_items section, db::load_buffer* buffer);
    void deserialize_admin(section_items section, db::load_buffer* buffer);
    void deserialize_user(section_items section, db::load_buffer* buffer);

    std::string m_path;
    DatabaseCryptoManager m_crypto;
    DatabaseIdManager m_ids;
    // Names and container hashes of the two maps. The look-ups that only
    // read the store file the entries changed since the last one, hence
    // mutable. Declared before the maps, so that the entries, which note
    // their changes in them, go first.
    mutable db::entry_index m_admin_index;
    mutable db::entry_index m_user_index;
    std::unordered_map<std::uint64_t, db::AdminEntry> m_admins;
    std::unordered_map<std::uint64_t, db::UserEntry> m_users;
    std::unordered_map<db::DatabaseStorageIndex, std::vector<unsigned char>> m_storage;
};
