#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/argv_scrub.h"
#include "client/path_checks.h"
#include "client/printing.h"
#include "client/program.h"
#include "foundation/cast.h"
#include "foundation/defer.h"
#include "foundation/i18n.h"
#include "foundation/secret.h"
#include "nrvkey.h"

namespace nrvkey {

namespace {

using foundation::tr;

// A refusal of --file: the code is the errno value, the message quotes the
// path it is about.
gboolean refuse(GError** error, int code, const std::string& path)
{
    g_set_error(error, G_FILE_ERROR, code, "\"%s\": %s", path.c_str(), g_strerror(code));
    return FALSE;
}

// lstat, not stat: a link at the name is a name taken, even when it
// dangles, and the container is never written through one.
bool name_taken(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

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

void free_secret(gchar* text)
{
    if (text != nullptr)
        foundation::wipe(text, std::strlen(text));
    g_free(text);
}

}  // namespace

std::string container_in(const std::string& directory)
{
    std::string out = directory;
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out + "/container";
}

gboolean parse_filepath(const gchar*, const gchar* value, gpointer data, GError** error)
{
    AppContext& context = *static_cast<AppContext*>(data);
    const std::string path = absolute(value);
    if (os::is_directory(path)) {
        // The container named by the directory must be new too: an
        // unregistered container already there would be lost.
        const std::string inside = container_in(path);
        if (name_taken(inside))
            return refuse(error, EEXIST, inside);
        context.path = path;
        context.path_is_directory = 1;
        return TRUE;
    }
    if (name_taken(path))
        return refuse(error, EEXIST, path);
    gchar* parent_text = g_path_get_dirname(path.c_str());
    const std::string parent = parent_text;
    g_free(parent_text);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0)
        return refuse(error, ENOENT, parent);
    if (!S_ISDIR(st.st_mode))
        return refuse(error, ENOTDIR, parent);
    context.path = path;
    context.path_is_directory = 0;
    return TRUE;
}

int parse_options(int argc, char* argv[], AppContext& context)
{
    gboolean version = FALSE;
    // Taken as bytes, not converted by the parser: a password that is not
    // UTF-8 is then refused with code 7 instead of failing the parse.
    gchar* pass = nullptr;
    const GOptionEntry entries[] = {
        {"file", 'f', G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&parse_filepath),
         "The path to the file to be saved", nullptr},
        {"pass", 'p', 0, G_OPTION_ARG_FILENAME, &pass, "Set user password", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };

    // The parser reorders argv; the scrubber needs the words where the
    // command line has them.
    const std::vector<char*> original(argv, argv + argc);
    const char* program = argc > 0 ? argv[0] : "nrvkey";

    GOptionContext* options = g_option_context_new(tr("- generate a crypto container"));
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    // The callback of --file writes into the context: it is the main
    // group's data.
    GOptionGroup* main_group = g_option_group_new("main", "", "", &context, nullptr);
    g_option_group_add_entries(main_group, entries);
    g_option_group_set_translation_domain(main_group, foundation::text_domain);
    g_option_context_set_main_group(options, main_group);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_set_summary(options, tr("Generates a crypto container with the password 'pass'"));
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    const bool parsed = g_option_context_parse(options, &argc, &argv, &error) != FALSE;
    scrub_secret_option(original, entries, "pass");
    auto free_pass = foundation::make_deferred(free_secret, pass);
    if (!parsed) {
        std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
        g_clear_error(&error);
        return static_cast<int>(retcode::invalid_option);
    }
    if (version != FALSE) {
        print_version(program);
        return static_cast<int>(retcode::success);
    }
    if (pass != nullptr) {
        context.password_given = true;
        // Not UTF-8: left empty, which the run refuses like an empty answer.
        if (g_utf8_validate(pass, -1, nullptr)) {
            std::string narrow(pass);
            try {
                std::wstring wide = cast::to_wstring(narrow);
                context.password.assign(wide);
                foundation::wipe(wide);
            } catch (const std::exception&) {
                foundation::wipe(context.password);
                context.password.clear();
            }
            foundation::wipe(narrow);
        }
    }
    return -1;
}

}  // namespace nrvkey
