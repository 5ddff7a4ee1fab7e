#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "session/bytes.h"

// Session types as parse_type gives them.
namespace session_type {
inline constexpr unsigned admin = 0xFF00;
inline constexpr unsigned user = 0xFF0F;
}  // namespace session_type

// True when "SPAWNED_FROM_PROCESS" is exactly "YES": another program of the
// system started this one, which then prints and asks nothing.
bool is_spawned();

// The session type of a GetType reply envelope: 0xFF00 or 0xFF0F, 0 for an
// error record or any other value.
unsigned parse_type(const bytes& envelope);
// True only for an envelope whose status is true_value.
bool parse_bool_response(const bytes& envelope);

// A program's return code as main returns it.
template <typename Code>
requires std::is_enum_v<Code>
constexpr int int_cast(Code code)
{
    return static_cast<int>(code);
}

namespace environment {

// name=value
std::string build(const std::string& name, const std::string& value);
std::string build(std::string&& name, std::string&& value);

}  // namespace environment

namespace info {

// The program's own description; each program defines it.
const char* description();

// The program's description, a newline, then the extra text.
inline std::string description(const std::string& extra)
{
    return std::string(description()) + "\n" + extra;
}

}  // namespace info
