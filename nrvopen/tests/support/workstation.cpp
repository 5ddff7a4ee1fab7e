#include "workstation.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "client/key_helper.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "foundation/fio.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/private_connection.h"
#include "testsupport/held_process.h"

namespace fs = std::filesystem;

namespace nrvtest {

namespace {

namespace sys = dbus_iface::system;

// Holds the key containers written by container_file; it is created on demand and its mode is
// reset to 0700 on every call.
constexpr const char* container_dir = "/run/nrvtest-containers";

// Lowercase hex, two digits per byte, high nibble first: {0x1f, 0xa0} gives "1fa0". An empty
// vector gives "-", so the step's last field is never empty.
std::string hex(const byte_vector& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

// One call to the bus itself with a name as its argument.
DBusMessage* ask_bus(DBusConnection* connection, const char* member, const std::string& name)
{
    // Blocks up to five seconds. It returns null on any failure, including an error reply, whose
    // detail is dropped; otherwise the caller owns the reply and must unref it.
    DBusMessage* call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, member);
    const char* arg = name.c_str();
    dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, 5000, &error);
    dbus_error_free(&error);
    dbus_message_unref(call);
    return reply;
}

// Evaluates done before looking at the clock, so a condition already true returns at once and a
// timeout of 0 checks exactly once. After each 50 ms sleep done is tried again, even past the
// deadline, so a change during the last sleep is still seen.
template <typename Done>
bool poll_until(Done done, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// The two paths are fixed at build time; only the build kind chooses between them.
std::string nrvopen_program(program_build build)
{
    return build == program_build::test ? NRVOPEN_TEST_PROGRAM : NRVOPEN_PROGRAM;
}

std::string tool_program(const std::string& tool, program_build build)
{
    // For tool "t": the test build is NRV_BINARY_DIR/t/tests/t_test and the product is
    // NRV_BINARY_DIR/t/t.
    const std::string dir = std::string(NRV_BINARY_DIR) + "/" + tool + "/";
    return build == program_build::test ? dir + "tests/" + tool + "_test" : dir + tool;
}

// Matches a record entry equal to member, or one whose last dot-separated part is member:
// "a.b.Stop" and "Stop" match "Stop", while "a.bStop" does not. The length check keeps the index
// of the dot in range.
bool has_member(const std::vector<std::string>& record, const std::string& member)
{
    for (const std::string& m : record)
        if (m == member || (m.size() > member.size() && m.ends_with(member) && m[m.size() - member.size() - 1] == '.'))
            return true;
    return false;
}

// Matches a journal line of the given priority and text in the domain "nrvopen".
journal_match proxy_line(int priority, const std::string& text)
{
    return journal_line(priority, "nrvopen", text);
}

std::string account_desktop::address_entry() const
{
    return "DBUS_SESSION_BUS_ADDRESS=" + bus->address();
}

// umask 022 keeps group and others from writing anything the workstation creates. The
// configuration is written before nrvinit runs, and nrvinit gets 120 s. The bus is reloaded after
// initialisation and before the daemon starts. The daemon then has 60 s to own dbus::bus::server.
// The system monitor starts only once the daemon serves, so its record begins there.
workstation::workstation() : m_admin_password("admin password")
{
    ::umask(022);
    m_admin = m_sandbox.add_account("nadmin");
    fs::create_directories(service_dir);
    m_sandbox.write_config(service_dir);
    sandbox_process& init =
        m_sandbox.start({NRVINIT_TEST_PROGRAM, "-i", "-r", "1", "-u", m_admin.login, "-p", m_admin_password});
    if (init.wait(120000) != 0)
        throw std::runtime_error("workstation: nrvinit failed: " + init.err());
    m_sandbox.reload_bus();
    m_daemon = &m_sandbox.start({NRVCTLD_TEST_PROGRAM});
    if (!m_sandbox.wait_for_name(dbus::bus::server, 60000, m_daemon))
        throw std::runtime_error("workstation: the daemon does not serve: " + m_daemon->err());
    m_monitor = std::make_unique<bus_monitor>(m_sandbox.bus_address());
}

// The desktops go before the sandbox (members end in reverse order): a
// proxy still running loses its session bus, stops and sends its Close
// while the daemon still serves; the sandbox then ends what is left.
workstation::~workstation() = default;

// The sandbox account is made first, then the container; the first call also fetches the public
// key through its own administrator session, so it costs two handshakes and later calls cost one.
// The Add answer must be both delivered and status 0. The client is closed and finished before the
// bus reload.
account workstation::add_user(const std::string& login, const std::string& password)
{
    const account who = m_sandbox.add_account(login);
    const std::string path = container_file(login, password);
    test_client admin = admin_session();
    const client_answer answer = admin.ask(add_step(login, path));
    if (!answer.ok || answer.status != 0)
        throw std::runtime_error("workstation: Add failed: " + answer.describe());
    admin.close();
    admin.finish();
    m_sandbox.reload_bus();
    return who;
}

// Each call starts a new client and performs a new handshake; nothing is cached between calls.
test_client workstation::admin_session()
{
    test_client admin = m_sandbox.start_client();
    const client_answer answer = admin.handshake(m_admin.login, m_admin_password);
    if (!answer.ok)
        throw std::runtime_error("workstation: the administrator's handshake failed: " + answer.describe());
    return admin;
}

std::string workstation::container_file(const std::string& login, const std::string& password)
{
    // The service's key pair lives as long as the workstation: one request
    // for its public key serves every container.
    if (m_public_key.empty()) {
        test_client admin = admin_session();
        const client_answer answer = admin.call(sys::service::get_public_key());
        if (!answer.ok || answer.payload.empty())
            throw std::runtime_error("workstation: GetPublicKey failed: " + answer.describe());
        m_public_key = answer.payload;
        admin.close();
        admin.finish();
    }
    // make_container reports failure by an empty result, with the reason in ec.
    std::error_code ec;
    const byte_vector container = key_helper::make_container(cast::to_wstring(password), m_public_key, ec);
    if (container.empty())
        throw std::runtime_error("workstation: no container: " + ec.message());
    // admin_session() runs as root, and the daemon reads the file with its
    // caller's rights: root's file in a directory of root's, 0600 as the
    // key tool writes a container.
    fs::create_directories(container_dir);
    // Applied even when the directory already exists, so its mode is 0700 whatever it was before.
    fs::permissions(container_dir, fs::perms::owner_all);
    const std::string path = std::string(container_dir) + "/" + login;
    // Each login has one file, written with fio::secret_mode; a second call for the same login
    // writes that path again.
    if (!fio::write(path, container, fio::secret_mode, ec))
        throw std::runtime_error("workstation: cannot write " + path + ": " + ec.message());
    return path;
}

// A test_client step: "call", object path, interface, method, then the hex of the serialized
// profile naming the login and the container's path.
std::vector<std::string> workstation::add_step(const std::string& login, const std::string& container)
{
    const auto add = sys::user_manage::admin::add();
    return {"call", add.path(), add.interface(), add.method(), hex(Container::Profile(login, container).serialize())};
}

// Same form as add_step, with the profile serialized with an empty container path.
std::vector<std::string> workstation::remove_step(const std::string& login)
{
    const auto remove = sys::user_manage::admin::remove();
    return {"call", remove.path(), remove.interface(), remove.method(), hex(Container::Profile(login, "").serialize())};
}

// The caller must already have stopped the old daemon: it gets 30 s to exit. The bus then has 10 s
// to drop the server name (system_owner empty). Only then does a new daemon start, with 60 s to
// serve, and m_daemon points to it from then on.
sandbox_process& workstation::restart_daemon()
{
    if (m_daemon->wait(30000) == sandbox_process::still_running)
        throw std::runtime_error("workstation: the daemon to restart is still running");
    if (!poll_until([this] { return system_owner(dbus::bus::server).empty(); }, 10000))
        throw std::runtime_error("workstation: the bus keeps the stopped daemon's name");
    m_daemon = &m_sandbox.start({NRVCTLD_TEST_PROGRAM});
    if (!m_sandbox.wait_for_name(dbus::bus::server, 60000, m_daemon))
        throw std::runtime_error("workstation: the restarted daemon does not serve: " + m_daemon->err());
    return *m_daemon;
}

// Keyed by uid: a later call for the same uid returns the existing desktop and ignores
// with_manager and the other account fields. std::map keeps references stable, so the returned
// reference survives later insertions. The session bus runs as the account's uid and gid.
account_desktop& workstation::desktop_of(const account& who, bool with_manager)
{
    auto found = m_desktops.find(who.uid);
    if (found != m_desktops.end())
        return found->second;
    account_desktop& d = m_desktops[who.uid];
    d.who = who;
    d.bus = std::make_unique<private_bus>(private_bus::session_form::as(who.uid, who.gid));
    if (with_manager)
        d.manager = std::make_unique<session_manager_standin>(*d.bus, who.uid, who.gid);
    return d;
}

std::vector<std::string> workstation::as_account(const account& who, const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env)
{
    // setpriv sets real and effective uid and gid and clears supplementary groups; env then adds
    // the bus address, the caller's entries and argv. For uid 1001 and gid 1001 the command starts
    // "/usr/bin/setpriv --reuid=1001 --regid=1001 --clear-groups /usr/bin/env
    // DBUS_SESSION_BUS_ADDRESS=...". The account's desktop is made here if it is absent.
    std::vector<std::string> out{"/usr/bin/setpriv",
                                 "--reuid=" + std::to_string(who.uid),
                                 "--regid=" + std::to_string(who.gid),
                                 "--clear-groups",
                                 "/usr/bin/env",
                                 desktop_of(who).address_entry()};
    out.insert(out.end(), env.begin(), env.end());
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

namespace {

// Copies a host path into the sandbox at most once per workstation; later lookups return the
// cached sandbox path.
std::string installed(system_sandbox& sandbox, std::map<std::string, std::string>& cache, const std::string& path)
{
    auto found = cache.find(path);
    if (found == cache.end())
        found = cache.emplace(path, sandbox.install_program(path)).first;
    return found->second;
}

}  // namespace

sandbox_process& workstation::run_open(const account& who, const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, program_build build)
{
    // There is no setpriv here: sandbox.start runs the command as the account. env sets the bus
    // address first, so a caller entry of the same name, given later, replaces it.
    std::vector<std::string> argv{"/usr/bin/env", desktop_of(who).address_entry()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(installed(m_sandbox, m_installed, nrvopen_program(build)));
    argv.insert(argv.end(), args.begin(), args.end());
    return m_sandbox.start(argv, who);
}

sandbox_process& workstation::start_as(const account& who, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& env)
{
    // argv[0] is replaced by its installed copy and the remaining arguments follow unchanged.
    if (argv.empty())
        throw std::runtime_error("workstation: start_as without a program");
    std::vector<std::string> command{"/usr/bin/env", desktop_of(who).address_entry()};
    command.insert(command.end(), env.begin(), env.end());
    command.push_back(installed(m_sandbox, m_installed, argv[0]));
    command.insert(command.end(), argv.begin() + 1, argv.end());
    return m_sandbox.start(command, who);
}

void workstation::install_at(const std::string& path, const std::string& program)
{
    // Parent directories are made and an existing file is replaced. The mode is then set to 0755
    // explicitly, whatever the source's mode was.
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(program, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

std::unique_ptr<terminal_program> workstation::typed_open(const account& who, const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env, program_build build)
{
    // The whole setpriv command line goes to terminal_program, which gives it a pseudo-terminal.
    std::vector<std::string> argv{installed(m_sandbox, m_installed, nrvopen_program(build))};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<terminal_program>(as_account(who, argv, env));
}

int workstation::open_with_password(const account& who, const std::string& password,
                                    const std::vector<std::string>& args, std::string* shown)
{
    // When the prompt never appears, no password is sent and the status stays -1. Otherwise the
    // program has 90 s to end. shown is filled in either case.
    auto typed = typed_open(who, args);
    int status = -1;
    if (typed->expect("Enter password: ")) {
        typed->send(password + "\n");
        status = typed->wait(90000);
    }
    if (shown != nullptr)
        *shown = typed->shown();
    return status;
}

namespace {

// One output of a tool run: its descriptor and where its text goes.
struct tool_stream {
    // -1 once closed, and pump then skips it; text is the tool_run field this stream feeds.
    int fd;
    std::string* text;
};

// Closes only a valid descriptor and always leaves -1, so a second call does nothing.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

tool_run workstation::run_tool(const account& who, const std::vector<std::string>& argv,
                               const std::vector<step>& script, const tool_options& options)
{
    if (argv.empty())
        throw std::runtime_error("workstation: run_tool without a program");
    // run_at_terminal receives the full setpriv command built with options.env.
    std::vector<std::string> command{installed(m_sandbox, m_installed, argv[0])};
    command.insert(command.end(), argv.begin() + 1, argv.end());
    return run_at_terminal(as_account(who, command, options.env), script, options);
}

tool_run run_at_terminal(const std::vector<std::string>& full, const std::vector<step>& script,
                         const tool_options& options)
{
    if (full.empty())
        throw std::runtime_error("workstation: run_at_terminal without a program");
    // Everything the child needs is made before the fork: it only calls
    // what is safe there.
    std::vector<char*> args;
    for (const auto& a : full)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The parent keeps the master and the child's terminal is the slave. Both are close-on-exec,
    // so the executed program keeps only its dup2 copies, which do not carry the flag.
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("workstation: openpty");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec as well, for the same reason as the terminal descriptors.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("workstation: pipe");
    // After the fork the parent closes the slave and the write ends, so its reads end with
    // end-of-file or EIO once every other holder has exited.
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("workstation: fork");
    if (pid == 0) {
        // A session of its own, the terminal its controlling one: "/dev/tty"
        // opens it, as at a person's terminal.
        ::setsid();
        // Any failed setup step exits with 126 and a failed execv with 127; the parent reports
        // these as the run's status.
        if (::ioctl(slave, TIOCSCTTY, 0) != 0 || ::dup2(slave, STDIN_FILENO) < 0 ||
            ::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0 ||
            ::chdir(options.cwd.c_str()) != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    tool_run run;
    // Terminal, standard output and standard error, in that order. Every read also goes to the
    // transcript in arrival order.
    tool_stream streams[] = {{master, &run.terminal}, {out_pipe[0], &run.out}, {err_pipe[0], &run.err}};
    const auto start = std::chrono::steady_clock::now();
    // Milliseconds since the fork; both the whole-run and the per-step limits are measured against
    // it.
    const auto elapsed_ms = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    // Reads whatever is ready within wait_ms; false once nothing is left
    // open to read.
    const auto pump = [&](int wait_ms) {
        // The poll set holds only the streams that are still open. A poll timeout or error, EINTR
        // included, still returns true. Each ready stream gets one read of up to 4096 bytes per
        // call. POLLHUP also sets revents, so a hung-up stream is read and closed.
        pollfd fds[3];
        int n = 0;
        for (const tool_stream& s : streams)
            if (s.fd >= 0)
                fds[n++] = pollfd{s.fd, POLLIN, 0};
        if (n == 0)
            return false;
        if (::poll(fds, static_cast<nfds_t>(n), wait_ms) <= 0)
            return true;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            for (tool_stream& s : streams) {
                if (s.fd != fds[i].fd)
                    continue;
                char buffer[4096];
                // A read interrupted by a signal leaves the descriptor open for the next pump.
                const ssize_t got = ::read(s.fd, buffer, sizeof(buffer));
                if (got > 0) {
                    s.text->append(buffer, static_cast<std::size_t>(got));
                    run.transcript.append(buffer, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    // End of a pipe, or EIO on the terminal once its last
                    // holder has gone.
                    close_fd(s.fd);
                }
            }
        }
        return true;
    };
    int status = 0;
    bool ended = false;
    // Non-blocking waitpid. ended latches, so the child is reaped only once and status keeps that
    // first result.
    const auto reap = [&] {
        if (!ended && ::waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        return ended;
    };

    // from is the transcript offset just past the previous match, so a repeated prompt such as two
    // "Password: " lines needs a fresh occurrence for each step.
    std::size_t from = 0;
    bool stuck = false;
    run.script_done = true;
    for (const step& s : script) {
        const auto step_start = elapsed_ms();
        std::size_t at;
        // The search runs before each pump, so a prompt already in the transcript matches at once.
        // The wait gives up when the child has ended, the step exceeds step_timeout_ms, the run
        // exceeds timeout_ms, or every stream is closed.
        while ((at = run.transcript.find(s.wait_for, from)) == std::string::npos) {
            if (reap() || elapsed_ms() - step_start > options.step_timeout_ms || elapsed_ms() > options.timeout_ms ||
                !pump(50)) {
                stuck = true;
                break;
            }
        }
        if (stuck) {
            run.script_done = false;
            break;
        }
        from = at + s.wait_for.size();
        const std::string& text = s.send;
        // Writes until the step's whole text is taken, retrying after EINTR. Any other failure, or
        // a zero write, ends this step's typing and the script moves on.
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(master, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
    }
    // Unless a prompt never came, the run goes on to its end.
    while (!stuck && !reap() && elapsed_ms() <= options.timeout_ms)
        if (!pump(50))
            ::usleep(10000);
    // Only a child that has not been reaped is killed and waited for; it gets -1. A child that
    // ended before its prompt keeps its own status.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        run.status = -1;
    } else {
        // exit(3) gives 3; death by SIGTERM (15) gives 143.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // What it wrote last; a child left behind may hold the descriptors, so
    // the draining is short.
    for (int i = 0; i < 20 && pump(50); ++i) {
    }
    // After at most twenty pumps of up to 50 ms each, every descriptor still open is closed.
    for (tool_stream& s : streams)
        close_fd(s.fd);
    return run;
}

// watch_session comes first so that session_traffic can be used. The Start messages already on the
// session bus are counted; the proxy is held so it cannot answer, and the tool is started. When
// the count grows within 60 s, the tool's pid is probed. The proxy is released before the 90 s
// wait so the tool can finish.
probed_run workstation::dumpable_at_start(const account& who, const std::vector<std::string>& argv)
{
    if (argv.empty())
        throw std::runtime_error("workstation: dumpable_at_start without a program");
    watch_session(who);
    const auto starts = [this, &who] {
        const std::vector<std::string> record = session_traffic(who);
        // Wrapping each message in a one-entry record makes has_member test the messages one at a
        // time.
        return std::count_if(record.begin(), record.end(),
                             [](const std::string& m) { return has_member({m}, "Start"); });
    };
    const auto before = starts();
    probed_run run;
    // proxy_of throws when no proxy of the account owns its name.
    held_process proxy(proxy_of(who).pid());
    std::vector<std::string> command{installed(m_sandbox, m_installed, argv[0])};
    command.insert(command.end(), argv.begin() + 1, argv.end());
    terminal_program tool(as_account(who, command));
    // A proxy that cannot be held, or a Start that never comes, skips the probe, so state stays
    // unknown.
    if (proxy.holding() && poll_until([&] { return starts() > before; }, 60000))
        run.state = dumpable(tool.pid());
    proxy.release();
    run.status = tool.wait(90000);
    run.shown = tool.shown();
    return run;
}

// A second call returns before doing anything, keeping the first record and name. Before recording
// starts, the current owner of the account's proxy name is stored. This lets session_traffic
// exclude a proxy that owned the name before the monitor began, alongside the owners the monitor
// reports.
void workstation::watch_session(const account& who)
{
    account_desktop& d = desktop_of(who);
    if (d.monitor)
        return;
    private_connection connection(d.bus->address());
    // A null reply or a name with no owner leaves proxy_at_watch empty.
    DBusMessage* reply = ask_bus(connection.get(), "GetNameOwner", misc::get_server_bus_name(who.login));
    const char* text = nullptr;
    if (reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text != nullptr)
        d.proxy_at_watch = text;
    if (reply != nullptr)
        dbus_message_unref(reply);
    d.monitor = std::make_unique<bus_monitor>(d.bus->address());
}

// The predicate is never true, so collect_until reads for the full wait: at least 50 ms when
// wait_ms is 0 or negative. Only method calls and signals are kept. Messages from the bus daemon
// and from any of the proxy's unique names are dropped. The result covers everything since
// watch_session, not just new messages.
std::vector<std::string> workstation::session_traffic(const account& who, int wait_ms)
{
    account_desktop& d = desktop_of(who);
    if (!d.monitor)
        throw std::runtime_error("workstation: session_traffic before watch_session");
    d.monitor->collect_until([](const bus_monitor::seen&) { return false; }, wait_ms > 0 ? wait_ms : 50);
    std::vector<std::string> proxies = d.monitor->owners_of(misc::get_server_bus_name(who.login));
    if (!d.proxy_at_watch.empty())
        proxies.push_back(d.proxy_at_watch);
    std::vector<std::string> out;
    for (const auto& m : d.monitor->messages()) {
        if (m.type != DBUS_MESSAGE_TYPE_METHOD_CALL && m.type != DBUS_MESSAGE_TYPE_SIGNAL)
            continue;
        if (m.sender == DBUS_SERVICE_DBUS || std::find(proxies.begin(), proxies.end(), m.sender) != proxies.end())
            continue;
        out.push_back(m.interface + "." + m.member);
    }
    return out;
}

// One private connection serves every poll. An error counts as not owned; a timeout of 0 asks
// once.
bool workstation::session_name_owned(const account& who, const std::string& name, int timeout_ms)
{
    private_connection connection(desktop_of(who).bus->address());
    return poll_until(
        [&] {
            DBusError error;
            dbus_error_init(&error);
            const bool owned = dbus_bus_name_has_owner(connection.get(), name.c_str(), &error);
            dbus_error_free(&error);
            return owned;
        },
        timeout_ms);
}

// Empty when the name has no owner or the query fails.
std::string workstation::system_owner(const std::string& name)
{
    private_connection connection(m_sandbox.bus_address());
    DBusMessage* reply = ask_bus(connection.get(), "GetNameOwner", name);
    std::string owner;
    const char* text = nullptr;
    if (reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) && text != nullptr)
        owner = text;
    if (reply != nullptr)
        dbus_message_unref(reply);
    return owner;
}

sandbox_process& workstation::proxy_of(const account& who)
{
    // The session bus knows the proxy's own pid: its connection there is
    // made after detaching. On the system bus the name's connection was
    // made by the starting process, whose pid the bus keeps.
    const std::string name = misc::get_server_bus_name(who.login);
    if (!session_name_owned(who, name, 30000))
        throw std::runtime_error("workstation: no proxy of " + who.login + " on its session bus");
    private_connection connection(desktop_of(who).bus->address());
    // The bus answers with a uint32. A failed query or pid 0 throws; otherwise the pid is handed
    // to adopt.
    DBusMessage* reply = ask_bus(connection.get(), "GetConnectionUnixProcessID", name);
    dbus_uint32_t pid = 0;
    const bool known = reply != nullptr && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN &&
                       dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
    if (reply != nullptr)
        dbus_message_unref(reply);
    if (!known || pid == 0)
        throw std::runtime_error("workstation: the proxy of " + who.login + " has no process");
    return m_sandbox.adopt(static_cast<pid_t>(pid));
}

// Reads 50 ms of system-bus traffic first, so recent owner changes are in the list.
std::vector<std::string> workstation::proxy_system_names(const account& who)
{
    m_monitor->collect_until([](const bus_monitor::seen&) { return false; }, 50);
    return m_monitor->owners_of(misc::get_server_bus_name(who.login));
}

test_client workstation::proxy_client(const account& who)
{
    return proxy_client(who, who);
}

// setenv changes this test process's environment and overwrites any earlier value, so the client
// started afterwards finds this account's bus.
test_client workstation::proxy_client(const account& who, const account& as)
{
    // The client finds the bus as a desktop program does.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop_of(who).bus->address().c_str(), 1);
    test_client client = m_sandbox.start_client(as);
    const client_answer connected = client.connect_proxy(who.login);
    if (!connected.ok)
        throw std::runtime_error("workstation: the proxy client cannot connect: " + connected.describe());
    return client;
}

// Even with wait_ms 0, proxy_system_names reads for 50 ms. A call counts only when its destination
// is literally dbus::bus::server. Results are grouped by sender, in the order the names appeared,
// then in the monitor's order.
std::vector<std::string> workstation::proxy_calls(const account& who, int wait_ms)
{
    if (wait_ms > 0)
        m_monitor->collect_until([](const bus_monitor::seen&) { return false; }, wait_ms);
    std::vector<std::string> out;
    for (const std::string& sender : proxy_system_names(who))
        for (const auto& call : m_monitor->calls_from(sender))
            if (call.destination == dbus::bus::server)
                out.push_back(call.interface + "." + call.member);
    return out;
}

// Each check reads for about 100 ms (50 here and 50 in proxy_system_names) before the 50 ms sleep.
bool workstation::saw_proxy_call(const account& who, const std::string& call, int timeout_ms)
{
    return poll_until(
        [&] {
            const std::vector<std::string> calls = proxy_calls(who, 50);
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        },
        timeout_ms);
}

bool workstation::saw_system_close(const account& who, int timeout_ms)
{
    // The names are read again for each message: the owner may appear in
    // the same batch as its Close.
    const std::string name = misc::get_server_bus_name(who.login);
    // Only a Close from the latest owner, owners.back(), counts; one from an earlier opener of the
    // account does not.
    const auto is_close = [this, &name](const bus_monitor::seen& m) {
        if (m.type != DBUS_MESSAGE_TYPE_METHOD_CALL || m.member != "Close" ||
            m.interface != "ru.corvane.system.session")
            return false;
        const std::vector<std::string> owners = m_monitor->owners_of(name);
        return !owners.empty() && m.sender == owners.back();
    };
    const auto seen = [&] {
        for (const auto& m : m_monitor->messages())
            if (is_close(m))
                return true;
        return false;
    };
    // Messages already recorded are checked first. collect_until then stops at the first match or
    // at the timeout, and the record is checked once more.
    if (seen())
        return true;
    m_monitor->collect_until(is_close, timeout_ms);
    return seen();
}

// The process must end within timeout_ms. The names are then checked once, without waiting: no
// system owner, and the session name unowned (timeout 0).
bool workstation::proxy_gone(const account& who, sandbox_process& proxy, int timeout_ms)
{
    if (proxy.wait(timeout_ms) == sandbox_process::still_running)
        return false;
    const std::string name = misc::get_server_bus_name(who.login);
    return system_owner(name).empty() && !session_name_owned(who, name);
}

// Returns copies of the entries in the domain "nrvopen". const_cast is needed because journal() is
// reachable only through a non-const sandbox.
std::vector<journal_entry> workstation::proxy_lines() const
{
    std::vector<journal_entry> out;
    for (auto& entry : const_cast<system_sandbox&>(m_sandbox).journal().entries())
        if (entry.domain() == "nrvopen")
            out.push_back(entry);
    return out;
}

}  // namespace nrvtest
