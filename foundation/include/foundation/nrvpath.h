#pragma once

#include "krtcc/krtcc_ioctl.h"

// Every fixed path of the system, in one place. Tests that need them run in
// a private mount namespace; the programs never move them.
namespace nrvpath {

// Configuration.
inline constexpr char config_dir[] = "/etc/nrvctl";
inline constexpr char config_file[] = "/etc/nrvctl/nrvctl.conf";

// Files inside the directory named by the service_path key, and the suffix
// of the database backup.
inline constexpr char service_file_name[] = "service.bin";
inline constexpr char database_file_name[] = "database.bin";
inline constexpr char backup_suffix[] = ".back";

// Disks: images, and the directory of every user's mount point.
inline constexpr char vd_image_dir[] = "/var/nrvvd";
inline constexpr char vd_mount_dir[] = "/nrv";

// The daemon.
inline constexpr char pid_file[] = "/var/run/nrvctld.pid";
// The lock that keeps one daemon (or its release of the disks) at a time:
// root's alone, 0600, in a directory only root may change, so that no other
// account can open it, let alone wait for it to be let go.
inline constexpr char lock_file[] = "/var/run/nrvctld.lock";
inline constexpr char dbus_policy_dir[] = "/etc/dbus-1/system.d";

// Devices. The driver's nodes are named where the driver and its tools
// read them too, in its control ABI.
inline constexpr char krtcc_control[] = KRTCC_CONTROL_PATH;
inline constexpr char krtcc_node_prefix[] = KRTCC_DEVICE_PATH_PREFIX;  // followed by the index
inline constexpr char loop_control[] = "/dev/loop-control";
inline constexpr char loop_node_prefix[] = "/dev/loop";  // followed by the number
inline constexpr char tty[] = "/dev/tty";

// File-system creation programs: "/sbin/mkfs." followed by the type.
inline constexpr char sbin_dir[] = "/sbin";
inline constexpr char mkfs_prefix[] = "/sbin/mkfs.";

// Kernel interfaces.
inline constexpr char proc_dir[] = "/proc";
inline constexpr char proc_modules[] = "/proc/modules";
inline constexpr char proc_self_mounts[] = "/proc/self/mounts";
inline constexpr char proc_self_mountinfo[] = "/proc/self/mountinfo";
inline constexpr char sys_block_dir[] = "/sys/block/";

// Translations (text domain "nrvlinux").
inline constexpr char locale_dirname[] = "/usr/share/locale/";

// Programs started by other programs of the system.
namespace bin {
inline constexpr char nrvopen[] = "/usr/bin/nrvopen";
inline constexpr char nrvface[] = "/usr/bin/nrvface";
inline constexpr char nrvuibs[] = "/usr/bin/nrvuibs";
inline constexpr char rpm[] = "/usr/bin/rpm";
}  // namespace bin

// Default name of a key container file written into a directory.
inline constexpr char container_file_name[] = "container";

// Desktop notification icons of the tray.
namespace tray {
inline constexpr char icon[] = "/usr/share/icons/nrvlinux/nrvtray/icon.png";
inline constexpr char app_logo[] = "/usr/share/icons/nrvlinux/app/application-logo.png";
}  // namespace tray

}  // namespace nrvpath
