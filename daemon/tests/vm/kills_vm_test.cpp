// Whom the forced unmount of a disk ends on the real driver: the owner's
// processes only. A process of another account or of root's that holds a
// file of the disk (the owner let it in) outlives her ForceUnmount and the
// close of her session; the disk stays mounted, read-only, until it lets go.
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

bool read_only(const mount_entry& m)
{
    return ("," + m.options + ",").find(",ro,") != std::string::npos;
}

using ForcedUnmount = DiskVm;

TEST_F(ForcedUnmount, EndsOnlyTheOwnersProcessesAndLeavesADiskOthersHoldMounted)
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

    expect_error(session.call(sys::disk_manage::user::force_unmount()), EBUSY, "generic");
    EXPECT_NE(own.wait(ended_within_ms), sandbox_process::still_running);
    EXPECT_TRUE(bobs.running());
    EXPECT_TRUE(roots.running());
    const mount_entry busy = mount_at(dir);
    EXPECT_EQ(busy.source, device);
    EXPECT_TRUE(read_only(busy)) << busy.options;
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(status_of(session), disk_status::mounted);

    // The close of her session: the same.
    sandbox_process& again = on_disk(machine, alice.who, "", dir);
    const client_answer closed = session.close();
    ASSERT_TRUE(closed.ok) << closed.describe();
    EXPECT_NE(again.wait(ended_within_ms), sandbox_process::still_running);
    EXPECT_TRUE(bobs.running());
    EXPECT_TRUE(roots.running());
    EXPECT_EQ(text_of("/proc/" + std::to_string(roots.pid()) + "/fd/0"), "busy");
    EXPECT_EQ(mount_at(dir).source, device);
    EXPECT_EQ(krtcc_devices().size(), 1u);

    // Once they have let go, her next forced unmount takes the disk down.
    for (sandbox_process* p : {&bobs, &roots}) {
        p->signal(SIGKILL);
        EXPECT_NE(p->wait(ended_within_ms), sandbox_process::still_running);
    }
    test_client next = session_of(alice);
    EXPECT_EQ(status_of(next), disk_status::mounted);
    const client_answer forced = next.call(sys::disk_manage::user::force_unmount());
    ASSERT_TRUE(forced.ok) << forced.describe();
    EXPECT_EQ(mount_at(dir).source, "");
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(alice.image).empty());
    EXPECT_EQ(status_of(next), disk_status::unmounted);
}

}  // namespace
}  // namespace nrvtest::vm
