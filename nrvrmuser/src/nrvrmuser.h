#pragma once

#include <glib.h>

#include <string>
#include <system_error>

#include "client/remote_call.h"
#include "client/tool_outcome.h"

// Removes a registered user of the service through the administrator's
// session proxy, after asking whether to.
namespace nrvrmuser {

enum class Retcode : int {
    success = 0,
    invalid_option = 1,
    user_not_found = 2,
    username_empty = 3,
    session_not_open = 4,
    service_error = 5,
    other = 255,
};

std::string retcode_to_string(Retcode code);
Retcode& operator++(Retcode& code);
// "Return codes: " and, for each code round the cycle from 0, a newline,
// the number, " - " and its text.
std::string print_all_codes();
// Which of the codes stands for which failure of a run through the proxy.
inline constexpr tool_outcome::codes<Retcode> proxy_codes{Retcode::success, Retcode::session_not_open,
                                                          Retcode::service_error, Retcode::other, retcode_to_string};

// The text and a newline on standard output.
void print_message(const std::string& text);

// What the command line and the prompt gave.
struct AppContext {
    std::string user;
    gboolean yes = FALSE;
};

// Parses the command line, asks for the name when none was given and checks
// the account; the exit status when the run ends there, -1 to go on.
int parse_args(int argc, char* argv[], AppContext& context);

// "Delete user \"<name>\"" as the question shows it, translated.
std::string question(const std::string& user);

// What the reply to Remove means: success for an answer without an error
// record that is no bare failure, service_error for an error record or a
// bare failure, other when the exchange itself failed.
Retcode remove_outcome(const remote::reply& answer, const std::error_code& ec);
// The report of a failed step on standard error: "Error: " and the code's
// text, or the code's text, ": " and the error's message where there is
// one to show (the daemon's message for service_error).
void report(Retcode code, const std::error_code& ec);

// Reaches the proxy, asks unless told yes, and sends Remove; reports on the
// way and returns the exit status.
Retcode remove_user(const AppContext& context);

}  // namespace nrvrmuser
