/*
 * Reads the command line into AppContext with GLib's option parser: a port, a time-out in seconds
 * for connecting, --single and --version. When the run should end there, it returns the exit
 * status, after printing the reason unless the context is quiet. Otherwise it returns -1, and the
 * configuration file supplies whatever was not given.
 */
#include <glib.h>

#include <cstdio>
#include <string>

#include "client/printing.h"
#include "client/program.h"
#include "client/util_checks.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "nrvface.h"

namespace nrvface {

namespace {

using foundation::tr;

// GLib writes an option's variable only when the option is given; a value
// nobody types tells "not given" from any port or time-out worth reading.
constexpr gint not_given = G_MININT;

}  // namespace

int parse_args(int argc, char* argv[], AppContext& app)
{
    // Both start at not_given, so a typed value of G_MININT also counts as not given.
    gint port = not_given;
    gint timeout = not_given;
    gboolean single = FALSE;
    gboolean version = FALSE;
    const GOptionEntry entries[] = {
        {"port", 'p', G_OPTION_FLAG_NOALIAS, G_OPTION_ARG_INT, &port, "Set the application launch port", nullptr},
        {"timeout", 't', G_OPTION_FLAG_NOALIAS, G_OPTION_ARG_INT, &timeout,
         "Set a timeout in seconds for connecting to nrvopen", nullptr},
        {"single", 0, 0, G_OPTION_ARG_NONE, &single, "Launch without a web server", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    const char* program = argc > 0 ? argv[0] : "nrvface";

    GOptionContext* options = g_option_context_new(tr("- launch the connector for the nrvuibs"));
    // The context is freed on every return path, and freeing it also releases the main group set
    // on it below.
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    GOptionGroup* group = g_option_group_new("main", "", "", &app, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_group_set_translation_domain(group, foundation::text_domain);
    g_option_context_set_main_group(options, group);
    g_option_context_set_help_enabled(options, TRUE);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_set_summary(options, tr("The application serves to link nrvuibs and nrvopen"));
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    // A parse failure, such as a port that is not an integer, exits with invalid_option. The error
    // is cleared whether or not it was printed.
    if (g_option_context_parse(options, &argc, &argv, &error) == FALSE) {
        if (!app.quiet) {
            std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
            std::fflush(stdout);
        }
        g_clear_error(&error);
        return static_cast<int>(retcode::invalid_option);
    }
    // --version returns success before the port and the time-out are checked.
    if (version != FALSE) {
        if (!app.quiet)
            print_version(program);
        return static_cast<int>(retcode::success);
    }
    if (port != not_given) {
        // An invalid port ends the run. The time-out is stored as typed, with no range check here.
        if (!util::is_port_valid(port)) {
            if (!app.quiet)
                print_message(tr("Parsing error: Invalid port value"));
            return static_cast<int>(retcode::invalid_option);
        }
        app.port = port;
        app.port_given = true;
    }
    if (timeout != not_given) {
        app.timeout = timeout;
        app.timeout_given = true;
    }
    // web depends only on --single, and -1 tells the caller to go on.
    app.web = single == FALSE;
    return -1;
}

}  // namespace nrvface
