#pragma once
// Another account's tight loop of plain opens of a directory (O_RDONLY |
// O_DIRECTORY: a descriptor that lists names), run in a forked child from
// before until after what the test does there: whether any descriptor it
// got was of another file system than the directory's own when the loop
// began, the moment something mounted on it was open to that account.
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

namespace nrvtest {

class opening_loop {
public:
    // What the loop saw: its opens, those that gave a descriptor of
    // another file system, the owner and mode of the last of those.
    struct seen {
        bool ran = false;
        long tries = 0;
        long got = 0;
        unsigned uid = 0;
        unsigned mode = 0;
    };

    // Starts the loop as uid and gid (groups cleared) and returns once it
    // has tried its first open, or once it failed to start (started() says
    // which).
    opening_loop(const std::string& dir, uid_t uid, gid_t gid)
    {
        void* shared = ::mmap(nullptr, sizeof(report), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED)
            return;
        m_report = new (shared) report;
        struct stat bare {};
        if (::stat(dir.c_str(), &bare) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0)
            loop(dir, uid, gid, bare.st_dev, *m_report);
        if (m_pid < 0)
            return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (m_report->tries == 0 && m_report->failed == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~opening_loop()
    {
        stop();
        if (m_report != nullptr)
            ::munmap(m_report, sizeof(report));
    }

    opening_loop(const opening_loop&) = delete;
    opening_loop& operator=(const opening_loop&) = delete;

    bool started() const { return m_report != nullptr && m_pid > 0 && m_report->tries > 0; }

    // Lets a few more opens run (what was done is surely behind the loop
    // then), ends the loop and says what it saw.
    seen stop()
    {
        if (m_pid > 0) {
            const long now = m_report->tries;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (m_report->tries < now + 16 && m_report->failed == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m_report->stop = 1;
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            m_seen.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0 && m_report->tries > 0;
            m_seen.tries = m_report->tries;
            m_seen.got = m_report->got;
            m_seen.uid = m_report->uid;
            m_seen.mode = m_report->mode;
        }
        return m_seen;
    }

private:
    struct report {
        std::atomic<int> stop{0};
        std::atomic<int> failed{0};
        std::atomic<long> tries{0};
        std::atomic<long> got{0};
        std::atomic<unsigned> uid{0};
        std::atomic<unsigned> mode{0};
    };

    [[noreturn]] static void loop(const std::string& dir, uid_t uid, gid_t gid, dev_t bare, report& out)
    {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            out.failed = 1;
            ::_exit(1);
        }
        const char* path = dir.c_str();
        do {
            const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat got {};
                if (::fstat(fd, &got) == 0 && got.st_dev != bare) {
                    out.uid = got.st_uid;
                    out.mode = got.st_mode & 07777;
                    ++out.got;
                }
                ::close(fd);
            }
            ++out.tries;
        } while (out.stop == 0);
        ::_exit(0);
    }

    report* m_report = nullptr;
    pid_t m_pid = -1;
    seen m_seen;
};

}  // namespace nrvtest
