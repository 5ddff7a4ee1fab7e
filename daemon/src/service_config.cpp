#include "service_config.h"

#include "foundation/config_manager.h"
#include "foundation/nrvconfig.h"
#include "foundation/nrvpath.h"

std::string read_service_path(std::error_code& ec)
{
    const config_manager config(nrvpath::config_file);
    std::error_code read_error;
    std::string path = config.read(nrvconfig::service_path, read_error);
    if (path.empty())
        ec = read_error ? read_error : std::make_error_code(std::errc::no_message_available);
    return path;
}
