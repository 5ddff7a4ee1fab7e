#include "support/notification_standin.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "support/private_bus.h"

#ifndef NRV_NOTIFICATION_STANDIN
#error "NRV_NOTIFICATION_STANDIN must name the notification stand-in's script"
#endif

namespace nrvtest {

namespace {

constexpr const char* control_name = "org.nrvtest.NotificationsControl";
constexpr const char* control_path = "/org/nrvtest/NotificationsControl";
constexpr int start_limit_ms = 30000;

std::string read_ready_line(int fd)
{
    std::string line;
    const gint64 end = g_get_monotonic_time() + gint64{start_limit_ms} * 1000;
    while (line.find('\n') == std::string::npos) {
        const int left = static_cast<int>((end - g_get_monotonic_time()) / 1000);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

}  // namespace

notification_standin::notification_standin(const private_bus& bus, uid_t uid, gid_t gid)
{
    if (!bus.is_session())
        throw std::runtime_error("the notification service lives on a session bus");
    if (uid == static_cast<uid_t>(-1))
        uid = getuid();
    if (gid == static_cast<gid_t>(-1))
        gid = getgid();

    // Made before the fork: the child of a process with threads may not
    // allocate.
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
    // able to reach the source tree.
    std::ifstream file(NRV_NOTIFICATION_STANDIN);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file || text.empty())
        throw std::runtime_error(std::string("cannot read ") + NRV_NOTIFICATION_STANDIN);
    char program[] = "/usr/bin/python3";
    char dash_c[] = "-c";
    char* const argv[] = {program, dash_c, text.data(), nullptr};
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
    const std::string line = read_ready_line(out[0]);
    close(out[0]);
    if (line.rfind("ready ", 0) != 0 || line.find('\n') == std::string::npos) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("the notification stand-in did not start (its standard error is the test's)");
    }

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

notification_standin::~notification_standin()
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

GVariant* notification_standin::control(const char* method, const char* reply_type)
{
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(m_control, control_name, control_path, control_name, method, nullptr,
                                    G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (reply == nullptr) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error(std::string("notification stand-in ") + method + ": " + why);
    }
    return reply;
}

std::vector<notification_standin::notification> notification_standin::notifications()
{
    std::vector<notification> rows;
    GVariant* reply = control("List", "(a(ssssssasa{ss}i))");
    GVariant* list = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    while (GVariant* row = g_variant_iter_next_value(&iter)) {
        notification n;
        const gchar* text[6] = {};
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        gint32 expire = 0;
        g_variant_get(row, "(&s&s&s&s&s&sasa{ss}i)", &text[0], &text[1], &text[2], &text[3], &text[4], &text[5],
                      &actions, &hints, &expire);
        n.sender = text[0];
        n.pid = text[1];
        n.app_name = text[2];
        n.app_icon = text[3];
        n.summary = text[4];
        n.body = text[5];
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action))
            n.actions.emplace_back(action);
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        while (g_variant_iter_next(hints, "{&s&s}", &key, &value))
            n.hints.emplace(key, value);
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        n.expire_timeout = expire;
        rows.push_back(std::move(n));
        g_variant_unref(row);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return rows;
}

void notification_standin::clear()
{
    g_variant_unref(control("Clear", "()"));
}

std::vector<notification_standin::notification> notification_standin::wait_for(std::size_t count, int timeout_ms)
{
    const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    for (;;) {
        std::vector<notification> seen = notifications();
        if (seen.size() >= count || g_get_monotonic_time() >= end)
            return seen;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(10000);
    }
}

}  // namespace nrvtest
