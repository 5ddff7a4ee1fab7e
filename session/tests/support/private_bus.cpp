#include "private_bus.h"

#include <dbus/dbus.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "session/bus_names.h"
#include "session/conf_generator.h"

#ifndef NRV_SHIPPED_POLICY
#error "NRV_SHIPPED_POLICY must name the shipped bus policy file"
#endif

namespace nrvtest {

namespace {

// The bus that system_bus() hands out in place of its own.
private_bus* sandbox_bus = nullptr;

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// The opening both buses share: the kind of bus, and its socket in `dir`
// named after that kind.
std::string config_head(const std::string& type, const std::string& dir)
{
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)" +
           type + "</type>\n  <listen>unix:path=" + dir + "/" + type + R"(_bus_socket</listen>
  <auth>EXTERNAL</auth>
)";
}

std::string config(const std::string& dir, const std::string& policy_dir)
{
    // Mirrors the stock system bus: deny ownership and method calls unless a
    // policy file opens them, allow signals and requested replies.
    return config_head("system", dir) + R"(  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
  <include>)" NRV_SHIPPED_POLICY R"(</include>
  <includedir>)" +
           policy_dir + R"(</includedir>
</busconfig>
)";
}

// A desktop user's session bus as the stock session configuration has it.
// The bus lets in its own user alone unless a rule names another, so the
// test's user gets one when the bus runs as someone else.
std::string session_config(const std::string& dir, uid_t bus_uid)
{
    std::string guest;
    if (bus_uid != getuid()) {
        const struct passwd* pw = getpwuid(getuid());
        guest = "    <allow user=\"" + (pw != nullptr ? std::string(pw->pw_name) : std::to_string(getuid())) + "\"/>\n";
    }
    return config_head("session", dir) + R"(  <servicedir>)" + dir + R"(/services</servicedir>
  <policy context="default">
)" + guest +
           R"(    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Makes path (when missing) a directory of the bus's user, readable by all.
void make_dir_for(const std::string& path, uid_t uid, gid_t gid)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + path);
    if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot give " + path + " to the bus's user");
}

}  // namespace

std::string current_login()
{
    struct passwd* pw = getpwuid(getuid());
    return pw != nullptr ? pw->pw_name : std::string();
}

private_bus::private_bus()
{
    char templ[] = "/tmp/nrvbus.XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_dir = templ;
    m_policy_dir = m_dir + "/system.d";
    mkdir(m_policy_dir.c_str(), 0755);

    // When the tests do not run as root, the daemon's name is opened to the
    // test user as the shipped file opens it to root.
    if (getuid() != 0)
        write_file(m_policy_dir + "/test-server-owner.conf", "<busconfig><policy user=\"" + current_login() +
                                                                 "\"><allow own=\"" + dbus::bus::server +
                                                                 "\"/></policy></busconfig>");
    // The test user's own opener name, as registration would allow it.
    auto [text, file] = conf_generator::generate(misc::get_server_bus_name(current_login()));
    if (!file.empty())
        write_file(m_policy_dir + "/" + file, text);
    start();
}

private_bus::private_bus(const std::string& dir, const std::string& policy_dir) : m_dir(dir), m_policy_dir(policy_dir)
{
    if (mkdir(m_dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + m_dir);
    start();
    if (sandbox_bus == nullptr) {
        sandbox_bus = this;
        m_process_wide = true;
    }
}

private_bus::private_bus(const session_form& form)
    : m_dir(form.dir),
      m_session(true),
      m_uid(form.uid == static_cast<uid_t>(-1) ? getuid() : form.uid),
      m_gid(form.gid == static_cast<gid_t>(-1) ? getgid() : form.gid)
{
    if (m_dir.empty()) {
        char templ[] = "/tmp/nrvsessionbus.XXXXXX";
        if (mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_dir = templ;
    }
    make_dir_for(m_dir, m_uid, m_gid);
    make_dir_for(m_dir + "/services", m_uid, m_gid);
    if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        m_had_address = true;
        m_previous_address = previous;
    }
    start();
}

void private_bus::start()
{
    // Other test users connect to the socket in here.
    chmod(m_dir.c_str(), 0755);
    // Readable by a bus that runs as another user, whatever the umask.
    write_file(m_dir + "/bus.conf", m_session ? session_config(m_dir, m_uid) : config(m_dir, m_policy_dir));
    chmod((m_dir + "/bus.conf").c_str(), 0644);

    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid == 0) {
        if (m_session && (m_gid != getgid() || m_uid != getuid())) {
            if (setgroups(1, &m_gid) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0)
                _exit(126);
        }
        // If the test process dies without its destructors (a crash), the
        // bus goes with it instead of living on with the test's output
        // pipe open, which would keep the test runner waiting. (Set after
        // the change of user, which clears it.)
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        const std::string fd = std::to_string(fds[1]);
        const std::string conf = "--config-file=" + m_dir + "/bus.conf";
        const std::string print = "--print-address=" + fd;
        execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--nosyslog", print.c_str(),
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[512];
    std::string address;
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        address.append(buffer, static_cast<std::size_t>(n));
        if (address.find('\n') != std::string::npos)
            break;
    }
    close(fds[0]);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
        address.pop_back();
    if (address.empty())
        throw std::runtime_error("dbus-daemon did not start");
    m_address = address;
    setenv(m_session ? "DBUS_SESSION_BUS_ADDRESS" : "DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
}

private_bus::~private_bus()
{
    if (m_process_wide)
        sandbox_bus = nullptr;
    if (m_session) {
        if (m_had_address)
            setenv("DBUS_SESSION_BUS_ADDRESS", m_previous_address.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    const std::string command = "rm -rf '" + m_dir + "'";
    if (std::system(command.c_str()) != 0)
        std::fputs("cannot remove the private bus directory\n", stderr);
}

void private_bus::crash()
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void private_bus::add_policy(const std::string& file_name, const std::string& text)
{
    if (m_session)
        throw std::runtime_error("a session bus has no policy directory");
    write_file(m_policy_dir + "/" + file_name, text);
    reload();
}

void private_bus::add_service(const std::string& name, const std::string& exec)
{
    if (!m_session)
        throw std::runtime_error("services are added to a session bus only");
    const std::string path = m_dir + "/services/" + name + ".service";
    write_file(path, "[D-BUS Service]\nName=" + name + "\nExec=" + exec + "\n");
    chmod(path.c_str(), 0644);
    reload();
}

void private_bus::reload()
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* c = dbus_connection_open_private(m_address.c_str(), &error);
    if (c == nullptr || !dbus_bus_register(c, &error))
        throw std::runtime_error(std::string("cannot reach the private bus: ") + error.message);
    DBusMessage* call =
        dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "ReloadConfig");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, call, 5000, &error);
    dbus_message_unref(call);
    if (reply != nullptr)
        dbus_message_unref(reply);
    const std::string failure = dbus_error_is_set(&error) ? error.message : "";
    dbus_error_free(&error);
    dbus_connection_close(c);
    dbus_connection_unref(c);
    if (!failure.empty())
        throw std::runtime_error("ReloadConfig failed: " + failure);
}

private_bus& system_bus()
{
    if (sandbox_bus != nullptr)
        return *sandbox_bus;
    static private_bus bus;
    return bus;
}

}  // namespace nrvtest
