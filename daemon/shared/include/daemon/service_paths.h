#pragma once

#include <string>

// The two files the daemon keeps in the directory that the configuration's
// service_path names. The initialiser writes them there and the daemon reads
// them, so both build the paths here; the directory comes without its
// trailing "/" (the configuration reader drops it).
namespace name::service {

// dir, "/" and "database.bin".
std::string make_database_path(const std::string& dir);
// dir, "/" and "service.bin".
std::string make_service_path(const std::string& dir);

}  // namespace name::service
