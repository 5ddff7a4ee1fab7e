#include "desktop_environment.h"

#include <gtest/gtest.h>

namespace nrvtest {

namespace {

tray_desktop* current = nullptr;

class tray_desktop_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_desktop.session = std::make_unique<private_bus>(private_bus::session_form{});
        // The shared session connection would end the process when the bus
        // goes at the end; the bus outlives every case, so that is all it
        // would ever report.
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        m_connection = connection;
        m_desktop.notifications = std::make_unique<notification_standin>(*m_desktop.session);
        m_desktop.screen = std::make_unique<desktop>();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << m_desktop.screen->log();
        current = &m_desktop;
    }

    void TearDown() override
    {
        current = nullptr;
        // GDK's connection stays open to the end: closing it makes GTK's own
        // per-display objects complain, and nothing reads it once the
        // server is gone (no loop runs after this).
        if (GdkDisplay* display = gdk_display_get_default())
            gdk_display_flush(display);
        m_desktop.screen.reset();
        m_desktop.notifications.reset();
        if (m_connection != nullptr)
            g_object_unref(m_connection);
        m_desktop.session.reset();
    }

private:
    tray_desktop m_desktop;
    GDBusConnection* m_connection = nullptr;
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new tray_desktop_environment);

}  // namespace

tray_desktop& the_desktop()
{
    if (current == nullptr)
        throw std::runtime_error("the tray's test desktop is not up");
    return *current;
}

}  // namespace nrvtest
