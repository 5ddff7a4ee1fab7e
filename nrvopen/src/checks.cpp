// The opener's pure decisions: the configuration's checks, the exit report,
// and what a failed handshake and the daemon's profile mean.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "client/client_error.h"
#include "client/path_checks.h"
#include "client/util_checks.h"
#include "crypto/crypto_error.h"
#include "database/entry_info.h"
#include "foundation/i18n.h"
#include "foundation/nrvconfig.h"
#include "nrvopen.h"

namespace nrvopen {

namespace {

using foundation::tr;

// Only digits, and a value an int holds: no sign, no unit letter.
bool check_timeout(const std::string& text)
{
    // Anything but digits fails before conversion, so "-5", "+5", " 10" and "10s" are all
    // rejected; an empty value is rejected too.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtol reports overflow only through errno (ERANGE), so errno is cleared first to tell a
    // fresh overflow from a stale value.
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Where long is wider than int, "2147483648" converts without ERANGE but is refused by the
    // INT_MAX bound.
    return errno == 0 && value <= INT_MAX;
}

}  // namespace

// Keys are read in a fixed order and the first bad one is named in failed_key, leaving the later
// fields of out unset; service_path is always required, the web keys only when web is set. Only
// check_path can fill ec.
bool check_config(const config_manager& config, bool web, ConfigContext& out, std::string& failed_key,
                  std::error_code& ec)
{
    out.service_path = config.get(nrvconfig::service_path);
    if (out.service_path.empty()) {
        failed_key = nrvconfig::service_path;
        return false;
    }
    if (!web)
        return true;

    out.web_root = config.get(nrvconfig::webserver_root_path);
    if (!check_path(out.web_root, ec)) {
        failed_key = nrvconfig::webserver_root_path;
        return false;
    }
    out.web_port = config.get(nrvconfig::webserver_port);
    if (!util::is_port_valid(out.web_port)) {
        failed_key = nrvconfig::webserver_port;
        return false;
    }
    out.face_ip = config.get(nrvconfig::nrvface_ip);
    if (!util::is_ip_address_valid(out.face_ip)) {
        failed_key = nrvconfig::nrvface_ip;
        return false;
    }
    out.face_port = config.get(nrvconfig::nrvface_port);
    if (!util::is_port_valid(out.face_port)) {
        failed_key = nrvconfig::nrvface_port;
        return false;
    }
    out.face_timeout = config.get(nrvconfig::nrvface_timeout);
    if (!check_timeout(out.face_timeout)) {
        failed_key = nrvconfig::nrvface_timeout;
        return false;
    }
    return true;
}

// With ec set, its message replaces "Incorrect value", e.g. the path error from check_path for the
// web root.
std::string config_error_line(const std::string& key, const std::error_code& ec)
{
    return retcode_to_string(retcode::invalid_configuration) + ": \"" + key +
           "\": " + (ec ? ec.message() : std::string(tr("Incorrect value")));
}

// An empty string means nothing to report; ec's message is added only for other and service_error,
// and every other code gets a bare "Error: " line.
std::string exit_report(retcode code, const std::error_code& ec)
{
    if (code == retcode::success)
        return {};
    if (ec && (code == retcode::other || code == retcode::service_error))
        return retcode_to_string(code) + ": " + ec.message();
    return std::string(tr("Error: ")) + retcode_to_string(code);
}

// Value 1029 counts as a bad password in any category. Otherwise any nonzero value with bit 0x2000
// set is a service error, e.g. 8197 (0x2005); everything else, including an empty ec, is other.
retcode handshake_failure(const std::error_code& ec)
{
    // A remote error carries the peer's category name; a local one is the
    // crypto category itself: both read "crypto".
    const bool crypto = std::string(ec.category().name()) == make_crypto_category().name();
    if ((ec.value() == static_cast<int>(crypto_error::invalid_password) && crypto) || ec.value() == 1029)
        return retcode::invalid_credentials;
    if (ec && (ec.value() & 0x2000) != 0)
        return retcode::service_error;
    return retcode::other;
}

unsigned session_type_of(unsigned type)
{
    // An unknown entry type maps to 0, which is neither session kind.
    switch (type) {
    case static_cast<unsigned>(entry_type::admin):
        return session_kind::admin;
    case static_cast<unsigned>(entry_type::user):
        return session_kind::user;
    default:
        return 0;
    }
}

}  // namespace nrvopen
