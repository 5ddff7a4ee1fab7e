/*
 * Parses nrvinit's command line with GLib's option parser into an AppContext. Exactly one of
 * --init, --status and --deinit must be given. --force, -u, -p, -a and a nonzero -r are accepted
 * only with --init, and -r only as 0 or 1. The -p value is copied straight into the context, and
 * its GLib buffer is zeroed before it is freed. scrub_secret_option is given the argv words in
 * their command-line order. The result is an exit status when the run stops here, or -1 once
 * context.operation is set.
 */
#include <glib.h>

#include <cstring>
#include <vector>

#include "client/argv_scrub.h"
#include "client/printing.h"
#include "client/program.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "foundation/secret.h"
#include "nrvinit.h"

namespace nrvinit {

namespace {

using foundation::tr;

// A GLib string that held a secret: zeroed before it is freed.
void free_secret(gchar* text)
{
    // g_free accepts null, so only the wipe needs the check.
    if (text != nullptr)
        foundation::wipe(text, std::strlen(text));
    g_free(text);
}

// Moves a GLib string into a std::string, frees it and nulls the pointer; an option that was not
// given yields an empty string.
std::string take(gchar*& text)
{
    std::string out = text != nullptr ? text : "";
    g_free(text);
    text = nullptr;
    return out;
}

}  // namespace

int parse_options(int argc, char* argv[], AppContext& context)
{
    gboolean init = FALSE;
    gboolean status = FALSE;
    gboolean deinit = FALSE;
    gboolean force = FALSE;
    gboolean version = FALSE;
    gchar* user = nullptr;
    // Taken as bytes, not converted by the parser: a password that is not
    // UTF-8 then reads as empty (code 8) instead of failing the parse.
    gchar* pass = nullptr;
    gchar* container = nullptr;
    // A value of 0 means either not given or explicitly 0, which this code cannot tell apart; 1
    // later selects system_random.
    gint random = 0;
    const GOptionEntry entries[] = {
        {"init", 'i', 0, G_OPTION_ARG_NONE, &init, "Initialize workstation", nullptr},
        {"status", 's', 0, G_OPTION_ARG_NONE, &status, "Print status", nullptr},
        {"deinit", 0, 0, G_OPTION_ARG_NONE, &deinit, "Deinitialize workstation", nullptr},
        {"force", 'f', 0, G_OPTION_ARG_NONE, &force, "Force mode. Delete all if exists.", nullptr},
        {"user", 'u', 0, G_OPTION_ARG_STRING, &user, "Set admin name", nullptr},
        {"pass", 'p', 0, G_OPTION_ARG_FILENAME, &pass, "Set admin password", nullptr},
        {"random", 'r', 0, G_OPTION_ARG_INT, &random, "Select method for obtaining a random sequence", "[0|1]"},
        {"admin-container", 'a', 0, G_OPTION_ARG_STRING, &container,
         "Path to container (admin registration from the file)", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    // The parser reorders argv; the scrubber needs the words where the
    // command line has them.
    const std::vector<char*> original(argv, argv + argc);
    // The name is taken before parsing, since the parser may reorder argv; an argc of 0 falls back
    // to a fixed name.
    const char* program = argc > 0 ? argv[0] : "nrvinit";

    GOptionContext* options = g_option_context_new("[-i|-s|--deinit] - initialize, deinitialize or get status");
    // Frees the option context on every return path below.
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_add_main_entries(options, entries, foundation::text_domain);
    g_option_context_set_summary(options, tr("Initializes or deinitializes the workstation"));
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    // On failure the parser sets error. The run still scrubs and captures the options before it
    // reports the error.
    const bool parsed = g_option_context_parse(options, &argc, &argv, &error) != FALSE;
    // Runs before the parse result is checked, so even a failed parse leaves no password in argv.
    scrub_secret_option(original, entries, "pass");
    const bool user_options = pass != nullptr || user != nullptr || container != nullptr;
    // Straight into the context, which wipes it: a moved short string would
    // leave its characters behind in the source.
    if (pass != nullptr)
        context.admin_password.assign(pass);
    // Zeroes and frees the GLib copy whether or not -p was given.
    free_secret(pass);
    context.admin_name = take(user);
    context.admin_container_path = take(container);
    context.force = force != FALSE;

    if (!parsed) {
        std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
        g_clear_error(&error);
        return static_cast<int>(retcode::invalid_option);
    }
    if (version != FALSE) {
        print_version(program);
        return static_cast<int>(retcode::success);
    }
    // Counts the chosen operations. Zero or several, e.g. -i -s counting 2, print the help text
    // and end with code 3.
    const int selected = (init != FALSE) + (status != FALSE) + (deinit != FALSE);
    if (selected != 1) {
        print_error(retcode_to_string(retcode::operation_not_defined));
        print_message(tr("You need to select operation: init, deinit or status"));
        gchar* help = g_option_context_get_help(options, TRUE, nullptr);
        std::fputs(help, stdout);
        g_free(help);
        return static_cast<int>(retcode::operation_not_defined);
    }
    if (init == FALSE) {
        // Status and deinit take no init options: -f, -u, -p, -a or a nonzero -r give code 1.
        if (context.force || user_options || random != 0) {
            print_error(retcode_to_string(retcode::invalid_option));
            return static_cast<int>(retcode::invalid_option);
        }
        context.operation = status != FALSE ? mode::status : mode::deinit;
        return -1;
    }
    // Any other -r value, e.g. 2, ends with code 2 before a mode is set.
    if (random != 0 && random != 1) {
        print_error(tr("Invalid random value"));
        return static_cast<int>(retcode::invalid_parameters);
    }
    context.system_random = random == 1;
    context.operation = mode::init;
    return -1;
}

}  // namespace nrvinit
