/*
 * Brings up a private X desktop for tests. The constructor makes a scratch directory, starts Xvfb
 * and reads its display number from a pipe, and points this process's environment at that display.
 * It then starts openbox and trayer, polling the display until each has announced itself. start
 * forks every helper with its output appended to one log, and stop ends them in reverse order both
 * on failure and in the destructor. run, visible_windows and screenshot fork short-lived tools
 * with the desktop's variables, while add_keys edits the server's keyboard map through Xlib.
 */
#include "support/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace nrvtest {

namespace {

// A bound for a desktop that hangs, not a speed check: under full emulation
// on a loaded host Xvfb has taken more than 20 s to take connections.
constexpr int start_limit_ms = 60000;

// Milliseconds on the monotonic clock, so deadlines ignore changes of the wall clock; 5 s and
// 250,000,000 ns give 5250.
long long now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The variables every program on the desktop gets, beside DISPLAY.
const std::pair<const char*, const char*> fixed_environment[] = {
    {"GTK_THEME", "Adwaita"},
    {"NO_AT_BRIDGE", "1"},
    {"LANG", "C.UTF-8"},
    {"TZ", "UTC"},
};

// True once a window manager has set the root window's _NET_SUPPORTING_WM_CHECK property to
// exactly one window; a missing or differently typed property reads as not yet running, and the
// buffer is freed either way.
bool manager_runs(void* handle)
{
    auto* display = static_cast<Display*>(handle);
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                       &format, &items, &after, &data);
    const bool found = got == Success && type == XA_WINDOW && items == 1;
    if (data != nullptr)
        XFree(data);
    return found;
}

// The tray host of screen N claims the selection _NET_SYSTEM_TRAY_SN (for screen 0,
// _NET_SYSTEM_TRAY_S0); any owner means icons can now be embedded.
bool tray_host_runs(void* handle)
{
    auto* display = static_cast<Display*>(handle);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

}  // namespace

desktop::desktop() : desktop(options{}) {}

desktop::desktop(const options& form)
{
    char templ[] = "/tmp/nrvdesktop.XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_dir = templ;
    // mkdtemp makes the directory 0700; this lets other users enter and read it.
    chmod(m_dir.c_str(), 0755);

    try {
        int number[2];
        // O_CLOEXEC keeps the pipe out of every other child; only the Xvfb child clears the flag
        // on the write end, through keep_fd.
        if (pipe2(number, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::string screen =
            std::to_string(form.width) + "x" + std::to_string(form.height) + "x" + std::to_string(form.depth);
        m_server = start({"Xvfb", "-displayfd", std::to_string(number[1]), "-screen", "0", screen, "-dpi",
                          std::to_string(form.dpi), "-nolisten", "tcp", "-noreset"},
                         number[1]);
        // With the parent's write end closed, an Xvfb that exits without naming a display gives
        // end of file below instead of a wait until the deadline.
        close(number[1]);
        // The number, once the server takes connections.
        std::string text;
        const long long end = now_ms() + start_limit_ms;
        // Xvfb writes the display number and a newline once it takes connections, possibly in
        // pieces; a timeout, failed poll or end of file stops the loop and the check below throws.
        while (text.find('\n') == std::string::npos) {
            pollfd p{number[0], POLLIN, 0};
            const long long left = end - now_ms();
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
                break;
            char buffer[32];
            const ssize_t n = read(number[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        close(number[0]);
        if (text.find('\n') == std::string::npos)
            throw std::runtime_error("Xvfb did not start within " + std::to_string(start_limit_ms / 1000) + " s");
        // For "99\n" this gives ":99".
        m_display = ":" + text.substr(0, text.find('\n'));

        // Earlier values are read before anything is overwritten, so restore_environment undoes
        // exactly these variables.
        m_saved.emplace_back("DISPLAY", std::pair<bool, std::string>{});
        for (const auto& [name, value] : fixed_environment)
            m_saved.emplace_back(name, std::pair<bool, std::string>{});
        for (auto& [name, previous] : m_saved) {
            if (const char* value = std::getenv(name.c_str()))
                previous = {true, value};
        }
        setenv("DISPLAY", m_display.c_str(), 1);
        for (const auto& [name, value] : fixed_environment)
            setenv(name, value, 1);

        // Started after setenv, so the environment start copies already names the new display;
        // Xvfb got the earlier one.
        m_manager = start({"openbox", "--sm-disable"});
        wait_until("openbox", manager_runs);
        // A fixed strip in the top right corner, so screenshots agree.
        m_tray_host = start({"trayer", "--edge",        "top",      "--align",           "right", "--widthtype",
                             "pixel",  "--width",       "120",      "--heighttype",      "pixel", "--height",
                             "32",     "--SetDockType", "true",     "--SetPartialStrut", "true",  "--transparent",
                             "false",  "--tint",        "0xdddddd", "--expand",          "false"});
        wait_until("trayer", tray_host_runs);
    } catch (...) {
        // stop skips any pid still -1 and restore_environment does nothing while m_saved is empty,
        // so this cleanup fits a failure at any step above.
        stop(m_tray_host);
        stop(m_manager);
        stop(m_server);
        restore_environment();
        if (std::system(("rm -rf '" + m_dir + "'").c_str()) != 0)
            std::fputs("cannot remove the desktop's directory\n", stderr);
        throw;
    }
}

desktop::~desktop()
{
    stop(m_tray_host);
    stop(m_manager);
    stop(m_server);
    restore_environment();
    if (std::system(("rm -rf '" + m_dir + "'").c_str()) != 0)
        std::fputs("cannot remove the desktop's directory\n", stderr);
}

// Each saved variable gets its earlier value back, or is removed if it had none; clearing m_saved
// makes a second call do nothing.
void desktop::restore_environment() noexcept
{
    for (const auto& [name, previous] : m_saved) {
        if (previous.first)
            setenv(name.c_str(), previous.second.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    m_saved.clear();
}

std::vector<std::string> desktop::environment() const
{
    std::vector<std::string> entries{"DISPLAY=" + m_display};
    for (const auto& [name, value] : fixed_environment)
        entries.push_back(std::string(name) + "=" + value);
    return entries;
}

std::string desktop::log() const
{
    std::ifstream file(m_dir + "/desktop.log");
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Forks and execs argv[0], searched on PATH, with standard input from /dev/null and both output
// streams appended to desktop.log; the returned pid is what stop later takes.
pid_t desktop::start(const std::vector<std::string>& argv, int keep_fd)
{
    // Everything the child needs is made before the fork: the child of a
    // process with threads may not allocate.
    std::vector<std::string> environment;
    // Copied as it is at this call, so later setenv calls never reach a helper already started.
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    // The window manager and the tray host keep their caches and settings
    // here rather than in the home directory.
    environment.push_back("XDG_CACHE_HOME=" + m_dir);
    environment.push_back("XDG_CONFIG_HOME=" + m_dir);
    // envp and argp point into the strings of environment and args, which must stay unchanged
    // until exec.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    // O_APPEND lets the helpers share the file without overwriting each other; O_CLOEXEC closes
    // this descriptor at exec, while its copies on standard output and error, made by dup2, stay
    // open.
    const int log = open((m_dir + "/desktop.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        throw std::runtime_error("cannot open the desktop's log");

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(log);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        // Gone with the test, even one that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent died before prctl took effect the signal would never come, so such a
        // child gives up.
        if (getppid() != parent)
            _exit(1);
        if (keep_fd >= 0)
            fcntl(keep_fd, F_SETFD, 0);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
        execvpe(argp[0], argp.data(), envp.data());
        // Reached only when exec failed; _exit skips the atexit handlers and destructors copied by
        // fork.
        _exit(127);
    }
    close(log);
    return pid;
}

// The wait reaps each helper before the next is stopped; setting pid to -1 makes later calls
// no-ops.
void desktop::stop(pid_t& pid) noexcept
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// Calls ready on a connection of its own every 20 ms until it returns true or 60 s pass; the
// timeout's exception carries the desktop's log.
void desktop::wait_until(const char* what, bool (*ready)(void* display))
{
    Display* x = XOpenDisplay(m_display.c_str());
    if (x == nullptr)
        throw std::runtime_error("cannot open the display " + m_display);
    const long long end = now_ms() + start_limit_ms;
    bool done = false;
    while (!(done = ready(x)) && now_ms() < end)
        usleep(20000);
    XCloseDisplay(x);
    if (!done)
        throw std::runtime_error(std::string(what) + " did not come up on " + m_display + ":\n" + log());
}

// The child gets this process's environment followed by the desktop's variables; standard output
// goes to a pipe, standard error stays this process's. Reading to end of file before waiting keeps
// a tool that fills the pipe from stalling.
std::pair<int, std::string> desktop::run(const std::vector<std::string>& argv) const
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    for (const std::string& entry : this->environment())
        environment.push_back(entry);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args)
        argp.push_back(arg.data());
    argp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(out[1], 1);
        execvpe(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    // Without closing the parent's write end the read below would never see end of file.
    close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by a signal yields -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::vector<unsigned long> desktop::visible_windows(const std::string& title) const
{
    // xdotool takes a regular expression: the title is matched literally.
    std::string pattern = "^";
    // Metacharacters are escaped and the whole anchored: "a.b" becomes "^a\.b$".
    for (const char c : title) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            pattern += '\\';
        pattern += c;
    }
    pattern += '$';
    const auto [code, output] = run({"xdotool", "search", "--onlyvisible", "--name", pattern});
    std::vector<unsigned long> ids;
    std::istringstream lines(output);
    unsigned long id = 0;
    // A nonzero exit, as when nothing matches, gives an empty list; otherwise each line is one
    // decimal id.
    while (code == 0 && lines >> id)
        ids.push_back(id);
    return ids;
}

bool desktop::screenshot(const std::string& path) const
{
    return run({"import", "-window", "root", path}).first == 0;
}

bool desktop::add_keys(const std::string& text) const
{
    // The letters beyond ASCII, as keysyms: Latin-1's are their code
    // points, every other one is its code point in the Unicode range.
    std::vector<KeySym> wanted;
    // The lead byte gives the length, and the shifted mask keeps its payload bits. For C3 A9 the
    // length is 2, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9, already the keysym; D0 96
    // decodes to 0x416, giving keysym 0x01000416. ASCII is skipped.
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const int length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
        unsigned long point = length == 1 ? lead : lead & (0x3f >> (length - 1));
        for (int i = 1; i < length && at + i < text.size(); ++i)
            point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
        at += length;
        if (point >= 0x80)
            wanted.push_back(point <= 0xff ? point : 0x01000000 | point);
    }
    if (wanted.empty())
        return true;

    Display* x = XOpenDisplay(m_display.c_str());
    if (x == nullptr)
        return false;
    int low = 0;
    int high = 0;
    XDisplayKeycodes(x, &low, &high);
    int per_key = 0;
    // per_key keysyms for each keycode from low to high, row after row; this one copy is searched
    // and updated for every letter.
    KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(low), high - low + 1, &per_key);
    bool done = map != nullptr;
    if (done) {
        const auto on_keyboard = [&](KeySym sym) {
            return std::find(map, map + (high - low + 1) * per_key, sym) != map + (high - low + 1) * per_key;
        };
        // spare only moves forward, so each letter gets its own free keycode; a repeated letter is
        // found by on_keyboard once its first copy is written into map, and takes no second key.
        int spare = low;
        for (const KeySym sym : wanted) {
            if (on_keyboard(sym))
                continue;
            const auto empty = [&](int code) {
                const KeySym* row = map + (code - low) * per_key;
                return std::all_of(row, row + per_key, [](KeySym s) { return s == NoSymbol; });
            };
            while (spare <= high && !empty(spare))
                ++spare;
            // With no fully empty keycode left the call fails; letters already placed stay.
            if (spare > high) {
                done = false;
                break;
            }
            // Shifted or not, the key gives the letter; the copy read
            // above marks it taken for the next letters.
            KeySym both[2] = {sym, sym};
            // One keycode with two keysyms, so the letter comes with or without Shift.
            XChangeKeyboardMapping(x, spare, 2, both, 1);
            map[(spare - low) * per_key] = sym;
        }
        XFree(map);
    }
    // Waits until the server has applied the changes, so a tool run right after sees the new keys.
    XSync(x, False);
    XCloseDisplay(x);
    return done;
}

}  // namespace nrvtest
