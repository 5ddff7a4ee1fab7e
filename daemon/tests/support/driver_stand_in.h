#pragma once
// The encrypting driver as far as a host without it can have it, for root
// tests that run the daemon's disk code in-process inside a private mount
// namespace (a system_sandbox): the driver's control commands go to this
// stand-in (krtcc_detail::set_control_ops), which makes "krtcc<N>" of loop
// devices. Nothing is encrypted; what the daemon sees of the devices is what
// it sees of the driver's:
//   - ADD over a loop device opens that device exclusively, as the driver
//     does, takes the metadata at its start as the driver does, with the
//     driver's own code (krtcc_host): a header is checked against the
//     record's key (a wrong one is refused with EKEYREJECTED), an all-zero
//     area gets a fresh header, anything else is refused; then it puts a
//     second loop device over it past the reserved sectors, so that the new
//     device has the size the driver gives it;
//   - the new device's node "/dev/krtcc<N>" lies in a writable layer over
//     "/dev", its entry "krtcc<N>" in a copy of "/sys/block" (a tmpfs of
//     links to the real entries, and to every loop device the machine may
//     make; the machine's own driver devices are hidden there and in the
//     layer, so that a test sees and acts on the stand-in's alone): a directory with the numbers and size of that second loop
//     device, and in "slaves" the link to the backing device's entry that
//     the block layer shows for the driver's device over it; the layer
//     would hide a loop device made after its name was looked for, so the
//     node of each loop device the loop driver hands out (sys::loop_detail's
//     requests go through the stand-in too) is made there when it is
//     hidden;
//   - the device's numbers are its node's (sys::numbers_detail), not the
//     driver's scheme;
//   - REMOVE takes the device away whatever uses it, as the driver does; a
//     REMOVE while a file system or anything else still holds the device is
//     what the daemon must never ask for, and is counted;
//   - the node is made last on ADD and removed first on REMOVE, as devtmpfs
//     makes and removes the driver's, so that either waits, uninterruptibly,
//     while another process holds the lock of the layer's "/dev" (a listing
//     into a page that never comes), and a call given up on and killed
//     still takes effect once it comes free;
//   - what it knows lives in a page shared with the process's children, so
//     that ADD and REMOVE may be sent from any child of the process that
//     made it (the daemon's bounded steps).
#include <sys/types.h>

#include <string>
#include <vector>

#include "krtcc_device.h"
#include "mount_table.h"

namespace nrvtest {

class driver_stand_in {
public:
    // Inside the test's private mount namespace; one at a time. Setup
    // failures throw std::runtime_error.
    driver_stand_in();
    // Takes away what is left (each counted in left_behind()) and the layers.
    ~driver_stand_in();
    driver_stand_in(const driver_stand_in&) = delete;
    driver_stand_in& operator=(const driver_stand_in&) = delete;

    // The devices there now, "/dev/krtcc<N>".
    std::vector<std::string> devices() const;
    // The control commands asked for, in order, and their arguments (the
    // index for REMOVE, the index chosen for ADD).
    std::vector<unsigned long> requests() const;
    // REMOVEs of a device that something still held: a file system the
    // driver would have taken its device from.
    int removed_while_held() const;

    // The second loop device under "/dev/krtcc<N>", for a test that makes
    // one by hand (the stack of a Mount a kill stopped half way): ADD as
    // the daemon sends it, with key as both keys. The node name, empty on
    // failure with errno set.
    std::string add(const std::string& backing, const std::vector<unsigned char>& key);
    bool remove(const std::string& node);

private:
    std::string m_dev_layer;
    bool m_dev_mounted = false;
    bool m_sys_mounted = false;
    krtcc_detail::control_ops m_previous{};
    sys::numbers_detail::numbers_of m_previous_numbers = nullptr;
};

}  // namespace nrvtest
