#pragma once

#include <vector>

#include "foundation/secret.h"

namespace cryptolib {

// Public bytes (public keys, salts, ciphertexts, encodings).
using Bytes = std::vector<unsigned char>;
// Keys, shared secrets, passwords and plain texts.
using foundation::secret_bytes;

}  // namespace cryptolib
