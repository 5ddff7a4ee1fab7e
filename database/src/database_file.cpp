// The database file: the store's plain text, padded to the cipher's block and
// followed by its digest, encrypted under a fresh IV and written as the list
// [IV, ciphertext].

#include <openssl/crypto.h>

#include <algorithm>

#include "crypto/hasher.h"
#include "crypto/randomizer.h"
#include "database/database.h"
#include "database/database_error.h"
#include "foundation/cast.h"
#include "foundation/fio.h"
#include "foundation/os.h"
#include "foundation/serializer.h"

namespace {

using bytes = std::vector<unsigned char>;

const std::string backup_suffix = ".back";

// Plain texts hold every entry of the database: wiped before they are freed.
struct wiped_bytes {
    bytes data;
    ~wiped_bytes()
    {
        if (!data.empty())
            OPENSSL_cleanse(data.data(), data.size());
    }
};

bytes generate_iv(const crypto_factory& factory, std::size_t size, std::error_code& ec)
{
    Randomizer randomizer;
    if (!randomizer.initialize(factory, ec))
        return {};
    bytes iv(size);
    if (!randomizer.random(iv.data(), iv.size(), ec))
        return {};
    return iv;
}

bool corrupted_file(std::error_code& ec)
{
    ec = make_error_code(database_error::corrupted);
    return false;
}

// A section: its tag as a 2-byte item, then its items.
Serializer section_of(db::DatabaseStorageSignature tag)
{
    Serializer list;
    list.push_back(cast::to_vector<unsigned short>(static_cast<unsigned short>(tag)));
    return list;
}

template <class Map>
void append_entries(Serializer& plain, db::DatabaseStorageSignature tag, const Map& entries)
{
    if (entries.empty())
        return;
    Serializer list = section_of(tag);
    for (const auto& item : entries)
        list.push_back(item.second.serialize());
    plain.push_back(list.serialize());
}

// An entry already filed under the same identifier stays; the later one is
// dropped.
template <class Entry, class Map>
void read_entries(Map& entries, const Serializer& section)
{
    for (const auto& item : section) {
        Entry entry;
        entry.deserialize(item);
        const std::uint64_t id = entry.get_id();
        entries.try_emplace(id, std::move(entry));
    }
}

}  // namespace

bool Database::load(const std::string& path, const credentials& service, std::error_code& ec)
{
    path_ = path;
    if (!crypto_.import_container(service.first, service.second, ec))
        return false;
    if (!crypto_.create_encryptor(service.first, ec))
        return false;
    if (!os::exists(path_, ec))
        return false;
    bytes file;
    if (!fio::read(path_, file, ec))
        return false;

    // Only what save writes is accepted: exactly [IV, ciphertext] filling the
    // whole file, an IV of the cipher's size and whole blocks. An empty or cut
    // file is a damaged database, never an empty one that the next save would
    // write over the real one.
    Serializer outer;
    outer.deserialize(file);
    if (outer.size() != 2 || file.size() < 8 ||
        cast::to_integer<unsigned long>(bytes(file.begin(), file.begin() + 8)) != file.size() - 8)
        return corrupted_file(ec);
    const bytes& iv = outer[0];
    const bytes& ciphertext = outer[1];
    const std::size_t block = crypto_.get_block_size();
    if (iv.size() != crypto_.get_iv_size() || ciphertext.empty() || block == 0 || ciphertext.size() % block != 0)
        return corrupted_file(ec);

    if (!crypto_.set_iv(iv, ec))
        return false;
    wiped_bytes text{crypto_.decrypt(ciphertext, ec)};
    if (text.data.empty())
        return false;
    std::error_code check_ec;
    std::uint64_t digest_size = 0;
    const bool bad = corrupted(text.data, digest_size, check_ec);
    if (check_ec) {
        ec = check_ec;
        return false;
    }
    if (bad)
        return corrupted_file(ec);
    text.data.resize(text.data.size() - digest_size);
    // Padding after the plain text is skipped by the list reader, which stops
    // at the length the text declares.
    deserialize(std::move(text.data));
    return true;
}

bool Database::corrupted(const bytes& text, std::uint64_t& digest_size, std::error_code& ec)
{
    Hasher hasher;
    if (!hasher.initialize(crypto_.get_factory(), ec))
        return true;
    digest_size = hasher.size();
    if (digest_size == 0 || text.size() < digest_size)
        return true;
    const bytes digest = hasher.hash(text.data(), text.size() - digest_size, ec);
    if (digest.size() != digest_size)
        return true;
    return CRYPTO_memcmp(digest.data(), text.data() + (text.size() - digest_size), digest_size) != 0;
}

bool Database::save(std::error_code& ec)
{
    wiped_bytes plain{serialize()};
    Hasher hasher;
    if (!hasher.initialize(crypto_.get_factory(), ec))
        return false;
    const std::uint64_t padding = crypto_.get_padding(plain.data.size(), ec);
    // An error already in the code, such as a failed backup, stops the save too.
    if (ec)
        return false;
    const bytes iv = generate_iv(crypto_.get_factory(), crypto_.get_iv_size(), ec);
    if (ec)
        return false;
    if (!crypto_.set_iv(iv, ec))
        return false;

    // T is P and its zero padding; the buffer is sized once so that no copy
    // of the plain text is left behind by a reallocation.
    wiped_bytes text;
    text.data.reserve(plain.data.size() + padding + hasher.size());
    text.data.assign(plain.data.begin(), plain.data.end());
    text.data.resize(plain.data.size() + padding, 0);
    const bytes digest = hasher.hash(text.data, ec);
    if (ec)
        return false;
    text.data.insert(text.data.end(), digest.begin(), digest.end());
    bytes ciphertext = crypto_.encrypt(text.data, ec);
    if (ciphertext.empty())
        return false;

    Serializer outer;
    outer.push_back(iv);
    outer.push_back(std::move(ciphertext));
    return fio::write_atomic(path_, outer.serialize(), fio::secret_mode, ec);
}

bool Database::backup(std::error_code& ec)
{
    // The current file stays where it is: a save that fails later must still
    // find it. The copy replaces an older backup in one step.
    bytes file;
    if (!fio::read(path_, file, ec))
        return false;
    return fio::write_atomic(path_ + backup_suffix, file, fio::secret_mode, ec);
}

bytes Database::serialize() const
{
    Serializer plain;
    append_entries(plain, db::DatabaseStorageSignature::admins, admins_);
    append_entries(plain, db::DatabaseStorageSignature::users, users_);
    if (!storage_.empty()) {
        Serializer storage = section_of(db::DatabaseStorageSignature::storage);
        storage.push_back(serialize_storage());
        plain.push_back(storage.serialize());
    }
    Serializer ids = section_of(db::DatabaseStorageSignature::ids);
    ids.push_back(ids_.save());
    plain.push_back(ids.serialize());
    return plain.serialize();
}

bytes Database::serialize_storage() const
{
    if (storage_.empty())
        return {};
    Serializer list;
    for (const auto& [index, blob] : storage_) {
        Serializer pair;
        pair.push_back(cast::to_vector<unsigned long>(index));
        pair.push_back(blob);
        list.push_back(pair.serialize());
    }
    return list.serialize();
}

bool Database::deserialize(bytes&& plain)
{
    Serializer sections;
    sections.deserialize(plain);
    if (sections.empty())
        return false;
    for (auto& item : sections) {
        Serializer section;
        section.deserialize(item);
        const unsigned short tag = cast::to_integer<unsigned short>(section.pop_front());
        if (tag == db::DatabaseStorageSignature::admins)
            deserialize_admin(section);
        else if (tag == db::DatabaseStorageSignature::users)
            deserialize_user(section);
        else if (tag == db::DatabaseStorageSignature::storage)
            deserialize_storage(section);
        else if (tag == db::DatabaseStorageSignature::ids)
            ids_.load(section.pop_front());
    }
    std::vector<std::uint64_t> user_ids;
    user_ids.reserve(users_.size());
    for (const auto& item : users_)
        user_ids.push_back(item.first);
    ids_.reconcile(user_ids);
    return true;
}

void Database::deserialize_admin(Serializer& section)
{
    read_entries<db::AdminEntry>(admins_, section);
}

void Database::deserialize_user(Serializer& section)
{
    read_entries<db::UserEntry>(users_, section);
}

void Database::deserialize_storage(Serializer& section)
{
    Serializer list;
    list.deserialize(section.pop_front());
    for (const auto& item : list) {
        Serializer pair;
        pair.deserialize(item);
        const auto index = cast::to_integer<unsigned long>(pair.pop_front());
        storage_.try_emplace(index, pair.pop_front());
    }
}
