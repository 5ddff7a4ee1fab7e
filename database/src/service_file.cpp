/*
 * Stores a seed and a container together in one file, seed first, written atomically in secret
 * mode, and reads them back as credentials. The password is the seed's hex digits widened one
 * character at a time, and the container is the rest of the file.
 */
#include "database/service_file.h"

#include "foundation/fio.h"
#include "foundation/secret.h"
#include "foundation/util.h"

namespace service_file {

std::wstring password(const std::vector<unsigned char>& seed)
{
    std::string hex = util::hexlify(seed);
    // Hex digits are plain ASCII, so copying each char into a wchar_t gives the same text.
    std::wstring wide(hex.begin(), hex.end());
    foundation::wipe(hex);
    return wide;
}

bool write(const std::string& path, const std::vector<unsigned char>& seed, const std::vector<unsigned char>& container,
           std::error_code& ec)
{
    // A seed of the wrong size or an empty container is refused before anything is written.
    if (seed.size() != seed_size || container.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    foundation::secret_bytes file;
    file.reserve(seed.size() + container.size());
    file.insert(file.end(), seed.begin(), seed.end());
    file.insert(file.end(), container.begin(), container.end());
    return fio::write_atomic(path, file, fio::secret_mode, ec);
}

credentials read(const std::string& path, std::error_code& ec)
{
    foundation::secret_bytes file;
    if (!fio::read(path, file, ec))
        return {};
    credentials out;
    // A file of seed_size bytes or fewer yields empty credentials.
    if (file.size() > seed_size) {
        // password() takes the seed as the plain vector its callers hand in.
        std::vector<unsigned char> seed(file.begin(), file.begin() + seed_size);
        out.first = password(seed);
        out.second.assign(file.begin() + seed_size, file.end());
        foundation::wipe(seed);
    }
    return out;
}

}  // namespace service_file
