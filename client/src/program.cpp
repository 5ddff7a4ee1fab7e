/*
 * Small client helpers that tell from the environment whether the program was spawned by another
 * process, decode session types and boolean answers from reply envelopes, and build NAME=value
 * environment strings.
 */
#include "client/program.h"

#include <cstdlib>
#include <cstring>

#include "foundation/cast.h"
#include "session/reply.h"

bool is_spawned()
{
    const char* value = std::getenv("SPAWNED_FROM_PROCESS");
    // Only the exact value "YES" counts; an unset variable or any other value gives false.
    return value != nullptr && std::strcmp(value, "YES") == 0;
}

unsigned parse_type(const bytes& envelope)
{
    reply_builder reply(envelope);
    if (reply.error())
        return 0;
    const unsigned type = cast::to_integer<unsigned>(reply.buffer());
    // Any type other than admin or user collapses to 0, just as a decode error does.
    return type == session_type::admin || type == session_type::user ? type : 0;
}

bool parse_bool_response(const bytes& envelope)
{
    reply_builder reply(envelope);
    return reply.status().code() == reply_status_code::true_value;
}

namespace environment {

std::string build(const std::string& name, const std::string& value)
{
    return name + "=" + value;
}

// This rvalue form appends into the moved-in name so that its storage is reused.
std::string build(std::string&& name, std::string&& value)
{
    name += "=";
    name += value;
    return std::move(name);
}

}  // namespace environment
