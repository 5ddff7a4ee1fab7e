// The web panel is started and left alone: it outlives the connector, and
// its output goes nowhere.
#include <glib.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client/program.h"
#include "foundation/spawn_error.h"
#include "foundation/spawner.h"
#include "nrvface.h"

namespace nrvface {

namespace {

// Both flags send the panel's standard output and standard error to /dev/null, so nothing the
// panel prints reaches the connector.
constexpr const char* panel_program = "/usr/bin/nrvuibs";
constexpr int spawn_flags = G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL;

// The name part of a "NAME=value" entry: the text before the first '='; with no '=' find gives
// npos and the whole entry is the name, e.g. "HOME=/root" gives "HOME".
std::string entry_name(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> panel_environment(const AppContext& app, const ConfigContext& config,
                                           const std::vector<std::string>& env)
{
    // In quiet mode the panel gets the inherited environment unchanged, without the four connector
    // entries.
    if (app.quiet)
        return env;
    // One entry per name: a reader that keeps the first occurrence and one
    // that keeps the last both see the connector's values.
    std::vector<std::string> out = {
        environment::build("NRV_WEB_ROOT", config.webserver_root_path),
        environment::build("NRV_WEBSERVER_PORT", ":" + config.webserver_port),
        environment::build("NRV_FACE_URL", "http://" + config.nrvface_ip),
        environment::build("NRV_FACE_PORT", ":" + std::to_string(app.port)),
    };
    // These names must match the four entries built above; a name built there but missing here
    // would reach the panel twice.
    const std::vector<std::string> ours = {"NRV_WEB_ROOT", "NRV_WEBSERVER_PORT", "NRV_FACE_URL", "NRV_FACE_PORT"};
    for (const std::string& entry : env) {
        const std::string name = entry_name(entry);
        bool replaced = false;
        for (const std::string& own : ours)
            replaced = replaced || name == own;
        // Inherited entries keep their order after the connector's four, e.g. {"NRV_FACE_PORT=:1",
        // "PATH=/bin"} gives the four built entries followed by "PATH=/bin".
        if (!replaced)
            out.push_back(entry);
    }
    return out;
}

bool spawn_webserver(const AppContext& app, const ConfigContext& config, std::error_code& ec)
{
    std::vector<std::string> env;
    // g_get_environ hands back a copy owned by the caller; its strings are copied into env before
    // g_strfreev releases it.
    gchar** own = g_get_environ();
    for (gchar** entry = own; entry != nullptr && *entry != nullptr; ++entry)
        env.emplace_back(*entry);
    g_strfreev(own);
    const std::vector<std::string> entries = panel_environment(app, config, env);
    // The pointers point into entries, which lives until the function returns, so they stay valid
    // through the spawn.
    std::vector<const char*> pointers;
    pointers.reserve(entries.size());
    for (const std::string& entry : entries)
        pointers.push_back(entry.c_str());

    Spawner spawner(panel_program);
    spawner.envp(pointers).setflags(spawn_flags);
    GError* error = nullptr;
    if (spawner.spawn_async(&error))
        return true;
    // The GError is turned into a system error code through spawn_errno before it is cleared.
    ec = std::error_code(spawn_errno(error), std::system_category());
    g_clear_error(&error);
    return false;
}

}  // namespace nrvface
