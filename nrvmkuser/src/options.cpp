/*
 * Parses nrvmkuser's command line with GLib's option parser into the AppContext, then settles the
 * owner name and checks that the account exists. The --file callback resolves its value to an
 * absolute path and keeps it only when stat finds a regular file, writing into the context that
 * the main group carries as its data. parse_options returns the exit status when the run ends
 * here, or -1 to go on. The user string is moved out of GLib's buffer before the parse result is
 * checked, so it is freed on every path.
 */
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "client/path_checks.h"
#include "client/printing.h"
#include "client/program.h"
#include "client/tio.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "foundation/os.h"
#include "nrvmkuser.h"

namespace nrvmkuser {

namespace {

using foundation::tr;

// The code GLib's file-error domain gives every refusal of --file.
constexpr int file_refused = 2;

// Absolute values come back unchanged, ".." included; "~" and "~/..." go through expand_home;
// anything else is resolved against the current directory, so "../c" run from /d/sub gives /d/c,
// and "~c" is relative and gives /d/sub/~c.
std::string absolute(const gchar* value)
{
    const std::string text = value;
    if (g_path_is_absolute(value))
        return text;
    if (text == "~" || text.starts_with("~/"))
        return expand_home(text);
    gchar* canonical = g_canonicalize_filename(value, nullptr);
    std::string out = canonical;
    g_free(canonical);
    return out;
}

// Moves a GLib-allocated string into a std::string, frees it and nulls the pointer, so it cannot
// be freed twice; null gives an empty string.
std::string take(gchar*& text)
{
    std::string out = text != nullptr ? text : "";
    g_free(text);
    text = nullptr;
    return out;
}

}  // namespace

gboolean parse_filepath(const gchar*, const gchar* value, gpointer data, GError** error)
{
    AppContext& context = *static_cast<AppContext*>(data);
    const std::string path = absolute(value);
    struct stat st {};
    // stat follows symlinks. On failure the message pairs the resolved path with errno's text, for
    // example ENOENT for a missing file.
    if (::stat(path.c_str(), &st) != 0) {
        g_set_error(error, G_FILE_ERROR, file_refused, "\"%s\": %s", path.c_str(), g_strerror(errno));
        return FALSE;
    }
    // A directory such as "../sub" exists but is refused here.
    if (!S_ISREG(st.st_mode)) {
        g_set_error(error, G_FILE_ERROR, file_refused, "\"%s\": %s", path.c_str(), tr("The file is not a regular"));
        return FALSE;
    }
    // The path is stored only on success, so after a refusal context.path stays empty.
    context.path = path;
    return TRUE;
}

int parse_options(int argc, char* argv[], AppContext& context)
{
    gboolean version = FALSE;
    gchar* user = nullptr;
    const GOptionEntry entries[] = {
        {"user", 'u', 0, G_OPTION_ARG_STRING, &user, "Set user's name", nullptr},
        {"file", 'f', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&parse_filepath),
         "Set user's container filepath", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    // This name is used by print_version and falls back to the tool's name when argc is 0.
    const char* program = argc > 0 ? argv[0] : "nrvmkuser";

    GOptionContext* options = g_option_context_new(tr("- register a nrvlinux user"));
    // The option context is freed on every return below.
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    // The callback of --file writes into the context: it is the main
    // group's data.
    GOptionGroup* main_group = g_option_group_new("main", "", "", &context, nullptr);
    g_option_group_add_entries(main_group, entries);
    g_option_group_set_translation_domain(main_group, foundation::text_domain);
    g_option_context_set_main_group(options, main_group);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_set_summary(options, tr("Registers the nrvlinux user from a crypto container"));
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    const bool parsed = g_option_context_parse(options, &argc, &argv, &error) != FALSE;
    // Recorded before take nulls the pointer. After that, an empty context.user no longer shows
    // whether -u was given.
    const bool user_given = user != nullptr;
    context.user = take(user);
    if (!parsed) {
        std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
        g_clear_error(&error);
        return static_cast<int>(retcode::invalid_option);
    }
    if (version != FALSE) {
        print_version(program);
        return static_cast<int>(retcode::success);
    }
    // An empty path means --file never appeared, since a refused value already failed the parse.
    // The error goes to stderr and the help to stdout, with code 5.
    if (context.path.empty()) {
        print_error(retcode_to_string(retcode::no_filepath));
        gchar* help = g_option_context_get_help(options, TRUE, nullptr);
        std::fputs(help, stdout);
        g_free(help);
        return static_cast<int>(retcode::no_filepath);
    }
    // An empty answer is not caught here: no account has the empty name.
    if (!user_given)
        context.user = tio::getusername(tr("Owner name: "));
    std::error_code ec;
    // ec separates a failed lookup (code 255 with its message) from an account that does not exist
    // (code 2).
    if (!os::is_user_exist(context.user, ec)) {
        if (ec) {
            print_error(retcode_to_string(retcode::other), ec.message());
            return static_cast<int>(retcode::other);
        }
        print_error(retcode_to_string(retcode::user_not_found));
        return static_cast<int>(retcode::user_not_found);
    }
    // -1 tells the caller to go on and register.
    return -1;
}

}  // namespace nrvmkuser
