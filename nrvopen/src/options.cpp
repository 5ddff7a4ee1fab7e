/*
 * Reads the opener's command line into an AppContext and decides whether the program goes on:
 * parse_options returns -1 when the caller should continue, otherwise an exit code to return at
 * once. The user and password are copied out of the parser's buffers, the password buffer is
 * wiped, and the scrubber gets the saved words before any result is reported. Version and web are
 * checked only after a successful parse, version first, so "-v -w" prints the version without
 * looking for the web programs.
 */
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "client/argv_scrub.h"
#include "client/printing.h"
#include "client/program.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "foundation/secret.h"
#include "nrvopen.h"

namespace nrvopen {

namespace {

using foundation::tr;

// Overwrites the string up to its terminator before g_free, so the released block no longer holds
// the password; a null pointer is passed straight to g_free.
void free_secret(gchar* text)
{
    if (text != nullptr)
        foundation::wipe(text, std::strlen(text));
    g_free(text);
}

// "\"path\": reason" when the file is missing or not a regular file.
bool program_file_ok(const char* path, std::string& message)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path, &st) != 0) {
        // errno is saved at once, before building the message can change it.
        const int error = errno;
        message = std::string("\"") + path + "\": " + std::strerror(error);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        message = std::string("\"") + path + "\": " + tr("The file is not a regular");
        return false;
    }
    return true;
}

}  // namespace

// The password and user reach context even when the parse fails, and both parser buffers are
// released before any return.
int parse_options(int argc, char* argv[], AppContext& context)
{
    gboolean web = FALSE;
    gboolean version = FALSE;
    gchar* user = nullptr;
    // Taken as bytes, not converted by the parser: a password that is not
    // UTF-8 then reads as empty (code 3) instead of failing the parse.
    gchar* pass = nullptr;
    const GOptionEntry entries[] = {
        {"password", 'p', 0, G_OPTION_ARG_FILENAME, &pass, "Set password", nullptr},
        {"user", 'u', 0, G_OPTION_ARG_STRING, &user, "Set username", nullptr},
        {"web", 'w', 0, G_OPTION_ARG_NONE, &web, "Launch web panel (admin only)", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    // The parser reorders argv; the scrubber needs the words where the
    // command line has them.
    const std::vector<char*> original(argv, argv + argc);
    // Read before parsing can rearrange argv; an empty argv gives the fallback name.
    const char* program = argc > 0 ? argv[0] : "nrvopen";

    GOptionContext* options = g_option_context_new("- open a user or admin session");
    // Frees the context on each return below, together with the main group it was given.
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    GOptionGroup* group = g_option_group_new("main", "", "", &context, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_group_set_translation_domain(group, foundation::text_domain);
    g_option_context_set_main_group(options, group);
    g_option_context_set_help_enabled(options, TRUE);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_set_summary(options, tr("Opens a user or admin session"));
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    const bool parsed = g_option_context_parse(options, &argc, &argv, &error) != FALSE;
    // Runs whether or not the parse succeeded, with the saved word order and the same entries
    // table.
    scrub_secret_option(original, entries, "password");
    if (pass != nullptr)
        context.password.assign(pass);
    free_secret(pass);
    if (user != nullptr)
        context.user = user;
    g_free(user);

    if (!parsed) {
        std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
        std::fflush(stdout);
        g_clear_error(&error);
        return static_cast<int>(retcode::invalid_option);
    }
    if (version != FALSE) {
        print_version(program);
        return static_cast<int>(retcode::success);
    }
    if (web != FALSE) {
        std::string message;
        // Both programs must exist; the check stops at the first one that fails, and its message
        // is printed.
        if (!program_file_ok(nrvface_program, message) || !program_file_ok(nrvuibs_program, message)) {
            print_error(message);
            print_message(retcode_to_string(retcode::no_ui_package));
            return static_cast<int>(retcode::no_ui_package);
        }
        context.web = true;
    }
    // No early exit: the caller goes on with context filled in.
    return -1;
}

}  // namespace nrvopen
