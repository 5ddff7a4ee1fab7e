#include "service_config.h"

#include "foundation/config_manager.h"
#include "foundation/nrvconfig.h"
#include "foundation/nrvpath.h"
#include "name_cache.h"

std::string read_service_path(std::error_code& ec)
{
    // Held from its first look-up on, the file keeps its name and those on
    // its way in the kernel's cache for the reader's open (name_cache.h).
    std::error_code unreached;
    if (!name_cache::reach(nrvpath::config_file, 0, 0, unreached)) {
        ec = unreached;
        return {};
    }
    const config_manager config(nrvpath::config_file);
    std::error_code read_error;
    std::string path = config.read(nrvconfig::service_path, read_error);
    if (path.empty())
        ec = read_error ? read_error : std::make_error_code(std::errc::no_message_available);
    return path;
}
