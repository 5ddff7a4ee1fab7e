/*
 * Parses nrvrmuser's command line with GLib's option parser, asks for the name when none was
 * given, and checks that the account exists before any contact with the bus. The checked name and
 * the -y flag go back to main through AppContext. The file also builds the text of the removal
 * question.
 */
#include <glib.h>

#include <cstdio>

#include "client/printing.h"
#include "client/program.h"
#include "client/tio.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "foundation/os.h"
#include "nrvrmuser.h"

namespace nrvrmuser {

namespace {

using foundation::tr;

}  // namespace

int parse_args(int argc, char* argv[], AppContext& context)
{
    // GLib allocates this string only when -u or --user is given; it is copied and freed with
    // g_free whether or not parsing succeeded.
    gchar* user = nullptr;
    gboolean yes = FALSE;
    gboolean version = FALSE;
    const GOptionEntry entries[] = {
        {"user", 'u', 0, G_OPTION_ARG_STRING, &user, "Set the name of the user to be deleted", nullptr},
        {"yes", 'y', 0, G_OPTION_ARG_NONE, &yes, "Delete without confirmation", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    // Used only by --version; falls back to "nrvrmuser" when argv is empty.
    const char* program = argc > 0 ? argv[0] : "nrvrmuser";

    GOptionContext* options = g_option_context_new(tr("- remove a nrvlinux user"));
    // Frees the option context on every return below, the error returns included.
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    GOptionGroup* group = g_option_group_new("main", "", "", &context, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_group_set_translation_domain(group, foundation::text_domain);
    g_option_context_set_main_group(options, group);
    g_option_context_set_help_enabled(options, TRUE);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_set_summary(options, tr("Removes a registered nrvlinux user"));
    // The help's description ends with every return code and its text, built by print_all_codes.
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    // An unknown option such as --bogus makes this fail; the message goes to standard output as
    // "Option error: Unknown option --bogus", with exit status 1.
    const bool parsed = g_option_context_parse(options, &argc, &argv, &error) != FALSE;
    const bool named = user != nullptr;
    if (named)
        context.user = user;
    g_free(user);
    if (!parsed) {
        std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
        std::fflush(stdout);
        g_clear_error(&error);
        return static_cast<int>(Retcode::invalid_option);
    }
    // --version is handled before the name is checked, so it exits 0 without a prompt or an
    // account lookup.
    if (version != FALSE) {
        print_version(program);
        return static_cast<int>(Retcode::success);
    }

    // A name given on the command line is taken as it is, an empty one
    // included; only the prompt's empty answer is a missing name.
    if (!named) {
        context.user = tio::getusername(tr("Enter removed user's name: "));
        if (context.user.empty()) {
            print_error(retcode_to_string(Retcode::username_empty));
            return static_cast<int>(Retcode::username_empty);
        }
    }

    std::error_code ec;
    // A lookup that fails with an error code gives other (255) and the error's message; an account
    // that is simply absent gives user_not_found (2).
    if (!os::is_user_exist(context.user, ec)) {
        if (ec) {
            print_error(retcode_to_string(Retcode::other), ec.message());
            return static_cast<int>(Retcode::other);
        }
        print_error(retcode_to_string(Retcode::user_not_found));
        return static_cast<int>(Retcode::user_not_found);
    }
    // yes is stored only once every check has passed.
    context.yes = yes;
    return -1;
}

std::string question(const std::string& user)
{
    // The translated opening, the raw name and a closing quote; for alice this gives Delete user
    // "alice".
    return tr("Delete user \"") + user + "\"";
}

}  // namespace nrvrmuser
