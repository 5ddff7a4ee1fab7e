#pragma once

#include <string>

// Checks of what a user types for a network endpoint. These complete the
// foundation's util helpers (foundation/util.h), in the same namespace.
namespace util {

// 0 to 65535, both included.
bool is_port_valid(int port);
// Leading digits are enough ("80abc" is 80), as std::stoi reads them.
bool is_port_valid(const std::string& port);
// The port, or -1 for empty text, text that does not convert or a number
// out of range.
int check_and_get_port(const std::string& port);
// "localhost", or four dot-separated decimal numbers from 0 to 255 (leading
// zeros allowed).
bool is_ip_address_valid(const std::string& address);

}  // namespace util
