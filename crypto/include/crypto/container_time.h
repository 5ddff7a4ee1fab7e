#pragma once

#include <ctime>
#include <system_error>
#include <vector>

namespace crypto {

// The creation time inside a key container, read without the password: the
// UTC GeneralizedTime as seconds since the epoch, or 0 with 536 or 537 when the
// bytes are not such a container; 536 too when the time is not a whole date
// and time of day. Never reads outside the input.
std::time_t extract_container_time(const std::vector<unsigned char>& container, std::error_code& ec);

}  // namespace crypto
