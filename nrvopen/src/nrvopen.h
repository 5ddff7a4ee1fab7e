#pragma once

#include <string>
#include <system_error>

#include "foundation/config_manager.h"
#include "session_context.h"

// The session opener: opens a user's or an administrator's session with
// the daemon, then detaches and serves it on the user's session bus as the
// session proxy (proxy.h) until something stops it.
namespace nrvopen {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    invalid_configuration = 2,
    empty_password = 3,
    user_mismatch = 4,
    invalid_credentials = 5,
    already_open = 6,
    not_open = 7,
    random_failure = 8,
    crypto_failure = 9,
    not_initialized = 10,
    service_error = 11,
    no_ui_package = 12,
    other = 255,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
std::string print_all_codes();

// What the command line gave. The password is wiped when the context goes.
struct AppContext {
    std::string password;
    std::string user;
    bool web = false;
    bool spawned = false;
    // Set in the detached process: its exit report would reach nobody but
    // the terminal it was started from, after the starting process's own.
    bool detached = false;

    AppContext() = default;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
    ~AppContext();
};

// The configuration's values, in the order of its checks.
struct ConfigContext {
    std::string service_path;
    std::string web_root;
    std::string web_port;
    std::string face_ip;
    std::string face_port;
    std::string face_timeout;
};

// The program files that -w needs.
inline constexpr const char* nrvface_program = "/usr/bin/nrvface";
inline constexpr const char* nrvuibs_program = "/usr/bin/nrvuibs";

// Parses the command line into the context; the exit status when the run
// ends there, -1 to go on. The -p value is wiped from argv in every form.
int parse_options(int argc, char* argv[], AppContext& context);

// "service_path" always, the connector's keys only with -w, in that order;
// false at the first that fails, with its key and the check's own error
// (only the web root's path check records one; the caller then reports
// "Incorrect value").
bool check_config(const config_manager& config, bool web, ConfigContext& out, std::string& failed_key,
                  std::error_code& ec);

// The configuration line of code 2: the code's text, ": \"key\": " and the
// reason.
std::string config_error_line(const std::string& key, const std::error_code& ec);

// The exit report of a code (nothing for 0): the message form, the code's
// text, ": " and the error's message, for 255 and 11 with a recorded error;
// else the plain form, "Error: " and the code's text. Without the newline.
std::string exit_report(retcode code, const std::error_code& ec);

// What a failed handshake gives: "crypto" 529 (compared as value and
// category name) and any 1029 (the database's "User not found") give 5, any
// other value with bit 0x2000 (the daemon's own codes) 11, anything else
// 255.
retcode handshake_failure(const std::error_code& ec);

// The session type of the daemon's entry type: 4096 an administrator's,
// 8192 a user's; 0 for anything else.
unsigned session_type_of(unsigned entry_type);

// The whole run after the options and the configuration: the workstation
// check, the system bus, the opening (or the busy path), detaching and the
// proxy. Returns the code the exit report names.
retcode open(AppContext& app, const ConfigContext& config, std::error_code& ec);

// Establishes the session on the client of the context: seeding, then the
// plain opening (spawned) or the secure handshake and the profile.
retcode try_to_establish_session(SessionContext& session, bool spawned, std::error_code& ec);

// The name is taken: report on the running session, and hand it the
// password when it is a user's that is not yet secured.
retcode handle_busy_error(AppContext& app, const ConfigContext& config, std::error_code& ec);

// Detaches with a readiness pipe: the starting process waits for the
// proxy's byte (at most ready_timeout_ms), reports and leaves; the
// detached process returns the pipe's writing end, or -1 when a fork
// failed and the program carries on where it is.
inline constexpr int ready_timeout_ms = 60000;
int detach(bool spawned);

}  // namespace nrvopen
