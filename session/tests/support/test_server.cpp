/*
 * Forks a child that runs a DbusServer on the system bus with handlers from serve(), which mimic
 * the daemon's handshake steps and add route rows and test-only members. The child reports its
 * unique bus name to the parent through a pipe. credentials::get() builds the crypto material
 * before the fork, so parent and child hold the same containers and passwords. The handlers keep
 * counters (auth_runs, close_work, guarded_runs) and the list of deferred calls in statics of the
 * child, and test members read them back over the bus. The destructor kills the child unless
 * wait_exit() has already reaped it.
 */
#include "test_server.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "foundation/cast.h"
#include "private_bus.h"
#include "session/dbus_server.h"
#include "session/reply.h"
#include "session/route.h"
#include "session/server_error.h"
#include "session/system_iface.h"
#include "session/transfer_words.h"

namespace nrvtest {

namespace sys = dbus_iface::system;

const credentials& credentials::get()
{
    // Built once per process on the first call; if the lambda throws, the static stays
    // uninitialized and the next call tries again.
    static const credentials cred = [] {
        credentials c;
        std::error_code ec;
        if (!c.factory.initialize(util::get_init_vector()))
            throw std::runtime_error("crypto factory");
        crypto_service user;
        crypto_service service;
        // Both services draw on the same factory; ec holds the reason from whichever initialize
        // failed.
        if (!user.initialize(c.factory, ec) || !service.initialize(c.factory, ec))
            throw std::runtime_error("crypto service: " + ec.message());
        c.user_container = user.export_container(c.user_password, ec);
        c.user_parameter = user.get_additional_private_parameter();
        c.service_container = service.export_container(c.service_password, ec);
        // An empty container or parameter counts as failure; ec then holds whatever the last
        // export left in it.
        if (c.user_container.empty() || c.service_container.empty() || c.user_parameter.empty())
            throw std::runtime_error("key containers: " + ec.message());
        return c;
    }();
    return cred;
}

namespace {

using result = DBusHandlerResult;
constexpr result handled = DBUS_HANDLER_RESULT_HANDLED;
constexpr result not_handled = DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

// The entries GetContainer binds: the test user, with the parameter the
// service keeps for it, and an entry without a parameter.
struct entry {
    std::uint64_t id;
    std::string login;
    bytes parameter;
};

const std::vector<entry>& entries(const credentials& cred)
{
    // Built from the cred of the first call only; later calls get this same list whatever they
    // pass.
    static const std::vector<entry> list = {{1, cred.login, cred.user_parameter}, {2, "noparam", {}}};
    return list;
}

// The bound entry, found by its id and its name together.
const entry* bound_entry(const transfer_session& s, const credentials& cred)
{
    // Id and login must both match, so a session bound to id 1 under another name finds no entry
    // and gets nullptr.
    for (const auto& e : entries(cred))
        if (e.id == s.user_id() && e.login == s.user_name())
            return &e;
    return nullptr;
}

// How often SetAuthData reached the crypto service, and how often Close
// released what an opened session holds.
unsigned auth_runs = 0;
unsigned close_work = 0;

void serve(DbusServer& server, const credentials& cred)
{
    std::error_code ec;
    // Any registration failure throws out of serve(), and the child's catch turns that into exit
    // status 1.
    auto add = [&](dbus_iface::iface&& d, DbusServer::handler_type h) {
        if (!server.register_handler(std::move(d), std::move(h), ec))
            throw std::runtime_error("register_handler: " + ec.message());
    };
    add(sys::session::open(), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        s.protocol().open(e);
        return handled;
    });
    add(sys::session::auth::set_auth_data(), [&cred](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        if (!s.protocol().check_authenticate(e)) {
            // A repeat within one Open is refused in words, without crypto;
            // a secured session is left unanswered.
            s.protocol().refuse_authenticate(e);
            return handled;
        }
        // Counted only after check_authenticate passed, so refused repeats never raise the first
        // word that Runs answers.
        ++auth_runs;
        // init_crypto gets a local copy, so the shared const factory is left untouched.
        crypto_factory factory = cred.factory;
        if (!s.protocol().init_crypto(factory, e))
            return not_handled;
        if (!s.protocol().authenticate(cred.service_password, cred.service_container, e))
            return not_handled;
        return handled;
    });
    add(sys::session::switch_context(), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        // The session's own context switches only after the protocol step succeeded; a failed step
        // still returns handled.
        if (s.protocol().switch_context(e))
            s.switch_context();
        return handled;
    });
    add(sys::session::apply_private(), [&cred](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        const entry* bound = bound_entry(s, cred);
        // Both cases are refused: no bound entry (no GetContainer, or an unknown login) and the
        // noparam entry with its empty parameter.
        if (bound == nullptr || bound->parameter.empty())
            s.protocol().refuse_token(e);
        else
            s.protocol().apply_token(bound->parameter, e);
        return handled;
    });
    add(sys::session::setup(), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        s.protocol().establish(e);
        return handled;
    });
    add(sys::session::setup_complete(), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        // Only a completed setup marks the session opened, which the Guarded guard and Close's
        // release both test; access is then set from is_admin().
        if (s.protocol().setup_complete(e)) {
            s.open();
            s.set_access(s.is_admin());
        }
        return handled;
    });
    add(sys::session::close(), [&server](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        // Released only for a close that proves the session key, and before
        // the peer hears that its session is gone.
        if (s.protocol().check_close(e) && s.protocol().is_secure_close() && s.is_opened()) {
            ++close_work;
            std::error_code unsent;
            // The send error goes into unsent and is not checked.
            server.emit_signal(test_member("Released"), unsent);
        }
        // The session is closed and answer_close runs whatever check_close said, so an unproven
        // close is still answered.
        s.close();
        s.protocol().answer_close(e);
        return handled;
    });
    // The requests of an open session, answered with reply envelopes.
    static unsigned guarded_runs = 0;
    // Calls taken for later, answered from the loop once Release asks.
    static std::vector<route::later> waiting;
    // Guard for Guarded: a session not opened through SetupComplete gets permission_denied in
    // place of the worker's result.
    auto session_opened = [](transfer_session& s) {
        return s.is_opened() ? std::error_code() : std::make_error_code(std::errc::permission_denied);
    };
    const route::row rows[] = {
        {sys::user_manage::common::get_container(), nullptr,
         [&cred](route::call& in, std::error_code&) {
             std::error_code unread;
             // A read error in unread is not checked; the login is whatever to_string makes of the
             // payload.
             const std::string login = cast::to_string(in.payload(unread));
             for (const auto& e : entries(cred)) {
                 if (e.login == login) {
                     // Binding stores the id and name that bound_entry later matches, and the role
                     // is set to false before the user container is returned.
                     in.session().bind_entry(e.id, e.login);
                     in.session().set_role(false);
                     return reply_builder(reply_status_code::success, bytes(cred.user_container)).obtain();
                 }
             }
             // An unknown login binds nothing and gets the generic no_such_file_or_directory
             // envelope.
             return reply_builder(std::make_error_code(std::errc::no_such_file_or_directory)).obtain();
         }},
        {sys::status::get_info(), nullptr,
         [](route::call& in, std::error_code& e) {
             bytes payload = in.payload(e);
             // Prefixes the five bytes "echo:", so a payload "ab" comes back as "echo:ab"; on a
             // read error the worker returns empty bytes and leaves e set.
             payload.insert(payload.begin(), {'e', 'c', 'h', 'o', ':'});
             return e ? bytes() : reply_builder(reply_status_code::success, std::move(payload)).obtain();
         }},
        {route_member("Guarded"), session_opened,
         [](route::call&, std::error_code&) {
             ++guarded_runs;
             return reply_builder::success();
         }},
        {route_member("GuardedRuns"), nullptr,
         [](route::call&, std::error_code&) {
             return reply_builder(reply_status_code::success, cast::to_vector(guarded_runs)).obtain();
         }},
        {route_member("Verdict"), nullptr,
         [](route::call& in, std::error_code& e) {
             // Any payload, even a single byte, answers true; only an empty one answers false.
             return in.payload(e).empty() ? reply_builder::resp_false() : reply_builder::resp_true();
         }},
        {route_member("Empty"), nullptr, [](route::call&, std::error_code&) { return reply_builder::success(); }},
        {route_member("Failure"), nullptr, [](route::call&, std::error_code&) { return reply_builder::failure(); }},
        {route_member("Error"), nullptr,
         [](route::call&, std::error_code& e) {
             // The error is set while a success envelope is still returned, so this row gives the
             // router both at once.
             e = server_error::not_registered;
             return reply_builder::success();
         },
         "Unable to serve the test request"},
        {route_member("Throw"), nullptr,
         [](route::call&, std::error_code&) -> bytes { throw std::runtime_error("worker failure"); }},
        {route_member("Nothing"), nullptr, [](route::call&, std::error_code&) { return bytes(); }},
        {route_member("Decline"), nullptr,
         [](route::call& in, std::error_code&) {
             in.decline();
             return reply_builder::success();
         }},
        {route_member("Twice"), nullptr,
         [](route::call& in, std::error_code& e) {
             // The worker answers true through the protocol context itself, then returns false as
             // a second answer for the router.
             in.session().protocol().context()->response(reply_builder::resp_true(), e);
             return reply_builder::resp_false();
         }},
        {route_member("Later"), nullptr,
         [](route::call& in, std::error_code&) {
             // The taken call goes into the static waiting list and no envelope is returned;
             // Release answers it later.
             waiting.push_back(in.take_for_later());
             return bytes();
         }},
        {route_member("LaterThrow"), nullptr,
         [](route::call& in, std::error_code&) -> bytes {
             // The call is stored before the throw, so Release still finds it after the worker
             // failed.
             waiting.push_back(in.take_for_later());
             throw std::runtime_error("worker failure");
         }},
        {route_member("Release"), nullptr,
         [](route::call&, std::error_code&) {
             // Answering is deferred to an idle callback, so the waiting calls are answered from
             // the main loop after this worker has returned.
             g_idle_add(
                 [](gpointer) -> gboolean {
                     for (route::later& call : waiting)
                         call.answer(reply_builder::success(), {});
                     // Cleared after answering, so a second Release answers only calls taken since
                     // the first.
                     waiting.clear();
                     return G_SOURCE_REMOVE;
                 },
                 nullptr);
             return reply_builder::success();
         }},
        {route_member("Stop"), nullptr,
         [&server](route::call& in, std::error_code&) {
             // Shutdown and stop are handed to then(), so this worker's success envelope is
             // returned first.
             in.then([&server] {
                 std::error_code unsent;
                 server.emit_signal(dbus_iface::signal::shutdown(), unsent);
                 server.stop();
             });
             return reply_builder::success();
         }},
    };
    // A failed registration of the rows throws, the same way add does.
    if (!route::add(server, rows, ec))
        throw std::runtime_error("route::add: " + ec.message());
    // Distinct from the route row Throw by its interface: test_member uses ru.corvane.test,
    // route_member ru.corvane.test.route.
    add(test_member("Throw"),
        [](transfer_session&, nrvl::StoreManager&) -> result { throw std::runtime_error("handler failure"); });
    add(test_member("Refuse"), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        // Sends an ok answer and still returns not_handled, so the server gets a call that was
        // answered yet reported as unhandled.
        s.protocol().network().response(word(transfer_protocol_header::unsafe_data),
                                        word(transfer_protocol_phase::response), word(transfer_protocol_status::ok), e);
        return not_handled;
    });
    add(test_member("Silent"), [](transfer_session&, nrvl::StoreManager&) { return handled; });
    add(test_member("Twice"), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        const unsigned header = word(transfer_protocol_header::unsafe_data);
        const unsigned phase = word(transfer_protocol_phase::response);
        s.protocol().network().response(header, phase, word(transfer_protocol_status::ok), e);
        // The second response, with status refused, goes to a call that already got ok.
        s.protocol().network().response(header, phase, word(transfer_protocol_status::refused), e);
        return handled;
    });
    // _exit ends the child at once, mid-call, with no reply and no cleanup.
    add(test_member("Vanish"), [](transfer_session&, nrvl::StoreManager&) -> result { _exit(0); });
    add(test_member("Counts"), [&server](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        s.protocol().network().response(static_cast<std::uint32_t>(server.session_count()),
                                        static_cast<std::uint32_t>(server.connection_count()), e);
        return handled;
    });
    add(test_member("Runs"), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        s.protocol().network().response(auth_runs, close_work, e);
        return handled;
    });
    add(test_member("Bound"), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        // user_id is narrowed to 32 bits, and the name follows as bytes.
        s.protocol().network().response(static_cast<std::uint32_t>(s.user_id()), 0, cast::to_vector(s.user_name()), e);
        return handled;
    });
    add(test_member("WhoAsks"), [](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        uid_t uid = 0;
        const bool known = s.caller_uid(uid, e);
        // The flag word keeps a real uid 0 apart from the failure marker.
        s.protocol().network().response(known ? static_cast<std::uint32_t>(uid) : 0xffffffffu, known ? 1u : 0u, e);
        return handled;
    });
    add(test_member("EmitShutdown"), [&server](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        server.emit_signal(dbus_iface::signal::shutdown(), e);
        s.protocol().network().response(1, 1, e);
        return handled;
    });
    add(test_member("StartAgain"), [&server](transfer_session& s, nrvl::StoreManager&) {
        server.create_loop();
        server.setup_connection();
        // This nested start() runs inside a handler of the running server; the answer goes out
        // only after it returns.
        server.start();
        std::error_code e;
        s.protocol().network().response(1, 1, e);
        return handled;
    });
    add(test_member("Stop"), [&server](transfer_session& s, nrvl::StoreManager&) {
        std::error_code e;
        // Answers before stopping, so the caller has its reply before the loop ends.
        s.protocol().network().response(1, 1, e);
        server.stop();
        return handled;
    });
}

#ifdef __SANITIZE_ADDRESS__
// The leak check scans the stack for pointers, and the frames of the calls
// just served are still there below the current one; they are cleared
// first so that a lost pointer is not found in them.
[[gnu::noinline]] void clear_stack_below()
{
    // Overwrites 256 KiB of stack; volatile keeps the stores from being dropped.
    volatile unsigned char area[256 * 1024];
    for (auto& b : area)
        b = 0;
}

[[gnu::noinline]] int leak_check_on_clean_stack()
{
    clear_stack_below();
    // Nonzero when leaks were found; unlike the normal exit check, it does not end the process.
    return __lsan_do_recoverable_leak_check();
}
#endif

}  // namespace

test_server::test_server(std::string name)
{
    system_bus();
    // Fetched before the fork, so the child inherits ready credentials and the parent keeps them
    // too.
    const credentials& cred = credentials::get();
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe");
    m_pid = fork();
    if (m_pid == 0) {
        // The child gets SIGKILL when its parent dies, so a crashed test leaves no server behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child keeps only the write end, so the parent's read sees end of file if the child
        // exits before writing.
        close(fds[0]);
        int status = 1;
        try {
            DbusServer server;
            std::error_code ec;
            server.set_name(name);
            if (!server.connect(DBUS_BUS_SYSTEM, ec))
                throw std::runtime_error("connect: " + ec.message());
            server.create_loop();
            serve(server, cred);
            server.setup_connection();
            // Tell the parent which connection serves.
            DBusConnection* c = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
            const std::string unique = dbus_bus_get_unique_name(c);
            dbus_connection_unref(c);
            // Written without a terminator; the parent takes the byte count of its single read as
            // the name's length.
            if (write(fds[1], unique.data(), unique.size()) < 0)
                _exit(1);
            close(fds[1]);
            // start() blocks until the server is stopped; status becomes 0 only once it returns.
            server.start();
            status = 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "test server: %s\n", e.what());
        }
#ifdef __SANITIZE_ADDRESS__
        // The child leaves by _exit, past the leak check that ends every
        // test process; a server that stopped by itself is checked here, so
        // a message or pending call it lost shows in its exit status.
        if (status == 0 && leak_check_on_clean_stack() != 0)
            status = 3;
#endif
        // _exit skips destructors and atexit handlers the child inherited from the test process.
        _exit(status);
    }
    // With the write end closed here too, a child that dies before writing makes the read return
    // 0.
    close(fds[1]);
    char buffer[256];
    // A single read of at most 256 bytes is taken as the whole unique name.
    const ssize_t n = read(fds[0], buffer, sizeof(buffer));
    close(fds[0]);
    if (n <= 0) {
        // A child that failed to start is reaped, and m_pid is reset before the throw.
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        throw std::runtime_error("test server did not start");
    }
    m_unique.assign(buffer, static_cast<std::size_t>(n));
}

test_server::~test_server()
{
    // Only a child that is not yet reaped is killed and waited for.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

int test_server::wait_exit()
{
    int status = 0;
    // Blocks until the child ends; one killed by a signal gives -1, and m_pid is cleared so the
    // destructor sends no signal afterwards.
    const pid_t done = waitpid(m_pid, &status, 0);
    m_pid = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nrvtest
