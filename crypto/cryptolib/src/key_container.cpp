/*
 * Writes and reads the library's password-protected key containers as DER: a content-type OID,
 * then an explicitly tagged sequence of version, key spec, parameter spec, a private part and a
 * public part carrying the serial and creation time. seal builds every clear field first, derives
 * the key-encryption key through the factory's cached PBKDF2, and seals the secret key and
 * parameter with AES-256-GCM, with the encodings of all clear fields as associated data. open
 * walks the same layout with the strict reader and compares each fixed field byte for byte with
 * what seal would write. It checks sizes and counts before paying for a derivation, then decrypts,
 * and for a key pair checks that the private key matches the public key and its identifier.
 */
#include "key_container.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cryptolib/exception.h"
#include "der.h"
#include "x25519.h"

namespace cryptolib::container {

namespace {

using der::View;

// The arc 2.25.258657127386330379992195406046338391557 (an X.667 UUID arc)
// holds this library's own identifiers.
#define NRV_ARC                                                                                                        \
    0x06, 0x15, 0x69, 0x83, 0x85, 0x97, 0xc6, 0xbe, 0xcd, 0xdf, 0xba, 0x98, 0xbd, 0x8a, 0xbb, 0xbd, 0xa0, 0xbd, 0xfa,  \
        0xda, 0xbc, 0x05
// Each constant is a complete OID encoding, tag and length included, so it can be written as is or
// compared whole with what the reader returns.
constexpr unsigned char kOidKeyPairContainer[] = {NRV_ARC, 0x01};
constexpr unsigned char kOidSymmetricContainer[] = {NRV_ARC, 0x02};
constexpr unsigned char kOidPrivateParameter[] = {NRV_ARC, 0x03};
constexpr unsigned char kOidSerialNumber[] = {NRV_ARC, 0x04};
constexpr unsigned char kOidCreationTime[] = {NRV_ARC, 0x05};
#undef NRV_ARC
constexpr unsigned char kOidX25519[] = {0x06, 0x03, 0x2b, 0x65, 0x6e};  // 1.3.101.110
constexpr unsigned char kOidHkdfSha256[] = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                            0x0d, 0x01, 0x09, 0x10, 0x03, 0x1c};  // 1.2.840.113549.1.9.16.3.28
constexpr unsigned char kOidAes256Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x01, 0x2a};  // 2.16.840.1.101.3.4.1.42
constexpr unsigned char kOidAes256Gcm[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x01, 0x2e};  // 2.16.840.1.101.3.4.1.46
constexpr unsigned char kOidPbes2[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                       0xf7, 0x0d, 0x01, 0x05, 0x0d};  // 1.2.840.113549.1.5.13
constexpr unsigned char kOidPbkdf2[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                        0xf7, 0x0d, 0x01, 0x05, 0x0c};  // 1.2.840.113549.1.5.12
constexpr unsigned char kOidHmacSha256[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                            0x86, 0xf7, 0x0d, 0x02, 0x09};  // 1.2.840.113549.2.9
constexpr unsigned char kNull[] = {0x05, 0x00};

// Version and usage are compared whole on reading, so a container carrying any other value is
// refused.
constexpr std::uint64_t kVersion = 1;
constexpr std::uint64_t kUsageKeyPair = 3;
constexpr std::uint64_t kUsageSymmetric = 4;
// seal always writes 16 salt bytes; open accepts any salt from kMinSaltSize to kMaxSaltSize.
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kMinSaltSize = 8;
constexpr std::size_t kMaxSaltSize = 64;
constexpr std::size_t kTimeSize = 15;  // YYYYMMDDHHMMSSZ

[[noreturn]] void refuse(const char* what)
{
    throw InvalidArgumentException(std::string("crypto library: ") + what);
}

View content_type(Kind kind)
{
    return kind == Kind::key_pair ? View(kOidKeyPairContainer) : View(kOidSymmetricContainer);
}

View key_algorithm(Kind kind)
{
    return kind == Kind::key_pair ? View(kOidX25519) : View(kOidAes256Cbc);
}

Bytes key_spec(Kind kind)
{
    // The key-pair kind names X25519 and the symmetric kind AES-256-CBC as its key algorithm; open
    // rebuilds this sequence for the expected kind and requires the same bytes.
    return der::sequence({key_algorithm(kind), kOidHkdfSha256, kOidAes256Cbc, der::integer(prim::kKeySize)});
}

Bytes parameter_spec(std::size_t length)
{
    // A symmetric container is written with a length of 0, and open refuses any other length for
    // that kind.
    return der::sequence({kOidPrivateParameter, der::integer(length)});
}

Bytes algorithm_identifier(View oid)
{
    return der::sequence({oid});
}

Bytes encryption_algorithm(View salt, std::uint32_t iterations, View nonce)
{
    Bytes prf = der::sequence({kOidHmacSha256, kNull});
    Bytes kdf = der::sequence({kOidPbkdf2, der::sequence({der::octet_string(salt), der::integer(iterations), prf})});
    Bytes scheme = der::sequence({kOidAes256Gcm, der::sequence({der::octet_string(nonce)})});
    // Nested as PBES2 parameters: a PBKDF2 part with salt, count and the HMAC-SHA256 PRF, then the
    // AES-256-GCM scheme with its nonce; open reads back exactly this shape.
    return der::sequence({kOidPbes2, der::sequence({kdf, scheme})});
}

Bytes generalized_time(std::time_t created)
{
    std::tm utc{};
    // Keeping the year within 0 to 9999 keeps %04d at four digits, so the first kTimeSize
    // characters are the whole time.
    if (gmtime_r(&created, &utc) == nullptr || utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999)
        refuse("creation time out of range");
    char text[64];
    std::snprintf(text, sizeof(text), "%04d%02d%02d%02d%02d%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return der::element(der::kGeneralizedTime, View(reinterpret_cast<const unsigned char*>(text), kTimeSize));
}

Bytes public_part(Kind kind, View public_key, std::uint64_t serial, std::time_t created)
{
    // A symmetric container has no public key, so its identifier stays empty and is written as an
    // empty OCTET STRING; for a key pair it is the SHA-256 of the public key.
    Bytes identifier;
    if (kind == Kind::key_pair) {
        identifier.resize(prim::kDigestSize);
        prim::sha256(public_key, identifier.data());
    }
    Bytes attributes = der::sequence({
        der::sequence({kOidSerialNumber, der::integer(serial)}),
        der::sequence({kOidCreationTime, generalized_time(created)}),
    });
    return der::sequence({
        der::octet_string(identifier),
        der::integer(kind == Kind::key_pair ? kUsageKeyPair : kUsageSymmetric),
        der::sequence({algorithm_identifier(key_algorithm(kind)), der::octet_string(public_key)}),
        attributes,
    });
}

Bytes associated_data(std::initializer_list<View> parts)
{
    Bytes out;
    for (View part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

void check_key_pair(const Contents& contents, View public_key)
{
    if (contents.key.size() != X25519Key::kSize)
        refuse("bad private key size");
    // The public key is recomputed from the private key and must equal the stored one byte for
    // byte.
    Bytes derived = X25519Key::from_private(contents.key).public_bytes();
    if (derived.size() != public_key.size() || std::memcmp(derived.data(), public_key.data(), derived.size()) != 0)
        refuse("public key does not belong to the private key");
}

}  // namespace

Bytes seal(FactoryCore& core, const Contents& contents, const std::wstring& password, std::time_t created)
{
    return seal(core, contents, password, created, export_iterations());
}

Bytes seal(FactoryCore& core, const Contents& contents, const std::wstring& password, std::time_t created,
           std::uint32_t iterations)
{
    // The same bounds that open enforces, so a container sealed here is never refused by the
    // reader for its count.
    if (iterations == 0 || iterations > kMaxIterations)
        refuse("unacceptable iteration count");
    // Both kinds must carry exactly prim::kKeySize bytes of key.
    if (contents.key.size() != prim::kKeySize)
        refuse("no key to export");
    Bytes public_key;
    if (contents.kind == Kind::key_pair) {
        if (contents.parameter.empty())
            refuse("a key pair is exported with its additional private parameter");
        public_key = X25519Key::from_private(contents.key).public_bytes();
    }
    const std::size_t parameter_length = contents.kind == Kind::key_pair ? contents.parameter.size() : 0;

    Bytes salt = core.random(kSaltSize);
    Bytes nonce = core.random(prim::kGcmNonceSize);
    std::uint64_t serial = 0;
    core.random(&serial, sizeof(serial));
    // Clearing the top bit keeps the serial below 2^63.
    serial &= 0x7FFFFFFFFFFFFFFFull;

    const Bytes version = der::integer(kVersion);
    const Bytes keys = key_spec(contents.kind);
    const Bytes parameters = parameter_spec(parameter_length);
    const Bytes key_algorithm_id = algorithm_identifier(key_algorithm(contents.kind));
    const Bytes encryption = encryption_algorithm(salt, iterations, nonce);
    const Bytes public_info = public_part(contents.kind, public_key, serial, created);

    // The clear encodings live only inside this block and are wiped before the derivation; only
    // the secret_bytes copy outlives it.
    secret_bytes secret;
    {
        Bytes key_field = der::octet_string(contents.key);
        // A symmetric container still carries an empty parameter OCTET STRING, so the secret part
        // always holds two elements.
        Bytes parameter_field = der::octet_string(contents.kind == Kind::key_pair ? View(contents.parameter) : View());
        Bytes encoded = der::sequence({key_field, parameter_field});
        secret.assign(encoded.begin(), encoded.end());
        foundation::wipe(encoded);
        foundation::wipe(key_field);
        foundation::wipe(parameter_field);
    }

    secret_bytes kek = core.derive_password_key(prim::password_bytes(password), salt, iterations);
    // The parts and their order must match the associated data that open builds, or the tag check
    // fails on reading.
    Bytes aad = associated_data(
        {content_type(contents.kind), version, keys, parameters, key_algorithm_id, encryption, public_info});
    Bytes sealed = prim::gcm_seal(kek, nonce, aad, secret);

    Bytes private_part = der::sequence({key_algorithm_id, der::sequence({encryption, der::octet_string(sealed)})});
    Bytes content = der::sequence({version, keys, parameters, private_part, public_info});
    // The content goes inside the [0] constructed tag after the content-type OID, which is the
    // first thing open checks.
    return der::sequence({content_type(contents.kind), der::element(der::kContext0, content)});
}

Contents open(FactoryCore& core, prim::View bytes, const std::wstring& password, Kind expected)
{
    der::Reader top(bytes);
    // Entering on top and then calling finish refuses any byte after the outer SEQUENCE.
    der::Reader outer = top.enter(der::kSequence);
    top.finish();

    View type_encoding = outer.next(der::kOid).encoding;
    // A key-pair container opened as symmetric, or the reverse, is refused here, before anything
    // else is read.
    if (!std::equal(type_encoding.begin(), type_encoding.end(), content_type(expected).begin(),
                    content_type(expected).end()))
        refuse("not a container of this kind of key");
    der::Reader explicit_content = outer.enter(der::kContext0);
    outer.finish();
    der::Reader content = explicit_content.enter(der::kSequence);
    explicit_content.finish();

    View version = content.next(der::kInteger).encoding;
    const Bytes expected_version = der::integer(kVersion);
    if (!std::equal(version.begin(), version.end(), expected_version.begin(), expected_version.end()))
        refuse("unsupported container version");
    View keys = content.next(der::kSequence).encoding;
    const Bytes expected_keys = key_spec(expected);
    if (!std::equal(keys.begin(), keys.end(), expected_keys.begin(), expected_keys.end()))
        refuse("unsupported key algorithms");
    View parameters;
    // The whole encoding is kept for the associated data; the length inside is compared with the
    // decrypted parameter later.
    der::Reader parameter_spec_reader = content.enter(der::kSequence, &parameters);
    parameter_spec_reader.expect(kOidPrivateParameter);
    const std::uint64_t parameter_length = parameter_spec_reader.integer();
    parameter_spec_reader.finish();

    der::Reader private_part = content.enter(der::kSequence);
    View key_algorithm_id;
    der::Reader algorithm = private_part.enter(der::kSequence, &key_algorithm_id);
    algorithm.expect(key_algorithm(expected));
    algorithm.finish();
    der::Reader encrypted_key = private_part.enter(der::kSequence);
    private_part.finish();

    View encryption;
    der::Reader pbes2 = encrypted_key.enter(der::kSequence, &encryption);
    pbes2.expect(kOidPbes2);
    der::Reader pbes2_params = pbes2.enter(der::kSequence);
    pbes2.finish();
    der::Reader kdf = pbes2_params.enter(der::kSequence);
    kdf.expect(kOidPbkdf2);
    der::Reader kdf_params = kdf.enter(der::kSequence);
    kdf.finish();
    View salt = kdf_params.next(der::kOctetString).content;
    const std::uint64_t iterations = kdf_params.integer();
    der::Reader prf = kdf_params.enter(der::kSequence);
    kdf_params.finish();
    prf.expect(kOidHmacSha256);
    prf.expect(kNull);
    prf.finish();
    der::Reader scheme = pbes2_params.enter(der::kSequence);
    pbes2_params.finish();
    scheme.expect(kOidAes256Gcm);
    der::Reader gcm_params = scheme.enter(der::kSequence);
    scheme.finish();
    View nonce = gcm_params.next(der::kOctetString).content;
    gcm_params.finish();
    // Only the ciphertext with its tag is taken; the salt, count and nonce read above are checked
    // before any use.
    View sealed = encrypted_key.next(der::kOctetString).content;
    encrypted_key.finish();

    View public_info;
    der::Reader public_part_reader = content.enter(der::kSequence, &public_info);
    content.finish();
    View identifier = public_part_reader.next(der::kOctetString).content;
    const std::uint64_t usage = public_part_reader.integer();
    der::Reader public_key_info = public_part_reader.enter(der::kSequence);
    der::Reader public_algorithm = public_key_info.enter(der::kSequence);
    public_algorithm.expect(key_algorithm(expected));
    public_algorithm.finish();
    View public_key = public_key_info.next(der::kOctetString).content;
    public_key_info.finish();
    der::Reader attributes = public_part_reader.enter(der::kSequence);
    public_part_reader.finish();
    der::Reader serial = attributes.enter(der::kSequence);
    serial.expect(kOidSerialNumber);
    // The serial's value is read and discarded; its encoding still takes part in the associated
    // data.
    serial.integer();
    serial.finish();
    der::Reader created = attributes.enter(der::kSequence);
    created.expect(kOidCreationTime);
    // Only the length of the time is checked, not the characters, so any 15-byte time passes.
    if (created.next(der::kGeneralizedTime).content.size() != kTimeSize)
        refuse("bad creation time");
    created.finish();
    attributes.finish();

    // These checks run before derive_password_key, so a container refused here costs no PBKDF2
    // rounds, and kMaxIterations bounds what an accepted one can cost.
    if (iterations == 0 || iterations > kMaxIterations)
        refuse("unacceptable iteration count");
    if (salt.size() < kMinSaltSize || salt.size() > kMaxSaltSize)
        refuse("bad salt size");
    if (nonce.size() != prim::kGcmNonceSize)
        refuse("bad nonce size");
    const bool key_pair = expected == Kind::key_pair;
    if (usage != (key_pair ? kUsageKeyPair : kUsageSymmetric))
        refuse("bad key usage");
    // A key pair needs a public key of X25519Key::kSize and a 32-byte identifier; a symmetric
    // container needs both empty and a parameter length of 0, the values seal writes for that
    // kind.
    if (key_pair ? (public_key.size() != X25519Key::kSize || identifier.size() != prim::kDigestSize)
                 : (!public_key.empty() || !identifier.empty() || parameter_length != 0))
        refuse("bad public part");

    secret_bytes kek =
        core.derive_password_key(prim::password_bytes(password), salt, static_cast<std::uint32_t>(iterations));
    // Built from the bytes as read, in seal's order, so a change to any clear field or a wrong
    // password makes the GCM tag check fail.
    Bytes aad = associated_data({type_encoding, version, keys, parameters, key_algorithm_id, encryption, public_info});
    secret_bytes secret = prim::gcm_open(kek, nonce, aad, sealed);

    Contents contents;
    contents.kind = expected;
    // The decrypted secret is parsed with the same strict reader, and trailing bytes inside or
    // after it are refused.
    der::Reader secret_top(secret);
    der::Reader secret_part = secret_top.enter(der::kSequence);
    secret_top.finish();
    View key = secret_part.next(der::kOctetString).content;
    View parameter = secret_part.next(der::kOctetString).content;
    secret_part.finish();
    // The parameter must have the length stated in the clear part: a spec of 32 with 31 decrypted
    // bytes is refused.
    if (key.size() != prim::kKeySize || parameter.size() != parameter_length)
        refuse("bad secret part");
    if (key_pair && parameter.empty())
        refuse("key pair without its additional private parameter");
    contents.key.assign(key.begin(), key.end());
    contents.parameter.assign(parameter.begin(), parameter.end());
    if (key_pair) {
        check_key_pair(contents, public_key);
        unsigned char digest[prim::kDigestSize];
        prim::sha256(public_key, digest);
        // The identifier must be the SHA-256 of the public key, which check_key_pair has just tied
        // to the private key.
        if (std::memcmp(digest, identifier.data(), sizeof(digest)) != 0)
            refuse("bad key identifier");
    }
    return contents;
}

void import_key_pair(FactoryCore& core, const std::wstring& password, const void* data, std::size_t n, KeyPair& pair)
{
    // Only the pointer is checked; a non-null pointer with a count of zero is handed to the reader
    // as empty input.
    if (data == nullptr)
        throw InvalidArgumentException("crypto library: null container");
    Contents contents = open(core, prim::View(static_cast<const unsigned char*>(data), n), password, Kind::key_pair);
    // The pair is changed only after open has verified everything, so a failed import leaves it as
    // it was.
    pair.key = X25519Key::from_private(contents.key);
    pair.parameter = std::move(contents.parameter);
}

}  // namespace cryptolib::container
