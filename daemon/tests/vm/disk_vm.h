#pragma once
// The daemon's disks in the test VM: the test build of nrvctld in the
// whole-system sandbox, on the real krtcc driver and GOST modules, which
// the VM's command inserted before the program started.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_sandbox.h"
#include "disk_steps.h"

namespace nrvtest::vm {

// What the workers answer in these tests.
namespace code {
inline constexpr int session_not_open = 8192;
inline constexpr int invalid_request = 8196;
inline constexpr int disk_not_created = 8197;
inline constexpr int disk_created = 8198;
inline constexpr int disk_missing = 8199;
inline constexpr int disk_mounted = 8200;
inline constexpr int devices_held = 8213;
inline constexpr int disk_unmounted = 8201;
inline constexpr int fs_unsupported = 8202;
inline constexpr int mount_dir_missing = 8203;
inline constexpr int module_not_loaded = 8206;
inline constexpr int user_not_found = 1029;  // "database"
inline constexpr int uuid_not_found = 1032;  // "database"
}  // namespace code

// The disk's stored status as GetStatus gives it.
enum disk_status : int { none = 0, created = 1, mounted = 2, unmounted = 3 };

// The workstation with its administrator, "/var/nrvvd" ready for images and
// the daemon serving. After every case it checks that no krtcc device and
// no loop device over a file of the sandbox is left behind (and releases
// what it finds, so that one fault does not spill into the next case).
class DiskVm : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    daemon_sandbox& box() { return *m_box; }
    sandbox_process& daemon() { return *m_daemon; }

    // Starts the daemon (again, after a kill or a stop) and waits until it
    // owns its bus name.
    void start_daemon();
    // Stops it with SIGTERM (it saves) and expects it to end well.
    void stop_daemon();
    // Ends the daemon with SIGKILL, without a save, and waits until the bus
    // has let its name go.
    void kill_daemon();

    test_client& admin();
    // Registers login (a new account of that name) through Add.
    disk_user add_user(const std::string& login);
    test_client session_of(const disk_user& user);

    client_answer create(const std::string& user, const std::string& path, const std::string& fs = "ext4",
                         std::uint64_t size = default_size)
    {
        return create_disk(admin(), user, path, fs, size);
    }
    client_answer create(const disk_user& user, std::uint64_t size = default_size)
    {
        return create(user.who.login, user.image, "ext4", size);
    }
    // The key the session opener recovers; a failure fails the case.
    byte_vector disk_key(test_client& session, const std::string& password);
    // Mount with that key.
    void mount(test_client& session, const disk_user& user);
    int status_of(test_client& session);

    // Takes krtcc out of the kernel and puts it back (from the build tree:
    // the VM's copies lie under "/run", which the sandbox hides). A case
    // that ends with it out gets it back.
    void unload_krtcc();
    void load_krtcc();

    static constexpr std::uint64_t default_size = 16 << 20;

private:
    std::unique_ptr<daemon_sandbox> m_box;
    sandbox_process* m_daemon = nullptr;
    std::unique_ptr<test_client> m_admin;
    std::vector<std::string> m_loops_before;
    bool m_krtcc_unloaded = false;
};

// An error answer of that value and category.
void expect_error(const client_answer& answer, int value, const std::string& category);

}  // namespace nrvtest::vm
