#pragma once

#include <optional>

#include "bytes.h"
#include "x25519.h"

namespace cryptolib {

// A party's long-term key pair with its additional private parameter: what a
// key container holds. A key-agreement object and the key-transport objects
// bound to it share one, so they can never hold different pairs.
struct KeyPair {
    std::optional<X25519Key> key;
    secret_bytes parameter;
};

}  // namespace cryptolib
