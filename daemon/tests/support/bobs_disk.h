#pragma once
// bob's disk as the daemon's disk code sees it in-process, for root tests
// that run that code on a machine of the sandbox's own over the encrypting
// driver's stand-in (driver_stand_in.h): bob's disk of the case's
// file-system type, created (formatted through the stand-in and released
// again), and his session bound to him; carol is any other account. What a
// case asks of the disk goes below the bus, straight to the request's code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "database/database.h"
#include "driver_stand_in.h"
#include "session/transfer_session.h"
#include "testsupport/system_sandbox.h"
#include "testsupport/waiting_child.h"
#include "worker.h"

namespace nrvtest {

std::string read_file(const std::string& path);

// Runs the program with its arguments, output discarded; its exit status,
// 128 + the signal for one that was killed, -1 when it could not run.
int run(const std::vector<std::string>& command);

// The calling process becomes the account, for good.
bool become(const account& who);

// Whether the account gets into the directory: enters it or lists it.
bool enters(const account& who, const std::string& dir);

::testing::AssertionResult answers_success(const std::error_code& ec);

// Whether any mount, on top or beneath, sits on the directory.
bool anything_mounted_on(const std::string& dir);

// Whether a new file can be written on the directory's file system and
// read back.
bool writable(const std::string& dir, const std::string& name);

// How the owner lets go of his disk.
enum class way { unmount, force_unmount, close };

const char* name_of(way w);

class bobs_disk : public ::testing::Test {
protected:
    static constexpr std::uint64_t bob_id = 7;
    static inline const std::string image_path = "/var/nrvvd/bob.img";
    static inline const std::string directory = "/nrv/bob";

    // The sandbox, bob's directory, the stand-in, and bob's disk of that
    // type with his session; skips where the machine cannot have them.
    void set_up(const std::string& type);
    void TearDown() override;

    // A user's disk of the case's type, created under key at path, on
    // "/nrv/<login>", which is his; its status in image.
    void make_disk(std::uint64_t id, const std::string& login, const std::string& path, struct stat& image,
                   const std::vector<unsigned char>& key);

    // bob's image made anew under his key, as Create leaves a disk: its
    // file system fresh from mkfs, never mounted.
    void format();

    db::UserEntry& bob() { return *m_database.select_user_entry("bob"); }
    db::DiskState& state() { return bob().disk().state(); }

    // A request of bob's session (or another's), below the bus: the error
    // it answers.
    std::error_code request(database_worker work) { return request(work, m_session); }
    std::error_code request(database_worker work, transfer_session& session);

    std::error_code mount() { return mount_with(m_key); }

    // bob's Mount with that key; `forgotten` counts the wipes of the
    // request's key.
    std::error_code mount_with(const std::vector<unsigned char>& key, int* forgotten = nullptr);

    std::error_code let_go(way how);

    bool nothing_mounted() const;

    std::vector<std::string> loops_over_image() const;

    // Nothing of the disk left in the kernel, and nothing removed from under
    // a file system on the way.
    void expect_released();

    // An earlier run's mount of bob's disk through a FUSE helper of a file
    // system without Unix owners (the program at helper), left on his
    // directory over his disk's devices, which no state names; device is
    // their encrypting device.
    void leave_helper_mount(const std::string& helper, std::string& device);

    // One of the case's processes ends, which kept device (carol's copy of
    // the mounts, her descriptor): bob's next request releases all of his
    // disk.
    void end_holder(pid_t holder, const std::string& device);

    std::string m_type;
    std::unique_ptr<system_sandbox> m_sandbox;
    // The mount directories and images of other disks than bob's, for the
    // end of the case.
    std::vector<std::pair<std::string, struct stat>> m_others;
    account m_bob;
    account m_carol;
    std::unique_ptr<driver_stand_in> m_driver;
    std::vector<unsigned char> m_key = std::vector<unsigned char>(32, 0x5a);
    struct stat m_image {};
    Database m_database;
    transfer_session m_session;
    child_processes m_children;

private:
    void format_image(const std::string& path, const struct stat& image, const std::vector<unsigned char>& key);
};

}  // namespace nrvtest
