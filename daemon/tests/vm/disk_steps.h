#pragma once
// The steps of a disk's road as a client and an onlooker take them, for the
// daemon's VM tests, its disk demo and its disk bench: what the
// administrator and the user's session send, the key the session opener
// recovers, and what the kernel then shows.
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "daemon_sandbox.h"
#include "session/iface.h"

namespace nrvtest::vm {

// A user of the workstation, registered through Add.
struct disk_user {
    account who;
    std::string password;
    std::string image;      // where its disk goes: "/var/nrvvd/<login>.img"
    std::string container;  // the file Add was given
};

// Registers login (a new account of that name) from a container file of
// the administrator's own, through her session (daemon_sandbox's
// admin_session, from her account).
client_answer register_user(daemon_sandbox& box, test_client& admin, const std::string& login, disk_user& user);
// Create of the administrator's session.
client_answer create_disk(test_client& admin, const std::string& user, const std::string& path, const std::string& type,
                          std::uint64_t size);
// What the session opener does before Mount: GetSymmetricMaterial, then the
// 32-byte disk key out of it under the user's password. Empty on failure,
// with the reason in error.
byte_vector recover_disk_key(test_client& session, const std::string& password, std::string& error);

// The disk's identifier, as the user's GetInfo reports it; empty without a
// disk.
std::string disk_uuid(test_client& session);
// A call as the client's own step, with a time limit of its own (Create
// formats the disk: far longer than a query).
client_answer call(test_client& client, const dbus_iface::iface& method, const byte_vector& payload,
                   int timeout_ms = 600000);
// The payload of a DiskControl record.
byte_vector disk_control(const std::string& uuid, const byte_vector& key = {});

// --- What the kernel shows --------------------------------------------------

// The driver's block devices ("krtcc0", ...).
std::vector<std::string> krtcc_devices();
// The attached loop devices ("loop0", ...) and their backing files.
std::vector<std::pair<std::string, std::string>> attached_loops();
// The loop devices whose backing file is path.
std::vector<std::string> loops_over(const std::string& path);
// The mount on a directory, from this process's mountinfo: its source and
// its options (per-mount, then the super-block's, comma-separated); an
// empty source when nothing is mounted there.
struct mount_entry {
    std::string source;
    std::string options;
};
mount_entry mount_at(const std::string& directory);
// The loop devices whose backing file is the image itself, by its inode: a
// path names another sandbox's image as well.
std::vector<std::string> loops_holding(const std::string& image);
// How many mounts of this process's namespace lie on the directory.
int mounts_on(const std::string& directory);
// What a case may have left of a disk of its own in this namespace: every
// mount on its directory detached, the loop devices over its image, and
// those stacked on them, detached as far as they go (the kernel lets go of
// one once nothing holds it). Nothing else of the machine is touched: this
// is how a test run on the machine itself cleans up.
void release_disk(const std::string& directory, const std::string& image);

// Whether this process runs in the test VM: the kernel was booted by the
// VM harness (vm/harness/nrv-vm-test), with its word on the command line.
bool in_test_vm();
// In the test VM only, where the machine belongs to one test: unmounts
// every krtcc file system, removes every krtcc device and detaches the loop
// devices not in keep, what a failed case may have left. Anywhere else it
// does nothing and answers false: every loop and krtcc device of a host is
// another test's or the machine's own.
[[nodiscard]] bool release_everything(const std::vector<std::string>& keep);

// How the owner lets go of her disk: her session's close, Unmount or
// ForceUnmount.
enum class way { close, unmount, force };
const char* name_of(way how);
// Lets go of the disk of session's user that way; the close's or the
// request's answer.
client_answer let_go(test_client& session, way how);

// --- Small helpers ----------------------------------------------------------

std::string hex(const byte_vector& data);
byte_vector bytes_of(const std::string& text);
// Writes bytes over the start of a file (made 0600 when missing), in place:
// same inode, not truncated. False on failure.
bool put_bytes(const std::string& path, const byte_vector& bytes);
// The user's mount directory, "/nrv/<login>".
std::string mount_dir(const std::string& login);

}  // namespace nrvtest::vm
