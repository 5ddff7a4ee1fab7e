// The database file: the store's plain text, padded to the cipher's block and
// followed by its digest, encrypted under a fresh IV and written as the list
// [IV, ciphertext].
//
// A file of ten thousand users is tens of megabytes, and the plain text is
// nested lists (sections of entries of fields): built level by level, each
// level would be a full copy, each zero-filled, copied and wiped. So the file
// exists in one buffer of secret storage, sized before anything is written:
//
//   save  counts the plain text's bytes with the same code that writes them,
//         lays out [count, IV, C] around room for C, writes the entries
//         straight into that room, pads, appends the digest and encrypts the
//         text and digest in place: the buffer is the file;
//   load  reads the file into one buffer, decrypts the ciphertext where it
//         lies, checks the digest and builds the entries from views into the
//         plain text, wiping and giving back what it has read as it goes
//         (load_buffer.h).
//
// The plain text never exists twice, and its one copy is wiped with the
// buffer.

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/hasher.h"
#include "crypto/randomizer.h"
#include "database/database.h"
#include "database/database_error.h"
#include "foundation/fio.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "list_codec.h"
#include "load_buffer.h"

namespace {

using bytes = std::vector<unsigned char>;
using foundation::wipe;
namespace codec = db::codec;

const std::string backup_suffix = ".back";
constexpr std::size_t header_size = codec::list_writer::header_size;
constexpr std::size_t length_size = codec::list_writer::length_size;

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

// A section, as one item of the plain text: its tag as a 2-byte item, then
// what items() writes.
template <class Items>
void write_section(codec::list_writer& out, db::DatabaseStorageSignature tag, Items&& items)
{
    const std::size_t section = out.open_item_list();
    out.number<unsigned short>(static_cast<unsigned short>(tag));
    items();
    out.close_item_list(section);
}

template <class Map>
void write_entries(codec::list_writer& out, db::DatabaseStorageSignature tag, const Map& entries)
{
    if (entries.empty())
        return;
    write_section(out, tag, [&] {
        for (const auto& item : entries) {
            const std::size_t entry = out.open_item_list();
            item.second.write_items(out);
            out.close_item_list(entry);
        }
    });
}

// Whether a plain text holds the identifiers' section. Only the tags are
// read: no section is taken apart into its entries.
bool holds_identifiers(codec::view plain)
{
    for (const codec::view encoded : codec::items(plain)) {
        const codec::first_items<1> section(encoded);
        if (codec::integer<unsigned short>(section.all().front()) == db::DatabaseStorageSignature::ids)
            return true;
    }
    return false;
}

// What has been read of the buffer, if any, is handed back to it.
void consumed(db::load_buffer* buffer, codec::view item) noexcept
{
    if (buffer != nullptr)
        buffer->consumed(item.data() + item.size());
}

// An entry already filed under the same identifier stays; the later one is
// dropped.
template <class Entry, class Map>
void read_entries(Map& entries, db::entry_index& index, std::span<const codec::view> section, db::load_buffer* buffer)
{
    entries.reserve(entries.size() + section.size());
    index.reserve(entries.size() + section.size());
    for (const codec::view encoded : section) {
        Entry entry;
        entry.read(encoded);
        consumed(buffer, encoded);
        const std::uint64_t id = entry.get_id();
        const auto [it, filed] = entries.try_emplace(id, std::move(entry));
        if (!filed)
            continue;
        try {
            index.put(it->second, id);
        } catch (...) {
            entries.erase(it);
            throw;
        }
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
    db::load_buffer buffer;
    if (!buffer.read(m_path, ec))
        return false;
    const std::span<unsigned char> file = buffer.bytes();

    // Only what save writes is accepted: exactly [IV, ciphertext] filling the
    // whole file, an IV of the cipher's size and whole blocks. An empty or cut
    // file is a damaged database, never an empty one that the next save would
    // write over the real one.
    const auto outer = codec::items(file);
    const bool whole =
        file.size() >= header_size &&
        codec::integer<std::uint64_t>(codec::view(file.data(), header_size)) == file.size() - header_size;
    if (outer.size() != 2 || !whole)
        return corrupted_file(ec);
    const bytes iv(outer[0].begin(), outer[0].end());
    const std::span<unsigned char> text =
        file.subspan(static_cast<std::size_t>(outer[1].data() - file.data()), outer[1].size());
    const std::size_t block = m_crypto.get_block_size();
    if (iv.size() != m_crypto.get_iv_size() || text.empty() || block == 0 || text.size() % block != 0)
        return corrupted_file(ec);

    if (!m_crypto.set_iv(iv, ec))
        return false;
    if (!m_crypto.decrypt_in_place(text, ec))
        return false;
    std::error_code check_ec;
    std::uint64_t digest_size = 0;
    const bool bad = check_digest(text, digest_size, check_ec);
    if (check_ec) {
        ec = check_ec;
        return false;
    }
    if (bad)
        return corrupted_file(ec);
    // Padding after the plain text is skipped by the list reader, which stops
    // at the length the text declares. A text without the identifiers'
    // section, which every save writes, is as damaged as a wrong digest, be
    // it no list, an empty one or one of items that are no sections: taken
    // for an empty or partial database, it would be saved over the users.
    // It is looked for before anything is read into the store.
    const std::span<const unsigned char> plain = text.first(text.size() - digest_size);
    if (!holds_identifiers(plain) || !read_plain(plain, &buffer))
        return corrupted_file(ec);
    return true;
}

bool Database::corrupted(const bytes& text, std::uint64_t& digest_size, std::error_code& ec)
{
    return check_digest(text, digest_size, ec);
}

bool Database::check_digest(std::span<const unsigned char> text, std::uint64_t& digest_size, std::error_code& ec)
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
    codec::list_writer count;
    write_plain(count);
    const std::size_t plain_size = count.size();
    const std::uint64_t padding = m_crypto.get_padding(plain_size, ec);
    // An error already in the code, such as a failed backup, stops the save too.
    if (ec)
        return false;
    const bytes iv = generate_iv(m_crypto.get_factory(), m_crypto.get_iv_size(), ec);
    if (ec)
        return false;
    if (!m_crypto.set_iv(iv, ec))
        return false;

    // [count][IV][C], with T followed by D written where C goes.
    const std::size_t text_size = plain_size + padding;
    const std::size_t sealed_size = text_size + hasher.size();
    const std::size_t cipher_size = m_crypto.get_size_for_encrypted_data(sealed_size, ec);
    if (ec)
        return false;
    codec::list_writer layout;
    layout.open_list();
    layout.raw(iv);
    layout.reserve(cipher_size);
    foundation::secret_bytes file(layout.size());
    codec::list_writer outer(file.data());
    const std::size_t list = outer.open_list();
    outer.raw(iv);
    unsigned char* const cipher = outer.reserve(cipher_size);
    outer.close_list(list);

    codec::list_writer plain(cipher);
    write_plain(plain);
    // The padding is there already: the buffer starts out zeroed.
    const bytes digest = hasher.hash(cipher, text_size, ec);
    if (ec)
        return false;
    std::memcpy(cipher + text_size, digest.data(), digest.size());
    if (!m_crypto.encrypt_in_place(std::span<unsigned char>(cipher, cipher_size), text_size + digest.size(), ec))
        return false;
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
    codec::list_writer count;
    write_plain(count);
    bytes plain(count.size());
    codec::list_writer out(plain.data());
    write_plain(out);
    return plain;
}

void Database::write_plain(codec::list_writer& out) const
{
    const std::size_t plain = out.open_list();
    write_entries(out, db::DatabaseStorageSignature::admins, m_admins);
    write_entries(out, db::DatabaseStorageSignature::users, m_users);
    if (!m_storage.empty()) {
        write_section(out, db::DatabaseStorageSignature::storage, [&] {
            const std::size_t storage = out.open_item_list();
            write_storage(out);
            out.close_item_list(storage);
        });
    }
    write_section(out, db::DatabaseStorageSignature::ids, [&] { out.raw(m_ids.save()); });
    out.close_list(plain);
}

bytes Database::serialize_storage() const
{
    if (m_storage.empty())
        return {};
    return codec::as_list([this](codec::list_writer& out) { write_storage(out); });
}

void Database::write_storage(codec::list_writer& out) const
{
    for (const auto& [index, blob] : m_storage) {
        const std::size_t pair = out.open_item_list();
        out.number<unsigned long>(index).raw(blob);
        out.close_item_list(pair);
    }
}

bool Database::deserialize(bytes&& plain)
{
    const bool read = read_plain(plain, nullptr);
    wipe(plain);
    return read;
}

bool Database::read_plain(std::span<const unsigned char> plain, db::load_buffer* buffer)
{
    const auto sections = codec::items(plain);
    if (sections.empty())
        return false;
    for (const codec::view encoded : sections) {
        const auto section = codec::items(encoded);
        const auto tag = codec::integer<unsigned short>(codec::item(section, 0));
        const section_items items = section.empty() ? section_items() : section_items(section).subspan(1);
        if (tag == db::DatabaseStorageSignature::admins) {
            deserialize_admin(items, buffer);
        } else if (tag == db::DatabaseStorageSignature::users) {
            deserialize_user(items, buffer);
        } else if (tag == db::DatabaseStorageSignature::storage) {
            deserialize_storage(items, buffer);
        } else if (tag == db::DatabaseStorageSignature::ids) {
            const codec::view state = codec::item(section, 1);
            m_ids.load(bytes(state.begin(), state.end()));
        }
        consumed(buffer, encoded);
    }
    std::vector<std::uint64_t> user_ids;
    user_ids.reserve(m_users.size());
    for (const auto& item : m_users)
        user_ids.push_back(item.first);
    m_ids.reconcile(user_ids);
    return true;
}

void Database::deserialize_admin(section_items section, db::load_buffer* buffer)
{
    read_entries<db::AdminEntry>(m_admins, m_admin_index, section, buffer);
}

void Database::deserialize_user(section_items section, db::load_buffer* buffer)
{
    read_entries<db::UserEntry>(m_users, m_user_index, section, buffer);
}

void Database::deserialize_storage(section_items section, db::load_buffer* buffer)
{
    const auto list = codec::items(section.empty() ? codec::view() : section.front());
    for (const codec::view encoded : list) {
        const codec::first_items<2> pair(encoded);
        const auto index = codec::integer<unsigned long>(codec::item(pair.all(), 0));
        const codec::view blob = codec::item(pair.all(), 1);
        m_storage.try_emplace(index, blob.begin(), blob.end());
        consumed(buffer, encoded);
    }
}
