/*
 * Names the daemon's system-bus methods and its broadcast signal as small iface descriptor
 * classes, each generated by a macro. A family macro fixes the object path, and also the interface
 * when one interface serves the whole object. A member or leaf macro derives from a family and
 * adds the member name, plus the interface when the family leaves it open. Only these derived
 * classes are complete, so their temporaries are what gets handed over as iface&&.
 */
#pragma once
// The daemon's system-bus API: every method served on "ru.corvane.server"
// and its broadcast signal.
#include "session/iface.h"

// A family class stays abstract because method() is still pure; it serves only as a base. The
// protected constructor and destructor of iface are reachable from these derived classes, so a
// leaf temporary is built and destroyed as its own type. Each macro body ends in "};", so its
// invocations take no semicolon.
#define NRV_IFACE_FAMILY(cls, p, i)                                                                                    \
    class cls : public ::dbus_iface::iface {                                                                           \
    public:                                                                                                            \
        std::string path() const override { return p; }                                                                \
        std::string interface() const override { return i; }                                                           \
    };
// Only the path is fixed here, so several interfaces can live on one object path and each leaf
// supplies its own.
#define NRV_IFACE_PATH_FAMILY(cls, p)                                                                                  \
    class cls : public ::dbus_iface::iface {                                                                           \
    public:                                                                                                            \
        std::string path() const override { return p; }                                                                \
    };
// The result is concrete only over a base that already supplies path and interface, that is, a
// class from NRV_IFACE_FAMILY.
#define NRV_IFACE_MEMBER(cls, base, m)                                                                                 \
    class cls : public base {                                                                                          \
    public:                                                                                                            \
        std::string method() const override { return m; }                                                              \
    };
// Completes a path-only family by adding both interface and member.
#define NRV_IFACE_LEAF(cls, base, i, m)                                                                                \
    class cls : public base {                                                                                          \
    public:                                                                                                            \
        std::string interface() const override { return i; }                                                           \
        std::string method() const override { return m; }                                                              \
    };

// The broadcast signals of the system: the daemon's "Shutdown" on the system
// bus, and the two that programs exchange on a user's session bus.
namespace dbus::signal {
// All three signals share this path; only the interface and the member tell them apart.
inline constexpr const char* path = "/ru/corvane/signal";
inline constexpr const char* notify_interface = "ru.corvane.signal.notify";
inline constexpr const char* action_interface = "ru.corvane.signal.action";
inline constexpr const char* update = "UpdateDiskStatus";
inline constexpr const char* terminate_session = "TerminateSession";
inline constexpr const char* shutdown = "Shutdown";
}  // namespace dbus::signal

namespace dbus_iface::system {

namespace session {
// Each member below becomes a full descriptor; open, for instance, yields this path, this
// interface and "Open".
NRV_IFACE_FAMILY(session_interface, "/ru/corvane/system/session", "ru.corvane.system.session")
NRV_IFACE_MEMBER(open, session_interface, "Open")
NRV_IFACE_MEMBER(apply_private, session_interface, "SetPrivateParameter")
NRV_IFACE_MEMBER(switch_context, session_interface, "SwitchContext")
NRV_IFACE_MEMBER(setup, session_interface, "SetupAuthenticatedSession")
NRV_IFACE_MEMBER(setup_complete, session_interface, "SetupComplete")
NRV_IFACE_MEMBER(close, session_interface, "Close")
namespace auth {
// A separate object under the session path, so SetAuthData is registered at its own path and not
// on the session object.
NRV_IFACE_FAMILY(session_auth_interface, "/ru/corvane/system/session/auth", "ru.corvane.system.session.auth")
NRV_IFACE_MEMBER(set_auth_data, session_auth_interface, "SetAuthData")
}  // namespace auth
}  // namespace session

namespace auth {
NRV_IFACE_FAMILY(auth_interface, "/ru/corvane/system/authentication", "ru.corvane.authentication")
NRV_IFACE_MEMBER(identify_user, auth_interface, "Identify")
}  // namespace auth

namespace service {
NRV_IFACE_FAMILY(service_interface, "/ru/corvane/system/service", "ru.corvane.system.service")
NRV_IFACE_MEMBER(get_public_key, service_interface, "GetPublicKey")
}  // namespace service

namespace disk_manage {
// The admin and user disk interfaces below share this one object path.
NRV_IFACE_PATH_FAMILY(disk_interface, "/ru/corvane/system/disk")
namespace admin {
NRV_IFACE_LEAF(create, disk_interface, "ru.corvane.system.disk.admin", "Create")
}  // namespace admin
namespace user {
// Fixes the user interface for the disk methods; it is undefined right after its last use, so
// includers never see it.
#define NRV_DISK_USER(cls, m) NRV_IFACE_LEAF(cls, disk_interface, "ru.corvane.system.disk.user", m)
NRV_DISK_USER(mount, "Mount")
NRV_DISK_USER(unmount, "Unmount")
NRV_DISK_USER(force_unmount, "ForceUnmount")
NRV_DISK_USER(mount_uuid, "MountUuid")
NRV_DISK_USER(unmount_uuid, "UnmountUuid")
NRV_DISK_USER(force_unmount_uuid, "ForceUnmountUuid")
NRV_DISK_USER(is_created, "IsCreated")
NRV_DISK_USER(is_exist_uuid, "IsExistUuid")
NRV_DISK_USER(get_ready, "GetReady")
NRV_DISK_USER(get_status, "GetStatus")
#undef NRV_DISK_USER
}  // namespace user
}  // namespace disk_manage

namespace user_manage {
// Three interfaces share this path: admin, user and the bare userManage interface used by common.
NRV_IFACE_PATH_FAMILY(user_manage_interface, "/ru/corvane/system/userManage")
namespace admin {
NRV_IFACE_LEAF(add, user_manage_interface, "ru.corvane.system.userManage.admin", "Add")
NRV_IFACE_LEAF(remove, user_manage_interface, "ru.corvane.system.userManage.admin", "Remove")
}  // namespace admin
namespace user {
NRV_IFACE_LEAF(get_material, user_manage_interface, "ru.corvane.system.userManage.user", "GetSymmetricMaterial")
NRV_IFACE_LEAF(get_material_uuid, user_manage_interface, "ru.corvane.system.userManage.user",
               "GetSymmetricMaterialUuid")
}  // namespace user
namespace common {
// Uses the bare userManage interface, not the admin or user one.
NRV_IFACE_LEAF(get_container, user_manage_interface, "ru.corvane.system.userManage", "GetContainer")
}  // namespace common
}  // namespace user_manage

namespace status {
// Every status member shares one path and one interface.
NRV_IFACE_FAMILY(status_interface, "/ru/corvane/system/status", "ru.corvane.system.status")
NRV_IFACE_MEMBER(get_list, status_interface, "GetList")
NRV_IFACE_MEMBER(get_admin_list, status_interface, "GetAdminList")
NRV_IFACE_MEMBER(get_profile, status_interface, "GetProfile")
NRV_IFACE_MEMBER(get_info, status_interface, "GetInfo")
}  // namespace status

namespace control {
NRV_IFACE_FAMILY(control_interface, "/ru/corvane/system/control", "ru.corvane.system.control")
NRV_IFACE_MEMBER(stop, control_interface, "Stop")
}  // namespace control

namespace applied {
NRV_IFACE_FAMILY(applied_interface, "/ru/corvane/system/applied", "ru.corvane.system.applied")
NRV_IFACE_MEMBER(deinit, applied_interface, "Deinit")
}  // namespace applied

}  // namespace dbus_iface::system

namespace dbus_iface::signal {
// Built from the constants above, so this descriptor and code that uses those constants directly
// name the same signal.
NRV_IFACE_FAMILY(action_interface, ::dbus::signal::path, ::dbus::signal::action_interface)
NRV_IFACE_MEMBER(shutdown, action_interface, ::dbus::signal::shutdown)
}  // namespace dbus_iface::signal
