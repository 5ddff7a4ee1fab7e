#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// "service.bin": 32 random bytes, the password seed, followed by the service
// key container exported under the password that the seed makes. The password
// itself is never stored.
namespace service_file {

inline constexpr std::size_t seed_size = 32;

using credentials = std::pair<std::wstring, std::vector<unsigned char>>;

// The seed as 64 lower-case hexadecimal digits, one wide character each.
std::wstring password(const std::vector<unsigned char>& seed);

// Writes seed and container as the service file, mode 0600 whatever the
// umask, replacing any previous file in one step. A seed that is not 32 bytes
// or an empty container is refused with EINVAL.
bool write(const std::string& path, const std::vector<unsigned char>& seed, const std::vector<unsigned char>& container,
           std::error_code& ec);

// The (password, container) pair of the file. A missing or unreadable file
// gives an empty pair with the error; a file too short to hold a seed and a
// container gives an empty pair without one.
credentials read(const std::string& path, std::error_code& ec);

}  // namespace service_file
