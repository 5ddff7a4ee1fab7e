#pragma once

#include <termios.h>

#include <cstdio>
#include <cwchar>
#include <string>

// Raw access to the controlling terminal for reading single keys, falling
// back to standard input and standard error without one. Each mode switch
// reads the current settings and changes one flag, so a mode is restored by
// switching it on again; callers switch in the reverse order they switched
// off. Every operation but close() needs an open console.
class console {
public:
    console() = default;
    ~console() { close(); }
    console(const console&) = delete;
    console& operator=(const console&) = delete;

    void open();
    void close();

    void unset_buffered_input();
    void set_buffered_input();
    void unset_echo();
    void set_echo();

    // One key, decoded by the locale; WEOF at end of input.
    wint_t readw();
    int read();
    void write(char c);
    void write(wchar_t c);
    void write(const char* text);
    void flush();

private:
    // Reading and writing one "w+" stream needs a positioning call between
    // the two directions.
    void turn_to_write();
    void turn_to_read();
    int input_fd() const;
    void apply(tcflag_t flag, bool on, int when);

    termios m_settings{};
    std::FILE* m_input = nullptr;
    std::FILE* m_output = nullptr;
    bool m_reading = false;
};

// The yes-or-no question before a default or a destructive step: the text,
// "? [y|N]: ", one key. "y", "Y" and the Cyrillic "д"/"Д" say yes; anything
// else prints "Aborted." and says no. SIGINT, SIGTERM, SIGHUP or SIGQUIT
// during the key's read gives the terminal its modes back and then ends the
// process as the signal would; under an outer interrupt::guard the question
// says no without "Aborted." and leaves the signal recorded for its run.
bool confirm_or_not(const std::string& question);
