#pragma once

#include <linux/loop.h>
#include <sys/types.h>

#include <string>
#include <system_error>
#include <vector>

#include "foundation/error_category.h"

// The daemon's handle of one Linux loop device: every disk image sits on one
// before the encrypting driver is put over it, to format a new disk and to
// mount one. A mounted disk keeps only the node name; unmounting rebuilds a
// handle from it with restore() and detaches with drop().
//
// Operations fill the error code on failure and leave it as it was on
// success, also when setup() opened the node only after earlier EACCES
// tries. Failures of the kernel are errno values in the
// system category; the handle's own refusals are LoopError values.
namespace sys {

enum class LoopError : int {
    success = 0,
    backing_file_not_set = 0x8000,
    device_number_not_set = 0x8001,
    device_number_not_valid = 0x8002,
    device_name_not_valid = 0x8003,
    device_busy = 0x8004,
    device_free = 0x8005,
};

class LoopCategory : public foundation::table_category {
public:
    LoopCategory();
};

// The one instance of the "loop device" category, built on first use.
const std::error_category& make_loop_category();
std::error_code make_error_code(LoopError e);
std::error_condition make_error_condition(LoopError e);

class LoopDevice {
public:
    LoopDevice();
    LoopDevice(long number, int fd);
    LoopDevice(LoopDevice&& other) noexcept;
    LoopDevice& operator=(LoopDevice&& other) noexcept;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    // Closes the node; the device stays attached.
    ~LoopDevice();

    // A free device number from "/dev/loop-control" (LOOP_CTL_GET_FREE),
    // asked in a bounded step (bounded::device_changes): where none is free
    // the kernel makes a device, whose node waits for the lock of "/dev".
    // "nrvctl" 8214 when busy or late.
    static LoopDevice get_free(std::error_code& ec);
    static bool get_free(LoopDevice& device, std::error_code& ec);
    // LOOP_CTL_ADD and LOOP_CTL_REMOVE; the daemon itself never calls them.
    static LoopDevice add(long number, std::error_code& ec);
    static bool add(LoopDevice& device, std::error_code& ec);
    static bool remove(LoopDevice& device, std::error_code& ec);

    // A free device attached to the file: get_free, set_backing_file and
    // setup. Any process on the machine may take the number handed out
    // before the file is set on it (EBUSY); a new number is asked for then,
    // a few times. An unused handle when it fails.
    static LoopDevice attach_free(const std::string& path, std::error_code& ec);

    bool set_backing_file(const std::string& path, std::error_code& ec);
    LoopDevice& set_read_only(bool on);
    LoopDevice& set_dio(bool on);

    // Attaches the backing file: opens it (read-only where the file system
    // refuses writing), opens the node, LOOP_SET_FD, status and size check.
    // A step failing after LOOP_SET_FD detaches the device again. A backing
    // file shorter than one sector gives a device of no size: EINVAL.
    bool setup(std::error_code& ec);
    // LOOP_SET_STATUS64 with the handle's status record, retried on EAGAIN.
    bool update_status(std::error_code& ec);
    // LOOP_CLR_FD, retried on EAGAIN; the node stays open in the handle.
    // A restored handle first asks the kernel again: a device whose backing
    // file is no longer the inode restore() found (detached and attached to
    // another file since) is not detached, 0x8004.
    bool drop(std::error_code& ec);
    // A handle for the attached device at node ("/dev/loop<N>").
    bool restore(const std::string& node, std::error_code& ec);

    bool used() const { return m_fd >= 0; }
    // The backing path set or attached; once detached, empty.
    std::string& get_backing_file();
    // "/dev/loop<N>", empty until setup() or restore().
    std::string& get_device_name();

    long get_number() const { return m_number; }
    // Whether the device was attached read-only (setup's fallback, or the
    // status that restore() read).
    bool is_read_only() const { return (m_status.lo_flags & LO_FLAGS_READ_ONLY) != 0; }

    // Whether the attached device's backing file is the inode (device,
    // inode) of the caller's stat: LOOP_GET_STATUS64 asked now, not the
    // record kept in the handle. A handle without a descriptor fails with
    // 0x8005; a detached device (ENXIO) is false with no error.
    bool holds(dev_t device, ino_t inode, std::error_code& ec) const;

private:
    // A number is set and valid; otherwise 0x8001 or 0x8002 in ec.
    static bool check_number(const LoopDevice& device, std::error_code& ec);

    long m_number = -1;
    int m_fd = -1;
    bool m_number_valid = false;
    loop_info64 m_status{};
    std::string m_backing_file;
    std::string m_device_name;
    // restore() read m_status from the kernel; drop() holds it to that.
    bool m_restored = false;
};

// An attached loop device: its node and the status the kernel gave for it.
struct attached_loop {
    std::string node;
    loop_info64 status{};
};

// Every attached loop device, from the loop devices that "/proc/partitions"
// lists (a loop device that holds a file), in number order. Devices that
// cannot be opened or are not attached are skipped; an unreadable
// "/proc/partitions" fails (errno, system category), and so does a survey
// that does not end in time ("nrvctl" 8214: the devices are opened and
// asked in a bounded step, since an open waits for a device's lock).
// With `under` given, only the devices whose backing file's path, as the
// kernel shows it ("/sys/block/loop<N>/loop/backing_file"), lies in one of
// those directories are asked: asking a device looks at its backing file's
// attributes, which another account's FUSE server may never give.
std::vector<attached_loop> list_attached_loops(std::error_code& ec, const std::vector<std::string>& under = {});

// Every loop node ("/dev/loop<N>", as list_attached_loops finds them) whose
// attached backing file is the inode (device, inode), in number order.
// Devices that cannot be opened or are not attached are skipped; only an
// unreadable "/proc/partitions" fails (errno, system category). The code is left alone on success. `under`
// as for list_attached_loops.
std::vector<std::string> find_loop_devices_backed_by(dev_t device, ino_t inode, std::error_code& ec,
                                                     const std::vector<std::string>& under = {});

// Whether a loop status record's backing file is the inode (device, inode):
// the kernel encodes lo_device in its own dev_t format.
bool status_names_inode(const loop_info64& status, dev_t device, ino_t inode);

// Seams for the tests of the retry rule and of the clean-up after
// LOOP_SET_FD: every ioctl on a loop node or the control device, and the
// pause between retries, go through these. The programs keep the defaults
// (the real ioctl, a 250 ms sleep).
namespace loop_detail {
struct ops {
    int (*ioctl)(int fd, unsigned long request, unsigned long arg);
    void (*pause)();
};
// Installs the stand-ins and returns the ones they replace.
ops set_ops(const ops& replacement);
// The real ones.
ops default_ops();
}  // namespace loop_detail

}  // namespace sys

namespace std {
template <>
struct is_error_code_enum<sys::LoopError> : true_type {};
}  // namespace std
