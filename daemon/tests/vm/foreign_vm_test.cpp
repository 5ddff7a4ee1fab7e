// Mounts on a user's directory that are not her disk's: a file system that
// names another user's encrypting device as its source (what a FUSE file
// system mounted with that fsname shows; here a tmpfs, mounted by root), and
// mounts stacked on her disk. The daemon, restarted or not, never takes
// such a mount for her disk: her requests answer an error or act on her
// own disk only, and the other users' disks, processes and files stay.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "disk_vm.h"
#include "session/system_iface.h"

namespace nrvtest::vm {
namespace {

namespace sys = dbus_iface::system;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What lies on the disk itself, not in the page cache: written back, the
// caches dropped, read again.
std::string read_from_disk(const std::string& path)
{
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    return read_file(path);
}

// Whether a new file can be written to the directory and synced.
bool writes_through(const std::string& directory)
{
    const std::string path = directory + "/written";
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
    ::close(fd);
    return written;
}

using ForeignMounts = DiskVm;

// Alice's directory covered by a tmpfs that bears the name of another
// user's device: bob's, of her disk's size, or dave's, of another size.
// The daemon stopped or killed and started again: it does not adopt her
// disk, and her Mount, Unmount, ForceUnmount and Close act on nothing of
// the other user's: his shell inside his disk lives, his disk stays
// mounted on its device and his files read back from it. Once the tmpfs
// is gone, her own disk is hers to release.
TEST_F(ForeignMounts, ANameOfAnotherUsersDeviceIsNotHisDevice)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    const disk_user dave = add_user("dave");
    ASSERT_TRUE(create(alice).ok);
    ASSERT_TRUE(create(bob).ok);
    ASSERT_TRUE(create(dave, default_size + (8 << 20)).ok);
    const struct {
        int signal;
        const disk_user* victim;
    } rounds[] = {{SIGTERM, &bob}, {SIGKILL, &bob}, {SIGTERM, &dave}, {SIGKILL, &dave}};
    for (const auto& round : rounds) {
        const disk_user& victim = *round.victim;
        SCOPED_TRACE(std::string(round.signal == SIGTERM ? "SIGTERM, " : "SIGKILL, ") + victim.who.login + "'s device");
        for (const disk_user* user : {&alice, &bob, &dave}) {
            test_client session = session_of(*user);
            ASSERT_NO_FATAL_FAILURE(mount(session, *user));
        }
        const std::string theirs = mount_dir(victim.who.login);
        const std::string device = mount_at(theirs).source;
        ASSERT_EQ(device.rfind("/dev/krtcc", 0), 0u) << device;
        std::ofstream(theirs + "/notes") << "unsaved work";
        sandbox_process& shell =
            box().sandbox().start({"/bin/sh", "-c", "cd '" + theirs + "' && while :; do sleep 1; done"}, victim.who);
        const std::string mine = mount_dir("alice");
        const std::string own_device = mount_at(mine).source;
        ASSERT_EQ(::mount(device.c_str(), mine.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);

        if (round.signal == SIGTERM)
            stop_daemon();
        else
            kill_daemon();
        ASSERT_NO_FATAL_FAILURE(start_daemon());

        {
            test_client session = session_of(alice);
            const byte_vector key = disk_key(session, alice.password);
            expect_error(call(session, sys::disk_manage::user::mount(), key), code::disk_mounted, "nrvctl");
            const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
            EXPECT_FALSE(unmounted.ok) << unmounted.describe();
            const client_answer forced = session.call(sys::disk_manage::user::force_unmount());
            EXPECT_FALSE(forced.ok) << forced.describe();
            EXPECT_TRUE(session.close().ok);
        }
        EXPECT_TRUE(shell.running()) << "a process on " << victim.who.login << "'s disk was ended";
        EXPECT_EQ(mount_at(theirs).source, device);
        EXPECT_EQ(mount_at(mine).source, device) << "the tmpfs was taken away";
        EXPECT_EQ(read_from_disk(theirs + "/notes"), "unsaved work");
        EXPECT_TRUE(writes_through(theirs));
        EXPECT_EQ(krtcc_devices().size(), 3u);

        ASSERT_EQ(::umount2(mine.c_str(), 0), 0) << std::strerror(errno);
        ASSERT_EQ(mount_at(mine).source, own_device);
        shell.signal(SIGKILL);
        shell.wait();
        for (const disk_user* user : {&alice, &bob, &dave}) {
            SCOPED_TRACE(user->who.login);
            test_client session = session_of(*user);
            if (user == &alice) {
                // Her own stack now: taken over by her Mount, then released.
                const byte_vector key = disk_key(session, alice.password);
                expect_error(call(session, sys::disk_manage::user::mount(), key), code::disk_mounted, "nrvctl");
            }
            const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
            EXPECT_TRUE(unmounted.ok) << unmounted.describe();
            EXPECT_EQ(mount_at(mount_dir(user->who.login)).source, "");
            EXPECT_TRUE(loops_over(user->image).empty());
        }
        EXPECT_TRUE(krtcc_devices().empty());
    }
}

// A mount stacked on alice's mounted disk: a tmpfs, or her own disk bound
// onto its directory again. Her Unmount, ForceUnmount or Close does not
// release the disk under it: the answer says the disk is busy (the Close
// is no success), a process
// on the tmpfs lives, her disk stays mounted on its device, which stays,
// and the next device the driver adds (carol's Mount) is not in the way
// of a leftover. Once the stacked mount is gone, her Unmount releases her
// disk.
TEST_F(ForeignMounts, AMountStackedOnTheDiskKeepsItFromBeingReleased)
{
    const disk_user alice = add_user("alice");
    const disk_user carol = add_user("carol");
    ASSERT_TRUE(create(alice).ok);
    ASSERT_TRUE(create(carol).ok);
    const std::string mine = mount_dir("alice");
    enum class way { unmount, force, close };
    const struct {
        const char* what;
        bool bind;
        way how;
    } rows[] = {
        {"a tmpfs, Unmount", false, way::unmount},
        {"a tmpfs, ForceUnmount", false, way::force},
        {"a tmpfs, Close", false, way::close},
        {"the disk bound onto itself, Unmount", true, way::unmount},
        {"the disk bound onto itself, Close", true, way::close},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::optional<test_client> session(session_of(alice));
        ASSERT_NO_FATAL_FAILURE(mount(*session, alice));
        const std::string device = mount_at(mine).source;
        std::ofstream(mine + "/notes") << "kept";
        const int stacked = row.bind ? ::mount(mine.c_str(), mine.c_str(), nullptr, MS_BIND, nullptr)
                                     : ::mount("tmpfs", mine.c_str(), "tmpfs", 0, "size=64k,mode=0777");
        ASSERT_EQ(stacked, 0) << std::strerror(errno);
        // A process on the tmpfs for the ways that end processes; the plain
        // Unmount meets an idle one, which an unmount would take away.
        sandbox_process* shell = nullptr;
        if (!row.bind && row.how != way::unmount) {
            shell = &box().sandbox().start({"/bin/sh", "-c", "cd '" + mine + "' && exec sleep 100000"}, alice.who);
            const std::string cwd = "/proc/" + std::to_string(shell->pid()) + "/cwd";
            std::error_code ec;
            for (int i = 0; i < 500 && std::filesystem::read_symlink(cwd, ec).string() != mine; ++i)
                ::usleep(20000);
        }

        switch (row.how) {
        case way::unmount:
            expect_error(session->call(sys::disk_manage::user::unmount()), EBUSY, "generic");
            break;
        case way::force:
            expect_error(session->call(sys::disk_manage::user::force_unmount()), EBUSY, "generic");
            break;
        case way::close:
            // Closed, but never answered as a success while her disk is
            // still on her directory.
            EXPECT_FALSE(session->close().ok);
            session.reset();
            session.emplace(session_of(alice));
            break;
        }
        EXPECT_EQ(status_of(*session), disk_status::mounted);
        if (shell != nullptr) {
            EXPECT_TRUE(shell->running()) << "her process on the tmpfs was ended";
            shell->signal(SIGKILL);
            shell->wait();
        }
        EXPECT_EQ(krtcc_devices().size(), 1u);
        EXPECT_EQ(loops_over(alice.image).size(), 1u);
        if (!row.bind) {
            ASSERT_EQ(::umount2(mine.c_str(), 0), 0) << std::strerror(errno);
        }
        EXPECT_EQ(mount_at(mine).source, device);
        EXPECT_EQ(read_from_disk(mine + "/notes"), "kept");

        {
            test_client other = session_of(carol);
            ASSERT_NO_FATAL_FAILURE(mount(other, carol));
            EXPECT_EQ(krtcc_devices().size(), 2u);
            EXPECT_TRUE(other.call(sys::disk_manage::user::unmount()).ok);
        }
        const client_answer unmounted = session->call(sys::disk_manage::user::unmount());
        EXPECT_TRUE(unmounted.ok) << unmounted.describe();
        EXPECT_EQ(mount_at(mine).source, "");
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_over(alice.image).empty());
    }
}

}  // namespace
}  // namespace nrvtest::vm
