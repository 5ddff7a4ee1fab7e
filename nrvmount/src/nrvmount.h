#pragma once

#include <string>
#include <system_error>

#include "client/remote_call.h"
#include "client/tool_outcome.h"

// Mounts the calling user's virtual disk, or unmounts it, through the
// user's session proxy, then tells the desktop that the disk changed.
namespace nrvmount {

enum class Retcode : int {
    success = 0,
    invalid_option = 1,
    session_not_open = 2,
    access_denied = 3,
    service_error = 4,
    other = 255,
};

std::string retcode_to_string(Retcode code);
Retcode& operator++(Retcode& code);
// For each code from 0 round the cycle: the number, " - ", its text and a
// newline.
std::string print_all_codes();
// Which of the codes stands for which failure of a run through the proxy.
inline constexpr tool_outcome::codes<Retcode> proxy_codes{Retcode::success, Retcode::session_not_open,
                                                          Retcode::service_error, Retcode::other, retcode_to_string};
// The usage text of the program as invoked.
std::string usage_text(const char* program);
// The usage on standard output, flushed.
void usage(const char* program);

// The text and a newline on standard output.
void print_message(const std::string& text);

// What the command line asked for, in the order the options name it.
struct AppContext {
    bool unmount = false;
    bool force = false;
};

// Parses the command line into the context; the exit status when the run
// ends there, -1 to go on.
int parse_args(int argc, char* argv[], AppContext& context);

// Which request the flags choose after the session type check.
enum class Mode { mount, unmount, force_unmount };
Mode mode_of(const AppContext& context);

// What GetType's reply means: success for a user's session, access_denied
// for any other answer (an administrator's session, an error record),
// other when the exchange itself failed.
Retcode type_outcome(const remote::reply& answer, const std::error_code& ec);
// What a disk request's reply means: success for any answer without an
// error record but a bare failure (GetReady answers true), service_error for
// an error record or a bare failure, other when the exchange failed.
Retcode disk_outcome(const remote::reply& answer, const std::error_code& ec);
// The report of a failed step on standard error: "Error: " and the code's
// text, or the code's text, ": " and the error's message where there is
// one to show (the daemon's message for service_error).
void report(Retcode code, const std::error_code& ec);

// Reaches the proxy, checks that the session is a user's and sends the
// chosen requests; reports on the way and returns the exit status.
Retcode run(const AppContext& context);

}  // namespace nrvmount
