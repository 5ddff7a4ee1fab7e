#pragma once

// The tray's way from the command line to its main loop and back: the
// start decision (is the user's session proxy there, and is it secured?),
// the opener nrvopen started without a password when no session is open,
// the tray's own session with the proxy and its claim on it (the vacancy
// flag: one tray per session), the session manager's registration, and the
// end of the run, which gives the claim back and closes the user's whole
// session.

#include <memory>
#include <string>
#include <system_error>

#include "client/dbus_client.h"

namespace nrvtray {

enum class Retcode : int {
    success = 0,
    invalid_option = 1,
    no_access = 2,
    session_not_open = 3,
    session_not_established = 4,
    access_denied = 5,
    spawn_failure = 6,
    not_enough_memory = 7,
    already_launched = 8,
    other = 255,
};

// The translated text; "Unknown error: N" outside the table.
std::string retcode_to_string(Retcode code);
// 0, 1, ... 8, 255, then 0 again; a value outside the table steps to 255.
Retcode& operator++(Retcode& code);
// For each code from 0 round the cycle: the number, " - ", its text and a
// newline.
std::string print_all_codes();
// The usage text of the program as invoked.
std::string usage_text(const char* program);
// The usage on standard output, flushed.
void usage(const char* program);

// Parses the command line; the exit status when the run ends there, -1 to
// go on.
int parse_args(int argc, char* argv[]);

// True when the tray runs without a terminal to read its reports: TERM is
// "dumb", or TERM is unset and SHLVL is "0" (the desktop started it).
bool is_dumb();
// How main tells a failure before the loop: on a terminal the text on
// standard error, otherwise a notification "Error: " and the text.
void report_failure(const std::string& text);

namespace app_misc {
// GetType answers a user's session (0xFF0F); a failed request gives false
// with the code set.
bool is_user_session(DbusClient& client, std::error_code& ec);
// GetIsSecure answers yes: the proxy holds the user's password.
bool is_secure_session(DbusClient& client, std::error_code& ec);
}  // namespace app_misc

// What check_session_status found.
enum class session_status : int {
    none = 0,          // nobody serves the user's proxy name
    secured = 1,       // a user's session, holding the password
    not_user = 2,      // the session is not a user's
    undetermined = 3,  // anything else; the code tells why when it can
};

// One short plain session with the user's proxy: Start, GetType,
// GetIsSecure, Stop (unanswered).
session_status check_session_status(std::error_code& ec);

// How the spawned opener ended.
struct spawn_result {
    enum class end { exited, signaled, unknown };
    end how = end::unknown;
    // The exit status, or the signal's number.
    int value = 0;
};

// Runs the opener at path with "SPAWNED_FROM_PROCESS=YES" before the
// inherited environment, and waits for it. False with the code set when it
// could not be run.
bool spawn(const char* path, spawn_result& result, std::error_code& ec);

// The session with the proxy the tray keeps for its whole run: up to ten
// tries of Start six seconds apart while nobody serves the name, the user's
// session check, the vacancy (asked only when the session was found
// secured) and its claim. Reports on standard error; Retcode::success when
// the tray may run. Every failure after Start sends Stop, unanswered.
Retcode setup_tray_session(DbusClient& client, bool secured, std::error_code& ec);

// The whole run once the start decision is made: the session manager, the
// tray's session, the main loop with the tray, and the end, which closes the
// user's session only when the tray came up (its menu shown) and otherwise
// gives the claim back and leaves the session open. Returns the exit
// status.
int run_application(bool secured);

// The start decision and what follows from it: the exit status of main.
int start(int argc, char* argv[]);

}  // namespace nrvtray
