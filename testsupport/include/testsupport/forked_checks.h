#pragma once
// Checks made in a forked child of a gtest test: the child reports through
// its exit status whether its own checks passed, and a one-shot pipe orders
// the two processes without waiting for ever on a side that ended early.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace nrvtest {

// Failed checks of the running test so far in this process; a fork starts
// with its parent's.
inline int failures()
{
    const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// Runs body in a child process, which exits 0 when the checks it made passed
// (not counting those of the parent before the fork); an exception out of
// body is a failed check. The child's failures are printed as they happen.
template <typename Body>
pid_t start_child(Body body)
{
    const int before = failures();
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        ::_exit(failures() > before ? 1 : 0);
    }
    return pid;
}

// The child's exit status, 128 + the signal for one that was killed, -1 when
// there is no such child.
inline int exit_status(pid_t pid)
{
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One event from one process to another. Each side closes the end it does
// not use, so a side that ends early is seen as an end of file, not awaited.
class one_shot {
public:
    one_shot() { EXPECT_EQ(::pipe(m_fd), 0); }
    ~one_shot()
    {
        ::close(m_fd[0]);
        ::close(m_fd[1]);
    }
    one_shot(const one_shot&) = delete;
    one_shot& operator=(const one_shot&) = delete;

    void become_sender() { close_end(0); }
    void become_receiver() { close_end(1); }
    void signal() { EXPECT_EQ(::write(m_fd[1], "x", 1), 1); }
    bool wait()
    {
        char c;
        return ::read(m_fd[0], &c, 1) == 1;
    }

private:
    void close_end(int end)
    {
        ::close(m_fd[end]);
        m_fd[end] = -1;
    }
    int m_fd[2] = {-1, -1};
};

}  // namespace nrvtest
