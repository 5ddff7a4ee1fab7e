#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "bytes.h"
#include "factory_core.h"
#include "key_pair.h"
#include "primitives.h"

// The password-protected key container, in DER. One layout serves both kinds:
// a key-agreement key pair with its additional private parameter, and a bare
// symmetric key.
//
// KeyContainer ::= SEQUENCE {
//   contentType   OBJECT IDENTIFIER,                 -- key pair | symmetric key
//   content   [0] EXPLICIT SEQUENCE {
//     version        INTEGER (1),
//     keySpec        SEQUENCE {
//       algorithm      OBJECT IDENTIFIER,             -- id-X25519 | aes256-CBC
//       keyDerivation  OBJECT IDENTIFIER,             -- id-alg-hkdf-with-sha256
//       sessionCipher  OBJECT IDENTIFIER,             -- aes256-CBC
//       keyLength      INTEGER (32) },
//     parameterSpec  SEQUENCE {
//       algorithm      OBJECT IDENTIFIER,             -- additional private parameter
//       length         INTEGER },                     -- 0 for a symmetric key
//     privatePart    SEQUENCE {
//       keyAlgorithm   SEQUENCE { algorithm OBJECT IDENTIFIER },
//       encryptedKey   SEQUENCE {                     -- EncryptedPrivateKeyInfo, RFC 5958
//         encryptionAlgorithm SEQUENCE {              -- PBES2, RFC 8018
//           algorithm   OBJECT IDENTIFIER,            -- id-PBES2
//           parameters  SEQUENCE {
//             keyDerivationFunc SEQUENCE {
//               algorithm  OBJECT IDENTIFIER,         -- id-PBKDF2
//               parameters SEQUENCE {
//                 salt            OCTET STRING,
//                 iterationCount  INTEGER,
//                 prf SEQUENCE { hmacWithSHA256, NULL } } },
//             encryptionScheme SEQUENCE {
//               algorithm  OBJECT IDENTIFIER,         -- aes256-GCM, RFC 5084
//               parameters SEQUENCE { nonce OCTET STRING } } } },  -- default 12-octet ICV
//         encryptedData  OCTET STRING } },            -- SecretPart sealed, ICV appended
//     publicPart     SEQUENCE {
//       keyIdentifier  OCTET STRING,                  -- SHA-256 of the public key; empty for a symmetric key
//       keyUsage       INTEGER,                       -- 3 agreement and transport, 4 symmetric
//       publicKeyInfo  SEQUENCE {
//         algorithm      SEQUENCE { algorithm OBJECT IDENTIFIER },
//         publicKey      OCTET STRING },              -- empty for a symmetric key
//       attributes     SEQUENCE {
//         SEQUENCE { type OBJECT IDENTIFIER, value INTEGER },          -- serial number
//         SEQUENCE { type OBJECT IDENTIFIER, value GeneralizedTime } } } } }  -- creation time, UTC
//
// SecretPart ::= SEQUENCE { key OCTET STRING, parameter OCTET STRING }
//
// Everything but the sealed part stays readable without the password and is
// bound to it as GCM associated data: the encodings of contentType, version,
// keySpec, parameterSpec, keyAlgorithm, encryptionAlgorithm and publicPart, in
// that order. The creation-time reader walks to the GeneralizedTime of this
// layout element by element, so the order and shape of everything before it
// are fixed.
namespace cryptolib::container {

enum class Kind { key_pair, symmetric_key };

struct Contents {
    Kind kind = Kind::symmetric_key;
    secret_bytes key;        // X25519 private key, or the symmetric key
    secret_bytes parameter;  // the additional private parameter of a key pair
};

// PBKDF2 iterations written into every container that is stored or sent: the
// key pairs, the disks' symmetric keys, the symmetric material kept in the
// database. A session opener pays one such derivation per handshake, to open
// its own key container (measured by the crypto and handshake benches).
constexpr std::uint32_t kIterations = 600000;

// The count that seal writes into new containers: kIterations. It is
// defined alone in its own source file so that test programs which are not
// about the count can link a small one in its place (cryptolib_test_kdf); a
// reader honours whatever count a container stores, up to kMaxIterations.
std::uint32_t export_iterations() noexcept;

// The count of a symmetric container that is opened in the process that made
// it and wiped there (in_process_symmetric_key_container): one round, because
// its protection is moot. It is written into the container like any count, so
// every reader opens it unchanged.
constexpr std::uint32_t kInProcessIterations = 1;

// The largest count a reader derives with, and a writer writes. The count is
// read before anything in the container is authenticated, so whoever hands a
// program a container would choose what its derivation costs, on a thread that
// serves everyone else meanwhile: a larger count is refused as a damaged
// container is. Four times what this library writes leaves room for a later
// version that writes more, and caps what one crafted container can cost.
constexpr std::uint32_t kMaxIterations = 4 * kIterations;

Bytes seal(FactoryCore& core, const Contents& contents, const std::wstring& password, std::time_t created);
// The same with an explicit count, for the code that builds containers of
// another count on purpose.
Bytes seal(FactoryCore& core, const Contents& contents, const std::wstring& password, std::time_t created,
           std::uint32_t iterations);
// Throws InvalidArgumentException for anything but a container of the
// expected kind that opens with this password.
Contents open(FactoryCore& core, prim::View bytes, const std::wstring& password, Kind expected);

// Opens a key-pair container into the pair that a key-agreement object and
// its key-transport objects share; the pair is replaced only once the
// container has opened. A null pointer is refused like a damaged container.
void import_key_pair(FactoryCore& core, const std::wstring& password, const void* data, std::size_t n, KeyPair& pair);

}  // namespace cryptolib::container
