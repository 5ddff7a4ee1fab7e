#include <glib.h>

#include "foundation/spawner.h"
#include "foundation/util.h"
#include "nrvface_http/envelope.h"
#include "reading_endpoints.h"

namespace nrvface::reading {

namespace {

constexpr const char* package_manager = "/usr/bin/rpm";
constexpr const char* module_package = "nrvlinux-module";
// The connector's own version, fixed with its build.
constexpr const char* core_version = "1.2.0-181";

// The query's output; empty when the package manager could not be run.
std::string get_package_info(const endpoint_context& context)
{
    Spawner query(package_manager);
    query.argv({"-qi", module_package}).setflags(G_SPAWN_STDERR_TO_DEV_NULL);
    // The package manager finds its database through the environment
    // (HOME and its macros), so it gets the connector's.
    std::vector<const char*> env;
    if (context.environment.empty()) {
        query.pass_env();
    } else {
        for (const std::string& entry : context.environment)
            env.push_back(entry.c_str());
        query.envp(env);
    }
    std::string out;
    GError* error = nullptr;
    if (!query.spawn_sync(out, &error)) {
        g_clear_error(&error);
        return {};
    }
    return out;
}

}  // namespace

std::string parse_package_version(const std::string& text)
{
    std::string result;
    for (std::string line : util::split(text, '\n')) {
        util::remove_spaces(line);
        const std::vector<std::string> pieces = util::split(line, ':');
        if (pieces.size() != 2)
            continue;
        if (pieces[0] == "Version") {
            result = pieces[1];
        } else if (pieces[0] == "Release") {
            result += "-" + pieces[1];
            break;
        }
    }
    return result;
}

std::string version(const endpoint_context& context)
{
    JSONBuilder core;
    core.begin().add("version", core_version).end();
    JSONBuilder module_version;
    module_version.begin().add("version", parse_package_version(get_package_info(context))).end();
    JSONBuilder module;
    module.begin().add("default", module_version).end();
    std::vector<JSONBuilder> modules;
    modules.push_back(std::move(module));

    JSONBuilder data;
    data.begin().add("corePackage", core).add("modulePackage", modules).end();
    return app::response::make_response(data);
}

}  // namespace nrvface::reading
