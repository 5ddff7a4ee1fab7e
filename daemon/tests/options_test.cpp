// The daemon's command line, read without starting a process: what each
// argument list prints, where, and whether the daemon would start.
#include "options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using nrvctld::option_outcome;

// The text must match byte for byte, including the tabs and the space after "Return codes:". Any
// change to the help output must be made here too.
constexpr const char* help_text = "Options:\n"
                                  "\t-d            Become daemon\n"
                                  "\t-h,  --help   Print this message\n"
                                  "Return codes: \n"
                                  "0 - Success\n"
                                  "1 - Failure\n";

// A stream whose text the test reads back.
class captured {
public:
    // m_buffer and m_size are declared before m_stream, so their initializers have run before
    // open_memstream receives their addresses.
    captured() : m_stream(open_memstream(&m_buffer, &m_size)) {}
    ~captured()
    {
        // If open_memstream failed, m_stream is null and must not reach fclose. Freeing a null
        // buffer does nothing.
        if (m_stream != nullptr)
            std::fclose(m_stream);
        std::free(m_buffer);
    }
    // A copy would close the same stream and free the same buffer a second time.
    captured(const captured&) = delete;
    captured& operator=(const captured&) = delete;

    std::FILE* stream() const { return m_stream; }
    std::string text()
    {
        // Flushing a memory stream updates m_buffer and m_size; without it, the text could miss
        // what was last written.
        std::fflush(m_stream);
        return std::string(m_buffer, m_size);
    }

private:
    char* m_buffer = nullptr;
    std::size_t m_size = 0;
    std::FILE* m_stream;
};

struct parse_case {
    std::vector<std::string> arguments;  // after the program name
    option_outcome outcome;
    bool prints_help;
    // Only what the parser writes to the given error stream. It stays empty when getopt_long's own
    // diagnostic goes to the process's standard error.
    std::string error_line;
    // How many times the detach callback ran.
    int detaches;
};

// The row {"-d", "first", "second"} expects one detach and only "first" named, so parsing stops at
// the first unknown argument. The row {"-h", "x"} expects help, so help ends parsing before "x" is
// seen.
const parse_case cases[] = {
    {{}, option_outcome::run, false, "", 0},
    {{"-d"}, option_outcome::run, false, "", 1},
    {{"-h"}, option_outcome::help, true, "", 0},
    {{"--help"}, option_outcome::help, true, "", 0},
    // Options act in the order given: the detach has happened by the help.
    {{"-d", "--help"}, option_outcome::help, true, "", 1},
    {{"x"}, option_outcome::failure, true, "nrvctld: Unknown option \"x\"\n", 0},
    {{"-d", "first", "second"}, option_outcome::failure, true, "nrvctld: Unknown option \"first\"\n", 1},
    // getopt_long's own diagnostic goes to the process's standard error.
    {{"-q"}, option_outcome::failure, true, "", 0},
    {{"--daemon"}, option_outcome::failure, true, "", 0},
    {{"-h", "x"}, option_outcome::help, true, "", 0},
};

TEST(Options, EachArgumentListHasItsOutcome)
{
    for (const auto& c : cases) {
        // parse_options receives an argument count that includes the program name, as main would.
        std::vector<std::string> storage{"nrvctld"};
        storage.insert(storage.end(), c.arguments.begin(), c.arguments.end());
        std::vector<char*> argv;
        // data() gives a writable pointer into each string, so storage must outlive argv and must
        // not grow after this loop.
        for (auto& a : storage)
            argv.push_back(a.data());
        // The list ends with a null pointer, as a real argv does.
        argv.push_back(nullptr);

        // Fresh streams for each row keep one row's output out of the next.
        captured out;
        captured err;
        int detaches = 0;
        const option_outcome outcome = nrvctld::parse_options(
            static_cast<int>(storage.size()), argv.data(), [&detaches] { ++detaches; }, out.stream(), err.stream());

        // The label names the count and the first argument, since a case carries no name of its
        // own.
        const std::string label = "arguments: " + std::to_string(c.arguments.size()) +
                                  (c.arguments.empty() ? std::string() : " from " + c.arguments.front());
        EXPECT_EQ(outcome, c.outcome) << label;
        EXPECT_EQ(out.text(), c.prints_help ? help_text : "") << label;
        EXPECT_EQ(err.text(), c.error_line) << label;
        EXPECT_EQ(detaches, c.detaches) << label;
    }
}

}  // namespace
