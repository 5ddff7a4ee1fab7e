/*
 * Packs a user's keystore for the daemon and opens it again. pack serializes the keystore,
 * encrypts it under the key the encryptor wraps for its public key, and stores the result as the
 * first of five items, followed by the two service containers, the IV and the wrapped key. unpack
 * checks that shape, restores the key transport, decrypts, and accepts only a plain keystore of
 * two items. Every move leaves its source empty, and the keystore wipes its secrets when they are
 * replaced or destroyed.
 */
#include "database/datastore.h"

#include "crypto/asymmetric_encryptor.h"
#include "crypto/crypto_error.h"
#include "database/record_items.h"

namespace Container {

using foundation::wipe;

namespace {

// Item order of a packed container: sealed keystore, key container, symmetric container, IV,
// wrapped key.
constexpr std::size_t packed_items = 5;

// Moves both members over; self-assignment changes nothing.
template <class Part>
void take_over(Part& to, Part& from, std::vector<unsigned char> Part::*first, std::vector<unsigned char> Part::*second)
{
    // Without this check, a self-move followed by the clears below would empty the object.
    if (&to == &from)
        return;
    // Clearing after the move leaves the source empty in every case, so a moved-from Keystore
    // converts to false.
    to.*first = std::move(from.*first);
    to.*second = std::move(from.*second);
    (from.*first).clear();
    (from.*second).clear();
}

// Sets the decrypt-failure code and returns false, so a check can end with return
// decrypt_failure(ec).
bool decrypt_failure(std::error_code& ec)
{
    ec = make_error_code(crypto_error::decrypt_failure);
    return false;
}

}  // namespace

Keystore::Keystore(Keystore&& other) noexcept
{
    take_over(*this, other, &Keystore::key_material, &Keystore::parameter);
}

Keystore& Keystore::operator=(Keystore&& other) noexcept
{
    if (this != &other) {
        wipe(key_material);
        wipe(parameter);
        take_over(*this, other, &Keystore::key_material, &Keystore::parameter);
    }
    return *this;
}

Keystore::~Keystore()
{
    wipe(key_material);
    wipe(parameter);
}

std::vector<unsigned char> Keystore::serialize() const
{
    return db::items::writer().raw(key_material).raw(parameter).done();
}

void Keystore::deserialize(const std::vector<unsigned char>& data)
{
    if (data.empty())
        return;
    // The new items are read before the old ones are wiped. Empty input has already returned above
    // and keeps the old values.
    db::items::reader in(data);
    wipe(key_material);
    wipe(parameter);
    key_material = in.raw();
    parameter = in.raw();
}

Datastore::Ephemeral::Ephemeral(Ephemeral&& other) noexcept
{
    take_over(*this, other, &Ephemeral::iv, &Ephemeral::wrapped_key);
}

Datastore::Ephemeral& Datastore::Ephemeral::operator=(Ephemeral&& other) noexcept
{
    take_over(*this, other, &Ephemeral::iv, &Ephemeral::wrapped_key);
    return *this;
}

Datastore::Service::Service(Service&& other) noexcept
{
    take_over(*this, other, &Service::key_container, &Service::symmetric_container);
}

Datastore::Service& Datastore::Service::operator=(Service&& other) noexcept
{
    take_over(*this, other, &Service::key_container, &Service::symmetric_container);
    return *this;
}

std::vector<unsigned char> Datastore::serialize(std::vector<unsigned char>&& sealed_keystore) const
{
    // The sealed keystore becomes the first item. The other four follow in the order that
    // deserialize and try_deserialize read them.
    return db::items::writer()
        .raw(std::move(sealed_keystore))
        .raw(service.key_container)
        .raw(service.symmetric_container)
        .raw(ephemeral.iv)
        .raw(ephemeral.wrapped_key)
        .done();
}

std::vector<unsigned char> Datastore::deserialize(const std::vector<unsigned char>& packed)
{
    // Empty input leaves every part untouched and returns no sealed keystore.
    if (packed.empty())
        return {};
    db::items::reader in(packed);
    std::vector<unsigned char> sealed = in.raw();
    service.key_container = in.raw();
    service.symmetric_container = in.raw();
    ephemeral.iv = in.raw();
    ephemeral.wrapped_key = in.raw();
    return sealed;
}

bool Datastore::try_deserialize(const std::vector<unsigned char>& packed)
{
    if (packed.empty())
        return false;
    db::items::reader in(packed);
    if (in.size() != packed_items)
        return false;
    // The sealed keystore is skipped; only the service part is filled, and the ephemeral part
    // stays as it was.
    in.raw();
    service.key_container = in.raw();
    service.symmetric_container = in.raw();
    return true;
}

std::vector<unsigned char> Datastore::pack(asymmetric_encryptor& cipher, std::error_code& ec)
{
    // The IV goes into prepare_encrypt, whose result is kept as the wrapped key, and only then is
    // the keystore encrypted. An empty result at any step returns an empty vector.
    ephemeral.iv = cipher.make_iv(ec);
    if (ephemeral.iv.empty())
        return {};
    ephemeral.wrapped_key = cipher.prepare_encrypt(ephemeral.iv, ec);
    if (ephemeral.wrapped_key.empty())
        return {};
    std::vector<unsigned char> plain = keystore.serialize();
    std::vector<unsigned char> sealed = cipher.encrypt(plain, ec);
    // Wiped whether or not encryption succeeded.
    wipe(plain);
    if (sealed.empty())
        return {};
    return serialize(std::move(sealed));
}

std::vector<unsigned char> Datastore::pack(asymmetric_encryptor& cipher)
{
    std::error_code ignored;
    return pack(cipher, ignored);
}

bool Datastore::unpack(asymmetric_encryptor& cipher, const std::vector<unsigned char>& packed, std::error_code& ec)
{
    // The bytes come from a file that an administrator hands over: anything
    // but a well-formed container is refused with a code, never an exception.
    {
        // The count is checked on a separate reader, so deserialize below only ever sees five
        // items. Empty input counts zero and fails here.
        db::items::reader in(packed);
        if (in.size() != packed_items)
            return decrypt_failure(ec);
    }
    // deserialize fills the service and ephemeral parts before decryption is tried, so they hold
    // the packed values even when unpack returns false.
    std::vector<unsigned char> sealed = deserialize(packed);
    if (!cipher.prepare_decrypt(ephemeral.iv, ephemeral.wrapped_key, ec))
        return false;
    // A sealed keystore whose length differs from the encrypted size the cipher reports for that
    // length is refused before any decrypting.
    if (sealed.empty() || cipher.get_encrypted_data_size(sealed.size()) != sealed.size())
        return decrypt_failure(ec);
    std::error_code decrypt_ec;
    std::vector<unsigned char> plain = cipher.decrypt(sealed, decrypt_ec);
    // The partial plain text is wiped, and the cipher's own code is passed on.
    if (decrypt_ec) {
        wipe(plain);
        ec = decrypt_ec;
        return false;
    }
    // The keystore is two items; anything else is what a damaged ciphertext
    // decrypts to.
    db::items::reader check(plain);
    const bool well_formed = check.size() == 2;
    if (well_formed)
        keystore.deserialize(plain);
    wipe(plain);
    return well_formed ? true : decrypt_failure(ec);
}

}  // namespace Container
