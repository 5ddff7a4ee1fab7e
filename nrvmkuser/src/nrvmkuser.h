#pragma once

#include <glib.h>

#include <string>
#include <system_error>

#include "client/remote_call.h"
#include "client/tool_outcome.h"

// The registration tool: an administrator registers a workstation account
// as a user of the service from a key container made by nrvkey. The request
// goes through the administrator's session proxy to the daemon, which reads
// the container file and deletes it.
namespace nrvmkuser {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    user_not_found = 2,
    own_name = 3,
    no_username = 4,
    no_filepath = 5,
    bad_filepath = 6,
    session_not_open = 7,
    session_unsafe = 8,
    service_error = 9,
    other = 255,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
std::string print_all_codes();
// Which of the codes stands for which failure of a run through the proxy.
inline constexpr tool_outcome::codes<retcode> proxy_codes{retcode::success, retcode::session_not_open,
                                                          retcode::service_error, retcode::other, retcode_to_string};

// What the command line gave.
struct AppContext {
    std::string path;
    std::string user;
};

// The tools write their messages to standard output.
void print_message(const std::string& text);

// The --file check, as the option parser runs it: an absolute value as it
// is, "~" and "~/..." from the home directory, any other value made
// absolute against the working directory and canonicalised; the result
// must be an existing regular file. A refusal is a G_FILE_ERROR of code 2
// whose message is "\"<path>\": <reason>".
gboolean parse_filepath(const gchar* option, const gchar* value, gpointer context, GError** error);

// Parses the command line into the context, asking for the user's name
// when --user is missing; the exit status when the run ends there, -1 to
// go on.
int parse_options(int argc, char* argv[], AppContext& context);

// The exit status of an Add answer, its line printed.
retcode add_outcome(const remote::reply& answer, const std::error_code& ec);

// The run after the options. Returns the exit status.
retcode register_user(const AppContext& context);

}  // namespace nrvmkuser
