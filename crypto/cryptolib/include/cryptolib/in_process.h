#pragma once

#include <string>
#include <vector>

#include "cryptolib/interfaces.h"

namespace cryptolib {

// The key-agreement object's symmetric key container for a name, as
// get_SymmetricKeyContainer gives it, for a caller that opens it at once in
// the same process and then wipes it: the key inside is the same, the
// container is not stretched. A container that is stored or sent protects
// its key with the password's derivation; this one never leaves the memory
// that already holds the password and the key, so a stretched derivation
// would buy nothing and cost each side of every handshake as much as opening
// the user's own key container. An agreement object of another library gets
// its own get_SymmetricKeyContainer.
std::vector<unsigned char> in_process_symmetric_key_container(DiffieHellmanBase& agreement, const std::wstring& name);

}  // namespace cryptolib
