#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace nrvtest {

// What a child process showed and answered.
struct child_result {
    std::string shown;   // everything the child wrote to its terminal (or standard error)
    std::string answer;  // what the body returned
    int status = -1;     // waitpid status
};

// One step of a typing script: wait until the terminal has shown `wait_for`
// (counted from the end of the previous match), then type `send`.
struct step {
    std::string wait_for;
    std::string send;
};

// Runs body in a child process whose controlling terminal is a fresh
// pseudo-terminal, typing the script into it. The child's answer comes back
// through a pipe; a step that waits more than ten seconds fails the test.
child_result run_on_terminal(const std::function<std::string()>& body, const std::vector<step>& script);

// Runs body in a child without a controlling terminal, standard input a pipe
// holding input (closed after it), standard error captured.
child_result run_on_pipe(const std::function<std::string()>& body, const std::string& input);

// A program run on a fresh pseudo-terminal, driven one prompt at a time:
// what a user at a terminal sees and types. Standard input, output and error
// are all the terminal.
class terminal_program {
public:
    // Starts argv[0] (a path) with the arguments and, when given, these
    // environment entries added. Throws when it cannot start.
    explicit terminal_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~terminal_program();
    terminal_program(const terminal_program&) = delete;
    terminal_program& operator=(const terminal_program&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits until the terminal has shown text after the end of the last
    // match; false after timeout_ms or once the program has closed it.
    bool expect(const std::string& text, int timeout_ms = 30000);
    // What the terminal shows next: at least one character after the end
    // of the last match (which moves past it); empty after timeout_ms or once
    // the program has closed the terminal.
    std::string next(int timeout_ms = 30000);
    void send(const std::string& text);
    // Reads the output until the program itself has ended (a detached child
    // may keep the terminal open) and returns its exit status (128 + the
    // signal for a signal); -1 when it does not end within timeout_ms.
    int wait(int timeout_ms = 60000);
    // Everything shown so far.
    const std::string& shown() const { return m_shown; }

private:
    pid_t m_pid = -1;
    int m_master = -1;
    std::size_t m_from = 0;
    std::string m_shown;
    int m_status = -1;
};

// The modes a program leaves on its terminal, read through the terminal it
// holds as standard input: opened while it runs, read after it has ended.
class terminal_modes {
public:
    explicit terminal_modes(pid_t pid);
    ~terminal_modes();
    terminal_modes(const terminal_modes&) = delete;
    terminal_modes& operator=(const terminal_modes&) = delete;

    // The modes now, as text to compare; "unreadable" when they cannot be
    // read.
    std::string now() const;

    // What a fresh pseudo-terminal starts with, as the programs found theirs.
    static std::string fresh();

private:
    int m_fd;
};

// A program stopped by a signal while it waits at a question on its
// terminal.
struct interrupted_question {
    bool asked = false;         // the question appeared
    std::string while_waiting;  // the terminal's modes while it waited for the answer
    std::string after;          // its modes once the program had ended
    int status = -1;            // as terminal_program::wait gives it
};

// Waits until the program shows the question and has set its terminal for
// the read (ten seconds at most), sends it the signal and waits for its end.
// A signal that the question holds back until the answer is in gets that
// answer: typed_after is typed once the signal has been sent (nothing when
// empty).
interrupted_question interrupt_question(terminal_program& program, const std::string& question, int signal,
                                        const std::string& typed_after = {});

// Checks that the question was asked and the program then ended as the
// signal ends it: the modes it had set for the read given back as a fresh
// terminal has them, exit 128 + signal, neither "Aborted." nor an error
// shown. Failures name `what`.
void expect_ended_by_signal(const interrupted_question& asked, const terminal_program& program, int signal,
                            const std::string& what);

}  // namespace nrvtest
