// What another account can reach of a user's disk, and what it can make the
// daemon wait on: the root of a fresh disk in the moment of its first mount,
// a descriptor that only names the disk's directory across its owner's
// endings, a mount the owner puts on top of his disk as it is unmounted, a
// lock of the machine's mount table, a stored type no disk may have, and an
// earlier release's helper mount that something holds. The daemon's disk
// code runs in-process on a machine of the sandbox's own, over the
// encrypting driver's stand-in (support/driver_stand_in.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bobs_disk.h"
#include "database/database.h"
#include "disk_devices.h"
#include "disk_handler.h"
#include "disk_reconcile.h"
#include "mount_table.h"
#include "nrvctl_error.h"
#include "testsupport/eventually.h"
#include "testsupport/opening_loop.h"
#include "testsupport/stalled_fuse.h"
#include "testsupport/waiting_child.h"

// The moment an unmount goes to the kernel: once armed, the first umount2
// puts the owner's stalled FUSE file system on top of his disk first, as
// his own mount landed right after the daemon proved what is on the
// directory. The daemon's umount2 runs in a child of its own (a bounded
// step): there it asks this process, through a pipe, to land the mount,
// and waits for that; the file system is served by this process, which
// outlives the child.
namespace {

std::mutex on_top_lock;
std::string on_top_target;
std::unique_ptr<nrvtest::stalled_fuse> on_top;
std::atomic<bool> on_top_armed{false};
std::atomic<bool> on_top_came{false};
const pid_t test_process = ::getpid();
// Once armed, each umount2 that succeeds is followed at once by a mount at
// taker_target, in the same namespace, that takes the id just freed: the
// kernel hands mount ids out lowest-free, but frees one only once the
// unmounted file system's last reference has gone (later on a busy
// machine), and a mount of another test may take a lower free id first.
// So tmpfs mounts are stacked at taker_fillers, for a second at most,
// until one gets the id wanted; the last is moved to taker_target, and the
// others go.
std::atomic<bool> taker_armed{false};
std::string taker_target;
std::string taker_fillers;
std::atomic<std::uint64_t> taker_wanted{0};

std::uint64_t mount_id_at(const std::string& path)
{
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    return st.stx_mnt_id;
}

void take_the_freed_id()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int stacked = 0;
    while (::mount("tmpfs", taker_fillers.c_str(), "tmpfs", 0, "size=64k") == 0) {
        ++stacked;
        if (mount_id_at(taker_fillers) == taker_wanted.load() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The last one made goes to taker_target whatever its id: the test
    // reads there whether this round showed the case.
    if (stacked > 0 && ::mount(taker_fillers.c_str(), taker_target.c_str(), nullptr, MS_MOVE, nullptr) == 0)
        --stacked;
    while (stacked-- > 0)
        ::syscall(SYS_umount2, taker_fillers.c_str(), MNT_DETACH);
}

void land_on_top()
{
    if (!on_top_armed.exchange(false))
        return;
    const std::lock_guard<std::mutex> hold(on_top_lock);
    try {
        on_top = std::make_unique<nrvtest::stalled_fuse>(on_top_target, nrvtest::stalled_fuse::holds::opens_and_looks);
        on_top_came = true;
    } catch (const std::exception&) {
        on_top_came = false;
    }
}

// Where a child asks: a socket of this process's, by an abstract name (the
// child keeps no descriptor of the daemon's, nor of the test's). Each ask
// is answered once the mount landed, or was not to.
sockaddr_un landing_address()
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "nrvtest-reach-landing-" + std::to_string(test_process);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    return address;
}

// The socket where this process's children ask, and the thread that
// answers them, for one case: made by the case's own thread once its
// sandbox is made, so that the mounts it lands are in the case's mount
// namespace (a thread keeps the namespace it was made in, and each case
// moves the test's thread into a new one). Gone with the case.
class landing_listener {
public:
    landing_listener()
    {
        const sockaddr_un address = landing_address();
        m_server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_server < 0 || ::bind(m_server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_server, 8) != 0)
            return;
        m_thread = std::thread([this] {
            while (true) {
                const int asked = ::accept4(m_server, nullptr, nullptr, SOCK_CLOEXEC);
                if (asked < 0) {
                    if (m_stop.load())
                        return;
                    continue;
                }
                char byte;
                if (::read(asked, &byte, 1) == 1) {
                    land_on_top();
                    [[maybe_unused]] const ssize_t n = ::write(asked, "l", 1);
                }
                ::close(asked);
            }
        });
    }
    ~landing_listener()
    {
        m_stop.store(true);
        if (m_server >= 0)
            ::shutdown(m_server, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        if (m_server >= 0)
            ::close(m_server);
    }
    landing_listener(const landing_listener&) = delete;
    landing_listener& operator=(const landing_listener&) = delete;

    bool listening() const { return m_thread.joinable(); }

private:
    int m_server = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void ask_for_landing()
{
    const int asking = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = landing_address();
    char byte = 'a';
    if (asking >= 0 && ::connect(asking, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::write(asking, &byte, 1) == 1) {
        [[maybe_unused]] const ssize_t n = ::read(asking, &byte, 1);
    }
    if (asking >= 0)
        ::close(asking);
}

}  // namespace

extern "C" {

int umount2(const char* target, int flags) noexcept
{
    if (::getpid() == test_process) {
        land_on_top();
    } else if (on_top_armed.load()) {
        // A copy of the flag, as it was when the child was made: the test's
        // own says whether it is still to land.
        ask_for_landing();
    }
    const int unmounted = static_cast<int>(::syscall(SYS_umount2, target, flags));
    if (unmounted == 0 && taker_armed.load()) {
        const int saved = errno;
        take_the_freed_id();
        errno = saved;
    }
    return unmounted;
}

}  // extern "C"

namespace {

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::answers_success;
using nrvtest::anything_mounted_on;
using nrvtest::become;
using nrvtest::enters;
using nrvtest::name_of;
using nrvtest::read_file;
using nrvtest::way;
using nrvtest::writable;

// Far beyond what any answer takes on a busy machine: a request not
// answered by then waits on what holds it.
constexpr auto answered_within = std::chrono::seconds(20);

// The outcome of a request run beside the test, with a bound on the wait.
struct bounded {
    bool in_time = false;
    std::error_code answer;
};

class BobsDisk : public nrvtest::bobs_disk {
protected:
    // The request run beside the test, waited for no longer than
    // answered_within; before the wait ends, come_free() lets go of what
    // may hold it, so that the case ends either way.
    template <typename Request, typename Free>
    bounded within_bound(Request work, Free come_free)
    {
        std::future<std::error_code> answer = std::async(std::launch::async, work);
        bounded outcome;
        outcome.in_time = answer.wait_for(answered_within) == std::future_status::ready;
        come_free();
        outcome.answer = answer.get();
        return outcome;
    }

    // One of carol's processes, readied as setup says after she became
    // herself; it waits until it is ended.
    template <typename Setup>
    pid_t as_carol(Setup setup)
    {
        const account carol = m_carol;
        return nrvtest::start_waiting_child([carol, setup] { return become(carol) && setup(); }, m_children.pids());
    }

    // Whatever a failed case left mounted goes, and so do the devices once
    // nothing holds them: the next round starts from an unmounted disk.
    void take_all_down()
    {
        while (::umount2(directory.c_str(), MNT_DETACH) == 0) {
        }
        const std::string device = state().get_krtcc_device_name();
        if (!device.empty())
            nrvtest::eventually([&] { return !disk_devices::held(device); });
        std::error_code ignored;
        disk_devices::release(state(), ignored);
        state() = db::DiskState{};
        bob().disk().set_status(DiskStateInfo::unmounted);
    }
};

// Every type a disk may be created with.
class FirstMounts : public BobsDisk, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { set_up(GetParam()); }
};

// The first mount of a fresh disk, whose root mkfs made root's and 0755:
// carol's tight loop of opens of bob's directory, from before his Mount
// until after it, never gets a descriptor of its file system, not even in
// the moment between its mount and its root's hand-over. A few rounds of a
// fresh disk each, as one round may miss a short moment.
TEST_P(FirstMounts, NoOtherAccountEverOpensAFreshDisksRoot)
{
    constexpr int rounds = 5;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 1) {
            ASSERT_NO_FATAL_FAILURE(format());
        }
        nrvtest::opening_loop carol(directory, m_carol.uid, m_carol.gid);
        ASSERT_TRUE(carol.started()) << "carol's loop never ran";
        EXPECT_TRUE(answers_success(mount()));
        const nrvtest::opening_loop::seen seen = carol.stop();
        EXPECT_TRUE(seen.ran) << "carol's loop did not run as carol";
        EXPECT_EQ(seen.got, 0) << "carol opened the root of bob's fresh disk " << seen.got << " times of " << seen.tries
                               << " (it read " << seen.uid << ", mode " << std::oct << seen.mode << ")";

        struct stat root {};
        EXPECT_EQ(::stat(directory.c_str(), &root), 0);
        EXPECT_EQ(root.st_uid, m_bob.uid);
        EXPECT_EQ(root.st_mode & 07777, 0700u);
        EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
        EXPECT_FALSE(anything_mounted_on(directory));
        expect_released();
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(OfEachType, FirstMounts, ::testing::Values("ext2", "ext3", "ext4", "btrfs", "xfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ext2, whose mounts bear their device's numbers, and btrfs, whose mounts
// bear numbers of their own.
class Reach : public BobsDisk, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override { set_up(GetParam()); }
};

// carol's descriptor that only names bob's directory (O_PATH: search of
// "/nrv" is all it asks), taken while his disk is mounted and kept: his
// Close and his ForceUnmount answer success, his disk's file system is off
// his directory and was never made read-only; his next Mount gives it back
// with his files and takes new ones. The devices stay while her descriptor
// holds the file system, and go at his next request once it is closed.
TEST_P(Reach, AnotherAccountsPathDescriptorKeepsNoDiskOnItsDirectory)
{
    for (const way how : {way::close, way::force_unmount}) {
        SCOPED_TRACE(name_of(how));
        ASSERT_TRUE(answers_success(mount()));
        const std::string notes = std::string("bob's notes, ") + name_of(how);
        std::ofstream(directory + "/notes") << notes;
        const std::string device = state().get_krtcc_device_name();
        const pid_t holder = as_carol([] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW) >= 0; });
        ASSERT_GT(holder, 0) << "carol could not name bob's directory";

        const std::error_code answered = let_go(how);
        EXPECT_TRUE(answers_success(answered)) << name_of(how);
        EXPECT_FALSE(state().is_mounted());
        EXPECT_EQ(bob().disk().get_status(), DiskStateInfo::unmounted);
        EXPECT_FALSE(anything_mounted_on(directory)) << "the disk's file system is on bob's directory still";
        EXPECT_TRUE(disk_devices::held(device)) << "carol's descriptor no longer holds the device";
        EXPECT_EQ(m_driver->removed_while_held(), 0) << "the device was removed under carol's descriptor";
        if (answered || state().is_mounted() || anything_mounted_on(directory)) {
            m_children.end(holder);
            take_all_down();
            continue;
        }

        EXPECT_TRUE(answers_success(mount()));
        EXPECT_TRUE(state().is_mounted());
        EXPECT_EQ(read_file(directory + "/notes"), notes);
        EXPECT_TRUE(writable(directory, std::string("more, ") + name_of(how))) << "bob's disk is read-only";
        EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
        EXPECT_FALSE(anything_mounted_on(directory));

        ASSERT_NO_FATAL_FAILURE(end_holder(holder, device));
        EXPECT_TRUE(state().get_krtcc_device_name().empty());

        EXPECT_TRUE(answers_success(mount()));
        EXPECT_EQ(read_file(directory + "/notes"), notes);
        EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
        expect_released();
    }
}

// carol's descriptor that only names bob's directory, held across his
// gentle Unmount, with nothing of his own on the disk: the only thing that
// keeps the mount busy is hers. It neither keeps his disk on his directory
// nor leaves it read-only for him; were it to stay, his next Mount would
// answer that the disk is mounted already, over a disk he cannot write.
TEST_P(Reach, AnotherAccountsPathDescriptorKeepsNoDiskOnItsDirectoryPastAGentleUnmount)
{
    ASSERT_TRUE(answers_success(mount()));
    std::ofstream(directory + "/notes") << "bob's notes";
    const pid_t holder = as_carol([] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW) >= 0; });
    ASSERT_GT(holder, 0) << "carol could not name bob's directory";

    const std::error_code answered = request(disk_handler::unmount);
    EXPECT_TRUE(answers_success(answered)) << "nothing of bob's uses his disk";
    const bool stayed = anything_mounted_on(directory);
    EXPECT_FALSE(stayed) << "the disk's file system is on bob's directory still";
    if (stayed) {
        EXPECT_TRUE(writable(directory, "after the Unmount")) << "carol's descriptor left bob's disk read-only for him";
        EXPECT_NE(mount(), make_error_code(nrvctl_error::disk_already_mounted))
            << "bob's next Mount answers that his disk is mounted";
    }

    m_children.end(holder);
    take_all_down();
    expect_released();
}

// bob's own shell inside his disk: his gentle Unmount answers busy and
// leaves his disk mounted; once the shell is gone it unmounts, and his
// disk mounts again read-write with his files.
TEST_P(Reach, AGentleUnmountOverTheOwnersOwnProcessAnswersBusy)
{
    ASSERT_TRUE(answers_success(mount()));
    std::ofstream(directory + "/notes") << "bob's notes";
    const std::string device = state().get_krtcc_device_name();
    const account bob_account = m_bob;
    const pid_t shell = nrvtest::start_waiting_child(
        [bob_account] { return become(bob_account) && ::chdir(directory.c_str()) == 0; }, m_children.pids());
    ASSERT_GT(shell, 0);

    EXPECT_EQ(request(disk_handler::unmount), std::error_code(EBUSY, std::generic_category()));
    EXPECT_TRUE(state().is_mounted());
    EXPECT_EQ(bob().disk().get_status(), DiskStateInfo::mounted);
    std::error_code ec;
    EXPECT_TRUE(sys::check_mounted_device(device, directory, ec)) << ec.message();

    m_children.end(shell);
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
    EXPECT_FALSE(anything_mounted_on(directory));
    expect_released();
    EXPECT_TRUE(answers_success(mount()));
    EXPECT_EQ(read_file(directory + "/notes"), "bob's notes");
    EXPECT_TRUE(writable(directory, "more"));
    EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
    expect_released();
}

// bob's FUSE file system, whose server holds every open and every look at
// attributes past the first, lands on top of his disk in the moment his
// unmount goes to the kernel, right after the daemon proved the mount. Each
// way of letting go is answered all the same (whatever the answer), and
// does not wait on his server.
TEST_P(Reach, AnUnmountWaitsOnNoFileSystemOnTop)
{
    for (const way how : {way::unmount, way::force_unmount, way::close}) {
        SCOPED_TRACE(name_of(how));
        ASSERT_TRUE(answers_success(mount()));
        on_top_target = directory;
        on_top_came = false;
        const landing_listener listener;
        ASSERT_TRUE(listener.listening()) << "no socket for the landings: " << std::strerror(errno);
        on_top_armed = true;
        const bounded outcome = within_bound([this, how] { return let_go(how); },
                                             [] {
                                                 on_top_armed = false;
                                                 const std::lock_guard<std::mutex> hold(on_top_lock);
                                                 if (on_top)
                                                     on_top->release();
                                             });
        int held = 0;
        {
            const std::lock_guard<std::mutex> hold(on_top_lock);
            held = on_top ? on_top->opens_and_looks_held() : 0;
            on_top.reset();
        }
        EXPECT_TRUE(on_top_came) << "no unmount went to the kernel";
        EXPECT_TRUE(outcome.in_time) << name_of(how) << " waits on the file system on top";
        EXPECT_EQ(held, 0) << "an open or a look at attributes of the file system on top was asked";
        take_all_down();
        expect_released();
    }
}

// The mount id a disk's unmount frees goes at once to another mount of the
// same namespace (ids are handed out lowest-free; any account's FUSE mount
// through fusermount3, an automount, may take it). Each way of letting go
// reads its unmount back by what the disk's mount was, not by the id
// alone: success, nothing of the disk on bob's directory, his disk
// unmounted and released, and his next Mount works.
TEST_P(Reach, AnUnmountWhoseIdGoesAtOnceToAnotherMountIsNoBusyAnswer)
{
    taker_target = "/run/nrvtest-taker";
    taker_fillers = "/run/nrvtest-fillers";
    fs::create_directories(taker_target);
    fs::create_directories(taker_fillers);
    // Ids are the whole machine's: a test beside this one may take the
    // freed id first. A round that did not show the case is tried again.
    constexpr int tries = 8;
    for (const way how : {way::unmount, way::force_unmount, way::close}) {
        SCOPED_TRACE(name_of(how));
        bool shown = false;
        for (int attempt = 0; attempt < tries && !shown && !HasFailure(); ++attempt) {
            ASSERT_TRUE(answers_success(mount()));
            std::error_code ec;
            const std::optional<sys::mount_entry> disks = sys::find_mount(directory, ec);
            ASSERT_TRUE(disks.has_value());

            taker_wanted = static_cast<std::uint64_t>(disks->id);
            taker_armed = true;
            const std::error_code answered = let_go(how);
            taker_armed = false;
            const std::optional<sys::mount_entry> taker = sys::find_mount(taker_target, ec);
            ASSERT_TRUE(taker.has_value()) << "no mount came after the unmount";
            shown = taker->id == disks->id;

            EXPECT_TRUE(answers_success(answered)) << name_of(how);
            EXPECT_FALSE(anything_mounted_on(directory));
            EXPECT_FALSE(state().is_mounted()) << "the record says mounted with nothing on the directory";
            EXPECT_EQ(::umount2(taker_target.c_str(), 0), 0);
            if (state().is_mounted())
                take_all_down();
            expect_released();
            EXPECT_TRUE(answers_success(mount())) << "the next Mount";
            EXPECT_TRUE(answers_success(request(disk_handler::unmount)));
            expect_released();
        }
        EXPECT_TRUE(shown) << "the freed id never went to the next mount in " << tries << " tries";
    }
}

// Many Close and Mount cycles while another process makes and removes
// mounts in the daemon's namespace, taking freed ids as they come: every
// Close that takes the disk off answers success, and no Mount answers that
// the disk is mounted while nothing is on its directory.
TEST_P(Reach, CyclesBesideMountsMadeAndRemovedElsewhereAreEachAnsweredTrue)
{
    // As many cycles as fit well inside the test's limit (300 s) on a slow
    // machine: a few take a second each under the sanitizers, and a
    // wrong answer, not the count, is the fault.
    constexpr int cycles = 150;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const std::string churn = "/run/nrvtest-churn";
    fs::create_directories(churn);
    const pid_t churner = nrvtest::start_waiting_child(
        [churn] {
            // The waiting child's own loop: it mounts and unmounts until it
            // is ended.
            std::thread([churn] {
                while (true) {
                    if (::mount("tmpfs", churn.c_str(), "tmpfs", 0, "size=64k") == 0)
                        ::umount2(churn.c_str(), MNT_DETACH);
                }
            }).detach();
            return true;
        },
        m_children.pids());
    ASSERT_GT(churner, 0);
    int closes_refused = 0;
    int mounts_refused = 0;
    int i = 0;
    for (; i < cycles && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::error_code mounted = mount();
        if (mounted) {
            ++mounts_refused;
            ADD_FAILURE() << "Mount " << i << ": " << mounted.message()
                          << (anything_mounted_on(directory) ? "" : ", with nothing on the directory");
            take_all_down();
            continue;
        }
        const std::error_code closed = let_go(way::close);
        if (closed || state().is_mounted() || anything_mounted_on(directory)) {
            ++closes_refused;
            ADD_FAILURE() << "Close " << i << ": " << closed.message()
                          << (anything_mounted_on(directory) ? "" : ", with nothing on the directory");
            take_all_down();
        }
        if (closes_refused + mounts_refused > 3)
            break;
    }
    m_children.end(churner);
    while (::umount2(churn.c_str(), MNT_DETACH) == 0) {
    }
    RecordProperty("cycles", i);
    EXPECT_GT(i, 0);
    EXPECT_EQ(closes_refused + mounts_refused, 0);
    expect_released();
}

// carol holds the lock of the machine's mount table ("/run/mount/utab.lock",
// which any account may open) for as long as she likes: bob's Mount and
// each way of letting go are answered all the same.
TEST_P(Reach, ALockOfTheMountTableHeldByAnotherAccountHoldsNoRequest)
{
    const std::string lock = "/run/mount/utab.lock";
    fs::create_directories("/run/mount");
    fs::permissions("/run/mount", fs::perms(0755));
    std::ofstream(lock).flush();
    fs::permissions(lock, fs::perms(0644));
    const std::string lock_path = lock;
    const pid_t holder = as_carol([lock_path] {
        const int fd = ::open(lock_path.c_str(), O_RDONLY);
        return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    });
    ASSERT_GT(holder, 0) << "carol could not lock the table";
    // Beside her own: the lock is hers.
    const int mine = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(mine, 0);
    EXPECT_NE(::flock(mine, LOCK_EX | LOCK_NB), 0);
    ::close(mine);

    for (const way how : {way::unmount, way::force_unmount, way::close}) {
        SCOPED_TRACE(name_of(how));
        const bounded mounted = within_bound([this] { return mount(); }, [] {});
        EXPECT_TRUE(mounted.in_time) << "the Mount waits on carol's lock";
        EXPECT_TRUE(answers_success(mounted.answer));
        const bounded let = within_bound([this, how] { return let_go(how); }, [] {});
        EXPECT_TRUE(let.in_time) << name_of(how) << " waits on carol's lock";
        EXPECT_TRUE(answers_success(let.answer));
        EXPECT_FALSE(anything_mounted_on(directory));
        expect_released();
        if (HasFailure()) {
            m_children.end(holder);
            take_all_down();
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OfEachKind, Reach, ::testing::Values("ext2", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// An ext2 disk whose record names a type other than those a disk may have.
class StoredTypes : public BobsDisk {
protected:
    void SetUp() override { set_up("ext2"); }
};

// A type no disk may have, stored with a disk whose image holds ext2 (a
// record of an earlier release, or one made by hand): a kernel's guess
// ("auto"), a list the kernel tries in turn, a type that is not the
// image's. The Mount refuses before the kernel is asked to mount anything:
// no code of a file system that no disk may have reads the disk's bytes,
// and nothing is kept.
TEST_F(StoredTypes, AMountOfATypeNoDiskMayHaveIsRefused)
{
    for (const char* type : {"auto", "ext2,ext4", "vfat"}) {
        SCOPED_TRACE(type);
        bob().disk().set_fs(type);
        // The mount table's file reports any change of the namespace's
        // mounts made since it was opened.
        const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(table, 0) << std::strerror(errno);
        EXPECT_TRUE(mount()) << "a disk of type \"" << type << "\" was mounted";
        pollfd changed{table, POLLPRI, 0};
        EXPECT_EQ(::poll(&changed, 1, 0), 0) << "the kernel mounted the disk, or something, as \"" << type << "\"";
        ::close(table);
        EXPECT_FALSE(state().is_mounted());
        EXPECT_NE(bob().disk().get_status(), DiskStateInfo::mounted);
        EXPECT_FALSE(anything_mounted_on(directory));
        expect_released();
        take_all_down();
    }
}

// An earlier release's ntfs disk, left mounted through its FUSE helper
// ("fuseblk", root 0777 with allow_other, which keeps no owner), and one of
// carol's processes holding that mount (her working directory in it, or a
// descriptor of its root): the start-up cannot unmount it, yet takes it off
// bob's directory, so that no other account gets in there any more.
TEST_F(StoredTypes, AnAdoptedHelperMountThatIsHeldIsTakenOffItsDirectory)
{
    struct hold {
        const char* what;
        bool by_directory;
    };
    for (const hold& h : {hold{"her working directory", true}, hold{"a descriptor of its root", false}}) {
        SCOPED_TRACE(h.what);
        bob().disk().set_fs("ntfs");
        std::string device;
        ASSERT_NO_FATAL_FAILURE(leave_helper_mount(NRVTEST_CARELESS_FUSE, device));
        std::error_code ec;
        const bool by_directory = h.by_directory;
        const pid_t holder = as_carol([by_directory] {
            return by_directory ? ::chdir(directory.c_str()) == 0
                                : ::open(directory.c_str(), O_RDONLY | O_DIRECTORY) >= 0;
        });
        ASSERT_GT(holder, 0) << "carol could not get into the helper's mount";

        EXPECT_NE(disk_reconcile::to_string(disk_reconcile::adopt(bob(), ec)),
                  disk_reconcile::to_string(disk_reconcile::found::mounted));
        EXPECT_FALSE(state().is_mounted());
        EXPECT_FALSE(anything_mounted_on(directory)) << "the helper's mount is on bob's directory still";
        EXPECT_FALSE(enters(m_carol, directory)) << "carol gets into bob's directory";

        // Once her process is gone, the helper's file system ends, and the
        // next look releases what it left.
        m_children.end(holder);
        while (::umount2(directory.c_str(), MNT_DETACH) == 0) {
        }
        EXPECT_TRUE(nrvtest::eventually([&] { return !disk_devices::held(device); }, std::chrono::seconds(20)));
        state() = db::DiskState{};
        disk_reconcile::adopt(bob(), ec);
        expect_released();
        take_all_down();
    }
}

}  // namespace
