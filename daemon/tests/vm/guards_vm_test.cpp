// What keeps a disk safe on the real driver: image paths and sizes checked
// before anything is made, no mount on a symlink's target, a failed save
// that leaves nothing behind, no second mount of a disk after the daemon
// restarts, an image no account but root opens, a file system that goes
// read-only on errors, forced unmounts and the close of a session that end
// what uses the disk, and sessions that are not the owner's that cannot
// take it away.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "database/requests.h"
#include "disk_vm.h"
#include "foundation/nrvpath.h"
#include "session/system_iface.h"

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

constexpr int ended_within_ms = 30000;

bool read_only(const mount_entry& m)
{
    return ("," + m.options + ",").find(",ro,") != std::string::npos;
}

// A process of the account that keeps the disk busy: a shell that ignores
// SIGTERM with its working directory inside, or one holding a file of it
// open.
sandbox_process& shell_inside(system_sandbox& box, const account& as, const std::string& dir)
{
    return box.start({"/bin/sh", "-c", "trap '' TERM; cd '" + dir + "' && while :; do sleep 1; done"}, as);
}
sandbox_process& holding_open(system_sandbox& box, const account& as, const std::string& file)
{
    return box.start({"/bin/sh", "-c", "exec sleep 100000 < '" + file + "'"}, as);
}

// Waits until the process has its working directory or a file under dir,
// so that the test does not race its start.
void wait_inside(sandbox_process& p, const std::string& dir)
{
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        const std::string proc = "/proc/" + std::to_string(p.pid());
        if (fs::read_symlink(proc + "/cwd", ec).string().rfind(dir, 0) == 0)
            return;
        for (const auto& fd : fs::directory_iterator(proc + "/fd", ec))
            if (fs::read_symlink(fd.path(), ec).string().rfind(dir, 0) == 0)
                return;
        ::usleep(20000);
    }
    ADD_FAILURE() << "pid " << p.pid() << " never used " << dir;
}

void make_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// Whether the account may open the file with the shell's redirection ("<"
// to read, ">>" to write).
bool opens(system_sandbox& box, const account& as, const std::string& path, const std::string& redirection)
{
    return box.start({"/bin/sh", "-c", "exec 3" + redirection + "\"$0\"", path}, as).wait() == 0;
}

using SafeForms = DiskVm;

TEST_F(SafeForms, ImagePathsAndSizesOutsideTheRulesMakeNothing)
{
    const disk_user alice = add_user("alice");
    fs::create_directories("/var/nrvvd/sub");
    struct row {
        const char* what;
        std::string path;
        std::uint64_t size;
    };
    const row rows[] = {
        {"outside the image directories", "/var/tmp/alice.img", default_size},
        {"relative", "var/nrvvd/alice.img", default_size},
        {"with ..", "/var/nrvvd/../nrvvd/alice.img", default_size},
        {"with .", "/var/nrvvd/./alice.img", default_size},
        {"with an empty component", "/var/nrvvd//alice.img", default_size},
        {"below the directory", "/var/nrvvd/sub/alice.img", default_size},
        {"the directory itself", "/var/nrvvd", default_size},
        // The daemon's own names there begin with ".".
        {"a name beginning with .", "/var/nrvvd/.alice.img", default_size},
        {"the daemon's name for an unfinished disk", "/var/nrvvd/.nrvctld-create-0d8a3f4e-5b1c-4e2a-9f7d-2c6b8e1a4f3d",
         default_size},
        {"of size 0", alice.image, 0},
        {"larger than any file", alice.image, 0x8000000000000000ULL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        expect_error(create("alice", r.path, "ext4", r.size), code::invalid_request, "nrvctl");
    }
    // In an image directory that others or the group may write.
    for (const mode_t mode : {0777, 0775}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(nrvpath::vd_image_dir, mode), 0);
        expect_error(create(alice), code::invalid_request, "nrvctl");
    }
    ASSERT_EQ(::chmod(nrvpath::vd_image_dir, 0755), 0);
    for (const char* made :
         {"/var/tmp/alice.img", "/var/nrvvd/alice.img", "/var/nrvvd/sub/alice.img", "/var/nrvvd/.alice.img",
          "/var/nrvvd/.nrvctld-create-0d8a3f4e-5b1c-4e2a-9f7d-2c6b8e1a4f3d"})
        EXPECT_FALSE(exists(made)) << made;

    // A symlink already at the path: EEXIST, its target untouched.
    make_file("/var/tmp/target", "not an image");
    fs::create_symlink("/var/tmp/target", alice.image);
    expect_error(create(alice), EEXIST, "system");
    EXPECT_TRUE(fs::is_symlink(alice.image));
    EXPECT_EQ(file_bytes("/var/tmp/target"), bytes_of("not an image"));
    fs::remove(alice.image);

    test_client session = session_of(alice);
    EXPECT_EQ(status_of(session), disk_status::none);
    EXPECT_TRUE(create(alice).ok);
}

TEST_F(SafeForms, NothingIsMountedThroughASymlinkedMountDirectory)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    const byte_vector key = disk_key(session, alice.password);
    const std::string dir = mount_dir("alice");
    fs::create_directories("/var/tmp/elsewhere");
    fs::rename(dir, dir + ".away");
    fs::create_directory_symlink("/var/tmp/elsewhere", dir);

    expect_error(call(session, sys::disk_manage::user::mount(), key), code::mount_dir_missing, "nrvctl");
    EXPECT_EQ(mount_at("/var/tmp/elsewhere").source, "");
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_EQ(status_of(session), disk_status::created);

    fs::remove(dir);
    fs::rename(dir + ".away", dir);
    ASSERT_TRUE(call(session, sys::disk_manage::user::mount(), key).ok);
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
}

// The service directory on a small tmpfs that is full by the time Create
// saves: the entry stays as it was, "database.bin" still loads with the
// user, and neither the image nor a device is left.
TEST_F(SafeForms, AFailedSaveAtCreateLeavesTheEntryAsItWas)
{
    const disk_user alice = add_user("alice");
    stop_daemon();
    const std::string service_dir = system_sandbox::default_service_dir;
    const std::string saved = "/var/tmp/service-files";
    fs::copy(service_dir, saved, fs::copy_options::recursive);
    ASSERT_EQ(::mount("tmpfs", service_dir.c_str(), "tmpfs", 0, "size=1m,mode=0755"), 0) << std::strerror(errno);
    fs::copy(saved, service_dir, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    {
        // Fill what is left.
        std::ofstream filler(service_dir + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            ;
    }

    box().journal().clear();
    const client_answer created = create(alice);
    EXPECT_FALSE(created.ok) << "the save had no room";
    EXPECT_TRUE(box().journal().wait_for(daemon_line(journal_priority::warning, "Unable to create a disk: ")))
        << created.describe();
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_FALSE(exists(alice.image));
    test_client session = session_of(alice);
    EXPECT_EQ(status_of(session), disk_status::none);
    EXPECT_EQ(session.call(sys::disk_manage::user::is_created()).status, 2u);
    EXPECT_TRUE(box().registered("alice"));

    // With room again the same request goes through.
    fs::remove(service_dir + "/filler");
    const client_answer again = create(alice);
    EXPECT_TRUE(again.ok) << again.describe();
    EXPECT_EQ(status_of(session), disk_status::created);
    stop_daemon();
    ::umount2(service_dir.c_str(), MNT_DETACH);
}

// A daemon killed with the disk mounted leaves its devices in place: the
// next one refuses a second mount, takes the stack over and releases it.
TEST_F(SafeForms, ARestartedDaemonAdoptsTheMountedDisk)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    byte_vector key;
    {
        test_client session = session_of(alice);
        key = disk_key(session, alice.password);
        ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    }
    const std::string device = mount_at(mount_dir("alice")).source;
    ASSERT_EQ(device.rfind("/dev/krtcc", 0), 0u);
    kill_daemon();
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    test_client session = session_of(alice);
    expect_error(call(session, sys::disk_manage::user::mount(), key), code::disk_mounted, "nrvctl");
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(loops_over(alice.image).size(), 1u);
    EXPECT_EQ(mount_at(mount_dir("alice")).source, device);
    const std::string uuid = disk_uuid(session);
    expect_error(call(session, sys::disk_manage::user::mount_uuid(), disk_control(uuid, key)), code::disk_mounted,
                 "nrvctl");
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(status_of(session), disk_status::mounted);

    const client_answer unmounted = session.call(sys::disk_manage::user::unmount());
    ASSERT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_EQ(mount_at(mount_dir("alice")).source, "");
    EXPECT_EQ(status_of(session), disk_status::unmounted);
}

// A disk's image is for root alone: its user never opens it, and a user
// who may write it changes the bytes under her own mounted file system. It
// is root's and 0600 after Create and while mounted; an image its user
// owns, as a Create once left it, is root's again from its next Mount on.
TEST_F(SafeForms, NoAccountButRootOpensADisksImage)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    const auto expect_roots_alone = [&](const char* when) {
        struct stat st {};
        ASSERT_EQ(::stat(alice.image.c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_uid, 0u) << when;
        EXPECT_EQ(st.st_gid, 0u) << when;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << when;
        EXPECT_FALSE(opens(box().sandbox(), alice.who, alice.image, "<")) << when;
        EXPECT_FALSE(opens(box().sandbox(), alice.who, alice.image, ">>")) << when;
    };
    expect_roots_alone("after Create");
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    expect_roots_alone("while mounted");
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);

    ASSERT_EQ(::chown(alice.image.c_str(), alice.who.uid, alice.who.gid), 0) << std::strerror(errno);
    ASSERT_TRUE(opens(box().sandbox(), alice.who, alice.image, ">>"));
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    expect_roots_alone("mounted again after its user owned it");
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
}

// An ext2/3/4 disk goes read-only on an error in its metadata, whatever its
// super-block says: one set to panic would take the whole machine down on
// a fault in bytes its user may have had a hand in.
TEST_F(SafeForms, AnExt4DiskSetToPanicOnErrorsIsMountedToGoReadOnly)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    sandbox_process& tune = box().sandbox().start({"/sbin/tune2fs", "-e", "panic", mount_at(dir).source});
    ASSERT_EQ(tune.wait(), 0) << tune.err();
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);

    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const mount_entry mounted = mount_at(dir);
    sandbox_process& dump = box().sandbox().start({"/sbin/dumpe2fs", "-h", mounted.source});
    ASSERT_EQ(dump.wait(), 0) << dump.err();
    EXPECT_TRUE(std::regex_search(dump.out(), std::regex("\nErrors behavior: +Panic\n"))) << dump.out();
    EXPECT_NE(("," + mounted.options + ",").find(",errors=remount-ro,"), std::string::npos) << mounted.options;
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
}

using ForcedUnmount = DiskVm;

TEST_F(ForcedUnmount, EndsWhatUsesTheDiskAndReleasesTheDevices)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    make_file(dir + "/held", "busy");
    sandbox_process& shell = shell_inside(box().sandbox(), alice.who, dir);
    sandbox_process& holder = holding_open(box().sandbox(), alice.who, dir + "/held");
    wait_inside(shell, dir);
    wait_inside(holder, dir);

    // Busy, a plain Unmount leaves the disk mounted read-only.
    expect_error(session.call(sys::disk_manage::user::unmount()), EBUSY, "generic");
    const mount_entry busy = mount_at(dir);
    EXPECT_EQ(busy.source.rfind("/dev/krtcc", 0), 0u);
    EXPECT_TRUE(read_only(busy)) << busy.options;
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(status_of(session), disk_status::mounted);
    EXPECT_TRUE(shell.running());

    const client_answer forced = session.call(sys::disk_manage::user::force_unmount());
    ASSERT_TRUE(forced.ok) << forced.describe();
    EXPECT_NE(shell.wait(ended_within_ms), sandbox_process::still_running);
    EXPECT_NE(holder.wait(ended_within_ms), sandbox_process::still_running);
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_EQ(status_of(session), disk_status::unmounted);
}

TEST_F(ForcedUnmount, CloseOfTheUsersSessionReleasesTheDiskBeforeItIsAnswered)
{
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    make_file(dir + "/held", "busy");
    sandbox_process& shell = shell_inside(box().sandbox(), alice.who, dir);
    sandbox_process& holder = holding_open(box().sandbox(), alice.who, dir + "/held");
    wait_inside(shell, dir);
    wait_inside(holder, dir);

    const client_answer closed = session.close();
    ASSERT_TRUE(closed.ok) << closed.describe();
    // Already done when the answer came.
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_NE(shell.wait(ended_within_ms), sandbox_process::still_running);
    EXPECT_NE(holder.wait(ended_within_ms), sandbox_process::still_running);

    test_client again = session_of(alice);
    EXPECT_EQ(status_of(again), disk_status::unmounted);
}

using Attacks = DiskVm;

// Sessions that are not the owner's: another account's, naming the victim
// in GetContainer, and root's, completed on key material of its own. Their
// ForceUnmount and Close leave the disk mounted and its user's processes
// running; Remove of the victim is refused while the disk is mounted.
TEST_F(Attacks, OthersCannotUnmountOrRemoveAMountedDisk)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    sandbox_process& shell = shell_inside(box().sandbox(), alice.who, dir);
    wait_inside(shell, dir);
    const std::string device = mount_at(dir).source;

    {
        test_client other = box().sandbox().start_client(bob.who);
        ASSERT_TRUE(other.open().ok);
        expect_error(other.ask({"get-container", "alice"}), code::user_not_found, "database");
        other.call(sys::disk_manage::user::force_unmount());
        other.close();
    }
    {
        test_client intruder = box().sandbox().start_client();
        ASSERT_TRUE(intruder.open().ok);
        ASSERT_TRUE(intruder.ask({"get-container", "alice"}).ok);
        for (const char* step : {"auth-own", "switch", "private", "setup", "complete"})
            intruder.ask({step});
        const client_answer forced = intruder.call(sys::disk_manage::user::force_unmount());
        EXPECT_FALSE(forced.ok) << forced.describe();
        intruder.close();
    }
    EXPECT_EQ(mount_at(dir).source, device);
    EXPECT_TRUE(shell.running());
    EXPECT_EQ(krtcc_devices().size(), 1u);

    expect_error(call(admin(), sys::user_manage::admin::remove(), Container::Profile("alice", "").serialize()),
                 code::disk_mounted, "nrvctl");
    EXPECT_EQ(mount_at(dir).source, device);
    EXPECT_EQ(status_of(session), disk_status::mounted);

    // The owner's own forced unmount still works.
    ASSERT_TRUE(session.call(sys::disk_manage::user::force_unmount()).ok);
    EXPECT_NE(shell.wait(ended_within_ms), sandbox_process::still_running);
}

// A removed user's session outlives the entry; the identifier goes to the
// next user registered, whose disk that session must not reach.
TEST_F(Attacks, ARemovedUsersSessionCannotReachTheNextUsersDisk)
{
    const disk_user alice = add_user("alice");
    test_client stale = session_of(alice);
    ASSERT_TRUE(call(admin(), sys::user_manage::admin::remove(), Container::Profile("alice", "").serialize()).ok);
    const disk_user carol = add_user("carol");
    ASSERT_TRUE(create(carol).ok);
    test_client session = session_of(carol);
    ASSERT_NO_FATAL_FAILURE(mount(session, carol));
    const std::string dir = mount_dir("carol");
    const std::string device = mount_at(dir).source;

    const auto refused = [&](const dbus_iface::iface& request) {
        SCOPED_TRACE(request.method());
        EXPECT_FALSE(stale.call(request).ok);
        EXPECT_EQ(mount_at(dir).source, device);
    };
    refused(sys::disk_manage::user::unmount());
    refused(sys::disk_manage::user::force_unmount());
    stale.close();
    EXPECT_EQ(mount_at(dir).source, device);
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(status_of(session), disk_status::mounted);
    ASSERT_TRUE(session.call(sys::disk_manage::user::unmount()).ok);
}

}  // namespace
}  // namespace nrvtest::vm
