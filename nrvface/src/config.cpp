// The connector's configuration. Quiet (started by nrvopen), it still reads
// the address and the panel's port: it listens only on that address, and
// the panel's origin is the one a request may name.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "client/path_checks.h"
#include "client/printing.h"
#include "client/util_checks.h"
#include "foundation/config_manager.h"
#include "foundation/i18n.h"
#include "foundation/nrvconfig.h"
#include "foundation/nrvpath.h"
#include "nrvface.h"
#include "nrvface_http/http_server.h"
#include "nrvinit/file_helpers.h"

namespace nrvface {

namespace {

constexpr const char* loopback = "localhost";

// Only "0" to "9", not empty, and within an int.
bool check_timeout(const std::string& text, int& value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    try {
        value = std::stoi(text);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

bool parse_config(AppContext& app, ConfigContext& config, std::string& item, std::error_code& ec)
{
    config_manager reader(nrvpath::config_file);
    if (!reader.read_all(ec)) {
        item = nrvpath::config_file;
        return false;
    }
    config.container_path = expand_home(reader.get(nrvconfig::container_path), os::gethome());

    config.virtual_disk_path = reader.get(nrvconfig::virtual_disk_path);
    if (!check_path(config.virtual_disk_path, ec)) {
        item = nrvconfig::virtual_disk_path;
        return false;
    }
    if (!app.timeout_given && !check_timeout(reader.get(nrvconfig::nrvface_timeout), app.timeout)) {
        item = nrvconfig::nrvface_timeout;
        return false;
    }
    if (!app.port_given) {
        app.port = util::check_and_get_port(reader.get(nrvconfig::nrvface_port));
        if (app.port < 0) {
            item = nrvconfig::nrvface_port;
            return false;
        }
    }
    config.pairs = reader.collect();

    const std::string web_port = reader.get(nrvconfig::webserver_port);
    const std::string ip = reader.get(nrvconfig::nrvface_ip);
    if (app.quiet) {
        // Nothing to report to: a missing or odd value takes the safe side.
        config.panel_port = util::check_and_get_port(web_port);
        const auto addresses = util::is_ip_address_valid(ip) ? http::listen_addresses(ip) : std::nullopt;
        config.listen_ip = addresses ? ip : loopback;
        config.listen = addresses ? *addresses : *http::listen_addresses(loopback);
        return true;
    }

    config.webserver_root_path = reader.get(nrvconfig::webserver_root_path);
    if (!check_path(config.webserver_root_path, ec)) {
        item = nrvconfig::webserver_root_path;
        return false;
    }
    if (!util::is_port_valid(web_port)) {
        item = nrvconfig::webserver_port;
        return false;
    }
    config.webserver_port = web_port;
    config.panel_port = util::check_and_get_port(web_port);
    // The wildcard passes the address test but would open the connector to
    // every host that reaches this one.
    const auto addresses = util::is_ip_address_valid(ip) ? http::listen_addresses(ip) : std::nullopt;
    if (!addresses) {
        item = nrvconfig::nrvface_ip;
        return false;
    }
    config.nrvface_ip = ip;
    config.listen_ip = ip;
    config.listen = *addresses;
    return true;
}

bool check_config(AppContext& app, ConfigContext& config)
{
    std::string item;
    std::error_code ec;
    if (parse_config(app, config, item, ec))
        return true;
    if (!app.quiet)
        print_config_error(retcode_to_string(retcode::invalid_config), item,
                           ec ? ec.message() : std::string(foundation::tr("Incorrect value")));
    return false;
}

bool check_path_or_create(const std::string& path, std::error_code& ec)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        ec.assign(ENOTDIR, std::generic_category());
        return false;
    }
    if (errno == ENOENT && ::mkdir(path.c_str(), 0775) == 0)
        return true;
    ec.assign(errno, std::generic_category());
    return false;
}

}  // namespace nrvface
