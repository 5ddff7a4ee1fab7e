/*
 * Pins every system descriptor to the object path, interface and method name the daemon expects.
 * Each factory's result is reduced to three strings and compared against a literal table. The same
 * loop records interface/member pairs so that no method is named twice. The shutdown signal lies
 * outside the system namespace and is checked on its own.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "session/system_iface.h"

namespace sys = dbus_iface::system;

namespace {

// Plain strings copied out of a descriptor, so they can be compared after the temporary descriptor
// is gone.
struct row {
    std::string path, interface, member;
};

// Takes the descriptor by rvalue so that factory results can be passed straight in; only its path,
// interface and method are kept.
row names(dbus_iface::iface&& d)
{
    return {d.path(), d.interface(), d.method()};
}

}  // namespace

TEST(SystemDescriptors, MatchTheDaemonsApi)
{
    // Pairs what a factory produced with the literals it must match.
    struct expected {
        row got;
        const char* path;
        const char* interface;
        const char* member;
    };
    // Short aliases for the paths and interfaces that several rows share, keeping the table
    // readable.
    const char* const s = "/ru/corvane/system/session";
    const char* const si = "ru.corvane.system.session";
    const char* const d = "/ru/corvane/system/disk";
    const char* const du = "ru.corvane.system.disk.user";
    const char* const u = "/ru/corvane/system/userManage";
    const char* const st = "/ru/corvane/system/status";
    const char* const sti = "ru.corvane.system.status";
    const expected table[] = {
        {names(sys::session::open()), s, si, "Open"},
        {names(sys::session::apply_private()), s, si, "SetPrivateParameter"},
        {names(sys::session::switch_context()), s, si, "SwitchContext"},
        {names(sys::session::setup()), s, si, "SetupAuthenticatedSession"},
        {names(sys::session::setup_complete()), s, si, "SetupComplete"},
        {names(sys::session::close()), s, si, "Close"},
        {names(sys::session::auth::set_auth_data()), "/ru/corvane/system/session/auth",
         "ru.corvane.system.session.auth", "SetAuthData"},
        {names(sys::auth::identify_user()), "/ru/corvane/system/authentication", "ru.corvane.authentication",
         "Identify"},
        {names(sys::service::get_public_key()), "/ru/corvane/system/service", "ru.corvane.system.service",
         "GetPublicKey"},
        {names(sys::disk_manage::admin::create()), d, "ru.corvane.system.disk.admin", "Create"},
        {names(sys::disk_manage::user::mount()), d, du, "Mount"},
        {names(sys::disk_manage::user::unmount()), d, du, "Unmount"},
        {names(sys::disk_manage::user::force_unmount()), d, du, "ForceUnmount"},
        {names(sys::disk_manage::user::mount_uuid()), d, du, "MountUuid"},
        {names(sys::disk_manage::user::unmount_uuid()), d, du, "UnmountUuid"},
        {names(sys::disk_manage::user::force_unmount_uuid()), d, du, "ForceUnmountUuid"},
        {names(sys::disk_manage::user::is_created()), d, du, "IsCreated"},
        {names(sys::disk_manage::user::is_exist_uuid()), d, du, "IsExistUuid"},
        {names(sys::disk_manage::user::get_ready()), d, du, "GetReady"},
        {names(sys::disk_manage::user::get_status()), d, du, "GetStatus"},
        {names(sys::user_manage::admin::add()), u, "ru.corvane.system.userManage.admin", "Add"},
        {names(sys::user_manage::admin::remove()), u, "ru.corvane.system.userManage.admin", "Remove"},
        {names(sys::user_manage::user::get_material()), u, "ru.corvane.system.userManage.user", "GetSymmetricMaterial"},
        {names(sys::user_manage::user::get_material_uuid()), u, "ru.corvane.system.userManage.user",
         "GetSymmetricMaterialUuid"},
        {names(sys::user_manage::common::get_container()), u, "ru.corvane.system.userManage", "GetContainer"},
        {names(sys::status::get_list()), st, sti, "GetList"},
        {names(sys::status::get_admin_list()), st, sti, "GetAdminList"},
        {names(sys::status::get_profile()), st, sti, "GetProfile"},
        {names(sys::status::get_info()), st, sti, "GetInfo"},
        {names(sys::control::stop()), "/ru/corvane/system/control", "ru.corvane.system.control", "Stop"},
        {names(sys::applied::deinit()), "/ru/corvane/system/applied", "ru.corvane.system.applied", "Deinit"},
    };
    // Pins the row count at 31, so a row deleted from the table fails here instead of quietly
    // shrinking coverage.
    EXPECT_EQ(std::size(table), 31u);
    // The key leaves the path out, so the same interface and member under two different paths also
    // counts as a duplicate.
    std::set<std::tuple<std::string, std::string>> unique;
    for (const auto& e : table) {
        // Streaming the member names the failing row in the test output.
        EXPECT_EQ(e.got.path, e.path) << e.member;
        EXPECT_EQ(e.got.interface, e.interface) << e.member;
        EXPECT_EQ(e.got.member, e.member);
        // emplace returns false as its second value when the pair is already present, which flags
        // the duplicate.
        EXPECT_TRUE(unique.emplace(e.got.interface, e.got.member).second) << e.member << " named twice";
    }

    // The signal is not part of the 31 counted above.
    const row shutdown = names(dbus_iface::signal::shutdown());
    EXPECT_EQ(shutdown.path, "/ru/corvane/signal");
    EXPECT_EQ(shutdown.interface, "ru.corvane.signal.action");
    EXPECT_EQ(shutdown.member, "Shutdown");
}
