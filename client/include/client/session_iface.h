/*
 * Names the session proxy's objects on the user's session bus: a string constant for each object
 * path, and for each object a descriptor family (its path and interface) whose members map C++
 * names to the method names sent on the wire. The C++ names need not match the wire names:
 * session::open sends "Start" and session::close sends "Stop". The disk and userManage objects
 * each keep one path, and every leaf names its own interface there, admin or user. Each family
 * writes its path out again, so a path changed here must also be changed in its family.
 */
#pragma once
// Names of the session proxy's interface on the user's session bus, and the
// descriptors of the two session-bus signals (their texts sit beside the
// daemon's signal in session/system_iface.h).
#include "session/bus_names.h"
#include "session/system_iface.h"

namespace dbus::session {
// Every path below is this prefix followed by the object's short name, such as
// "/ru/corvane/session/" + "disk". The interfaces are built the same way on interface_prefix.
inline constexpr const char* path_prefix = "/ru/corvane/session/";
inline constexpr const char* interface_prefix = "ru.corvane.session.";
inline constexpr const char* session_path = "/ru/corvane/session/session";
inline constexpr const char* control_path = "/ru/corvane/session/control";
inline constexpr const char* info_path = "/ru/corvane/session/info";
inline constexpr const char* service_path = "/ru/corvane/session/service";
inline constexpr const char* disk_path = "/ru/corvane/session/disk";
inline constexpr const char* user_manage_path = "/ru/corvane/session/userManage";
inline constexpr const char* status_path = "/ru/corvane/session/status";
inline constexpr const char* applied_path = "/ru/corvane/session/applied";
}  // namespace dbus::session

namespace dbus_iface::session {

namespace session {
// Start and Stop open and end one tool's session with the proxy. The proxy's whole session ends
// only through control's Close, and a tool that sends Close asks for no Stop.
NRV_IFACE_FAMILY(session_interface, "/ru/corvane/session/session", "ru.corvane.session.session")
NRV_IFACE_MEMBER(open, session_interface, "Start")
NRV_IFACE_MEMBER(close, session_interface, "Stop")
}  // namespace session

namespace control {
NRV_IFACE_FAMILY(control_interface, "/ru/corvane/session/control", "ru.corvane.session.control")
NRV_IFACE_MEMBER(close, control_interface, "Close")
}  // namespace control

namespace info {
NRV_IFACE_FAMILY(info_interface, "/ru/corvane/session/info", "ru.corvane.session.info")
NRV_IFACE_MEMBER(get_type, info_interface, "GetType")
NRV_IFACE_MEMBER(get_vacant, info_interface, "GetVacant")
NRV_IFACE_MEMBER(set_vacant, info_interface, "SetVacant")
}  // namespace info

namespace service {
NRV_IFACE_FAMILY(service_interface, "/ru/corvane/session/service", "ru.corvane.session.service")
NRV_IFACE_MEMBER(get_public_key, service_interface, "GetPublicKey")
NRV_IFACE_MEMBER(update_connector_state, service_interface, "UpdateConnectorState")
NRV_IFACE_MEMBER(get_connector_state, service_interface, "GetConnectorState")
NRV_IFACE_MEMBER(establish_safe, service_interface, "EstablishSafe")
NRV_IFACE_MEMBER(get_secure, service_interface, "GetIsSecure")
}  // namespace service

namespace disk_manage {
// One path with no fixed interface: each leaf below names its own, ".admin" or ".user", on this
// same object.
NRV_IFACE_PATH_FAMILY(disk_interface, "/ru/corvane/session/disk")
namespace admin {
NRV_IFACE_LEAF(create, disk_interface, "ru.corvane.session.disk.admin", "Create")
}  // namespace admin
namespace user {
// Shorthand for the user leaves; it is undefined after its last use so that it reaches no other
// header.
#define NRV_SESSION_DISK_USER(cls, m) NRV_IFACE_LEAF(cls, disk_interface, "ru.corvane.session.disk.user", m)
NRV_SESSION_DISK_USER(mount, "Mount")
NRV_SESSION_DISK_USER(mount_uuid, "MountUuid")
NRV_SESSION_DISK_USER(unmount, "Unmount")
NRV_SESSION_DISK_USER(unmount_uuid, "UnmountUuid")
NRV_SESSION_DISK_USER(force_unmount, "ForceUnmount")
NRV_SESSION_DISK_USER(force_unmount_uuid, "ForceUnmountUuid")
NRV_SESSION_DISK_USER(get_ready, "GetReady")
NRV_SESSION_DISK_USER(get_status, "GetStatus")
#undef NRV_SESSION_DISK_USER
}  // namespace user
}  // namespace disk_manage

namespace user_manage {
NRV_IFACE_PATH_FAMILY(user_manage_interface, "/ru/corvane/session/userManage")
namespace admin {
NRV_IFACE_LEAF(add, user_manage_interface, "ru.corvane.session.userManage.admin", "Add")
NRV_IFACE_LEAF(remove, user_manage_interface, "ru.corvane.session.userManage.admin", "Remove")
}  // namespace admin
}  // namespace user_manage

namespace status {
NRV_IFACE_FAMILY(status_interface, "/ru/corvane/session/status", "ru.corvane.session.status")
NRV_IFACE_MEMBER(get_list, status_interface, "GetList")
NRV_IFACE_MEMBER(get_admin_list, status_interface, "GetAdminList")
NRV_IFACE_MEMBER(get_info, status_interface, "GetInfo")
}  // namespace status

namespace applied {
NRV_IFACE_FAMILY(applied_interface, "/ru/corvane/session/applied", "ru.corvane.session.applied")
NRV_IFACE_MEMBER(deinit, applied_interface, "Deinit")
}  // namespace applied

}  // namespace dbus_iface::session

namespace dbus_iface::signal {
// Update is bound to notify_interface while terminate_session is bound to action_interface, so a
// subscriber to both signals matches two different interfaces.
NRV_IFACE_FAMILY(notify_interface, ::dbus::signal::path, ::dbus::signal::notify_interface)
NRV_IFACE_MEMBER(update, notify_interface, ::dbus::signal::update)
NRV_IFACE_MEMBER(terminate_session, action_interface, ::dbus::signal::terminate_session)
}  // namespace dbus_iface::signal
