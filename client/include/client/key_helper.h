#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace key_helper {

// A packed key container for a new user: a fresh key pair and a fresh disk
// key under the password, and the keystore sealed for the daemon's public
// key. Empty with ec set on any failure; ec is cleared first.
std::vector<unsigned char> make_container(const std::wstring& password, const std::vector<unsigned char>& public_key,
                                          std::error_code& ec);

}  // namespace key_helper
