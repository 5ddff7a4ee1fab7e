#pragma once
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace nrvtest {

// A desktop for the tray's tests, which these machines lack: Xvfb with a
// fixed screen (it picks a free display number and names it through
// -displayfd), openbox as the window manager (title bars, for wmctrl's
// closes), and trayer as the XEmbed tray host, without which a status icon
// is never embedded and nothing shows. The constructor returns once the
// manager runs and the tray host owns the tray selection; the destructor
// ends the three (SIGTERM) and waits for them.
//
// While it lives, this process's DISPLAY names it, and GTK_THEME=Adwaita,
// NO_AT_BRIDGE=1, LANG=C.UTF-8 and TZ=UTC are set, so GTK in the test
// process (gtk_init after the desktop is up) and the programs it starts
// look the same on every machine; the earlier values come back afterwards.
// A test process has one desktop (GTK opens its display once).
//
//   nrvtest::desktop screen;
//   gtk_init(nullptr, nullptr);
//   ... show a window titled "Verification" ...
//   screen.visible_windows("Verification");     // xdotool's ids
//   screen.screenshot(path);                    // ImageMagick's import
//
// Programs under test that run as another user reach the display too (its
// socket takes local connections from any user; TCP is off).
class desktop {
public:
    struct options {
        int width = 1024;
        int height = 768;
        int depth = 24;
        int dpi = 96;
    };

    desktop();
    explicit desktop(const options& form);
    ~desktop();
    desktop(const desktop&) = delete;
    desktop& operator=(const desktop&) = delete;

    // ":N".
    const std::string& display() const { return m_display; }
    // The variables a program on this desktop needs, as "NAME=value".
    std::vector<std::string> environment() const;
    // Where the three servers' output goes (a failing test prints it).
    std::string log() const;

    // Runs a desktop tool (xdotool, wmctrl, import, ...) on this display
    // and returns its exit status (-1 when it did not end normally) and its
    // standard output.
    std::pair<int, std::string> run(const std::vector<std::string>& argv) const;
    // Ids of the mapped windows whose title is exactly title.
    std::vector<unsigned long> visible_windows(const std::string& title) const;
    // The whole screen as a picture (the format follows the path's suffix);
    // false when import fails.
    bool screenshot(const std::string& path) const;
    // Puts every letter of the UTF-8 text that the keyboard map lacks on a
    // key of its own, for good. xdotool types such a letter by binding it to
    // a spare key for one stroke and undoing that at once; a program slow to
    // read its events (GTK under the sanitizers, on a loaded machine) then
    // reads the key in the map undone and gets another letter. Letters
    // already on the keyboard stay as they are. False when the map has no
    // room left or the display cannot be opened.
    bool add_keys(const std::string& text) const;

private:
    pid_t start(const std::vector<std::string>& argv, int keep_fd = -1);
    void stop(pid_t& pid) noexcept;
    void wait_until(const char* what, bool (*ready)(void* display));
    void restore_environment() noexcept;

    std::string m_dir;
    std::string m_display;
    pid_t m_server = -1;
    pid_t m_manager = -1;
    pid_t m_tray_host = -1;
    // The variables this object set, with the values they had (or none).
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

}  // namespace nrvtest
