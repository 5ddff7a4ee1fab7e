// Notifications as the desktop's service receives them (the stand-in records
// every Notify call), from this process and from short-lived ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "desktop_environment.h"
#include "foundation/nrvpath.h"
#include "notification.h"

namespace {

using record = nrvtest::notification_standin::notification;

nrvtest::notification_standin& service()
{
    return *nrvtest::the_desktop().notifications;
}

// The one-shot notifier's process, or the holder of the tray's name.
class helper {
public:
    explicit helper(const char* argument)
    {
        int in[2];
        int out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(NRV_NOTIFY_ONCE, NRV_NOTIFY_ONCE, argument, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }
    ~helper()
    {
        if (m_input >= 0)
            close(m_input);
        close(m_output);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    helper(const helper&) = delete;
    helper& operator=(const helper&) = delete;

    pid_t pid() const { return m_pid; }
    std::string read_line()
    {
        std::string line;
        char c;
        while (read(m_output, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // Closes its input and waits for its exit status.
    int finish()
    {
        close(m_input);
        m_input = -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

bool name_has_owner(const char* name)
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

std::string hint(const record& seen, const std::string& name)
{
    const auto found = seen.hints.find(name);
    return found == seen.hints.end() ? "(none)" : found->second;
}

void expect_tray_notification(const record& seen, const std::string& body)
{
    EXPECT_EQ(seen.summary, "Norvale");
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(hint(seen, "image-path"), nrvpath::tray::app_logo);
    EXPECT_EQ(hint(seen, "desktop-entry"), "ru.corvane.nrvtray");
}

}  // namespace

TEST(Notification, ReachesTheServiceWithTitleBodyLogoAndEntry)
{
    service().clear();
    {
        nrvtray::Notification notifier;
        nrvtray::setup_notify(notifier);
        notifier.send(nrvtray::message_to_string(nrvtray::tray_message::started));
        notifier.send(std::string("Virtual disk isn't mounted: Invalid password"));
    }
    const auto seen = service().wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    expect_tray_notification(seen[0], "Tray application is started");
    expect_tray_notification(seen[1], "Virtual disk isn't mounted: Invalid password");
    EXPECT_EQ(seen[0].pid, std::to_string(getpid()));
}

// A process that notifies and ends at once, as the tray's main does after a
// start-up failure in dumb mode, must not lose the text; nor may a tray that
// already runs under the same application id silence it.
TEST(Notification, OneShotArrivesFromAnEndingProcess)
{
    struct row {
        const char* name;
        bool tray_running;
    };
    const row rows[] = {{"alone", false}, {"beside a running tray", true}};
    int round = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        service().clear();
        std::unique_ptr<helper> holder;
        if (r.tray_running) {
            holder = std::make_unique<helper>("--hold");
            ASSERT_EQ(holder->read_line(), "held");
            ASSERT_TRUE(name_has_owner("ru.corvane.nrvtray"));
        }
        // Several rounds: a lost text is a race the flush closes, which one
        // lucky run could miss.
        for (int i = 0; i < 5; ++i, ++round) {
            const std::string text = "Error: Spawn failure " + std::to_string(round);
            helper once(text.c_str());
            ASSERT_EQ(once.finish(), 0);
            const auto seen = service().wait_for(static_cast<std::size_t>(i) + 1);
            ASSERT_EQ(seen.size(), static_cast<std::size_t>(i) + 1);
            expect_tray_notification(seen.back(), text);
        }
        if (holder) {
            EXPECT_EQ(holder->finish(), 0);
        }
    }
}
