#pragma once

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

}  // namespace nrvtest
