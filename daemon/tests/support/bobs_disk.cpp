#include "bobs_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "disk_devices.h"
#include "disk_handler.h"
#include "foundation/nrvpath.h"
#include "foundation/store_manager.h"
#include "loop_device.h"
#include "mount_ops.h"
#include "mount_table.h"
#include "session/route.h"
#include "stop_session_handler.h"
#include "testsupport/eventually.h"

namespace nrvtest {

namespace {

namespace fs = std::filesystem;

// btrfs asks for some 110 MiB at least, xfs for 300.
std::uintmax_t image_size(const std::string& type)
{
    // Shifting by 20 counts MiB: xfs gets 320 MiB, btrfs 160 MiB, every other type 8 MiB.
    return type == "xfs"     ? std::uintmax_t{320} << 20
           : type == "btrfs" ? std::uintmax_t{160} << 20
                             : std::uintmax_t{8} << 20;
}

}  // namespace

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    // A file that cannot be opened reads as an empty string, since the failed stream yields no
    // characters.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::vector<std::string>& command)
{
    const pid_t pid = ::fork();
    // In the child, output and errors go to /dev/null; execv does no PATH search, so command[0]
    // must be a full path, and 127 reports a failed exec.
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        // The pointers borrow command's strings, which stay alive until execv replaces the
        // process.
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by signal 9, for instance, answers 137; a failed fork or wait answers -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool become(const account& who)
{
    // Groups are given up before the uid, because once the uid is no longer root the group calls
    // would be refused.
    return ::setgroups(0, nullptr) == 0 && ::setresgid(who.gid, who.gid, who.gid) == 0 &&
           ::setresuid(who.uid, who.uid, who.uid) == 0;
}

bool enters(const account& who, const std::string& dir)
{
    // The switch happens in a child, so the test process keeps root.
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool in = become(who);
        if (in) {
            DIR* listing = ::opendir(dir.c_str());
            in = ::chdir(dir.c_str()) == 0 || listing != nullptr;
            if (listing != nullptr)
                ::closedir(listing);
        }
        ::_exit(in ? 0 : 1);
    }
    int status = 0;
    // True only for a child that exited normally with 0.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

::testing::AssertionResult answers_success(const std::error_code& ec)
{
    if (!ec)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "answered " << ec.category().name() << " " << ec.value() << ": "
                                         << ec.message();
}

bool anything_mounted_on(const std::string& dir)
{
    std::error_code ec;
    const std::vector<sys::mount_entry> table = sys::read_mount_table(ec);
    // An unreadable mount table counts as something mounted, so callers never take a failed read
    // for an empty directory.
    return ec ||
           std::any_of(table.begin(), table.end(), [&dir](const sys::mount_entry& m) { return m.mount_point == dir; });
}

bool writable(const std::string& dir, const std::string& name)
{
    struct statvfs vfs {};
    // A read-only file system answers false before any write is tried.
    if (::statvfs(dir.c_str(), &vfs) != 0 || (vfs.f_flag & ST_RDONLY) != 0)
        return false;
    {
        // The file holds its own name; the inner scope closes the stream before it is read back.
        std::ofstream out(dir + "/" + name);
        out << name;
        out.flush();
        if (!out)
            return false;
    }
    return read_file(dir + "/" + name) == name;
}

const char* name_of(way w)
{
    switch (w) {
    case way::unmount:
        return "Unmount";
    case way::force_unmount:
        return "ForceUnmount";
    case way::close:
        return "Close";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

void bobs_disk::set_up(const std::string& type)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for the sandbox, loop devices and mounts";
    if (::access((std::string(nrvpath::mkfs_prefix) + type).c_str(), X_OK) != 0)
        GTEST_SKIP() << "needs mkfs." << type << " (scripts/install-deps.sh)";
    m_type = type;
    m_sandbox = std::make_unique<system_sandbox>(system_sandbox::options{false, false});
    m_bob = m_sandbox->add_account("bob");
    m_carol = m_sandbox->add_account("carol");
    // The image and mount directories are made world-readable, mode 0755.
    for (const char* dir : {nrvpath::vd_image_dir, nrvpath::vd_mount_dir}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms(0755));
    }
    // A directory left behind by an earlier run makes mkdir fail, and so the case fails.
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(directory.c_str(), m_bob.uid, m_bob.gid), 0);
    m_driver = std::make_unique<driver_stand_in>();

    // The disk is in the database before the session is bound to bob's entry and opened.
    ASSERT_NO_FATAL_FAILURE(make_disk(bob_id, "bob", image_path, m_image, m_key));
    m_session.set_role(false);
    m_session.bind_entry(bob_id, "bob");
    m_session.open();
}

void bobs_disk::make_disk(std::uint64_t id, const std::string& login, const std::string& path, struct stat& image,
                          const std::vector<unsigned char>& key)
{
    // Creates an empty file or truncates an existing one, so the image always starts at size zero.
    std::ofstream(path).flush();
    fs::permissions(path, fs::perms(0600));
    // The device and inode recorded here are what TearDown searches loop devices by; resizing the
    // same file keeps them.
    ASSERT_EQ(::lstat(path.c_str(), &image), 0);
    ASSERT_NO_FATAL_FAILURE(format_image(path, image, key));

    db::UserEntry user(id);
    user.set_name(login);
    // Each user's container is his own.
    user.set_container(
        std::vector<unsigned char>(login.begin(), login.end()),
        [](const std::vector<unsigned char>& container) { return container; }, 0);
    db::DiskEntry& disk = user.disk();
    disk.set_path(path);
    disk.set_mount_directory(nrvpath::vd_mount_dir + std::string("/") + login);
    disk.set_fs(m_type);
    disk.set_status(DiskStateInfo::created);
    std::error_code ec;
    ASSERT_TRUE(m_database.insert_user_entry(std::move(user), ec)) << ec.message();
}

void bobs_disk::format()
{
    // Fatal assertions inside format_image return only from it, so a caller must check for fatal
    // failures itself.
    format_image(image_path, m_image, m_key);
}

void bobs_disk::format_image(const std::string& path, const struct stat& image, const std::vector<unsigned char>& key)
{
    // Zeros again in the same file: a mkfs leaves a device that holds a
    // file system alone.
    fs::resize_file(path, 0);
    // Cutting the file to zero and growing it again leaves the whole image zero-filled before
    // mkfs.
    fs::resize_file(path, image_size(m_type));
    // The stack attaches the image, adds the encrypting device under the key, formats that device,
    // and releases all of it again.
    disk_devices::stack devices;
    std::error_code ec;
    ASSERT_TRUE(devices.attach(path, image, ec)) << ec.message();
    ASSERT_TRUE(devices.add(key, ec)) << ec.message();
    ASSERT_TRUE(sys::mkfs(devices.krtcc_name(), m_type, ec)) << ec.message();
    ASSERT_TRUE(devices.release(ec)) << ec.message();
}

void bobs_disk::TearDown()
{
    // Children are ended first, so none of them still holds a mount or device.
    m_children.end_all();
    // A case skipped before the sandbox existed has nothing to undo.
    if (!m_sandbox)
        return;
    m_others.push_back({directory, m_image});
    for (const auto& [mounted_on, image] : m_others) {
        // Each detach removes the top mount; looping until it fails clears mounts stacked on the
        // directory.
        while (::umount2(mounted_on.c_str(), MNT_DETACH) == 0) {
        }
    }
    m_driver.reset();
    std::error_code ec;
    for (const auto& [mounted_on, image] : m_others) {
        for (const std::string& node : sys::find_loop_devices_backed_by(image.st_dev, image.st_ino, ec)) {
            sys::LoopDevice device;
            // Errors are collected in ec and ignored, so a device that cannot be restored is left
            // alone.
            if (device.restore(node, ec))
                device.drop(ec);
        }
    }
    m_sandbox.reset();
}

std::error_code bobs_disk::request(database_worker work, transfer_session& session)
{
    // Each request gets its own StoreManager.
    nrvl::StoreManager store;
    route::call call(session, store);
    std::error_code ec;
    work(call, m_database, ec);
    return ec;
}

std::error_code bobs_disk::mount_with(const std::vector<unsigned char>& key, int* forgotten)
{
    std::error_code ec;
    disk_handler::mount_disk(
        bob(), m_image, key,
        [forgotten] {
            // With a null counter, wipes of the key go uncounted.
            if (forgotten != nullptr)
                ++*forgotten;
        },
        ec);
    return ec;
}

std::error_code bobs_disk::let_go(way how)
{
    switch (how) {
    case way::unmount:
        return request(disk_handler::unmount);
    case way::force_unmount:
        return request(disk_handler::force_unmount);
    // Close skips the request path and calls the forced unmount of bob's disk directly.
    case way::close: {
        std::error_code ec;
        try_force_unmount_user_disk(bob(), ec);
        return ec;
    }
    }
    return {};
}

bool bobs_disk::nothing_mounted() const
{
    std::error_code ec;
    // An error from the lookup also answers false.
    return !sys::find_mount(directory, ec).has_value() && !ec;
}

std::vector<std::string> bobs_disk::loops_over_image() const
{
    std::error_code ec;
    // A failed search answers an empty list.
    return sys::find_loop_devices_backed_by(m_image.st_dev, m_image.st_ino, ec);
}

void bobs_disk::expect_released()
{
    EXPECT_TRUE(m_driver->devices().empty());
    EXPECT_TRUE(eventually([&] { return loops_over_image().empty(); }));
    EXPECT_EQ(m_driver->removed_while_held(), 0) << "a device was removed under a live file system";
}

void bobs_disk::end_holder(pid_t holder, const std::string& device)
{
    m_children.end(holder);
    // Waits until no one holds the device any more; bob's status request is then expected to
    // release the rest.
    ASSERT_TRUE(eventually([&] { return !disk_devices::held(device); }));
    EXPECT_TRUE(answers_success(request(disk_handler::get_status)));
    expect_released();
}

void bobs_disk::leave_helper_mount(const std::string& helper, std::string& device)
{
    {
        disk_devices::stack devices;
        std::error_code ec;
        ASSERT_TRUE(devices.attach(image_path, m_image, ec)) << ec.message();
        ASSERT_TRUE(devices.add(m_key, ec)) << ec.message();
        // The helper is given the encrypting device and bob's directory and must exit with 0.
        ASSERT_EQ(run({helper, devices.krtcc_name(), directory}), 0);
        device = devices.krtcc_name();
        db::DiskState forgotten;
        // The state the devices are handed to is dropped at the end of the scope, so no stored
        // state names them.
        devices.hand_over(forgotten);
    }
    std::error_code ec;
    const std::optional<sys::mount_entry> made = sys::find_mount(directory, ec);
    ASSERT_TRUE(made.has_value());
    // The mount must be the FUSE helper's block-device mount, not a kernel file system.
    ASSERT_EQ(made->fstype, "fuseblk");
}

}  // namespace nrvtest
