// Whom the forced unmount of a disk ends on the real driver: the owner's
// processes only. A process of another account or of root's that holds a
// file of the disk (the owner let it in) outlives her ForceUnmount and the
// close of her session; the disk stays mounted, read-only, until it lets go.
// And what her processes cannot do to the daemon: a forker on her disk
// holds no other account's request, and a process held in the kernel
// holds neither her forced unmount nor the close of her session.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "disk_vm.h"
#include "session/system_iface.h"
#include "testsupport/stalled_fuse.h"

namespace nrvtest::vm {
namespace {

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

constexpr int ended_within_ms = 30000;

// A process of the account with the file open on its standard input, once
// it has it open; or with its working directory in dir.
sandbox_process& on_disk(system_sandbox& box, const account& as, const std::string& file, const std::string& dir)
{
    sandbox_process& p = box.start({"/bin/sh", "-c",
                                    file.empty() ? "trap '' TERM; cd '" + dir + "' && while :; do sleep 1; done"
                                                 : "exec sleep 100000 < '" + file + "'"},
                                   as);
    const std::string proc = "/proc/" + std::to_string(p.pid());
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        const std::string there = fs::read_symlink(proc + (file.empty() ? "/cwd" : "/fd/0"), ec).string();
        if (there == (file.empty() ? dir : file))
            return p;
        ::usleep(20000);
    }
    ADD_FAILURE() << "pid " << p.pid() << " never reached " << (file.empty() ? dir : file);
    return p;
}

std::string text_of(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every process running the command with real user id uid, killed, until
// a look at "/proc" finds none but those that have ended.
void end_every(const std::string& command, uid_t uid)
{
    for (int round = 0; round < 100; ++round) {
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos ||
                text_of("/proc/" + pid + "/comm") != command + "\n")
                continue;
            std::istringstream status(text_of("/proc/" + pid + "/status"));
            for (std::string line; std::getline(status, line);) {
                // One that has ended holds nothing of the disk any more.
                if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos)
                    break;
                if (line.rfind("Uid:", 0) != 0)
                    continue;
                std::istringstream ids(line.substr(4));
                uid_t real = 0;
                if (ids >> real && real == uid) {
                    found = true;
                    ::kill(std::stoi(pid), SIGKILL);
                }
                break;
            }
        }
        if (!found)
            return;
        ::usleep(20000);
    }
    ADD_FAILURE() << command << " of uid " << uid << " keeps coming";
}

bool read_only(const mount_entry& m)
{
    return ("," + m.options + ",").find(",ro,") != std::string::npos;
}

// A process of the account held in the kernel by the FUSE file, its
// address space's lock taken (nrvtest_stall memory), once it is held.
sandbox_process& held_in_the_kernel(system_sandbox& box, const account& as, const std::string& program,
                                    const std::string& file)
{
    sandbox_process& p = box.start({program, "memory", file}, as);
    for (int i = 0; i < 3000 && p.out() != "stalled\n" && p.running(); ++i)
        ::usleep(20000);
    EXPECT_EQ(p.out(), "stalled\n") << p.err();
    return p;
}

using ForcedUnmount = DiskVm;

// Her forced unmount and her close end her own processes on the disk and
// none of another account's or root's; those keep the disk's file system
// alive, but neither on her directory nor read-only for her: the disk is
// unmounted for her, its devices kept, and her next Mount gives it back
// read-write. Once the others have let go, her next request releases the
// devices.
TEST_F(ForcedUnmount, EndsOnlyTheOwnersProcessesAndTakesADiskOthersHoldOffHerDirectory)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    const std::string device = mount_at(dir).source;
    const std::string held = dir + "/held";
    std::ofstream(held) << "busy";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(held.c_str(), 0644), 0);
    system_sandbox& machine = box().sandbox();
    sandbox_process& own = on_disk(machine, alice.who, "", dir);
    sandbox_process& bobs = on_disk(machine, bob.who, held, dir);
    sandbox_process& roots = on_disk(machine, account::root(), held, dir);

    const client_answer forced = session.call(sys::disk_manage::user::force_unmount());
    EXPECT_TRUE(forced.ok) << forced.describe();
    EXPECT_NE(own.wait(ended_within_ms), sandbox_process::still_running);
    EXPECT_TRUE(bobs.running());
    EXPECT_TRUE(roots.running());
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(status_of(session), disk_status::unmounted);
    EXPECT_EQ(text_of("/proc/" + std::to_string(roots.pid()) + "/fd/0"), "busy");

    // Her next Mount: the same file system, writable.
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const mount_entry again_mounted = mount_at(dir);
    EXPECT_EQ(again_mounted.source, device);
    EXPECT_FALSE(read_only(again_mounted)) << again_mounted.options;
    EXPECT_EQ(text_of(held), "busy");
    std::ofstream(dir + "/after") << "written";
    EXPECT_EQ(text_of(dir + "/after"), "written");

    // The close of her session: the same.
    sandbox_process& again = on_disk(machine, alice.who, "", dir);
    const client_answer closed = session.close();
    ASSERT_TRUE(closed.ok) << closed.describe();
    EXPECT_NE(again.wait(ended_within_ms), sandbox_process::still_running);
    EXPECT_TRUE(bobs.running());
    EXPECT_TRUE(roots.running());
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_EQ(krtcc_devices().size(), 1u);

    // Once they have let go, her next request releases the devices.
    for (sandbox_process* p : {&bobs, &roots}) {
        p->signal(SIGKILL);
        EXPECT_NE(p->wait(ended_within_ms), sandbox_process::still_running);
    }
    test_client next = session_of(alice);
    EXPECT_EQ(status_of(next), disk_status::unmounted);
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
}

// A process of hers that keeps starting children inside her disk, itself
// outside it: every round of her forced unmount finds new ones. The rounds
// are steps of the daemon's loop, and bob's request, sent while hers is
// being served, is answered before hers.
TEST_F(ForcedUnmount, AForkerOnTheDiskHoldsNoOtherAccountsRequest)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    test_client bobs = session_of(bob);
    const std::string dir = mount_dir("alice");
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    sandbox_process& forker = box().sandbox().start(
        {"/bin/sh", "-c", "trap '' TERM; while :; do (cd '" + dir + "' && exec sleep 1000) & sleep 0.01; done"},
        alice.who);
    const auto a_child_inside = [&] {
        std::istringstream children(
            text_of("/proc/" + std::to_string(forker.pid()) + "/task/" + std::to_string(forker.pid()) + "/children"));
        for (std::string child; children >> child;) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + child + "/cwd", ec) == dir)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 500 && !a_child_inside(); ++i)
        ::usleep(20000);
    ASSERT_TRUE(a_child_inside());

    box().journal().clear();
    ASSERT_TRUE(session.send({"call", sys::disk_manage::user::force_unmount().path(),
                              sys::disk_manage::user::force_unmount().interface(),
                              sys::disk_manage::user::force_unmount().method(), "-"}));
    ASSERT_TRUE(box().journal().wait_for(daemon_line(journal_priority::info, "Request to be processed: ForceUnmount")));
    const client_answer asked = bobs.call(sys::disk_manage::user::get_status());
    // Her disk as the daemon left it when it answered bob: still mounted
    // read-write while her processes are being ended; unmounted, or left
    // read-only by a busy unmount, once her forced unmount is over. Her
    // client may pass on an answer the daemon gave before bob's after it.
    const mount_entry meanwhile = mount_at(dir);
    const bool hers_answered_first = session.answered();
    EXPECT_TRUE(asked.ok) << asked.describe();
    EXPECT_FALSE(hers_answered_first) << "bob's request waited for her forced unmount";
    EXPECT_TRUE(!meanwhile.source.empty() && !read_only(meanwhile))
        << "bob's request waited for her forced unmount to end: " << meanwhile.source << " " << meanwhile.options;
    const client_answer forced = session.answer();
    EXPECT_TRUE(forced.ok || (forced.error == EBUSY && forced.category == "generic")) << forced.describe();

    // Her forced unmount took the disk off her directory, unless its last
    // try found hers on it still. A child that came in after the ending's
    // last look lives on in the disk's file system, which keeps its
    // devices: once the forker and what it left are gone, her next request
    // releases them.
    forker.signal(SIGKILL);
    EXPECT_NE(forker.wait(ended_within_ms), sandbox_process::still_running);
    end_every("sleep", alice.who.uid);
    if (status_of(session) == disk_status::mounted) {
        const client_answer again = session.call(sys::disk_manage::user::force_unmount());
        EXPECT_TRUE(again.ok) << again.describe();
    }
    EXPECT_EQ(mount_at(dir).source, "");
    for (int i = 0; i < 100 && !krtcc_devices().empty(); ++i) {
        EXPECT_EQ(status_of(session), disk_status::unmounted);
        ::usleep(50000);
    }
    EXPECT_TRUE(krtcc_devices().empty());
}

// On Debian 12's kernel a read of a process's mappings waits for its
// address space's lock: a process held in the kernel with that lock taken
// (a read of its own memory waiting on a FUSE server that never answers,
// a second thread queued to map memory) would hold whoever reads them.
// Bob's such process holds neither her forced unmount nor the close of her
// session; one of hers, outside the disk, is named in the log as not
// answering, and does not keep a disk it does not use.
TEST_F(ForcedUnmount, AProcessHeldInTheKernelHoldsNeitherTheForcedUnmountNorTheClose)
{
    const disk_user alice = add_user("alice");
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(alice).ok);
    test_client session = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const std::string dir = mount_dir("alice");
    system_sandbox& machine = box().sandbox();
    const std::string stall = machine.install_program(NRVTEST_STALL);
    const std::string held = "/run/nrvtest/fuse";
    ASSERT_TRUE(fs::create_directories(held));
    nrvtest::stalled_fuse fuse(held);
    sandbox_process& bobs = held_in_the_kernel(machine, bob.who, stall, fuse.file());
    sandbox_process& hers = held_in_the_kernel(machine, alice.who, stall, fuse.file());
    const auto named = daemon_line(journal_priority::warning, "did not answer in time count as using the disk on " +
                                                                  dir + ": " + std::to_string(hers.pid()));

    const client_answer forced = session.call(sys::disk_manage::user::force_unmount());
    ASSERT_TRUE(forced.ok) << forced.describe();
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(box().journal().wait_for(named));

    box().journal().clear();
    ASSERT_NO_FATAL_FAILURE(mount(session, alice));
    const client_answer closed = session.close();
    ASSERT_TRUE(closed.ok) << closed.describe();
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(box().journal().wait_for(named));
    EXPECT_TRUE(bobs.running());
    EXPECT_TRUE(hers.running());
    fuse.release();
}

}  // namespace
}  // namespace nrvtest::vm
