#pragma once

#include <string>

#include "endpoints.h"

// The POST endpoints: what the panel changes on the workstation. Each
// returns the complete HTTP reply; success is the status-only form.
namespace nrvface::changing {

// How long "/make_disk" waits for the daemon: making and formatting a large
// image takes long on a slow disk.
inline constexpr int create_timeout_ms = 30 * 60 * 1000;

std::string make_key(endpoint_context& context, const std::string& body);
std::string make_user(endpoint_context& context, const std::string& body);
std::string make_disk(endpoint_context& context, const std::string& body);
std::string remove_user(endpoint_context& context, const std::string& body);
std::string mount(endpoint_context& context, const std::string& body);
std::string unmount(endpoint_context& context, const std::string& body);

}  // namespace nrvface::changing
