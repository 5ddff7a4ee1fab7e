#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bus_monitor.h"
#include "support/private_bus.h"
#include "support/session_manager_standin.h"
#include "support/terminal_child.h"
#include "testsupport/dumpable.h"
#include "testsupport/system_sandbox.h"

// The whole system as its users meet it, for the tests of the session
// opener and of the programs that work through its proxy (the tools, the
// web connector, the tray). It grows the daemon's sandbox (system_sandbox.h)
// by what a desktop user has:
//   - a workstation prepared by nrvinit (its test build): the configuration,
//     "service.bin", "database.bin" with the administrator "nadmin", whose
//     bus policy the shipped policy directory holds;
//   - the real daemon (its test build) on the private system bus;
//   - users registered as an administrator registers them: the daemon's
//     public key, a container from key_helper::make_container, then Add;
//   - per account a desktop: a private session bus started as that account
//     and the session manager's stand-in on it;
//   - nrvopen run as an account in its desktop, without a terminal or with
//     a password typed on a pseudo-terminal;
//   - clients of the account's proxy (test_client's "proxy" step), running
//     as that account;
//   - a monitor of the system bus that records every call the proxy sends
//     the daemon, and the proxy's log lines (domain "nrvopen") from the
//     sandbox's journal;
//   - the command-line tools run as a person runs them: as an account in
//     its desktop, on a pseudo-terminal that is their "/dev/tty", typing
//     each line once its prompt has appeared (run_tool), with a monitor of
//     the account's session bus recording what they send the proxy
//     (watch_session, session_traffic).
//
// One workstation per test process (libdbus and GLib read the bus addresses
// once per process); each test case is its own process. Setup failures
// throw std::runtime_error. The daemon allows eight handshakes per account
// in ten seconds: a case that opens many sessions of one account paces
// them or spreads them over accounts.
namespace nrvtest {

enum class program_build { test, product };

// nrvopen's build: the test build opens the containers that the test builds
// of nrvinit and the daemon write.
std::string nrvopen_program(program_build build = program_build::test);

// A tool's build, as the tools' folders make them: the test build
// "<tool>_test", linked with cryptolib_test_kdf for the containers of the
// test builds and made in the tool's tests/ folder (as nrvopen_test), and
// the product "<tool>" in the tool's own folder. The test that runs a tool
// depends on its targets.
std::string tool_program(const std::string& tool, program_build build = program_build::test);

// What a tool run through workstation::run_tool showed.
struct tool_run {
    std::string out;         // standard output
    std::string err;         // standard error
    std::string terminal;    // what it wrote on its terminal, the terminal's echo included
    std::string transcript;  // all three in the order they arrived: what the person saw
    // The exit status (128 + the signal for a signal); -1 when it had not
    // ended in time or a prompt never appeared (it was then killed).
    int status = -1;
    // Every step of the script was typed.
    bool script_done = false;
};

// A tool looked at while it runs (workstation::dumpable_at_start).
struct probed_run {
    dump_state state = dump_state::unknown;
    int status = -1;    // as terminal_program::wait gives it
    std::string shown;  // what its terminal showed
};

// Whether a record of session_traffic or proxy_calls holds a message of
// this member ("Stop" matches "ru.corvane.session.control.Stop").
bool has_member(const std::vector<std::string>& record, const std::string& member);

struct tool_options {
    // Entries added to the environment (the test's own otherwise, HOME
    // included).
    std::vector<std::string> env;
    // Its working directory.
    std::string cwd = "/";
    // The whole run, and each step's wait for its prompt.
    int timeout_ms = 90000;
    int step_timeout_ms = 20000;
};

// Runs argv as given (argv[0] a path the caller may run; options.env is
// not used) the way workstation::run_tool runs a tool: a session of its own
// whose controlling terminal is a fresh pseudo-terminal, typing the script.
// For a caller that prefixes its own setpriv and environment.
tool_run run_at_terminal(const std::vector<std::string>& argv, const std::vector<step>& script = {},
                         const tool_options& options = {});

// A log line of the proxy.
journal_match proxy_line(int priority, const std::string& text);

// An account's desktop session (its buses; the tray's tests add a screen
// of their own, nrvtest::desktop).
struct account_desktop {
    account who;
    std::unique_ptr<private_bus> bus;
    std::unique_ptr<session_manager_standin> manager;
    // Made by workstation::watch_session; ends before the bus.
    std::unique_ptr<bus_monitor> monitor;
    // The proxy's unique name when the monitor started.
    std::string proxy_at_watch;

    // "DBUS_SESSION_BUS_ADDRESS=..." of its bus.
    std::string address_entry() const;
};

class workstation {
public:
    static constexpr const char* service_dir = "/var/lib/nrvctl";

    // The sandbox, the administrator's account, nrvinit's initialisation and
    // the daemon serving; no desktop yet.
    workstation();
    ~workstation();
    workstation(const workstation&) = delete;
    workstation& operator=(const workstation&) = delete;

    system_sandbox& sandbox() { return m_sandbox; }
    journal_socket& journal() { return m_sandbox.journal(); }
    sandbox_process& daemon() { return *m_daemon; }
    const account& admin() const { return m_admin; }
    const std::string& admin_password() const { return m_admin_password; }

    // Registers a user with an account of that login, through an
    // administrator's session with the daemon; the bus then loads the
    // user's policy. Throws when the daemon refuses.
    account add_user(const std::string& login, const std::string& password);

    // The pieces of add_user, for a test that sends the request itself:
    // a client holding an administrator's session with the daemon; a key
    // container for the login, as nrvkey makes it for this daemon, in a
    // file of its own (its path); and the client step that registers it
    // (Add, its answer's status 0 for "Success"), or removes the user
    // (Remove). Throw on failure.
    test_client admin_session();
    std::string container_file(const std::string& login, const std::string& password);
    static std::vector<std::string> add_step(const std::string& login, const std::string& container);
    static std::vector<std::string> remove_step(const std::string& login);

    // Starts the daemon again once the previous one has ended (the caller
    // ended it) and the bus has let its name go; returns when it serves.
    // daemon() is then the new one. Throws when it does not serve.
    sandbox_process& restart_daemon();

    // The account's desktop, made on first use; without_manager gives one
    // whose session bus has no session manager.
    account_desktop& desktop_of(const account& who, bool with_manager = true);

    // The command line that runs argv as the account in its desktop:
    // setpriv to its uid and gid, then env with its session bus and the
    // entries given.
    std::vector<std::string> as_account(const account& who, const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env = {});

    // nrvopen with these arguments as the account in its desktop, without a
    // terminal (standard input "/dev/null").
    sandbox_process& run_open(const account& who, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {}, program_build build = program_build::test);
    // The same on a fresh pseudo-terminal, to type the password.
    std::unique_ptr<terminal_program> typed_open(const account& who, const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env = {},
                                                 program_build build = program_build::test);
    // A typed opening from start to end: the prompt, the password, the exit
    // status (the terminal's text in shown when given).
    int open_with_password(const account& who, const std::string& password, const std::vector<std::string>& args = {},
                           std::string* shown = nullptr);

    // Starts argv (argv[0] a program's path, copied into the sandbox) as the
    // account in its desktop, without a terminal, and returns at once: a
    // program that runs until it is told to end (the tray).
    sandbox_process& start_as(const account& who, const std::vector<std::string>& argv,
                              const std::vector<std::string>& env = {});
    // Puts a copy of the program at a fixed path of the sandbox (mode 0755),
    // as an installed system has it: "/usr/bin/nrvopen" for the programs
    // that start it. The machine's own path is never touched.
    void install_at(const std::string& path, const std::string& program);

    // Runs argv (argv[0] a program's path, copied into the sandbox) as the
    // account in its desktop, in a session of its own whose controlling
    // terminal is a fresh pseudo-terminal, also its standard input;
    // standard output and standard error are kept apart. Each step of the
    // script waits until the transcript shows its prompt (counted from the
    // previous match) and then types its text: typing earlier would be lost
    // to a reader that flushes typeahead. Without a script nothing is typed.
    tool_run run_tool(const account& who, const std::vector<std::string>& argv, const std::vector<step>& script = {},
                      const tool_options& options = {});

    // Runs argv (argv[0] a program's path, copied into the sandbox) as the
    // account at a terminal of its own while the account's running proxy is
    // held still, and probes whether the tool is dumpable once its Start has
    // reached the proxy: a tool that asks nothing is then alive, waiting for
    // the answer. The proxy is let go after the probe and the tool runs to
    // its end. The state stays unknown when the proxy cannot be held or the
    // Start never comes. Watches the account's session bus.
    probed_run dumpable_at_start(const account& who, const std::vector<std::string>& argv);

    // Starts recording the account's session bus (once; later calls keep
    // the record).
    void watch_session(const account& who);
    // The method calls and signals seen on the account's session bus since
    // watch_session, reading for wait_ms more, as "interface.member": those
    // sent by anybody but the bus itself and the account's proxy, that is
    // what the tools sent the proxy and the signals they emitted.
    std::vector<std::string> session_traffic(const account& who, int wait_ms = 0);

    // Whether a name has an owner on the account's session bus, waiting up
    // to timeout_ms for one (0: ask once).
    bool session_name_owned(const account& who, const std::string& name, int timeout_ms = 0);
    // The unique name of a name's owner on the system bus; empty without
    // one.
    std::string system_owner(const std::string& name);

    // The running proxy of the account, taken into the sandbox's care by its
    // pid (it detached itself); throws when none runs.
    sandbox_process& proxy_of(const account& who);
    // The unique names on the system bus that ever owned the account's
    // "ru.corvane.<login>" (each opener of the account, in order).
    std::vector<std::string> proxy_system_names(const account& who);

    // A client of the account's proxy, running as the account (or as
    // another: the account's bus lets root in too), connected but without a
    // proxy session yet.
    test_client proxy_client(const account& who);
    test_client proxy_client(const account& who, const account& as);

    // The calls the account's openers and proxies sent the daemon so far, reading
    // for wait_ms more (members as "interface.member").
    std::vector<std::string> proxy_calls(const account& who, int wait_ms = 0);
    // Waits until the account's openers and proxies have sent the daemon
    // this call ("interface.member").
    bool saw_proxy_call(const account& who, const std::string& call, int timeout_ms = 10000);
    // Waits until the account's latest opener (its proxy, once detached)
    // has sent the daemon the system Close.
    bool saw_system_close(const account& who, int timeout_ms = 10000);
    // Waits until the process has ended and both of the proxy's names are
    // gone.
    bool proxy_gone(const account& who, sandbox_process& proxy, int timeout_ms = 10000);

    // Every log line of the proxy so far.
    std::vector<journal_entry> proxy_lines() const;

private:
    system_sandbox m_sandbox;
    account m_admin;
    std::string m_admin_password;
    sandbox_process* m_daemon = nullptr;
    std::unique_ptr<bus_monitor> m_monitor;
    std::map<uid_t, account_desktop> m_desktops;
    std::map<std::string, std::string> m_installed;
    byte_vector m_public_key;
};

}  // namespace nrvtest
