// nrvtest_stall as the daemon's tests take it: a lister asleep in
// getdents64 holds its directory's lock, so a new entry made there waits
// for as long as the FUSE server does not answer and comes through once it
// lets go; a holder that is not held says why at once, and apart from
// "stalled".
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/eventually.h"
#include "testsupport/mount_sandbox.h"
#include "testsupport/stalled_fuse.h"

#ifndef NRVTEST_STALL
#error "NRVTEST_STALL must name nrvtest_stall"
#endif

namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
constexpr auto bound = std::chrono::seconds(30);

std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A thread asleep inside system call number: /proc names the call it is
// in, and its state is no longer running.
bool asleep_in(pid_t tid, long number)
{
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    const std::string call = first_line(task + "/syscall");
    if (call.empty() || call[0] == 'r' || std::strtol(call.c_str(), nullptr, 10) != number)
        return false;
    const std::string stat = first_line(task + "/stat");
    const std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'R';
}

// The holder, run as nobody with its standard output and error in pipes.
struct holder {
    pid_t pid = -1;
    int out = -1;
    int err = -1;

    // What it wrote until it ended or wrote a line, within the bound.
    static std::string line_of(int fd)
    {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + bound;
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(fd, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }

    std::string said() const { return line_of(out); }
    std::string complained() const { return line_of(err); }

    // Its exit status, after a kill when it still runs.
    int end(bool kill)
    {
        if (pid <= 0)
            return -1;
        if (kill)
            ::kill(pid, SIGKILL);
        int status = 0;
        const pid_t reaped = ::waitpid(pid, &status, 0);
        pid = -1;
        ::close(out);
        ::close(err);
        return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

class Stall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for a mount namespace and FUSE";
        std::error_code ec;
        ASSERT_TRUE(m_sandbox.enter(ec)) << ec.message();
        char scratch[] = "/tmp/nrvtest-stall-XXXXXX";
        ASSERT_NE(::mkdtemp(scratch), nullptr);
        m_scratch = scratch;
        ASSERT_TRUE(m_sandbox.mount_tmpfs(m_scratch, "mode=0755", ec)) << ec.message();
        // Where nobody may run it, wherever the build tree lies.
        m_program = m_scratch + "/nrvtest_stall";
        fs::copy_file(NRVTEST_STALL, m_program);
        fs::permissions(m_program, fs::perms(0755));
        ASSERT_EQ(::mkdir((m_scratch + "/fuse").c_str(), 0755), 0);
        m_fuse = std::make_unique<nrvtest::stalled_fuse>(m_scratch + "/fuse");
    }

    void TearDown() override
    {
        // The server first: no signal ends a holder asleep on it.
        if (m_fuse)
            m_fuse->release();
        m_holder.end(true);
        m_sandbox.unmount_all();
        std::error_code ignored;
        if (!m_scratch.empty())
            fs::remove_all(m_scratch, ignored);
    }

    holder& start(const std::string& mode, const std::string& target)
    {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return m_holder;
        const std::vector<std::string> words = {m_program, mode, m_fuse->file(), target};
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<char*> argv;
            for (const std::string& word : words)
                argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0 ||
                ::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0)
                ::_exit(127);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        m_holder = {pid, out[0], err[0]};
        return m_holder;
    }

    nrvtest::mount_sandbox m_sandbox;
    std::string m_scratch;
    std::string m_program;
    std::unique_ptr<nrvtest::stalled_fuse> m_fuse;
    holder m_holder;
};

// nobody lists a directory into the page: a directory made in it sleeps in
// mkdirat until the server lets go, and is made then.
TEST_F(Stall, AListerHoldsItsDirectoryUntilTheServerLetsGo)
{
    const std::string dir = m_scratch + "/listed";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    holder& lister = start("list", dir);
    ASSERT_EQ(lister.said(), "stalled\n") << lister.complained();

    std::atomic<pid_t> tid{0};
    std::atomic<bool> made{false};
    std::thread maker([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        made = ::syscall(SYS_mkdirat, AT_FDCWD, (dir + "/new").c_str(), 0755) == 0;
    });
    EXPECT_TRUE(nrvtest::eventually([&] { return tid != 0 && asleep_in(tid, SYS_mkdirat); }, bound))
        << "the mkdir did not wait for the directory";
    m_fuse->release();
    maker.join();
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(dir + "/new"));
}

// A holder that is not held ends at once and says why: a directory its
// account may not list, apart from every other failure (written "refused",
// exit 3); a call that came back, with the kernel's answer.
TEST_F(Stall, AHolderThatIsNotHeldSaysWhy)
{
    const std::string closed = m_scratch + "/closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(closed.c_str(), 0711), 0);
    const struct {
        const char* mode;
        std::string target;
        const char* said;
        const char* complained;
        int status;
    } rows[] = {
        {"list", closed, "refused\n", "", 3},
        // No block device: the kernel refuses the query before it reads the
        // buffer.
        {"quota", "/dev/null", "", "quotactl came back instead of being held: Block device required\n", 1},
        {"quota-off", "/dev/null", "", "quotactl came back instead of being held: Block device required\n", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.target);
        holder& h = start(row.mode, row.target);
        EXPECT_EQ(h.said(), row.said);
        EXPECT_EQ(h.complained(), row.complained);
        EXPECT_EQ(h.end(false), row.status);
    }
}

}  // namespace
