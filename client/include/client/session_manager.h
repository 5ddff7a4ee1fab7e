#pragma once
#include <gio/gio.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// The program's registration with the desktop session manager, the service
// "org.gnome.SessionManager" on the session bus, so that it learns when the
// desktop session ends and answers the manager's questions. The session
// proxy, the web connector and the tray each register under their own
// application id and stop themselves on Stop.
//
// Life: construct, connect, set the callbacks, register_client (signals
// arrive from then on, on the main loop of the thread that registered),
// ..., unregister_client, disconnect, destruction. The manager may send
// QueryEndSession, then EndSession or CancelEndSession, and finally Stop;
// the first two are answered with EndSessionResponse: the callback's pair
// (agreement, reason), or agreement with an empty reason where no callback
// is set. A failure to answer is not reported: the manager goes on after
// its own time-out.
//
// connect, register_client and unregister_client report through their
// result and the GError (set on failure only, left alone on success); the
// caller logs or prints the message. Callbacks run on the main loop and must
// not block it for long, since the manager waits for the answer. Nothing a
// callback throws crosses GLib's dispatch: it is dropped there, and the
// question it was answering stays unanswered.
//
// The object hands itself to GLib as the signal handler's data: it is
// neither copied nor moved.
class SessionManager {
public:
    enum Signal : int { QueryEndSession = 0, EndSession = 1, CancelEndSession = 2, Stop = 3 };

    // Takes the manager's flags, gives (the program agrees to end, reason).
    using answering_callback = std::function<std::pair<bool, std::string>(std::uint32_t)>;
    using notifying_callback = std::function<void()>;

    SessionManager() = default;
    ~SessionManager();
    SessionManager(const SessionManager&) = delete;
    SessionManager& operator=(const SessionManager&) = delete;

    // The bus (the programs pass G_BUS_TYPE_SESSION): GLib's shared
    // connection, or one of its own when the shared one is closed; then a
    // proxy for the manager's name, object and interface. A name that nobody owns and the
    // bus cannot start is no failure here (the first call finds out); one
    // whose start fails is.
    bool connect(GBusType bus_type, GError** error);
    // QueryEndSession or EndSession; any other selector changes nothing.
    SessionManager& set_callback(Signal signal, answering_callback&& callback);
    // CancelEndSession or Stop; any other selector changes nothing.
    SessionManager& set_callback(Signal signal, notifying_callback&& callback);
    // RegisterClient(app_id, ""), then a proxy for the client object it
    // names; when that proxy cannot be made the registration is undone and
    // the result is false. Refused (G_IO_ERROR) before connect, while
    // registered, and for an id that is not UTF-8 or holds a NUL.
    bool register_client(const std::string& app_id, GError** error);
    // UnregisterClient(path): on success the client proxy and the path go;
    // on failure both stay. Refused (G_IO_ERROR) when not registered or no
    // longer connected.
    bool unregister_client(GError** error);
    // Drops the manager proxy; the connection stays until destruction.
    void disconnect();

private:
    // GLib's "g-signal" handler of the client proxy, on the main loop.
    static void dispatcher(GDBusProxy* proxy, gchar* sender, gchar* signal, GVariant* parameters, gpointer self);
    void drop_client();

    GDBusConnection* m_connection = nullptr;
    GDBusProxy* m_manager = nullptr;
    GDBusProxy* m_client = nullptr;
    gchar* m_client_path = nullptr;
    // 0 QueryEndSession, 1 EndSession.
    std::array<answering_callback, 2> m_answering;
    // 0 CancelEndSession, 1 Stop.
    std::array<notifying_callback, 2> m_notifying;
};

// What the dispatcher does with each signal of the client interface.
namespace sm_handler {

// Both read the flags ("(u)"; other parameters are not answered), ask the
// callback or take (true, ""), and answer EndSessionResponse(bs) on the
// client proxy synchronously, dropping its result and any error.
void query_end_session(GDBusProxy* client, GVariant* parameters, const SessionManager::answering_callback& callback);
void end_session(GDBusProxy* client, GVariant* parameters, const SessionManager::answering_callback& callback);
// Both call the callback when it is set.
void cancel_end_session(const SessionManager::notifying_callback& callback);
void stop(const SessionManager::notifying_callback& callback);

}  // namespace sm_handler
