#pragma once

#include <glib.h>

#include <string>
#include <system_error>
#include <vector>

#include "client/tool_outcome.h"

// The key tool: an administrator makes a new user's key container with it.
// It asks the administrator's session proxy for the daemon's public key,
// takes the user's password, and writes the container to a new file, which
// the daemon reads and deletes when the user is registered (nrvmkuser).
namespace nrvkey {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    no_filepath = 2,
    bad_filepath = 3,
    crypto_error = 4,
    session_not_open = 5,
    access_denied = 6,
    password_mismatch = 7,
    no_access = 8,
    system_error = 9,
    service_error = 10,
    other = 255,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
std::string print_all_codes();
// Which of the codes stands for which failure of a run through the proxy.
inline constexpr tool_outcome::codes<retcode> proxy_codes{retcode::success, retcode::session_not_open,
                                                          retcode::service_error, retcode::other, retcode_to_string};

// What the command line gave. The password is wiped when the context goes.
struct AppContext {
    std::string path;
    std::wstring password;
    // 1 when --file named an existing directory: the container goes into it.
    int path_is_directory = 0;
    bool password_given = false;

    AppContext() = default;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
    ~AppContext();
};

// The tools write their messages to standard output.
void print_message(const std::string& text);

// The --file check, as the option parser runs it: the value made absolute
// ("~" and "~/..." from the home directory, other relative values against
// the working directory); an existing directory is taken with the flag set,
// unless it already holds a "container"; any other existing name, a
// missing parent directory or a parent that is not one is refused with a
// G_FILE_ERROR whose code is the errno value and whose message is
// "\"<path>\": <system text>".
gboolean parse_filepath(const gchar* option, const gchar* value, gpointer context, GError** error);

// The file inside a directory named by --file: trailing slashes dropped,
// "/container" appended.
std::string container_in(const std::string& directory);

// Parses the command line into the context; the exit status when the run
// ends there, -1 to go on. The --pass value is wiped from argv in every
// form.
int parse_options(int argc, char* argv[], AppContext& context);

// The run after the options: the path settled, the password, the proxy,
// the container written. Returns the exit status.
retcode make_key(AppContext& context);

}  // namespace nrvkey
