#include "workstation.h"

#include <dbus/dbus.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "client/key_helper.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/private_connection.h"

namespace fs = std::filesystem;

namespace nrvtest {

namespace {

namespace sys = dbus_iface::system;

constexpr const char* container_dir = "/run/nrvtest-containers";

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

std::string nrvopen_program(program_build build)
{
    return build == program_build::test ? NRVOPEN_TEST_PROGRAM : NRVOPEN_PROGRAM;
}

journal_match proxy_line(int priority, const std::string& text)
{
    return journal_line(priority, "nrvopen", text);
}

std::string desktop::address_entry() const
{
    return "DBUS_SESSION_BUS_ADDRESS=" + bus->address();
}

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

account workstation::add_user(const std::string& login, const std::string& password)
{
    const account who = m_sandbox.add_account(login);
    test_client admin = m_sandbox.start_client();
    client_answer answer = admin.handshake(m_admin.login, m_admin_password);
    if (!answer.ok)
        throw std::runtime_error("workstation: the administrator's handshake failed: " + answer.describe());
    answer = admin.call(sys::service::get_public_key());
    if (!answer.ok)
        throw std::runtime_error("workstation: GetPublicKey failed: " + answer.describe());
    std::error_code ec;
    const byte_vector container = key_helper::make_container(cast::to_wstring(password), answer.payload, ec);
    if (container.empty())
        throw std::runtime_error("workstation: no container: " + ec.message());
    fs::create_directories(container_dir);
    const std::string path = std::string(container_dir) + "/" + login;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
    const auto add = sys::user_manage::admin::add();
    answer = admin.ask(
        {"call", add.path(), add.interface(), add.method(), hex(Container::Profile(login, path).serialize())});
    if (!answer.ok || answer.status != 0)
        throw std::runtime_error("workstation: Add failed: " + answer.describe());
    admin.close();
    admin.finish();
    m_sandbox.reload_bus();
    return who;
}

desktop& workstation::desktop_of(const account& who, bool with_manager)
{
    auto found = m_desktops.find(who.uid);
    if (found != m_desktops.end())
        return found->second;
    desktop& d = m_desktops[who.uid];
    d.who = who;
    d.bus = std::make_unique<private_bus>(private_bus::session_form::as(who.uid, who.gid));
    if (with_manager)
        d.manager = std::make_unique<session_manager_standin>(*d.bus, who.uid, who.gid);
    return d;
}

std::vector<std::string> workstation::as_account(const account& who, const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env)
{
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
    std::vector<std::string> argv{"/usr/bin/env", desktop_of(who).address_entry()};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(installed(m_sandbox, m_installed, nrvopen_program(build)));
    argv.insert(argv.end(), args.begin(), args.end());
    return m_sandbox.start(argv, who);
}

std::unique_ptr<terminal_program> workstation::typed_open(const account& who, const std::vector<std::string>& args,
                                                          const std::vector<std::string>& env, program_build build)
{
    std::vector<std::string> argv{installed(m_sandbox, m_installed, nrvopen_program(build))};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<terminal_program>(as_account(who, argv, env));
}

int workstation::open_with_password(const account& who, const std::string& password,
                                    const std::vector<std::string>& args, std::string* shown)
{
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

std::vector<std::string> workstation::proxy_system_names(const account& who)
{
    m_monitor->collect_until([](const bus_monitor::seen&) { return false; }, 50);
    return m_monitor->owners_of(misc::get_server_bus_name(who.login));
}

test_client workstation::proxy_client(const account& who)
{
    return proxy_client(who, who);
}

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

bool workstation::saw_system_close(const account& who, int timeout_ms)
{
    // The names are read again for each message: the owner may appear in
    // the same batch as its Close.
    const std::string name = misc::get_server_bus_name(who.login);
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
    if (seen())
        return true;
    m_monitor->collect_until(is_close, timeout_ms);
    return seen();
}

bool workstation::proxy_gone(const account& who, sandbox_process& proxy, int timeout_ms)
{
    if (proxy.wait(timeout_ms) == sandbox_process::still_running)
        return false;
    const std::string name = misc::get_server_bus_name(who.login);
    return system_owner(name).empty() && !session_name_owned(who, name);
}

std::vector<journal_entry> workstation::proxy_lines() const
{
    std::vector<journal_entry> out;
    for (auto& entry : const_cast<system_sandbox&>(m_sandbox).journal().entries())
        if (entry.domain() == "nrvopen")
            out.push_back(entry);
    return out;
}

}  // namespace nrvtest
