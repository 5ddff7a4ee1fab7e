#pragma once
// The machine of the main road (road_test.cpp) and of its bench
// (road_bench.cpp): a fresh machine inside the test VM, built over the VM's
// own "/" by testsupport's sandbox (a private mount namespace, "/" an
// overlay on tmpfs, a chroot, the journal's socket captured, a system bus
// whose policy directory is "/etc/dbus-1/system.d"); the kernel modules were
// inserted before it. Inside, the build tree is installed with
// `cmake --install` (programs, bus policy, sample configuration), the
// configuration is set as an administrator sets it, and the accounts are made
// with useradd. Every command runs as the person who would type it (setpriv
// to their uid), with their own session bus and the session manager's
// stand-in on it, at a pseudo-terminal where each password is typed after
// its prompt.
//
// One departure from the installed programs: the four that write key
// containers (nrvinit, nrvkey, nrvface's "/make_key" and the daemon, which
// writes the disks' key material) are replaced by their test builds, which
// store a PBKDF2 count of 1000 in what they write. Under qemu's emulation
// the real count costs seconds a derivation, and the road takes dozens;
// every reader (nrvopen and its proxy included, the products as installed)
// honours the count a container stores, so the road walks the same code.
//
// Header-only: each of the two programs includes it once.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "support/private_bus.h"
#include "support/private_connection.h"
#include "support/session_manager_standin.h"
#include "support/workstation.h"
#include "testsupport/system_sandbox.h"

namespace e2e {

namespace fs = std::filesystem;
using nrvtest::step;
using nrvtest::tool_run;

// Whether commands and what they showed are printed (the demo, the bench).
inline bool demo = false;

constexpr const char* service_dir = "/var/lib/nrvctl";
constexpr const char* server_name = "ru.corvane.server";
inline const std::string nrvctld = std::string(NRV_INSTALLED_SBINDIR) + "/nrvctld";

// The web panel's stand-in and what it saw: its arguments' count, then the
// four entries the connector gives it (every occurrence, so a doubled one
// shows).
constexpr const char* panel_program = "/usr/bin/nrvuibs";
constexpr const char* panel_notes = "/run/nrvuibs-standin";
constexpr const char* panel_record = "/run/nrvuibs-standin/seen";
constexpr const char* panel_root = "/usr/share/nrvuibs";
constexpr const char* panel_standin = R"(#!/bin/sh
umask 077
d=/run/nrvuibs-standin
{ echo "arguments: $#"; env | grep -E '^NRV_(WEB_ROOT|WEBSERVER_PORT|FACE_URL|FACE_PORT)=' | LC_ALL=C sort; } >$d/part
mv $d/part $d/seen
)";

// --- Small helpers -----------------------------------------------------------

// The whole file through plain reads; false with errno on a failure.
inline bool read_whole(const std::string& path, std::string& out)
{
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return got == 0;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

// The whole file, or what could be read of it. A process's files under
// /proc fail with ESRCH once it has gone, which the command-line watch meets
// every time a process ends between listing and reading; a stream would
// throw that out of its iterator and end the run.
inline std::string read_file(const std::string& path)
{
    std::string out;
    read_whole(path, out);
    return out;
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path);
}

// The permission bits of a file; -1 when it is missing.
inline int mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline uid_t owner_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

inline bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

template <typename Done>
bool wait_until(Done done, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// What a terminal showed, as a person reads it: no carriage returns, and
// the spinner's turns taken out.
inline std::string readable(std::string text)
{
    for (const char* turn : {" -\r", " \\\r", " |\r", " /\r"})
        for (std::size_t at; (at = text.find(turn)) != std::string::npos;)
            text.erase(at, 3);
    std::string out;
    for (const char c : text)
        if (c != '\r')
            out += c;
    return out;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A secret as it may sit in memory or in a file: its UTF-8 bytes, and the
// wide form the programs hold passwords in.
inline std::vector<std::string> forms_of(const std::string& secret)
{
    std::string wide;
    for (const char c : secret) {
        wide += c;
        wide.append(sizeof(wchar_t) - 1, '\0');
    }
    return {secret, wide};
}

// Whether an image holds what looks like an ext4 superblock at any 512-byte
// boundary: the magic, a dynamic revision, a sane block size and state.
// Random bytes match that once in 2^80 tries.
inline bool has_ext_superblock(const std::string& image)
{
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(image[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(image[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    for (std::size_t at = 0; at + 1024 <= image.size(); at += 512)
        if (u16(at + 56) == 0xEF53 && u32(at + 76) == 1 && u32(at + 24) <= 6 && u16(at + 58) >= 1 &&
            u16(at + 58) <= 7 && u32(at) != 0)
            return true;
    return false;
}

// --- The people --------------------------------------------------------------

struct person {
    std::string login;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string password;
    // The desktop: a session bus of the person's own for the whole run, the
    // session manager's stand-in on it. None for root.
    std::unique_ptr<nrvtest::private_bus> bus;
    std::unique_ptr<nrvtest::session_manager_standin> manager;
};

// The system bus as the test sees it, for who owns what.
inline bool name_owned(const std::string& address, const std::string& name)
{
    nrvtest::private_connection connection(address);
    DBusError error;
    dbus_error_init(&error);
    const bool owned = dbus_bus_name_has_owner(connection.get(), name.c_str(), &error);
    dbus_error_free(&error);
    return owned;
}

// The processes whose command line holds a secret, sampled every 100 ms for
// the whole run: a password handed over as an argument shows there.
class cmdline_watch {
public:
    explicit cmdline_watch(std::vector<std::string> secrets) : m_secrets(std::move(secrets))
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    ~cmdline_watch()
    {
        m_stop = true;
        m_thread.join();
    }

    std::vector<std::string> hits()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_hits;
    }
    unsigned samples() const { return m_samples; }

private:
    void sample()
    {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string pid = entry.path().filename().string();
            if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit))
                continue;
            const std::string line = read_file("/proc/" + pid + "/cmdline");
            for (const std::string& secret : m_secrets)
                if (contains(line, secret)) {
                    // The program only: the line itself holds the secret.
                    std::lock_guard<std::mutex> lock(m_lock);
                    m_hits.push_back(pid + " " + line.substr(0, line.find('\0')));
                }
        }
        ++m_samples;
    }

    std::vector<std::string> m_secrets;
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_samples{0};
    std::mutex m_lock;
    std::vector<std::string> m_hits;
    std::thread m_thread;
};

// --- The machine ---------------------------------------------------------------

class machine {
public:
    machine()
    {
        ::umask(022);
        install();
        configure();
        m_root.login = "root";
        m_root.home = "/root";
        m_admin = account("nadmin", "the administrator's own words");
        m_alice = account("alice", "alice keeps her disk");
        m_bob = account("bob", "bob came in through the web");
        std::vector<std::string> typed;
        for (const person* p : {&m_admin, &m_alice, &m_bob})
            for (const std::string& form : forms_of(p->password))
                typed.push_back(form);
        m_watch = std::make_unique<cmdline_watch>(typed);
    }
    // The desktops end before the sandbox: a proxy still running loses its
    // session bus and closes its session while the daemon still serves.
    ~machine()
    {
        m_watch.reset();
        for (person* p : {&m_bob, &m_alice, &m_admin}) {
            p->manager.reset();
            p->bus.reset();
        }
    }

    nrvtest::system_sandbox& sandbox() { return m_sandbox; }
    person& root() { return m_root; }
    person& admin() { return m_admin; }
    person& alice() { return m_alice; }
    person& bob() { return m_bob; }
    cmdline_watch& watch() { return *m_watch; }

    // A command as the person types it at a terminal: shown as `shown`,
    // argv[0] a path. In the demo the command, what the terminal showed and
    // the exit status are printed.
    tool_run type(const person& who, const std::string& shown, const std::vector<std::string>& argv,
                  const std::vector<step>& script = {}, int timeout_ms = 180000)
    {
        std::vector<std::string> full;
        if (who.uid != 0)
            full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(who.uid), "--regid=" + std::to_string(who.gid),
                    "--init-groups"};
        full.insert(full.end(), {"/usr/bin/env", "HOME=" + who.home, "USER=" + who.login, "LOGNAME=" + who.login});
        if (who.bus)
            full.push_back("DBUS_SESSION_BUS_ADDRESS=" + who.bus->address());
        full.insert(full.end(), argv.begin(), argv.end());
        nrvtest::tool_options options;
        options.cwd = who.home;
        options.timeout_ms = timeout_ms;
        options.step_timeout_ms = std::min(timeout_ms, 120000);
        if (demo) {
            std::printf("\n%s%s %s\n", who.login.c_str(), who.uid == 0 ? "#" : "$", shown.c_str());
            std::fflush(stdout);
        }
        tool_run run = nrvtest::run_at_terminal(full, script, options);
        run.transcript = readable(run.transcript);
        if (demo) {
            std::printf("%s[exit status %d]\n", run.transcript.c_str(), run.status);
            std::fflush(stdout);
        }
        return run;
    }

    // A shell line of the person's.
    tool_run shell(const person& who, const std::string& line, int timeout_ms = 180000)
    {
        return type(who, line, {"/bin/sh", "-c", line}, {}, timeout_ms);
    }

    // nrvopen with the password typed after its prompt.
    tool_run open(const person& who, const std::string& password)
    {
        return type(who, "nrvopen", {"/usr/bin/nrvopen"}, {{"Enter password: ", password + "\n"}});
    }

    // `nrvctld -d` as root, adopted by its pid file once it serves.
    nrvtest::sandbox_process* start_daemon()
    {
        if (demo)
            std::printf("\nroot# nrvctld -d\n");
        nrvtest::sandbox_process& starter = m_sandbox.start({nrvctld, "-d"});
        const int status = starter.wait(120000);
        if (demo)
            std::printf("[exit status %d]\n", status);
        if (status != 0)
            return nullptr;
        pid_t pid = 0;
        if (!wait_until(
                [&] {
                    // A daemon killed outright leaves its pid file: only a
                    // live process (not gone, not a zombie) is the new one.
                    pid = static_cast<pid_t>(std::atoi(read_file(nrvpath::pid_file).c_str()));
                    if (pid <= 0)
                        return false;
                    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
                    const std::size_t name_end = stat.rfind(')');
                    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
                },
                30000))
            return nullptr;
        nrvtest::sandbox_process& daemon = m_sandbox.adopt(pid);
        if (!m_sandbox.wait_for_name(server_name, 60000, &daemon))
            return nullptr;
        return &daemon;
    }

    // The system bus's owner of "ru.corvane.<login>": the person's proxy.
    bool proxy_runs(const person& who) { return name_owned(m_sandbox.bus_address(), "ru.corvane." + who.login); }
    bool proxy_gone(const person& who, int timeout_ms = 30000)
    {
        return wait_until([&] { return !proxy_runs(who); }, timeout_ms);
    }

    // Shown in the demo only: what a person would look at between commands.
    static void note(const std::string& text)
    {
        if (demo) {
            std::printf("  -- %s\n", text.c_str());
            std::fflush(stdout);
        }
    }

private:
    void run_root(const std::vector<std::string>& argv, const std::string& what)
    {
        nrvtest::sandbox_process& p = m_sandbox.start(argv);
        if (p.wait(300000) != 0)
            throw std::runtime_error(what + " failed: " + p.out() + p.err());
    }

    // The build tree installed as a package would be, then the container
    // writers' test builds over their products (see the top of this file).
    void install()
    {
        run_root({"/usr/bin/cmake", "--install", NRV_BINARY_DIR}, "cmake --install");
        for (const auto& [from, to] : {std::pair<std::string, std::string>{NRVCTLD_TEST_PROGRAM, nrvctld},
                                       {NRVINIT_TEST_PROGRAM, "/usr/bin/nrvinit"},
                                       {NRVKEY_TEST_PROGRAM, "/usr/bin/nrvkey"},
                                       {NRVFACE_TEST_PROGRAM, "/usr/bin/nrvface"}}) {
            if (!exists(to))
                throw std::runtime_error("not installed: " + to);
            fs::copy_file(from, to, fs::copy_options::overwrite_existing);
            fs::permissions(to, fs::perms(0755));
        }
        // The web panel is another package: its stand-in records how the
        // connector started it, then leaves; its pages' directory is empty.
        write_file(panel_program, panel_standin);
        fs::create_directories(panel_root);
        // Where the stand-in, run as the administrator, writes.
        fs::create_directories(panel_notes);
        if (::chmod(panel_notes, 01777) != 0)
            throw std::runtime_error(std::string("cannot open ") + panel_notes + " to the panel");
        fs::permissions(panel_program, fs::perms(0755));
    }

    // The configuration as an administrator sets it: every key the system
    // reads given its value in the installed sample file.
    void configure()
    {
        const std::string path = nrvpath::config_file;
        std::string text = read_file(path);
        if (text.empty())
            throw std::runtime_error("the sample configuration was not installed");
        const std::pair<const char*, const char*> settings[] = {
            {"service_path", service_dir},
            // The web connector runs as the administrator and keeps its
            // containers in a directory of theirs.
            {"container_path", "~/containers"},
            {"virtual_disk_path", nrvpath::vd_image_dir},
            {"nrvface_ip", "localhost"},
            {"nrvface_port", "8081"},
            {"nrvface_connection_timeout", "300"},
            {"webserver_root_path", panel_root},
            {"webserver_port", "8080"},
        };
        for (const auto& [key, value] : settings) {
            const std::string line = std::string(key) + " = " + value;
            std::istringstream in(text);
            std::string out;
            bool set = false;
            for (std::string l; std::getline(in, l);) {
                std::string bare = l;
                bare.erase(0, bare.find_first_not_of("# \t"));
                if (!set && bare.rfind(key, 0) == 0 && bare.size() > std::strlen(key) &&
                    (bare[std::strlen(key)] == ' ' || bare[std::strlen(key)] == '=')) {
                    l = line;
                    set = true;
                }
                out += l + "\n";
            }
            text = set ? out : out + line + "\n";
        }
        write_file(path, text);
        for (const char* dir : {service_dir, nrvpath::vd_image_dir}) {
            fs::create_directories(dir);
            if (::chown(dir, 0, 0) != 0 || ::chmod(dir, 0755) != 0)
                throw std::runtime_error(std::string("cannot settle ") + dir);
        }
    }

    person account(const std::string& login, const std::string& password)
    {
        run_root({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", login}, "useradd " + login);
        const passwd* pw = ::getpwnam(login.c_str());
        if (pw == nullptr)
            throw std::runtime_error("useradd made no " + login);
        person p;
        p.login = login;
        p.uid = pw->pw_uid;
        p.gid = pw->pw_gid;
        p.home = pw->pw_dir;
        p.password = password;
        p.bus = std::make_unique<nrvtest::private_bus>(nrvtest::private_bus::session_form::as(p.uid, p.gid));
        p.manager = std::make_unique<nrvtest::session_manager_standin>(*p.bus, p.uid, p.gid);
        return p;
    }

    nrvtest::system_sandbox m_sandbox;
    person m_root;
    person m_admin;
    person m_alice;
    person m_bob;
    std::unique_ptr<cmdline_watch> m_watch;
};

// --- What the kernel holds ---------------------------------------------------

inline std::vector<std::string> mounts_under_nrv()
{
    std::vector<std::string> out;
    std::istringstream in(read_file("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point;
        fields >> id >> parent >> dev >> root >> point;
        if (point == nrvpath::vd_mount_dir || point.rfind(std::string(nrvpath::vd_mount_dir) + "/", 0) == 0)
            out.push_back(point);
    }
    return out;
}

// What is left of any disk: krtcc devices, attached loop devices, mounts
// under "/nrv". Empty when nothing is.
inline std::string leftovers()
{
    std::string out;
    for (const auto& d : nrvtest::vm::krtcc_devices())
        out += d + " ";
    for (const auto& [loop, file] : nrvtest::vm::attached_loops())
        out += loop + "(" + file + ") ";
    for (const auto& m : mounts_under_nrv())
        out += m + " ";
    return out;
}

inline bool released(int timeout_ms = 60000)
{
    return wait_until([] { return leftovers().empty(); }, timeout_ms);
}

}  // namespace e2e
