// The daemon's bounded steps against the real kernel: a step waits in a
// child for what another process holds (here a directory's lock, held by a
// listing of it into a page of a FUSE file whose server never answers),
// and the daemon's thread waits for it no longer than its bound. What the
// child keeps of the daemon's, what it hands back, and how many children a
// held thing may cost, in a private mount namespace.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "bounded_step.h"
#include "kept_children.h"
#include "nrvctl_error.h"
#include "testsupport/eventually.h"
#include "testsupport/mount_sandbox.h"
#include "testsupport/stalled_fuse.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr auto short_bound = std::chrono::milliseconds(300);

struct stat status_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

bounded::waits_on directory_at(const std::string& path)
{
    return bounded::directory(status_of(path), path);
}

class BoundedSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace and a FUSE server";
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.enter(ec)) << ec.message();
        char pattern[] = "/tmp/nrv-bounded-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_top = pattern;
        ASSERT_TRUE(m_sandbox.mount_tmpfs(m_top, "size=1m,mode=0755", ec)) << ec.message();
        for (const char* dir : {"/held", "/free", "/fuse"})
            ASSERT_EQ(::mkdir((m_top + dir).c_str(), 0755), 0);
    }

    void TearDown() override
    {
        m_fuse.reset();
        if (m_holder > 0) {
            ::kill(m_holder, SIGKILL);
            ::waitpid(m_holder, nullptr, 0);
        }
    }

    // A process that lists `dir` into a page of the FUSE server's file,
    // asleep in the kernel with the directory's lock until the server lets
    // go; true once it sleeps there.
    bool hold(const std::string& dir)
    {
        m_fuse = std::make_unique<nrvtest::stalled_fuse>(m_top + "/fuse");
        const std::string file = m_fuse->file();
        m_holder = ::fork();
        if (m_holder == 0) {
            const int listed = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int backing = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, backing, 0);
            if (listed < 0 || backing < 0 || page == MAP_FAILED)
                ::_exit(1);
            ::syscall(SYS_getdents64, listed, page, 4096);
            ::_exit(0);
        }
        return m_holder > 0 && nrvtest::eventually([this] { return m_fuse->reads_held() > 0; });
    }

    void let_go()
    {
        if (m_fuse)
            m_fuse->release();
    }

    nrvtest::mount_sandbox m_sandbox;
    std::string m_top;
    std::unique_ptr<nrvtest::stalled_fuse> m_fuse;
    pid_t m_holder = -1;
};

bounded::step make_entry(const std::string& path)
{
    return [path](int&) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; };
}

// A step that takes a directory's lock for writing while a listing holds it
// for reading: the thread waits the bound and no more, the step is given up
// on, and one more step on that directory answers busy at once, while a
// step on another runs. The step given up on still takes effect once the
// lock comes free (what its caller must allow for), and after that the
// directory takes steps again.
TEST_F(BoundedSteps, AHeldDirectoryCostsTheBoundOnceAndOneChild)
{
    const std::string held = m_top + "/held";
    ASSERT_TRUE(hold(held)) << "no listing came to hold the directory";

    const auto started = clock_type::now();
    const bounded::result late = bounded::run(directory_at(held), {}, make_entry(held + "/late"), short_bound);
    const auto waited = clock_type::now() - started;
    EXPECT_EQ(late.how, bounded::outcome::late);
    EXPECT_EQ(bounded::error_of(late), bounded::held_elsewhere());
    EXPECT_LT(waited, short_bound + std::chrono::seconds(5)) << "the thread waited past the bound";
    EXPECT_TRUE(bounded::waiting(directory_at(held)));
    EXPECT_TRUE(bounded::waiting_in(held));

    const auto again = clock_type::now();
    const bounded::result busy = bounded::run(directory_at(held), make_entry(held + "/busy"));
    EXPECT_EQ(busy.how, bounded::outcome::busy);
    EXPECT_LT(clock_type::now() - again, std::chrono::seconds(1)) << "a busy step waited";

    const std::string free = m_top + "/free";
    const bounded::result other = bounded::run(directory_at(free), make_entry(free + "/made"));
    EXPECT_TRUE(other.succeeded()) << bounded::error_of(other).message();
    EXPECT_TRUE(fs::is_directory(free + "/made"));

    // Nothing here looks into the held directory before it comes free: a
    // look-up that misses the kernel's cache takes its lock for reading,
    // and would queue behind the step's wait for it.
    let_go();
    EXPECT_TRUE(nrvtest::eventually([&] { return !bounded::waiting(directory_at(held)); }))
        << "the child given up on was never reaped";
    EXPECT_TRUE(fs::exists(held + "/late")) << "the late step's effect";
    EXPECT_FALSE(fs::exists(held + "/busy"));
    const bounded::result after = bounded::run(directory_at(held), make_entry(held + "/after"));
    EXPECT_TRUE(after.succeeded()) << bounded::error_of(after).message();
}

// The child keeps the descriptors it was given and none other of the
// daemon's; its answer is its errno, and a descriptor it hands back is the
// daemon's to use.
TEST_F(BoundedSteps, AStepKeepsWhatItIsGivenAndHandsBackOneDescriptor)
{
    const int given = ::open(m_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int not_given = ::open(m_top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(given, 0);
    ASSERT_GE(not_given, 0);
    const std::string file = m_top + "/free/handed";
    const bounded::result r =
        bounded::run(directory_at(m_top + "/free"), {given}, [given, not_given, file](int& handed) {
            if (::fcntl(given, F_GETFD) < 0)
                return ENOTRECOVERABLE;
            if (::fcntl(not_given, F_GETFD) >= 0 || errno != EBADF)
                return EEXIST;
            handed = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            return handed >= 0 ? 0 : errno;
        });
    ::close(given);
    ::close(not_given);
    ASSERT_TRUE(r.succeeded()) << bounded::error_of(r).message();
    ASSERT_TRUE(r.handed);
    EXPECT_EQ(::write(r.handed.get(), "x", 1), 1);
    EXPECT_EQ(fs::file_size(file), 1u);

    const bounded::result refused = bounded::run(directory_at(m_top), [](int&) { return EACCES; });
    EXPECT_EQ(refused.how, bounded::outcome::done);
    EXPECT_EQ(bounded::error_of(refused), std::error_code(EACCES, std::generic_category()));
    EXPECT_FALSE(refused.handed);
}

// A step that dies without an answer is no success, and waits on nothing:
// the next step on the same thing runs.
TEST_F(BoundedSteps, AStepThatDiesUnansweredIsLateAndKeepsNothing)
{
    const bounded::waits_on on = directory_at(m_top);
    const bounded::result died = bounded::run(on, [](int&) -> int { ::_exit(3); });
    EXPECT_EQ(died.how, bounded::outcome::late);
    EXPECT_TRUE(nrvtest::eventually([&] { return !bounded::waiting(on); }));
    EXPECT_TRUE(bounded::run(on, [](int&) { return 0; }).succeeded());
}

}  // namespace
