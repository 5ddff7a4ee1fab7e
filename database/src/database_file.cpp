// The database file: the store's plain text, padded to the cipher's block and
// followed by its digest, encrypted under a fresh IV and written as the list
// [IV, ciphertext].
//
// The whole file is built and read in memory; each intermediate copy is
// released as soon as the next one exists, so that the peak stays a small
// multiple of the file's size. Copies of the plain text are wiped first.

#include <openssl/crypto.h>

#include "crypto/hasher.h"
#include "crypto/randomizer.h"
#include "database/database.h"
#include "database/database_error.h"
#include "foundation/cast.h"
#include "foundation/defer.h"
#include "foundation/fio.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "foundation/serializer.h"

namespace {

using bytes = std::vector<unsigned char>;
using foundation::wipe;

const std::string backup_suffix = ".back";
constexpr std::size_t header_size = 8;

// A list of pieces of the plain text (sections, entries) that is wiped
// whichever way the function leaves.
struct wiped_list : Serializer {
    wiped_list() = default;
    wiped_list(const wiped_list&) = delete;
    wiped_list& operator=(const wiped_list&) = delete;
    ~wiped_list() override { wipe(*this); }
};

// Reads the next item of a list as a list of its own; the encoded item is a
// copy of the plain text and goes at once.
void read_nested(Serializer& into, Serializer& from)
{
    bytes encoded = from.pop_front();
    into.deserialize(encoded);
    wipe(encoded);
}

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
void open_section(Serializer& section, db::DatabaseStorageSignature tag)
{
    section.push_back(cast::to_vector<unsigned short>(static_cast<unsigned short>(tag)));
}

void close_section(Serializer& plain, Serializer& section)
{
    bytes encoded = section.serialize();
    wipe(section);
    plain.push_back(std::move(encoded));
}

template <class Map>
void append_entries(Serializer& plain, db::DatabaseStorageSignature tag, const Map& entries)
{
    if (entries.empty())
        return;
    wiped_list section;
    open_section(section, tag);
    for (const auto& item : entries)
        section.push_back(item.second.serialize());
    close_section(plain, section);
}

// An entry already filed under the same identifier stays; the later one is
// dropped.
template <class Entry, class Map>
void read_entries(Map& entries, Serializer& section)
{
    while (!section.empty()) {
        Entry entry;
        {
            bytes encoded = section.pop_front();
            entry.deserialize(encoded);
            wipe(encoded);
        }
        const std::uint64_t id = entry.get_id();
        entries.try_emplace(id, std::move(entry));
    }
}

}  // namespace

bool Database::load(const std::string& path, const credentials& service, std::error_code& ec)
{
    m_path = path;
    if (!m_crypto.import_container(service.first, service.second, ec))
        return false;
    if (!m_crypto.create_encryptor(service.first, ec))
        return false;
    if (!os::exists(m_path, ec))
        return false;
    foundation::secret_bytes file;
    if (!fio::read(m_path, file, ec))
        return false;

    // Only what save writes is accepted: exactly [IV, ciphertext] filling the
    // whole file, an IV of the cipher's size and whole blocks. An empty or cut
    // file is a damaged database, never an empty one that the next save would
    // write over the real one.
    Serializer outer;
    outer.deserialize(file);
    const bool whole =
        file.size() >= header_size &&
        cast::to_integer<unsigned long>(bytes(file.begin(), file.begin() + header_size)) == file.size() - header_size;
    wipe(file);
    if (outer.size() != 2 || !whole)
        return corrupted_file(ec);
    const bytes iv = outer.pop_front();
    bytes ciphertext = outer.pop_front();
    const std::size_t block = m_crypto.get_block_size();
    if (iv.size() != m_crypto.get_iv_size() || ciphertext.empty() || block == 0 || ciphertext.size() % block != 0)
        return corrupted_file(ec);

    if (!m_crypto.set_iv(iv, ec))
        return false;
    bytes text = m_crypto.decrypt(ciphertext, ec);
    const auto forget_text = foundation::make_deferred([&text] { wipe(text); });
    wipe(ciphertext);
    if (text.empty())
        return false;
    std::error_code check_ec;
    std::uint64_t digest_size = 0;
    const bool bad = corrupted(text, digest_size, check_ec);
    if (check_ec) {
        ec = check_ec;
        return false;
    }
    if (bad)
        return corrupted_file(ec);
    text.resize(text.size() - digest_size);
    // Padding after the plain text is skipped by the list reader, which stops
    // at the length the text declares.
    deserialize(std::move(text));
    return true;
}

bool Database::corrupted(const bytes& text, std::uint64_t& digest_size, std::error_code& ec)
{
    Hasher hasher;
    if (!hasher.initialize(m_crypto.get_factory(), ec))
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
    Hasher hasher;
    if (!hasher.initialize(m_crypto.get_factory(), ec))
        return false;
    bytes plain = serialize();
    const auto forget_plain = foundation::make_deferred([&plain] { wipe(plain); });
    const std::uint64_t padding = m_crypto.get_padding(plain.size(), ec);
    // An error already in the code, such as a failed backup, stops the save too.
    if (ec)
        return false;
    const bytes iv = generate_iv(m_crypto.get_factory(), m_crypto.get_iv_size(), ec);
    if (ec)
        return false;
    if (!m_crypto.set_iv(iv, ec))
        return false;

    // T followed by D, in a buffer sized once so that no reallocation leaves
    // a copy of the plain text behind.
    bytes text;
    const auto forget_text = foundation::make_deferred([&text] { wipe(text); });
    text.reserve(plain.size() + padding + hasher.size());
    text.assign(plain.begin(), plain.end());
    wipe(plain);
    text.resize(text.size() + padding, 0);
    const bytes digest = hasher.hash(text, ec);
    if (ec)
        return false;
    text.insert(text.end(), digest.begin(), digest.end());
    bytes ciphertext = m_crypto.encrypt(text, ec);
    wipe(text);
    if (ciphertext.empty())
        return false;

    Serializer outer;
    outer.push_back(iv);
    outer.push_back(std::move(ciphertext));
    bytes file = outer.serialize();
    outer.clear();
    return fio::write_atomic(m_path, file, fio::secret_mode, ec);
}

bool Database::backup(std::error_code& ec)
{
    // The current file stays where it is: a save that fails later must still
    // find it. The copy replaces an older backup in one step.
    foundation::secret_bytes file;
    if (!fio::read(m_path, file, ec))
        return false;
    return fio::write_atomic(m_path + backup_suffix, file, fio::secret_mode, ec);
}

bytes Database::serialize() const
{
    wiped_list plain;
    append_entries(plain, db::DatabaseStorageSignature::admins, m_admins);
    append_entries(plain, db::DatabaseStorageSignature::users, m_users);
    if (!m_storage.empty()) {
        wiped_list storage;
        open_section(storage, db::DatabaseStorageSignature::storage);
        storage.push_back(serialize_storage());
        close_section(plain, storage);
    }
    Serializer ids;
    open_section(ids, db::DatabaseStorageSignature::ids);
    ids.push_back(m_ids.save());
    close_section(plain, ids);
    return plain.serialize();
}

bytes Database::serialize_storage() const
{
    if (m_storage.empty())
        return {};
    wiped_list list;
    for (const auto& [index, blob] : m_storage) {
        wiped_list pair;
        pair.push_back(cast::to_vector<unsigned long>(index));
        pair.push_back(blob);
        list.push_back(pair.serialize());
    }
    return list.serialize();
}

bool Database::deserialize(bytes&& plain)
{
    wiped_list sections;
    sections.deserialize(plain);
    wipe(plain);
    if (sections.empty())
        return false;
    while (!sections.empty()) {
        wiped_list section;
        read_nested(section, sections);
        const unsigned short tag = cast::to_integer<unsigned short>(section.pop_front());
        if (tag == db::DatabaseStorageSignature::admins)
            deserialize_admin(section);
        else if (tag == db::DatabaseStorageSignature::users)
            deserialize_user(section);
        else if (tag == db::DatabaseStorageSignature::storage)
            deserialize_storage(section);
        else if (tag == db::DatabaseStorageSignature::ids)
            m_ids.load(section.pop_front());
    }
    std::vector<std::uint64_t> user_ids;
    user_ids.reserve(m_users.size());
    for (const auto& item : m_users)
        user_ids.push_back(item.first);
    m_ids.reconcile(user_ids);
    return true;
}

void Database::deserialize_admin(Serializer& section)
{
    read_entries<db::AdminEntry>(m_admins, section);
}

void Database::deserialize_user(Serializer& section)
{
    read_entries<db::UserEntry>(m_users, section);
}

void Database::deserialize_storage(Serializer& section)
{
    wiped_list list;
    read_nested(list, section);
    while (!list.empty()) {
        wiped_list pair;
        read_nested(pair, list);
        const auto index = cast::to_integer<unsigned long>(pair.pop_front());
        m_storage.try_emplace(index, pair.pop_front());
    }
}
