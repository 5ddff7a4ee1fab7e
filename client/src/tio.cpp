#include "client/tio.h"

#include <signal.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "foundation/cast.h"
#include "foundation/i18n.h"
#include "foundation/interrupt.h"
#include "foundation/nrvpath.h"
#include "foundation/secret.h"

namespace tio {

namespace {

constexpr std::size_t line_size = 64;

// The terminal's echo switched off for one answer, and Ctrl-C and Ctrl-Z
// held back meanwhile; both are given back on every path out. The other
// signals that would end the process end the read instead (the guard), so
// that echo comes back before the process ends of them.
class quiet_input {
public:
    quiet_input(std::FILE* in, std::FILE* out) : m_signals(interrupt::taking::ending_and_quit), m_in(in), m_out(out)
    {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGINT);
        sigaddset(&held, SIGTSTP);
        sigprocmask(SIG_BLOCK, &held, &m_mask);
        // A terminal that cannot report its modes counts as one without echo.
        termios mode{};
        if (tcgetattr(fileno(m_in), &mode) == 0 && (mode.c_lflag & ECHO) != 0) {
            m_echo_was_on = true;
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            interrupt::set_terminal_modes(fileno(m_in), TCSAFLUSH, mode);
        }
    }
    ~quiet_input()
    {
        if (m_echo_was_on) {
            // The Enter that ended the answer was not echoed.
            std::fputc('\n', m_out);
            std::fflush(m_out);
            termios mode{};
            if (tcgetattr(fileno(m_in), &mode) == 0) {
                mode.c_lflag |= ECHO;
                interrupt::set_terminal_modes(fileno(m_in), TCSAFLUSH, mode);
            }
        }
        // A Ctrl-C held meanwhile arrives here, still under the guard.
        sigprocmask(SIG_SETMASK, &m_mask, nullptr);
    }
    quiet_input(const quiet_input&) = delete;
    quiet_input& operator=(const quiet_input&) = delete;

private:
    const interrupt::guard m_signals;
    std::FILE* m_in;
    std::FILE* m_out;
    sigset_t m_mask{};
    bool m_echo_was_on = false;
};

std::string read_line(const char* prompt, bool echo)
{
    std::FILE* tty = std::fopen(nrvpath::tty, "w+");
    // Unbuffered: a terminal cannot seek, so input read ahead into a stream
    // buffer could neither be given back nor be got past when the stream
    // turns to writing, and the newline after an unechoed answer would be
    // lost. Unbuffered, the rest of a long line stays in the terminal.
    if (tty != nullptr)
        std::setvbuf(tty, nullptr, _IONBF, 0);
    std::FILE* in = tty != nullptr ? tty : stdin;
    std::FILE* out = tty != nullptr ? tty : stderr;

    char buffer[line_size] = {};
    {
        std::optional<quiet_input> quiet;
        if (!echo)
            quiet.emplace(in, out);
        std::fputs(prompt, out);
        // One stream reads and writes the terminal: the C library needs a
        // positioning call between a write and the next read, and between a
        // read and the next write.
        if (tty != nullptr)
            std::fseek(tty, 0, SEEK_CUR);
        std::fflush(out);
        // Under a guard a signal ends the wait for the line (on the terminal,
        // where no input waits in the stream's buffer) or the read itself.
        if ((tty != nullptr && !interrupt::wait_readable(fileno(tty))) ||
            std::fgets(buffer, sizeof(buffer), in) == nullptr)
            buffer[0] = '\0';
        if (tty != nullptr)
            std::fseek(tty, 0, SEEK_CUR);
    }
    if (tty != nullptr)
        std::fclose(tty);
    // A signal taken meanwhile ends the process now, its terminal given
    // back, unless the run that holds a guard of its own ends it after its
    // clean-up: the answer is not one.
    if (interrupt::pending() != 0) {
        foundation::wipe(buffer, sizeof(buffer));
        interrupt::end_unless_guarded();
    }

    std::string answer(buffer, std::strlen(buffer));
    foundation::wipe(buffer, sizeof(buffer));
    if (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    return answer;
}

std::string ask_twice(const char* prompt, const char* second_prompt)
{
    std::string first = read_line(prompt, false);
    std::string second = read_line(second_prompt, false);
    const bool same = first == second;
    foundation::wipe(second);
    if (!same)
        foundation::wipe(first);
    return first;
}

// The wide text of a narrow answer, which is wiped; empty for text that is
// not UTF-8.
std::wstring widen(std::string&& answer)
{
    std::wstring wide;
    try {
        wide = cast::to_wstring(answer);
    } catch (const std::exception&) {
        wide.clear();
    }
    foundation::wipe(answer);
    return wide;
}

const char* or_default(const char* prompt, const char* fallback)
{
    return prompt != nullptr ? prompt : foundation::tr(fallback);
}

}  // namespace

std::string getpass(const char* prompt)
{
    return read_line(or_default(prompt, "Password: "), false);
}

std::string getpass_confirm(const char* prompt, const char* second_prompt)
{
    return ask_twice(or_default(prompt, "Password: "), or_default(second_prompt, "Confirm password: "));
}

std::string getusername(const char* prompt)
{
    return read_line(or_default(prompt, "Username: "), true);
}

std::wstring wgetpass(const char* prompt)
{
    return widen(getpass(prompt));
}

std::wstring wgetpass(const std::string& prompt)
{
    return widen(read_line(prompt.c_str(), false));
}

std::wstring wgetpassconfirm(const char* prompt, const char* second_prompt)
{
    return widen(getpass_confirm(prompt, second_prompt));
}

std::wstring wgetpassconfirm(const std::string& prompt, const std::string& second_prompt)
{
    return widen(ask_twice(prompt.c_str(), second_prompt.c_str()));
}

}  // namespace tio
