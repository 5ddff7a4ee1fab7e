/*
 * Runs code and programs on pseudo-terminals or pipes and drives them the way a test needs.
 * run_on_terminal and run_on_pipe fork a child that runs a function and sends its string result
 * back through a separate pipe, while the parent collects what the child shows. terminal_program
 * runs an executable and keeps a growing transcript with a match position that expect and next
 * move forward. terminal_modes reads a process's terminal settings through /proc, and
 * interrupt_question combines these to signal a program at a prompt and record its modes before
 * and after.
 */
#include "support/terminal_child.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace nrvtest {

namespace {

// Ten seconds for each script step and for each wait for more data.
constexpr int step_timeout_ms = 10000;

// Reads what is there within the time-out; false at end of data or time-out.
bool read_some(int fd, std::string& out, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // poll returns 0 on time-out and a negative value on error; both end the reading.
    if (::poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0)
        return false;  // EIO on the master once the child has gone
    out.append(buffer, static_cast<std::size_t>(n));
    return true;
}

void write_all(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        // An interrupted write is retried; any other failed or empty write throws, because the
        // data would arrive only in part.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("cannot write to the child");
        done += static_cast<std::size_t>(n);
    }
}

std::string read_to_end(int fd)
{
    std::string out;
    // Reads until end of data, or until ten seconds pass with nothing new.
    while (read_some(fd, out, step_timeout_ms)) {
    }
    return out;
}

[[noreturn]] void run_child(const std::function<std::string()>& body, int answer_fd)
{
    std::string answer;
    try {
        answer = body();
    } catch (...) {
        answer = "<exception>";
    }
    // _exit does not flush stdio, so whatever the body printed is written out here first; _exit
    // also skips the destructors and atexit handlers copied from the test.
    std::fflush(nullptr);
    write_all(answer_fd, answer);
    ::close(answer_fd);
    ::_exit(0);
}

}  // namespace

child_result run_on_terminal(const std::function<std::string()>& body, const std::vector<step>& script)
{
    int answer_pipe[2];
    // O_CLOEXEC keeps the answer pipe out of any program the body executes.
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    int master = -1;
    // The child gets the pseudo-terminal's slave as its standard streams and controlling terminal;
    // the parent keeps the master.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::runtime_error("forkpty");
    if (pid == 0) {
        ::close(answer_pipe[0]);
        // run_child never returns, so the child never runs the parent's code below.
        run_child(body, answer_pipe[1]);
    }
    ::close(answer_pipe[1]);

    child_result result;
    // from keeps a step from matching text an earlier step used; e.g. two steps that both wait for
    // "> " need two prompts.
    std::size_t from = 0;
    for (const step& s : script) {
        std::size_t at;
        while ((at = result.shown.find(s.wait_for, from)) == std::string::npos) {
            // A step that sees nothing new within ten seconds kills and reaps the child before
            // throwing, so the child does not outlive the test.
            if (!read_some(master, result.shown, step_timeout_ms)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &result.status, 0);
                ::close(master);
                ::close(answer_pipe[0]);
                throw std::runtime_error("the terminal never showed \"" + s.wait_for + "\"; it showed \"" +
                                         result.shown + "\"");
            }
        }
        from = at + s.wait_for.size();
        write_all(master, s.send);
    }
    // The answer pipe ends when the child closes it just before exiting; the terminal is then
    // drained in 200 ms waits, which end at EIO once the child has gone.
    result.answer = read_to_end(answer_pipe[0]);
    while (read_some(master, result.shown, 200)) {
    }
    ::waitpid(pid, &result.status, 0);
    ::close(master);
    ::close(answer_pipe[0]);
    return result;
}

terminal_program::terminal_program(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // args is built before the fork and borrows argv's strings, which stay valid until execv.
    m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
    if (m_pid < 0)
        throw std::runtime_error("forkpty");
    if (m_pid == 0) {
        // putenv changes only the child's environment and keeps the pointers it is given, which
        // live until the exec.
        for (const auto& entry : env)
            ::putenv(const_cast<char*>(entry.c_str()));
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

terminal_program::~terminal_program()
{
    // m_status is set only once wait has reaped the program; otherwise the program is killed and
    // reaped here.
    if (m_status == -1 && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (m_master >= 0)
        ::close(m_master);
}

bool terminal_program::expect(const std::string& text, int timeout_ms)
{
    std::size_t at;
    // The search starts at the end of the last match and reads more until the text appears; m_from
    // moves only on success.
    while ((at = m_shown.find(text, m_from)) == std::string::npos) {
        if (!read_some(m_master, m_shown, timeout_ms))
            return false;
    }
    m_from = at + text.size();
    return true;
}

std::string terminal_program::next(int timeout_ms)
{
    // Waits for at least one character past m_from, then returns everything after it and moves
    // m_from to the end.
    while (m_shown.size() <= m_from) {
        if (!read_some(m_master, m_shown, timeout_ms))
            return {};
    }
    std::string out = m_shown.substr(m_from);
    m_from = m_shown.size();
    return out;
}

void terminal_program::send(const std::string& text)
{
    write_all(m_master, text);
}

int terminal_program::wait(int timeout_ms)
{
    // Once reaped, the stored status is returned again, because waitpid cannot report it a second
    // time.
    if (m_status != -1)
        return m_status;
    // A program may leave a detached child that keeps the terminal open, so
    // the end of the program, not the terminal's closing, ends the wait;
    // what it wrote last is still read.
    int status = 0;
    // waited counts 10 ms per round, but a round with nothing to read takes its 10 ms poll plus a
    // 10 ms sleep, so the real wait can reach about twice timeout_ms.
    for (int waited = 0; waited <= timeout_ms; waited += 10) {
        const bool more = read_some(m_master, m_shown, 10);
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            while (read_some(m_master, m_shown, 100)) {
            }
            // A death by signal is reported as 128 plus the signal, as a shell does; e.g. SIGINT
            // (2) gives 130.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_status;
        }
        if (!more)
            ::usleep(10000);
    }
    return -1;
}

namespace {

std::string describe(const termios& t)
{
    return "iflag " + std::to_string(t.c_iflag) + " oflag " + std::to_string(t.c_oflag) + " cflag " +
           std::to_string(t.c_cflag) + " lflag " + std::to_string(t.c_lflag) + " echo " +
           std::to_string((t.c_lflag & ECHO) != 0) + " icanon " + std::to_string((t.c_lflag & ICANON) != 0) + " vmin " +
           std::to_string(t.c_cc[VMIN]) + " vtime " + std::to_string(t.c_cc[VTIME]);
}

}  // namespace

// The program's standard input, opened through /proc, is its terminal; O_NOCTTY keeps it from
// becoming this process's controlling terminal, and the descriptor stays readable after the
// program ends.
terminal_modes::terminal_modes(pid_t pid)
    : m_fd(::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
{}

terminal_modes::~terminal_modes()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string terminal_modes::now() const
{
    termios t{};
    // A failed open leaves m_fd at -1, which reads as "unreadable".
    return m_fd >= 0 && ::tcgetattr(m_fd, &t) == 0 ? describe(t) : "unreadable";
}

std::string terminal_modes::fresh()
{
    int master = -1;
    int slave = -1;
    termios t{};
    std::string modes = "unreadable";
    // A pseudo-terminal opened with default settings, the baseline the programs start from.
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0 && ::tcgetattr(slave, &t) == 0)
        modes = describe(t);
    ::close(master);
    ::close(slave);
    return modes;
}

interrupted_question interrupt_question(terminal_program& program, const std::string& question, int signal,
                                        const std::string& typed_after)
{
    interrupted_question result;
    // Without the question there is nothing to interrupt; the other fields keep their defaults.
    result.asked = program.expect(question);
    if (!result.asked)
        return result;
    // Into the read: every question changes the modes for it, after it has
    // taken the signals, so a loaded machine only makes this wait longer.
    const terminal_modes modes(program.pid());
    const std::string fresh = terminal_modes::fresh();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 20 ms until the modes differ from a fresh terminal's, which shows the read is
    // set up, or until ten seconds pass; the last reading stays in while_waiting.
    while ((result.while_waiting = modes.now()) == fresh && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(program.pid(), signal);
    if (!typed_after.empty()) {
        // The 100 ms pause lets the signal arrive before the answer is typed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        program.send(typed_after);
    }
    result.status = program.wait();
    // Read after the end through the descriptor opened while the program ran.
    result.after = modes.now();
    return result;
}

void expect_ended_by_signal(const interrupted_question& asked, const terminal_program& program, int signal,
                            const std::string& what)
{
    const std::string fresh = terminal_modes::fresh();
    // ASSERT stops here when the question never appeared, since the remaining checks would then
    // mean nothing.
    ASSERT_TRUE(asked.asked) << what << program.shown();
    EXPECT_NE(asked.while_waiting, fresh) << what << ": the read runs with its own modes";
    EXPECT_EQ(asked.status, 128 + signal) << what << program.shown();
    EXPECT_EQ(asked.after, fresh) << what;
    EXPECT_THAT(program.shown(), testing::Not(testing::HasSubstr("Aborted."))) << what;
    EXPECT_THAT(program.shown(), testing::Not(testing::HasSubstr("Error"))) << what;
}

child_result run_on_pipe(const std::function<std::string()>& body, const std::string& input)
{
    int answer_pipe[2];
    int in_pipe[2];
    int err_pipe[2];
    // Only the answer pipe is close-on-exec; the others are closed by hand on both sides of the
    // fork.
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0 || ::pipe(in_pipe) != 0 || ::pipe(err_pipe) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        // A new session has no controlling terminal: "/dev/tty" cannot open.
        ::setsid();
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        ::close(answer_pipe[0]);
        run_child(body, answer_pipe[1]);
    }
    ::close(answer_pipe[1]);
    ::close(in_pipe[0]);
    ::close(err_pipe[1]);
    // Closing the write end after the input gives the child end of data once it has read
    // everything.
    write_all(in_pipe[1], input);
    ::close(in_pipe[1]);

    child_result result;
    // Standard error is read only after the answer pipe has ended.
    result.answer = read_to_end(answer_pipe[0]);
    result.shown = read_to_end(err_pipe[0]);
    ::waitpid(pid, &result.status, 0);
    ::close(answer_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

}  // namespace nrvtest
