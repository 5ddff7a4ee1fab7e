#include "support/session_manager_standin.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/private_bus.h"

#ifndef NRV_SM_STANDIN
#error "NRV_SM_STANDIN must name the session manager stand-in's script"
#endif

namespace nrvtest {

namespace {

constexpr const char* control_name = "org.nrvtest.SessionManagerControl";
constexpr const char* control_path = "/org/nrvtest/SessionManagerControl";
constexpr int start_limit_ms = 30000;

// Hands each row of a list reply "(a(...))" to `read`, then frees the reply.
template <typename Read>
void each_row(GVariant* reply, const Read& read)
{
    GVariant* rows = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, rows);
    while (GVariant* row = g_variant_iter_next_value(&iter)) {
        read(row);
        g_variant_unref(row);
    }
    g_variant_unref(rows);
    g_variant_unref(reply);
}

}  // namespace

session_manager_standin::session_manager_standin(const private_bus& bus, uid_t uid, gid_t gid)
{
    if (!bus.is_session())
        throw std::runtime_error("the session manager lives on a session bus");
    if (uid == static_cast<uid_t>(-1))
        uid = getuid();
    if (gid == static_cast<gid_t>(-1))
        gid = getgid();

    // The environment is made before the fork: the child of a process with
    // threads (GDBus has some) may not allocate.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0)
            environment.emplace_back(*entry);
    }
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // The script goes by its text: a user the stand-in runs as may not be
    // able to reach the source tree (a checkout under "/root").
    std::ifstream file(NRV_SM_STANDIN);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file || text.empty())
        throw std::runtime_error(std::string("cannot read ") + NRV_SM_STANDIN);
    char program[] = "/usr/bin/python3";
    char dash_c[] = "-c";
    char* const argv[] = {program, dash_c, text.data(), nullptr};
    // Its standard error stays the test's, where a failure shows.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    m_pid = fork();
    if (m_pid < 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        if ((gid != getgid() || uid != getuid()) && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        // Gone with the test, even one that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        execve(program, argv, envp.data());
        _exit(127);
    }
    close(out[1]);

    // "ready <unique name>" once it owns both names.
    std::string line;
    const gint64 end = g_get_monotonic_time() + gint64{start_limit_ms} * 1000;
    while (line.find('\n') == std::string::npos) {
        const int left = static_cast<int>((end - g_get_monotonic_time()) / 1000);
        pollfd p{out[0], POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (line.rfind("ready ", 0) != 0 || line.find('\n') == std::string::npos) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("the session manager stand-in did not start (its standard error is the test's)");
    }
    m_unique_name = line.substr(6, line.find('\n') - 6);

    GError* error = nullptr;
    m_control = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (m_control == nullptr) {
        const std::string why = error->message;
        g_error_free(error);
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("cannot reach the session bus: " + why);
    }
}

session_manager_standin::~session_manager_standin()
{
    if (m_control != nullptr) {
        g_dbus_connection_close_sync(m_control, nullptr, nullptr);
        g_object_unref(m_control);
    }
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

GVariant* session_manager_standin::control(const char* method, GVariant* args, const char* reply_type)
{
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(m_control, control_name, control_path, control_name, method, args,
                                    G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string("stand-in ") + method + ": " + why);
    }
    return reply;
}

unsigned session_manager_standin::emit(const std::string& signal, const std::string& client_path, std::uint32_t flags)
{
    GVariant* reply = control("EmitSignal", g_variant_new("(ssu)", signal.c_str(), client_path.c_str(), flags), "(u)");
    guint32 reached = 0;
    g_variant_get(reply, "(u)", &reached);
    g_variant_unref(reply);
    return reached;
}

std::vector<session_manager_standin::client> session_manager_standin::clients()
{
    std::vector<client> rows;
    each_row(control("ListClients", nullptr, "(a(sos))"), [&](GVariant* row) {
        const gchar* app_id = nullptr;
        const gchar* path = nullptr;
        const gchar* sender = nullptr;
        g_variant_get(row, "(&s&o&s)", &app_id, &path, &sender);
        rows.push_back({app_id, path, sender});
    });
    return rows;
}

std::vector<session_manager_standin::response> session_manager_standin::responses()
{
    std::vector<response> rows;
    each_row(control("ListResponses", nullptr, "(a(osbs))"), [&](GVariant* row) {
        const gchar* path = nullptr;
        const gchar* sender = nullptr;
        gboolean agree = FALSE;
        const gchar* reason = nullptr;
        g_variant_get(row, "(&o&sb&s)", &path, &sender, &agree, &reason);
        rows.push_back({path, sender, agree != FALSE, reason});
    });
    return rows;
}

void session_manager_standin::fail_next_proxy()
{
    g_variant_unref(control("FailNextProxy", nullptr, "()"));
}

bool session_manager_standin::wait_for_responses(std::size_t count, int timeout_ms)
{
    return pump_until([&] { return responses().size() >= count; }, timeout_ms);
}

void session_manager_standin::pump_once()
{
    // Whatever is ready, then a short pause before the caller looks again.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(5000);
}

}  // namespace nrvtest
