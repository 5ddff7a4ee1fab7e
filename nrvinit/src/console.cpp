#include "nrvinit/console.h"

#include <unistd.h>

#include <climits>
#include <cwchar>

#include "foundation/i18n.h"
#include "foundation/interrupt.h"
#include "foundation/nrvpath.h"

void console::open()
{
    m_output = m_input = std::fopen(nrvpath::tty, "w+");
    // Unbuffered: a terminal cannot seek, so keys read ahead into a stream
    // buffer would break the turn from reading to writing.
    if (m_input != nullptr)
        std::setvbuf(m_input, nullptr, _IONBF, 0);
    if (m_input == nullptr) {
        m_input = stdin;
        m_output = stderr;
    }
    m_reading = false;
}

void console::close()
{
    if (m_input == nullptr || m_output == nullptr)
        return;
    if (m_input != stdin)
        std::fclose(m_input);
    m_input = nullptr;
    m_output = nullptr;
}

int console::input_fd() const
{
    return fileno(m_input);
}

void console::apply(tcflag_t flag, bool on, int when)
{
    if (tcgetattr(input_fd(), &m_settings) != 0)
        return;
    if (on) {
        m_settings.c_lflag |= flag;
    } else {
        m_settings.c_lflag &= ~flag;
        if (flag == ICANON)
            m_settings.c_cc[VMIN] = 1;
    }
    interrupt::set_terminal_modes(input_fd(), when, m_settings);
}

void console::unset_buffered_input()
{
    apply(ICANON, false, TCSANOW);
}

void console::set_buffered_input()
{
    apply(ICANON, true, TCSADRAIN);
}

void console::unset_echo()
{
    apply(ECHO, false, TCSANOW);
}

void console::set_echo()
{
    apply(ECHO, true, TCSADRAIN);
}

void console::turn_to_write()
{
    if (m_reading && m_input == m_output)
        std::fseek(m_output, 0, SEEK_CUR);
    m_reading = false;
}

void console::turn_to_read()
{
    if (!m_reading && m_input == m_output)
        std::fseek(m_input, 0, SEEK_CUR);
    m_reading = true;
}

wint_t console::readw()
{
    turn_to_read();
    // Decoded byte by byte so that the stream stays byte-oriented: a wide
    // read would fix its orientation and make every narrow write fail.
    std::mbstate_t state{};
    for (;;) {
        // A signal that ends the run ends the wait for the key too, so
        // that the caller gets its modes back on the terminal.
        if (!interrupt::wait_readable(input_fd()))
            return WEOF;
        const int c = std::fgetc(m_input);
        if (c == EOF)
            return WEOF;
        const char byte = static_cast<char>(c);
        wchar_t key = 0;
        const std::size_t n = std::mbrtowc(&key, &byte, 1, &state);
        if (n == static_cast<std::size_t>(-2))
            continue;
        if (n == static_cast<std::size_t>(-1))
            return static_cast<wint_t>(0xFFFD);  // not a character: no key matches it
        return static_cast<wint_t>(key);
    }
}

int console::read()
{
    turn_to_read();
    if (!interrupt::wait_readable(input_fd()))
        return EOF;
    return std::fgetc(m_input);
}

void console::write(char c)
{
    turn_to_write();
    std::fputc(c, m_output);
}

void console::write(wchar_t c)
{
    turn_to_write();
    // The stream stays byte-oriented: the character goes out in the
    // locale's multibyte form.
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    const std::size_t n = std::wcrtomb(bytes, c, &state);
    if (n != static_cast<std::size_t>(-1))
        std::fwrite(bytes, 1, n, m_output);
}

void console::write(const char* text)
{
    turn_to_write();
    std::fputs(text, m_output);
}

void console::flush()
{
    turn_to_write();
    std::fflush(m_output);
}

bool confirm_or_not(const std::string& question)
{
    std::fprintf(stdout, "%s%s", question.c_str(), foundation::tr("? [y|N]: "));
    std::fflush(stdout);
    wint_t key = WEOF;
    {
        // A signal ends the wait for the key, not the process: the terminal
        // gets its modes back first.
        const interrupt::guard signals(interrupt::taking::ending_and_quit);
        console terminal;
        terminal.open();
        terminal.unset_buffered_input();
        key = terminal.readw();
        terminal.write('\n');
        terminal.flush();
        terminal.set_buffered_input();
        terminal.close();
    }
    interrupt::end_unless_guarded();
    if (key == L'y' || key == L'Y' || key == L'\u0434' || key == L'\u0414')
        return true;
    // A run ended by a signal is not an answer.
    if (interrupt::pending() == 0)
        std::fprintf(stdout, "%s\n", foundation::tr("Aborted."));
    return false;
}
