/*
 * Parses nrvstatus's options with GLib's option parser into the AppContext, translating its texts
 * through the program's text domain and putting the return-code list in the help's description.
 * Returns an exit status when the run ends there, and -1 when it should continue.
 */
#include <glib.h>

#include <cstdio>
#include <string>

#include "client/printing.h"
#include "client/program.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "nrvstatus.h"

namespace nrvstatus {

int parse_args(int argc, char* argv[], AppContext& context)
{
    using foundation::tr;
    gboolean check_web = FALSE;
    gboolean version = FALSE;
    const GOptionEntry entries[] = {
        {"check-web", 0, 0, G_OPTION_ARG_NONE, &check_web, "Show nrvface status (only for admin)", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    const char* program = argc > 0 ? argv[0] : "nrvstatus";

    GOptionContext* options = g_option_context_new("- display status for user or administrator");
    // The deferred call frees the option context on every return path.
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_add_main_entries(options, entries, foundation::text_domain);
    g_option_context_set_summary(options, tr("Displays lists of admins and users"));
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    // A parse failure prints the parser's message on standard output and ends with invalid_option;
    // g_clear_error frees the GError first.
    if (g_option_context_parse(options, &argc, &argv, &error) == FALSE) {
        std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
        g_clear_error(&error);
        return static_cast<int>(retcode::invalid_option);
    }
    // --version takes precedence over --check-web: it prints the version and returns success
    // before the context is set.
    if (version != FALSE) {
        print_version(program);
        return static_cast<int>(retcode::success);
    }
    context.check_web = check_web != FALSE;
    return -1;
}

}  // namespace nrvstatus
