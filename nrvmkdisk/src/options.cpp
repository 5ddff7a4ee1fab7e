/*
 * Turns the command line into the request's context with GLib's option parser, then settles the
 * owner, the image name, the file system and the size in that order. A missing owner is asked for
 * at the terminal, and a missing name, type or size is taken by default only after the user
 * confirms it. Each failed check returns its retcode at once, and the room on the image
 * directory's file system is checked last. A result of -1 therefore means every value is set and
 * has passed its check.
 */
#include <glib.h>

#include <cstdio>

#include "client/path_checks.h"
#include "client/printing.h"
#include "client/program.h"
#include "client/tio.h"
#include "foundation/defer.h"
#include "foundation/fs_types.h"
#include "foundation/i18n.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "nrvinit/console.h"
#include "nrvmkdisk.h"

namespace nrvmkdisk {

namespace {

using foundation::tr;

// The values the parser gives; GLib owns them until they are freed here.
struct given {
    // Each pointer stays null unless its option was given, and g_free accepts null.
    gchar* name = nullptr;
    gchar* size = nullptr;
    gchar* user = nullptr;
    gchar* fs = nullptr;
    gboolean version = FALSE;

    given() = default;
    // Copying is deleted because a copy would free the same strings a second time.
    given(const given&) = delete;
    given& operator=(const given&) = delete;
    ~given()
    {
        g_free(name);
        g_free(size);
        g_free(user);
        g_free(fs);
    }
};

int fail(retcode code)
{
    print_error(retcode_to_string(code));
    return static_cast<int>(code);
}

}  // namespace

int parse_args(int argc, char* argv[], AppContext& context)
{
    given values;
    // The entries hold pointers into values, which lives until this function returns; the all-null
    // row ends the list.
    const GOptionEntry entries[] = {
        {"disk-name", 'n', 0, G_OPTION_ARG_STRING, &values.name, "Set the name of the virtual disk", nullptr},
        {"size", 's', 0, G_OPTION_ARG_STRING, &values.size, "Set the size of the virtual disk", nullptr},
        {"user", 'u', 0, G_OPTION_ARG_STRING, &values.user, "Set the owner of the virtual disk", nullptr},
        {"fs-type", 't', 0, G_OPTION_ARG_STRING, &values.fs, "Set the fs type of the virtual disk", nullptr},
        {"version", 'v', 0, G_OPTION_ARG_NONE, &values.version, "Show program version", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    // The program name is used only for the version line, with a fixed name when argv is empty.
    const char* program = argc > 0 ? argv[0] : "nrvmkdisk";

    GOptionContext* options = g_option_context_new("- create a virtual disk for the user");
    // The option context is freed on every return path, including the early failures below.
    auto free_options = foundation::make_deferred(g_option_context_free, options);
    GOptionGroup* group = g_option_group_new("main", "", "", &context, nullptr);
    g_option_group_add_entries(group, entries);
    g_option_group_set_translation_domain(group, foundation::text_domain);
    g_option_context_set_main_group(options, group);
    g_option_context_set_help_enabled(options, TRUE);
    g_option_context_set_translation_domain(options, foundation::text_domain);
    g_option_context_set_summary(options, tr("Creates a virtual disk for the user"));
    // The help text ends with the list of return codes.
    const std::string description = info::description(print_all_codes());
    g_option_context_set_description(options, description.c_str());

    GError* error = nullptr;
    if (g_option_context_parse(options, &argc, &argv, &error) == FALSE) {
        // Parse errors go to standard output, prefixed "Option error: ", and not through
        // print_error.
        std::printf("%s%s\n", tr("Option error: "), error != nullptr ? error->message : "");
        std::fflush(stdout);
        g_clear_error(&error);
        return static_cast<int>(retcode::invalid_option);
    }
    // A request for the version ends the run with 0 before the owner is looked up or anything is
    // asked.
    if (values.version != FALSE) {
        print_version(program);
        return static_cast<int>(retcode::success);
    }

    // Every exit from here on happens before any bus is used.
    context.user = values.user != nullptr ? std::string(values.user) : tio::getusername(tr("Owner name: "));
    std::error_code lookup;
    if (!os::is_user_exist(context.user, lookup))
        return fail(retcode::user_not_found);

    if (values.name != nullptr) {
        context.name = values.name;
    } else {
        // For example, owner alice gives "alice.vd".
        context.name = context.user + default_name_suffix;
        // Declining the default ends the run with 0 and nothing is created.
        if (!confirm_or_not(
                std::string(tr("Virtual disk's name isn't specified.\nDisk name will be set by default: ")) +
                context.name))
            return static_cast<int>(retcode::success);
    }
    // The daemon would confine the image to its directory anyway, and refuse
    // a name beginning with "." as it does; a name that is not one plain
    // file name is refused here, clearly.
    if (!is_image_file_name(context.name))
        return fail(retcode::path_incorrect);

    if (values.fs != nullptr) {
        context.fs = values.fs;
    } else {
        if (!confirm_or_not(tr("Virtual disk's filesystem isn't specified.\nFilesystem will be set by default: ext4")))
            return static_cast<int>(retcode::success);
        context.fs = default_fs;
    }
    // The daemon refuses any type this machine does not offer; refused
    // here, it is a bad option, and nothing is asked of anyone.
    if (!fs_types::offered(nrvpath::sbin_dir, context.fs)) {
        // For example, "-t xfs" on a machine without it prints "Option error: Filesystem isn't
        // supported: xfs" and exits 1.
        std::printf("%s%s: %s\n", tr("Option error: "), tr("Filesystem isn't supported"), context.fs.c_str());
        std::fflush(stdout);
        return static_cast<int>(retcode::invalid_option);
    }

    if (values.size != nullptr) {
        // For example, "5G" gives 5368709120 bytes, while "12K", "0M" or "+5G" give 0 and end with
        // code 6.
        context.size = parse_size(values.size);
        if (context.size == 0)
            return fail(retcode::size_invalid);
    } else {
        if (!confirm_or_not(tr("Virtual disk's size isn't specified.\nDisk size will be set by default: 128 Mb")))
            return static_cast<int>(retcode::success);
        context.size = default_size;
    }

    // The check uses the default statvfs query; while the image directory is missing, its parent's
    // file system is judged.
    if (!check_disk_size(nrvpath::vd_image_dir, context.size))
        return fail(retcode::not_enough_space);
    return -1;
}

}  // namespace nrvmkdisk
