#pragma once

#include <string>
#include <system_error>

#include "client/remote_call.h"
#include "client/tool_outcome.h"

// Asks the user's session proxy to end the whole session and, once the
// proxy has accepted, tells the desktop that the session ends.
namespace nrvclose {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    session_not_open = 2,
    service_error = 3,
    other = 255,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
// For each code from 0 round the cycle: the number, " - ", its text and a
// newline.
std::string print_all_codes();
// Which of the codes stands for which failure of a run through the proxy.
inline constexpr tool_outcome::codes<retcode> proxy_codes{retcode::success, retcode::session_not_open,
                                                          retcode::service_error, retcode::other, retcode_to_string};
// The usage text of the program as invoked.
std::string usage_text(const char* program);
// The usage on standard output, flushed.
void usage(const char* program);

// The text and a newline on standard output.
void print_message(const std::string& text);

// Parses the command line; the exit status when the run ends there, -1 to
// go on.
int parse_args(int argc, char* argv[]);

// What the reply to Close means: success only when the proxy accepted (no
// error record, no bare failure); service_error for an error record or a
// bare failure; other when the exchange itself failed.
retcode close_outcome(const remote::reply& answer, const std::error_code& ec);
// The report of a failed step on standard error: "Error: " and the code's
// text, or the code's text, ": " and the error's message where there is
// one to show (the proxy's message for service_error).
void report(retcode code, const std::error_code& ec);

// Reaches the proxy and sends Close; reports on the way and returns the
// exit status.
retcode close_session();

}  // namespace nrvclose
