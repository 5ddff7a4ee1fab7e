// What the daemon answers on the real driver while a process sleeps in the
// kernel with a lock the daemon's own steps take (lock_holders.h): another
// account's quota query of a disk's file system, named by its device, holds
// the file system's end; the owner's listing of her own disk's root holds a
// change of that root, as a Mount of kept devices or a restarted daemon's
// adoption would make it. Every request is answered within a bound, the
// daemon ends and starts, and the root stays as its owner made it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "disk_vm.h"
#include "lock_holders.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "testsupport/eventually.h"
#include "testsupport/mount_copy.h"
#include "testsupport/waiting_child.h"

#ifndef NRVTEST_STALL
#error "NRVTEST_STALL must name nrvtest_stall"
#endif

namespace nrvtest::vm {
namespace {

namespace sys = dbus_iface::system;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> step(const dbus_iface::iface& method, const std::string& payload = "-")
{
    return {"call", method.path(), method.interface(), method.method(), payload};
}

class HeldLocks : public DiskVm {
protected:
    void SetUp() override
    {
        DiskVm::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_holders = std::make_unique<lock_holders>(box().sandbox(), NRVTEST_STALL);
    }

    void TearDown() override
    {
        // The holders first: the daemon may sleep on what they hold, and
        // no signal ends a process that sleeps so.
        if (m_holders) {
            EXPECT_TRUE(m_holders->let_go()) << "a holder did not end once the server let go";
        }
        if (m_restarted != nullptr && m_restarted->running()) {
            m_restarted->signal(SIGTERM);
            EXPECT_EQ(m_restarted->wait(answered_within_ms), 0) << m_restarted->err();
        }
        m_children.end_all();
        DiskVm::TearDown();
    }

    client_answer ask(test_client& session, const dbus_iface::iface& method, const byte_vector& payload = {})
    {
        return session.ask(step(method, hex(payload)), answered_within_ms);
    }

    // Once nothing holds the owner's device any more, her next request
    // releases it and the loop device under it.
    void expect_released_once_free(const std::string& device, const disk_user& owner)
    {
        ASSERT_TRUE(
            eventually([&device] { return !device_held(device); }, std::chrono::milliseconds(answered_within_ms)))
            << device << " stays held once everything let go";
        test_client session = session_of(owner);
        const client_answer status = ask(session, sys::disk_manage::user::get_status());
        EXPECT_TRUE(status.ok) << status.describe();
        EXPECT_TRUE(krtcc_devices().empty());
        EXPECT_TRUE(loops_holding(owner.image).empty());
    }

    std::unique_ptr<lock_holders> m_holders;
    sandbox_process* m_restarted = nullptr;
    child_processes m_children;
};

// carol asks for the quota state of bob's mounted ext4 into the page, naming
// its device, and bob then writes his last words; bob's Unmount, which ends
// his file system, is answered with success, nothing of his disk stays on
// his directory, and alice's GetStatus is answered meanwhile. Once it is
// answered, his last words are on his device (read past every cache), her
// query still held: the end of his file system waits behind her query, and
// the kernel's writeback passes over it meanwhile. Once carol lets go,
// bob's next request releases his devices, and his next Mount gives him
// his files.
TEST_F(HeldLocks, AnotherAccountsQuotaQueryHoldsNoUnmount)
{
    const disk_user bob = add_user("bob");
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(bob).ok);
    const account carol = box().sandbox().add_account("carol");
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(his, bob));
    std::ofstream(dir + "/notes") << "bob's notes";
    const std::string device = mount_at(dir).source;
    std::string why;
    ASSERT_TRUE(quota_query_taken(device, why)) << "ext4 does not take the quota query here: " << why;
    ASSERT_EQ(m_holders->hold("quota", device, carol, why), lock_holders::outcome::held) << why;
    ASSERT_TRUE(write_last_words(dir + "/last words"));

    ASSERT_TRUE(his.send(step(sys::disk_manage::user::unmount())));
    // alice asks once bob's request is under way.
    EXPECT_TRUE(eventually([&dir] { return mounts_on(dir) == 0; }, std::chrono::milliseconds(answered_within_ms)))
        << "bob's disk stays on his directory";
    const client_answer status = ask(hers, sys::disk_manage::user::get_status());
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol's query holds bob's file system: " << status.describe();
    const client_answer unmounted = his.answer(answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << "bob's Unmount while carol's query holds his file system: " << unmounted.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    const std::optional<std::size_t> kept = last_words_on(device);
    EXPECT_TRUE(kept) << device << " cannot be read past the cache";
    EXPECT_EQ(kept.value_or(0), last_words_sectors) << "sectors of bob's last words on his device once his Unmount "
                                                       "was answered, carol's query held";
    // The daemon answers late if at all: nothing after this is worth
    // asking.
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "carol's query did not come free";
    ASSERT_NO_FATAL_FAILURE(expect_released_once_free(device, bob));
    test_client again = session_of(bob);
    ASSERT_NO_FATAL_FAILURE(mount(again, bob));
    EXPECT_EQ(read_file(dir + "/notes"), "bob's notes");
    EXPECT_TRUE(read_file(dir + "/last words") == last_words()) << "bob's last words are not what he wrote";
    const client_answer last = ask(again, sys::disk_manage::user::unmount());
    EXPECT_TRUE(last.ok) << last.describe();
    EXPECT_EQ(mounts_on(dir), 0);
}

// bob's devices kept after his Unmount for his own copy of his mount; in
// that copy he opens his disk's root to all (0755, as he may) and lists it
// into the page. His Mount, which mounts that living file system again, is
// answered with success, alice's GetStatus meanwhile, and his root stays as
// he made it.
TEST_F(HeldLocks, TheOwnersListerOfHerKeptRootHoldsNoMount)
{
    const disk_user bob = add_user("bob");
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(bob).ok);
    const std::string dir = mount_dir("bob");
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    ASSERT_NO_FATAL_FAILURE(mount(his, bob));
    std::ofstream(dir + "/notes") << "bob's notes";
    const std::string device = mount_at(dir).source;
    const pid_t copy = start_mount_copy(box().sandbox(), bob.who, m_children.pids());
    ASSERT_GT(copy, 0) << "no copy of the mounts for bob";
    const client_answer kept = ask(his, sys::disk_manage::user::unmount());
    ASSERT_TRUE(kept.ok) << "bob's Unmount: " << kept.describe();
    ASSERT_TRUE(device_held(device)) << "bob's copy no longer holds " << device;
    const std::string root = in_mount_copy(copy, dir);
    sandbox_process& opened = box().sandbox().start({"/bin/chmod", "0755", root}, bob.who);
    ASSERT_EQ(opened.wait(answered_within_ms), 0) << opened.err();
    const byte_vector key = disk_key(his, bob.password);
    std::string why;
    ASSERT_EQ(m_holders->hold("list", root, bob.who, why), lock_holders::outcome::held) << why;

    ASSERT_TRUE(his.send(step(sys::disk_manage::user::mount(), hex(key))));
    const client_answer status = ask(hers, sys::disk_manage::user::get_status());
    EXPECT_TRUE(status.ok) << "alice's GetStatus while bob lists his kept root: " << status.describe();
    const client_answer mounted = his.answer(answered_within_ms);
    EXPECT_TRUE(mounted.ok) << "bob's Mount while he lists his kept root: " << mounted.describe();
    EXPECT_EQ(mounts_on(dir), 1);
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_uid, bob.who.uid);
    EXPECT_EQ(st.st_gid, bob.who.gid);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "bob's root was changed from 755";
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "bob's lister did not come free";
    EXPECT_EQ(read_file(dir + "/notes"), "bob's notes");
    const client_answer unmounted = ask(his, sys::disk_manage::user::unmount());
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    m_children.end(copy);
    ASSERT_NO_FATAL_FAILURE(expect_released_once_free(device, bob));
}

// bob's disk mounted, its root opened to all by him (0755) and listed into
// the page: the daemon stopped with SIGTERM ends, and the next one, which
// adopts the disk, takes its bus name and answers bob; his root stays as he
// made it, and his Unmount then releases the disk.
TEST_F(HeldLocks, TheOwnersListerOfHerRootHoldsNoRestart)
{
    const disk_user bob = add_user("bob");
    ASSERT_TRUE(create(bob).ok);
    const std::string dir = mount_dir("bob");
    {
        test_client session = session_of(bob);
        ASSERT_NO_FATAL_FAILURE(mount(session, bob));
    }
    std::ofstream(dir + "/notes") << "bob's notes";
    sandbox_process& opened = box().sandbox().start({"/bin/chmod", "0755", dir}, bob.who);
    ASSERT_EQ(opened.wait(answered_within_ms), 0) << opened.err();
    std::string why;
    ASSERT_EQ(m_holders->hold("list", dir, bob.who, why), lock_holders::outcome::held) << why;

    daemon().signal(SIGTERM);
    ASSERT_NE(daemon().wait(answered_within_ms), sandbox_process::still_running)
        << "the daemon did not end on SIGTERM while bob lists his root";
    m_restarted = &box().launch();
    ASSERT_TRUE(box().sandbox().wait_for_name(dbus::bus::server, answered_within_ms, m_restarted))
        << "the restarted daemon did not take its name while bob lists his root: " << m_restarted->err();
    test_client session = session_of(bob);
    const client_answer status = ask(session, sys::disk_manage::user::get_status());
    EXPECT_TRUE(status.ok) << "bob's GetStatus while he lists his root: " << status.describe();
    EXPECT_EQ(mounts_on(dir), 1);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_uid, bob.who.uid);
    EXPECT_EQ(st.st_gid, bob.who.gid);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "bob's root was changed from 755";
    if (HasFailure())
        return;

    ASSERT_TRUE(m_holders->let_go()) << "bob's lister did not come free";
    EXPECT_EQ(read_file(dir + "/notes"), "bob's notes");
    const client_answer unmounted = ask(session, sys::disk_manage::user::unmount());
    EXPECT_TRUE(unmounted.ok) << unmounted.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_holding(bob.image).empty());
}

// carol lists "/dev" into the page: devtmpfs makes and removes no node
// until she lets go, so the driver's ADD and REMOVE wait in the kernel. bob's
// Mount is answered with the busy answer within the bound, and alice's
// GetStatus meanwhile; once carol lets go, the device the late ADD made with
// bob's key is taken down, and his Mount works. His Unmount, whose REMOVE
// then waits on her hold again, is answered with success, alice's GetStatus
// meanwhile; once she lets go, his next request releases his devices, and
// nothing is left.
TEST_F(HeldLocks, AListerOfDevHoldsNoMountNorUnmountAndLeavesNoDevice)
{
    const disk_user bob = add_user("bob");
    const disk_user alice = add_user("alice");
    ASSERT_TRUE(create(bob).ok);
    const account carol = box().sandbox().add_account("carol");
    const std::string dir = mount_dir("bob");
    const auto bound = std::chrono::milliseconds(answered_within_ms);
    test_client his = session_of(bob);
    test_client hers = session_of(alice);
    const byte_vector key = disk_key(his, bob.password);
    std::string why;
    ASSERT_EQ(m_holders->hold("list", "/dev", carol, why), lock_holders::outcome::held) << why;

    ASSERT_TRUE(his.send(step(sys::disk_manage::user::mount(), hex(key))));
    const client_answer status = ask(hers, sys::disk_manage::user::get_status());
    EXPECT_TRUE(status.ok) << "alice's GetStatus while carol lists /dev: " << status.describe();
    const client_answer held = his.answer(answered_within_ms);
    EXPECT_FALSE(held.ok) << "bob's Mount while carol lists /dev";
    EXPECT_EQ(held.category, "nrvctl") << held.describe();
    EXPECT_EQ(held.error, 8214) << held.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    if (HasFailure())
        return;
    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    EXPECT_TRUE(eventually([] { return krtcc_devices().empty(); }, bound)) << "the late ADD's device is left";
    EXPECT_TRUE(eventually([&bob] { return loops_holding(bob.image).empty(); }, bound));
    client_answer mounted;
    EXPECT_TRUE(eventually(
        [&] {
            mounted = ask(his, sys::disk_manage::user::mount(), key);
            return mounted.ok || mounted.error != 8214;
        },
        bound));
    ASSERT_TRUE(mounted.ok) << "bob's Mount once carol let go: " << mounted.describe();

    // A server of its own for the second hold: the first has let go.
    m_holders.reset();
    m_holders = std::make_unique<lock_holders>(box().sandbox(), NRVTEST_STALL);
    ASSERT_EQ(m_holders->hold("list", "/dev", carol, why), lock_holders::outcome::held) << why;
    ASSERT_TRUE(his.send(step(sys::disk_manage::user::unmount())));
    const client_answer meanwhile = ask(hers, sys::disk_manage::user::get_status());
    EXPECT_TRUE(meanwhile.ok) << "alice's GetStatus while carol lists /dev: " << meanwhile.describe();
    const client_answer unmounted = his.answer(answered_within_ms);
    EXPECT_TRUE(unmounted.ok) << "bob's Unmount while carol lists /dev: " << unmounted.describe();
    EXPECT_EQ(mounts_on(dir), 0);
    if (HasFailure())
        return;
    ASSERT_TRUE(m_holders->let_go()) << "carol's lister did not come free";
    EXPECT_TRUE(eventually(
        [&] {
            ask(his, sys::disk_manage::user::get_status());
            return krtcc_devices().empty() && loops_holding(bob.image).empty();
        },
        bound))
        << "bob's devices are left once the REMOVE ended";
    ASSERT_NO_FATAL_FAILURE(mount(his, bob));
    const client_answer last = ask(his, sys::disk_manage::user::unmount());
    EXPECT_TRUE(last.ok) << last.describe();
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_holding(bob.image).empty());
}

}  // namespace
}  // namespace nrvtest::vm
