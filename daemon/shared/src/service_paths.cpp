/*
 * Builds each path by plain concatenation, so a dir ending in "/" would give a doubled separator.
 */
#include "daemon/service_paths.h"

#include "foundation/nrvpath.h"

namespace name::service {

std::string make_database_path(const std::string& dir)
{
    return dir + "/" + nrvpath::database_file_name;
}

std::string make_service_path(const std::string& dir)
{
    return dir + "/" + nrvpath::service_file_name;
}

}  // namespace name::service
