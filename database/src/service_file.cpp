#include "database/service_file.h"

#include <openssl/crypto.h>

#include "foundation/fio.h"
#include "foundation/util.h"

namespace service_file {

namespace {

void wipe(std::vector<unsigned char>& data)
{
    if (!data.empty())
        OPENSSL_cleanse(data.data(), data.size());
}

void wipe(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

std::wstring password(const std::vector<unsigned char>& seed)
{
    std::string hex = util::hexlify(seed);
    std::wstring wide(hex.begin(), hex.end());
    wipe(hex);
    return wide;
}

bool write(const std::string& path, const std::vector<unsigned char>& seed, const std::vector<unsigned char>& container,
           std::error_code& ec)
{
    if (seed.size() != seed_size || container.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    std::vector<unsigned char> file;
    file.reserve(seed.size() + container.size());
    file.insert(file.end(), seed.begin(), seed.end());
    file.insert(file.end(), container.begin(), container.end());
    const bool written = fio::write_atomic(path, file, fio::secret_mode, ec);
    wipe(file);
    return written;
}

credentials read(const std::string& path, std::error_code& ec)
{
    std::vector<unsigned char> file;
    if (!fio::read(path, file, ec)) {
        wipe(file);
        return {};
    }
    credentials out;
    if (file.size() > seed_size) {
        std::vector<unsigned char> seed(file.begin(), file.begin() + seed_size);
        out.first = password(seed);
        out.second.assign(file.begin() + seed_size, file.end());
        wipe(seed);
    }
    wipe(file);
    return out;
}

}  // namespace service_file
