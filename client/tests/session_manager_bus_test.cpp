// The program's registration with the desktop session manager, against the
// stand-in on a private session bus.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/session_manager.h"
#include "support/private_bus.h"
#include "support/session_manager_standin.h"

using namespace nrvtest;

namespace {

// Owns a GError for the length of a check.
struct gerror {
    GError* error = nullptr;
    // Frees whatever error a check left set, so a test may end with one still held.
    ~gerror() { g_clear_error(&error); }
    GError** out() { return &error; }
    // Gives "(no error)" for a null error, so a failure message never reads through a null
    // pointer.
    std::string message() const { return error != nullptr ? error->message : "(no error)"; }
};

std::string own_unique_name()
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // g_bus_get_sync hands out a reference to the process's shared connection; dropping it here
    // leaves that connection open. Without a bus the name is empty.
    const std::string name = bus != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
    if (bus != nullptr)
        g_object_unref(bus);
    return name;
}

class SessionManagerBus : public ::testing::Test {
protected:
    // An ASSERT failing here ends only this helper; the caller goes on and then fails at
    // clients().at(0), which throws when nothing registered.
    void register_as(SessionManager& manager, const std::string& app_id)
    {
        gerror e;
        ASSERT_TRUE(manager.connect(G_BUS_TYPE_SESSION, e.out())) << e.message();
        ASSERT_TRUE(manager.register_client(app_id, e.out())) << e.message();
    }

    private_bus m_bus{private_bus::session_form{}};
};

class WithStandIn : public SessionManagerBus {
protected:
    session_manager_standin m_standin{m_bus};
};

}  // namespace

TEST_F(WithStandIn, RegistersOnceAndUnregisters)
{
    SessionManager manager;
    gerror bad;
    ASSERT_TRUE(manager.connect(G_BUS_TYPE_SESSION, bad.out())) << bad.message();
    for (const std::string& id : {std::string("nrv\0open", 8), std::string("nrv\xffopen")}) {
        EXPECT_FALSE(manager.register_client(id, bad.out()));
        EXPECT_TRUE(g_error_matches(bad.error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT)) << bad.message();
        // A set GError must be cleared before it is passed out again.
        g_clear_error(bad.out());
    }
    EXPECT_TRUE(m_standin.clients().empty());

    register_as(manager, "nrvopen");
    auto clients = m_standin.clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].app_id, "nrvopen");
    // rfind(prefix, 0) returns 0 only when the path starts with the prefix.
    EXPECT_EQ(clients[0].path.rfind("/org/gnome/SessionManager/Client", 0), 0u) << clients[0].path;
    EXPECT_EQ(clients[0].sender, own_unique_name());

    gerror again;
    // A second registration while registered fails with EXISTS and makes no call to the manager.
    EXPECT_FALSE(manager.register_client("nrvopen", again.out()));
    EXPECT_TRUE(g_error_matches(again.error, G_IO_ERROR, G_IO_ERROR_EXISTS)) << again.message();
    EXPECT_EQ(m_standin.clients().size(), 1u) << "a second registration reached the manager";

    gerror e;
    ASSERT_TRUE(manager.unregister_client(e.out())) << e.message();
    EXPECT_TRUE(m_standin.clients().empty());
    // A second unregistration fails with NOT_INITIALIZED.
    EXPECT_FALSE(manager.unregister_client(e.out()));
    EXPECT_TRUE(g_error_matches(e.error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED)) << e.message();
    g_clear_error(e.out());

    // Unregistered, the manager may register anew, under a new path.
    ASSERT_TRUE(manager.register_client("nrvtray", e.out())) << e.message();
    clients = m_standin.clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0].app_id, "nrvtray");
    EXPECT_TRUE(manager.unregister_client(e.out())) << e.message();
    // After disconnect a registration fails with NOT_CONNECTED.
    manager.disconnect();
    EXPECT_FALSE(manager.register_client("nrvtray", e.out()));
    EXPECT_TRUE(g_error_matches(e.error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << e.message();
}

TEST_F(WithStandIn, QuestionsAreAnsweredByTheirOwnCallbackOrWithAgreement)
{
    struct row {
        const char* signal;
        std::uint32_t flags;
        bool callbacks;
        bool agree;
        const char* reason;
    };
    // Each signal with both answering callbacks set gives its own one's
    // pair, which carries the flags through.
    const row rows[] = {
        {"QueryEndSession", 0, false, true, ""},
        {"EndSession", 0, false, true, ""},
        {"QueryEndSession", 1, true, false, "query 1"},
        {"EndSession", 2, true, false, "end 2"},
    };
    std::size_t answered = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.signal) + (r.callbacks ? " with callbacks" : " without callbacks"));
        SessionManager manager;
        if (r.callbacks) {
            // set_callback returns the manager, which lets the calls chain.
            manager
                .set_callback(SessionManager::QueryEndSession,
                              [](std::uint32_t flags) { return std::pair(false, "query " + std::to_string(flags)); })
                .set_callback(SessionManager::EndSession,
                              [](std::uint32_t flags) { return std::pair(false, "end " + std::to_string(flags)); });
        }
        register_as(manager, "nrvface");
        // Each row unregisters at its end, so the one recorded client is this row's.
        const std::string path = m_standin.clients().at(0).path;

        ASSERT_EQ(m_standin.emit(r.signal, path, r.flags), 1u);
        ASSERT_TRUE(m_standin.wait_for_responses(answered + 1));
        const auto responses = m_standin.responses();
        ASSERT_EQ(responses.size(), answered + 1) << "answered more than once";
        EXPECT_EQ(responses.back().path, path);
        EXPECT_EQ(responses.back().sender, own_unique_name());
        EXPECT_EQ(responses.back().agree, r.agree);
        // With callbacks, flags 1 on QueryEndSession gives (false, "query 1") and flags 2 on
        // EndSession gives (false, "end 2"); without callbacks both agree with an empty reason.
        EXPECT_EQ(responses.back().reason, r.reason);
        ++answered;

        gerror e;
        // Without this the next row would find the old client at index 0.
        ASSERT_TRUE(manager.unregister_client(e.out())) << e.message();
    }
}

TEST_F(WithStandIn, CancelAndStopReachTheirCallbacksAndOnlyFromTheManager)
{
    int cancels = 0;
    int stops = 0;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    SessionManager manager;
    // The Stop callback ends the main loop run below.
    manager.set_callback(SessionManager::CancelEndSession, [&] { ++cancels; }).set_callback(SessionManager::Stop, [&] {
        ++stops;
        g_main_loop_quit(loop);
    });
    register_as(manager, "nrvopen");
    const std::string path = m_standin.clients().at(0).path;

    ASSERT_EQ(m_standin.emit("CancelEndSession"), 1u);
    EXPECT_TRUE(session_manager_standin::pump_until([&] { return cancels == 1; }));

    // Another peer of the session bus sends Stop on the client's object: a
    // proxy listens to the name's owner only.
    GDBusConnection* impostor = g_dbus_connection_new_for_address_sync(
        m_bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(impostor, nullptr);
    ASSERT_TRUE(g_dbus_connection_emit_signal(impostor, nullptr, path.c_str(), "org.gnome.SessionManager.ClientPrivate",
                                              "Stop", nullptr, nullptr));
    // Flushed so the signal is sent before the wait below begins.
    g_dbus_connection_flush_sync(impostor, nullptr, nullptr);
    // A predicate that is never true makes this a plain 300 ms wait, time enough for a wrongly
    // accepted Stop to arrive.
    session_manager_standin::pump_until([] { return false; }, 300);
    EXPECT_EQ(stops, 0) << "a Stop from another peer was obeyed";
    g_object_unref(impostor);

    // As the programs wait for it: their main loop, ended by the Stop
    // callback (a time-out guards the test).
    ASSERT_EQ(m_standin.emit("Stop", path), 1u);
    // Guards against a Stop that never comes: after 10 seconds the loop is quit and the source
    // removes itself.
    const guint guard = g_timeout_add_seconds(
        10,
        [](gpointer l) {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(cancels, 1);
    // The guard is removed only if it did not fire; a fired guard has already removed itself.
    if (stops == 1)
        g_source_remove(guard);
    g_main_loop_unref(loop);
    EXPECT_TRUE(m_standin.responses().empty()) << "CancelEndSession and Stop want no answer";
}

TEST_F(WithStandIn, ASelectorGivenToTheWrongSetCallbackChangesNothing)
{
    int cancels = 0;
    int wrong = 0;
    SessionManager manager;
    manager.set_callback(SessionManager::QueryEndSession, [](std::uint32_t) { return std::pair(false, "right"); })
        .set_callback(SessionManager::CancelEndSession, [&] { ++cancels; });
    const SessionManager::answering_callback wrong_answer = [&](std::uint32_t) {
        ++wrong;
        return std::pair(false, std::string("wrong"));
    };
    const SessionManager::notifying_callback wrong_notice = [&] { ++wrong; };
    // Answering callbacks go to the notifying selectors and to the values 4 and -1, none of which
    // take that kind of callback.
    for (const SessionManager::Signal s :
         {SessionManager::CancelEndSession, SessionManager::Stop, static_cast<SessionManager::Signal>(4),
          static_cast<SessionManager::Signal>(-1)})
        manager.set_callback(s, SessionManager::answering_callback(wrong_answer));
    // Notifying callbacks go to the answering selectors and to the same two out-of-range values.
    for (const SessionManager::Signal s :
         {SessionManager::QueryEndSession, SessionManager::EndSession, static_cast<SessionManager::Signal>(4),
          static_cast<SessionManager::Signal>(-1)})
        manager.set_callback(s, SessionManager::notifying_callback(wrong_notice));
    register_as(manager, "nrvface");

    for (const char* signal : {"QueryEndSession", "EndSession", "CancelEndSession", "Stop"})
        ASSERT_EQ(m_standin.emit(signal), 1u) << signal;
    // Only QueryEndSession and EndSession are answered, hence two responses.
    ASSERT_TRUE(m_standin.wait_for_responses(2));
    EXPECT_TRUE(session_manager_standin::pump_until([&] { return cancels == 1; }));
    // A short wait so any wrongly stored callback would have run before wrong is checked.
    session_manager_standin::pump_until([] { return false; }, 200);

    const auto responses = m_standin.responses();
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_FALSE(responses[0].agree);
    EXPECT_EQ(responses[0].reason, "right");
    EXPECT_TRUE(responses[1].agree) << "EndSession has no callback of its own";
    EXPECT_EQ(responses[1].reason, "");
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(wrong, 0);
}

TEST_F(WithStandIn, AFailedClientProxyLeavesTheProgramUnregistered)
{
    // Once the stand-in has let its name go, the proxy's start of the name
    // runs this command, which fails.
    m_bus.add_service(session_manager_standin::name, "/bin/false");
    m_standin.fail_next_proxy();

    SessionManager manager;
    gerror e;
    ASSERT_TRUE(manager.connect(G_BUS_TYPE_SESSION, e.out())) << e.message();
    EXPECT_FALSE(manager.register_client("nrvopen", e.out()));
    ASSERT_NE(e.error, nullptr);
    // The error must come from the failed proxy, not from a missing service.
    EXPECT_FALSE(g_error_matches(e.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << e.message();
    EXPECT_TRUE(m_standin.clients().empty()) << "the registration was not undone";

    // Unregistered, not half registered: a new registration is no second
    // one.
    g_clear_error(e.out());
    // The failed attempt left no registration behind, so this one is not refused with EXISTS.
    ASSERT_TRUE(manager.register_client("nrvopen", e.out())) << e.message();
    EXPECT_EQ(m_standin.clients().size(), 1u);
}

TEST_F(SessionManagerBus, WithoutTheManagerConnectSucceedsAndRegistrationFindsNoService)
{
    SessionManager manager;
    gerror e;
    ASSERT_TRUE(manager.connect(G_BUS_TYPE_SESSION, e.out())) << e.message();
    EXPECT_FALSE(manager.register_client("nrvopen", e.out()));
    // Connecting needs only the bus; the missing manager shows first when registering.
    EXPECT_TRUE(g_error_matches(e.error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) << e.message();
}

// The session bus went away and a new one serves (at another address
// here) while another part of the program still holds GLib's shared
// connection to the old one, which GLib then hands out closed: a manager
// that connects now reaches the new bus and registers there.
TEST(SessionManagerRestart, AManagerConnectingAfterTheBusWentAwayReachesTheNewOne)
{
    // Held by a unique_ptr so the first bus can be destroyed partway through the test.
    auto first = std::make_unique<private_bus>(private_bus::session_form{});
    // Keeps GLib's shared connection to the first bus alive past that bus's end.
    GDBusConnection* held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
    // A program would be ended here (it then stops as on SIGTERM); the
    // test goes on.
    g_dbus_connection_set_exit_on_close(held, FALSE);
    first->crash();
    // Waits until GLib has seen the connection close.
    EXPECT_TRUE(session_manager_standin::pump_until([held] { return g_dbus_connection_is_closed(held) != FALSE; }));
    first.reset();

    private_bus second{private_bus::session_form{}};
    session_manager_standin standin{second};
    {
        SessionManager manager;
        gerror e;
        // The manager must not take the closed shared connection still held above.
        ASSERT_TRUE(manager.connect(G_BUS_TYPE_SESSION, e.out())) << e.message();
        ASSERT_TRUE(manager.register_client("nrvtray", e.out())) << e.message();
        ASSERT_EQ(standin.clients().size(), 1u);
        EXPECT_EQ(standin.clients()[0].app_id, "nrvtray");
        EXPECT_TRUE(manager.unregister_client(e.out())) << e.message();
    }
    // Released only now, so the closed connection was held all through the manager's use.
    g_object_unref(held);
}

TEST(SessionManagerNoBus, ConnectFailsWithItsErrorWhereNoBusAnswers)
{
    // mkdtemp replaces the XXXXXX; no socket is ever made in the directory, so nothing answers at
    // the address.
    char dir[] = "/tmp/nrvnobus.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string address = std::string("unix:path=") + dir + "/bus";
    // Overwrites any session bus address already set.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    {
        SessionManager manager;
        gerror e;
        EXPECT_FALSE(manager.connect(G_BUS_TYPE_SESSION, e.out()));
        EXPECT_NE(e.error, nullptr);
        g_clear_error(e.out());
        EXPECT_FALSE(manager.register_client("nrvopen", e.out()));
        // A failed connect leaves the manager unconnected, so registering fails with
        // NOT_CONNECTED.
        EXPECT_TRUE(g_error_matches(e.error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << e.message();
    }
    // The empty directory is removed; the environment variable stays set.
    rmdir(dir);
}

TEST(SessionManagerNoBus, AnUnconnectedManagerRefusesAndItsDestructionDoesNothing)
{
    {
        // A manager that never connected must be destroyable.
        SessionManager untouched;
    }
    SessionManager manager;
    // disconnect on a manager that never connected does nothing.
    manager.disconnect();
    gerror e;
    EXPECT_FALSE(manager.register_client("nrvopen", e.out()));
    EXPECT_TRUE(g_error_matches(e.error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) << e.message();
    g_clear_error(e.out());
    EXPECT_FALSE(manager.unregister_client(e.out()));
    EXPECT_TRUE(g_error_matches(e.error, G_IO_ERROR, G_IO_ERROR_NOT_INITIALIZED)) << e.message();
    // A null error pointer is accepted and the call still fails.
    EXPECT_FALSE(manager.unregister_client(nullptr));
}
