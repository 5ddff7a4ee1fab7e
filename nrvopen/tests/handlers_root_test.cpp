// The proxy's own handlers in the whole system: the user's session as the
// tray opens it (no password, then EstablishSafe), the tray's vacancy
// claim, and the administrator's web connector record with its close
// request at stop.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session_iface.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "foundation/serializer.h"
#include "session/bus_names.h"
#include "support/workstation.h"

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::client_answer;
using nrvtest::sandbox_process;
using nrvtest::test_client;
using testing::HasSubstr;

namespace {

namespace in = dbus_iface::session;
using byte_vector = std::vector<unsigned char>;
using namespace std::chrono_literals;

// Environment entry that marks an opening as spawned by the tray: with it the opener is given no
// password, and the session it starts is plain until EstablishSafe.
constexpr const char* spawned = "SPAWNED_FROM_PROCESS=YES";
// Journal priority that proxy_line matches the proxy's warnings at; the success line of the stop
// test is matched at priority 6 instead.
constexpr int warning = 4;
// Status values a client_answer carries: is_secure reads status_true or status_false, and refusals
// come with status_failure together with an error and a category.
constexpr unsigned status_success = 0;
constexpr unsigned status_true = 1;
constexpr unsigned status_false = 2;
constexpr unsigned status_failure = 255;
// "transfer" errors the proxy answers with.
constexpr int invalid_argument = 0x20010;
// Error the proxy answers for a call that needs the encrypted session, as Mount does in a plain
// session.
constexpr int not_secured = 0x20008;

// Payload made of the text's bytes with no terminating zero, the form in which EstablishSafe
// receives a password.
byte_vector bytes_of(const std::string& text)
{
    return byte_vector(text.begin(), text.end());
}

// SetVacant payload made by cast::to_vector<int>; the two-byte payload in the vacancy test is
// refused with invalid_argument, so the proxy reads exactly this form.
byte_vector int32_of(std::int32_t value)
{
    return cast::to_vector<int>(value);
}

// The GetConnectorState payload as the test reads it: the state, then the
// address and the port when they are there.
struct connector_view {
    int state = -1;
    std::string ip;
    int port = -1;
    // Number of entries in the deserialized list, so a lone state such as {2, "", -1, 1} is told
    // apart from a three-entry answer whose address and port happen to be empty.
    std::size_t items = 0;

    // Defaulted equality compares all four fields, so a table row checks the entry count as well
    // as the values.
    bool operator==(const connector_view&) const = default;
};

// Lets gtest print a mismatching view, for example [0, "localhost", 80] (3 items).
std::ostream& operator<<(std::ostream& out, const connector_view& v)
{
    return out << "[" << v.state << ", \"" << v.ip << "\", " << v.port << "] (" << v.items << " items)";
}

// State is taken from any non-empty list, but address and port only when there are exactly three
// entries; an empty payload leaves state at -1, and a list of two entries or of more than three
// keeps "" and -1 while items still records its size.
connector_view read_state(const client_answer& answer)
{
    Serializer list;
    list.deserialize(answer.payload);
    connector_view view;
    view.items = list.size();
    if (list.size() >= 1)
        view.state = cast::to_integer<int>(list[0]);
    if (list.size() == 3) {
        view.ip = cast::to_string(list[1]);
        view.port = cast::to_integer<int>(list[2]);
    }
    return view;
}

// A listener on the loopback that accepts one connection, keeps what the
// peer sent up to the end of its header section, and then answers or, when
// told to hold, keeps the connection open without a word until it goes.
class one_shot_listener {
public:
    // Binds to port 0 on the loopback so that the kernel picks a free port, which getsockname then
    // reads back; the serving thread starts only after m_port is known.
    explicit one_shot_listener(bool answer) : m_answer(answer)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 4) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        m_port = ntohs(address.sin_port);
        // serve runs on its own thread from here on, blocked in accept4 until the proxy connects
        // or the destructor shuts the socket down.
        m_received = std::async(std::launch::async, [this] { return serve(); });
    }
    // The order matters: the release wakes a holding serve, shutdown is there to end an accept4
    // still waiting, and the wait on the future comes before close so the thread no longer uses
    // the descriptor when it is closed.
    ~one_shot_listener()
    {
        m_release.set_value();
        ::shutdown(m_fd, SHUT_RDWR);
        // received() may already have taken the result with get, which leaves the future invalid;
        // waiting is then skipped.
        if (m_received.valid())
            m_received.wait();
        ::close(m_fd);
    }
    one_shot_listener(const one_shot_listener&) = delete;
    one_shot_listener& operator=(const one_shot_listener&) = delete;

    int port() const { return m_port; }
    // What the one connection sent; empty when nobody connected within
    // the wait.
    std::string received(std::chrono::milliseconds wait = 10s)
    {
        // On a ready future, get takes the string out, so a listener's result is read once.
        if (m_received.wait_for(wait) != std::future_status::ready)
            return {};
        return m_received.get();
    }

private:
    std::string serve()
    {
        // Only one connection is accepted; any later one stays in the backlog unserved.
        const int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            return {};
        std::string request;
        char chunk[512];
        // Reads until the blank line that ends the headers, or until the peer closes or fails; a
        // body is not waited for, though any of its bytes that arrived in the same chunk stay in
        // the string.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(peer, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(got));
        }
        // An empty 200 reply, so that a client waiting for the answer can finish at once.
        if (m_answer) {
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            (void)!::write(peer, reply.data(), reply.size());
        } else {
            // Silent mode: nothing is written until the destructor releases the connection, or for
            // 60 s at most, so a client that waits for an answer has to give up by its own
            // time-out.
            m_released.wait_for(60s);
        }
        ::close(peer);
        return request;
    }

    bool m_answer;
    int m_fd = -1;
    int m_port = 0;
    std::promise<void> m_release;
    // Declared after m_release, so the promise already exists when its shared future is taken
    // during construction.
    std::shared_future<void> m_released = m_release.get_future().share();
    std::future<std::string> m_received;
};

// Fixture over one nrvtest::workstation; every password it hands out is recorded so that TearDown
// can check that no journal entry contains one.
class Handlers : public testing::Test {
protected:
    // Runs after each test: every journal entry is searched for every recorded password, the
    // administrator's included through the initializer of m_passwords.
    void TearDown() override
    {
        for (const auto& entry : m_ws.journal().entries())
            for (const std::string& password : m_passwords)
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
    }

    // The password is derived from the login, so "alice" gets "alice secret", which password_of
    // rebuilds without keeping the account.
    account user(const std::string& login = "alice")
    {
        const std::string password = login + " secret";
        m_passwords.push_back(password);
        return m_ws.add_user(login, password);
    }
    std::string password_of(const account& who)
    {
        // The administrator's password comes from the workstation; any other account is taken to
        // be one made by user().
        return who.uid == m_ws.admin().uid ? m_ws.admin_password() : who.login + " secret";
    }

    sandbox_process& open_spawned(const account& who)
    {
        // Spawned opening: the opener gets the marker variable and no arguments, must exit 0 with
        // empty output and error, and the user's proxy process is returned.
        sandbox_process& opener = m_ws.run_open(who, {}, {spawned});
        EXPECT_EQ(opener.wait(60000), 0) << opener.err();
        EXPECT_EQ(opener.out(), "");
        EXPECT_EQ(opener.err(), "");
        return m_ws.proxy_of(who);
    }

    sandbox_process& open_typed(const account& who, const std::vector<std::string>& args = {})
    {
        std::string shown;
        // Opening with a typed password; the text shown to the user must contain "Success".
        EXPECT_EQ(m_ws.open_with_password(who, password_of(who), args, &shown), 0) << shown;
        EXPECT_THAT(shown, HasSubstr("Success"));
        return m_ws.proxy_of(who);
    }

    test_client started(const account& who)
    {
        // Each call makes a new connection to the user's proxy and opens it, so a test can hold
        // several clients at once.
        test_client client = m_ws.proxy_client(who);
        const client_answer opened = client.open();
        EXPECT_TRUE(opened.ok) << opened.describe();
        return client;
    }

    void expect_stopped(const account& who, sandbox_process& proxy, const std::string& what)
    {
        // A clean stop means the daemon saw the session's close, the proxy went away within 20000
        // ms, and it exited with status 0.
        EXPECT_TRUE(m_ws.saw_system_close(who)) << what;
        EXPECT_TRUE(m_ws.proxy_gone(who, proxy, 20000)) << what;
        EXPECT_EQ(proxy.status(), 0) << what;
    }

    bool is_secure(test_client& client)
    {
        const client_answer answer = client.call(in::service::get_secure());
        // GetSecure has to answer true or false; any other answer fails the expectation and is
        // then counted as not secure.
        EXPECT_TRUE(answer.status == status_true || answer.status == status_false) << answer.describe();
        return answer.status == status_true;
    }

    nrvtest::workstation m_ws;
    // Members initialize in declaration order, so m_ws already exists when admin_password() is
    // called here.
    std::vector<std::string> m_passwords{m_ws.admin_password()};
};

// The connector's settings and its two program files; the connector stand-in
// writes its arguments and its environment, in order, where the test reads
// them.
class Connector : public Handlers {
protected:
    static constexpr const char* record = "/srv/nrvface-record/run";

    void SetUp() override
    {
        fs::create_directories("/srv/web");
        fs::create_directories(fs::path(record).parent_path());
        fs::permissions(fs::path(record).parent_path(), fs::perms::all);
        configure(8081);
        std::ofstream("/usr/bin/nrvface", std::ios::trunc)
            << "#!/bin/sh\n{ for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done; echo --; "
               "tr '\\0' '\\n' < /proc/$$/environ; } > "
            << record << ".tmp && mv " << record << ".tmp " << record << "\n";
        std::ofstream("/usr/bin/nrvuibs", std::ios::trunc) << "#!/bin/sh\n";
        fs::permissions("/usr/bin/nrvface", fs::perms(0755));
        fs::permissions("/usr/bin/nrvuibs", fs::perms(0755));
    }

    // The connector's settings, with its port.
    static void configure(int port)
    {
        // Rewrites the whole configuration each time; only nrvface_port varies, which the start
        // test points at its own listener.
        std::ofstream("/etc/nrvctl/nrvctl.conf", std::ios::trunc)
            << "service_path = " << nrvtest::workstation::service_dir
            << "\nwebserver_root_path = /srv/web\nwebserver_port = 8080\nnrvface_ip = 127.0.0.1\nnrvface_port = "
            << port << "\nnrvface_connection_timeout = 300\n";
    }

    // The stand-in's record: its argument vector, then its environment.
    static bool read_record(std::vector<std::string>& argv, std::vector<std::string>& env, int timeout_ms = 10000)
    {
        // Polls every 50 ms until the record appears or timeout_ms has passed; if the file is
        // still missing, the result is false.
        for (int waited = 0; !fs::exists(record) && waited < timeout_ms; waited += 50)
            std::this_thread::sleep_for(50ms);
        std::ifstream file(record);
        if (!file)
            return false;
        std::string line;
        bool in_env = false;
        // Lines before the first "--" are arguments and those after it are environment entries, a
        // later "--" included; both vectors are appended to, not cleared.
        while (std::getline(file, line)) {
            if (!in_env && line == "--")
                in_env = true;
            else
                (in_env ? env : argv).push_back(line);
        }
        return true;
    }

    connector_view state(test_client& client)
    {
        // GetConnectorState has to succeed; its payload is then decoded by read_state.
        const client_answer answer = client.call(in::service::get_connector_state());
        EXPECT_EQ(answer.status, status_success) << answer.describe();
        return read_state(answer);
    }

    client_answer announce(test_client& client, const std::string& address, std::int32_t port)
    {
        // Sends UpdateConnectorState with a serialized ConnectorInfo; the stop test uses it to
        // point the proxy at its listener.
        return client.call(in::service::update_connector_state(), ConnectorInfo(address, port).serialize());
    }
};

}  // namespace

TEST_F(Handlers, PasswordlessSessionIsForwardedPlainAndRefusesToMount)
{
    const account alice = user();
    const account admin = m_ws.admin();

    // An administrator is not confirmed without password.
    sandbox_process& refused = m_ws.run_open(admin, {}, {spawned});
    // The administrator's spawned opening has to exit with code 5 and print no error text.
    EXPECT_EQ(refused.wait(60000), 5);
    EXPECT_EQ(refused.err(), "");

    sandbox_process& proxy = open_spawned(alice);
    test_client tray = started(alice);
    EXPECT_FALSE(is_secure(tray));

    // What the opener and the proxy sent at the start may still be on its
    // way to the monitor: read on for a while, so that it is counted here.
    const std::size_t before = m_ws.proxy_calls(alice, 500).size();
    // GetStatus is forwarded even in a plain session: exactly one more call reaches the monitor.
    const client_answer status = tray.call(in::disk_manage::user::get_status());
    // Only this one error is ruled out; any other answer from the daemon is accepted.
    EXPECT_NE(status.error, 0x10002) << status.describe();
    const std::vector<std::string> after_status = m_ws.proxy_calls(alice, 500);
    ASSERT_EQ(after_status.size(), before + 1);
    EXPECT_EQ(after_status.back(), "ru.corvane.system.disk.user.GetStatus");

    // The disk key only travels in encrypted frames: nothing goes out.
    const client_answer mount = tray.call(in::disk_manage::user::mount());
    EXPECT_EQ(mount.status, status_failure);
    EXPECT_EQ(mount.error, not_secured) << mount.describe();
    EXPECT_EQ(mount.category, "transfer");
    // An unchanged call count shows that Mount never reached the daemon.
    EXPECT_EQ(m_ws.proxy_calls(alice, 500).size(), after_status.size());

    // "yes" in lower case is a hand opening: the password is taken and
    // "Success" shown, which spawned mode never does.
    const account bob = user("bob");
    // Bob's password opening is unaffected by Alice's plain session, and it yields a secure one.
    sandbox_process& by_hand = m_ws.run_open(bob, {"-p", password_of(bob)}, {"SPAWNED_FROM_PROCESS=yes"});
    EXPECT_EQ(by_hand.wait(60000), 0) << by_hand.err();
    EXPECT_EQ(by_hand.err(), "Success\n");
    test_client bobs = started(bob);
    EXPECT_TRUE(is_secure(bobs));

    // Alice's proxy survives both the refused Mount and Bob's opening.
    EXPECT_TRUE(proxy.running());
}

TEST_F(Handlers, EstablishSafeSecuresThePlainSession)
{
    const account alice = user();
    sandbox_process& proxy = open_spawned(alice);
    test_client tray = started(alice);

    struct row {
        const char* what;
        byte_vector payload;
        unsigned status;
        int error;
        const char* category;
    };
    // Each refusal gives its own status, error and category; the empty payload is refused with
    // error 0 and an empty category.
    const std::vector<row> refused = {
        {"wrong password", bytes_of("not the password"), status_failure, 529, "crypto"},
        {"empty payload", {}, status_failure, 0, ""},
        {"not UTF-8", {0xff, 0xfe, 0x41}, status_failure, invalid_argument, "transfer"},
    };
    for (const row& r : refused) {
        const client_answer answer = tray.call(in::service::establish_safe(), r.payload);
        EXPECT_EQ(answer.status, r.status) << r.what << ": " << answer.describe();
        EXPECT_EQ(answer.error, r.error) << r.what << ": " << answer.describe();
        EXPECT_EQ(answer.category, r.category) << r.what;
        // The session stays plain and usable.
        EXPECT_FALSE(is_secure(tray)) << r.what;
        // GetInfo must not answer with that error either, which shows the plain session still
        // forwards calls after a refusal.
        const client_answer info = tray.call(in::status::get_info());
        EXPECT_NE(info.error, 0x10002) << r.what << ": " << info.describe();
        EXPECT_TRUE(proxy.running()) << r.what;
    }

    // The right password, as raw bytes, secures the session that was opened without one.
    const client_answer secured = tray.call(in::service::establish_safe(), bytes_of(password_of(alice)));
    EXPECT_TRUE(secured.ok) << secured.describe();
    EXPECT_EQ(secured.status, status_success);
    EXPECT_TRUE(is_secure(tray));

    // Asked again, the daemon decides, and its refusal comes back as it
    // gave it; the secure session stays.
    const client_answer again = tray.call(in::service::establish_safe(), bytes_of(password_of(alice)));
    EXPECT_FALSE(again.ok) << again.describe();
    EXPECT_EQ(again.category, "nrvctl") << again.describe();
    EXPECT_TRUE(is_secure(tray));

    // Secured, but no disk was ever created.
    const client_answer mount = tray.call(in::disk_manage::user::mount());
    EXPECT_EQ(mount.status, status_failure) << mount.describe();
    EXPECT_EQ(mount.error, 0) << mount.describe();
    // The refusal is logged by the proxy at warning level.
    EXPECT_TRUE(
        m_ws.journal().wait_for(nrvtest::proxy_line(warning, "Unable to process a disk mount request: No disk")));
    // The daemon was asked whether the disk exists, and nothing after that.
    EXPECT_EQ(m_ws.proxy_calls(alice, 500).back(), "ru.corvane.system.disk.user.IsCreated");
    // Mounting by a uuid that names no created disk also fails; only the status is checked.
    const client_answer unknown =
        tray.call(in::disk_manage::user::mount_uuid(), DiskControl("0b6c3f5e-8f0e-4c55-9a62-1f4b1d3c2a10").serialize());
    EXPECT_EQ(unknown.status, status_failure) << unknown.describe();
    EXPECT_TRUE(proxy.running());
}

TEST_F(Handlers, HandOpeningAgainstTheTraysSession)
{
    const account alice = user();
    sandbox_process& proxy = open_spawned(alice);
    std::string shown;
    // Against a plain session the hand opening prompts for the password and succeeds, securing
    // that session instead of reporting it as already open.
    EXPECT_EQ(m_ws.open_with_password(alice, password_of(alice), {}, &shown), 0) << shown;
    EXPECT_THAT(shown, HasSubstr("Enter password: "));
    EXPECT_THAT(shown, HasSubstr("Success"));
    test_client client = started(alice);
    EXPECT_TRUE(is_secure(client));
    // Now secured: a second hand opening finds it open, before any prompt.
    sandbox_process& again = m_ws.run_open(alice, {});
    // Exit code 6 goes with "Session is already open".
    EXPECT_EQ(again.wait(60000), 6);
    EXPECT_EQ(again.err(), "Error: Session is already open\n");
    EXPECT_TRUE(proxy.running());
}

TEST_F(Handlers, VacancyClaimBelongsToTheClaimersConnection)
{
    const account alice = user();
    open_spawned(alice);
    // Held in an optional so that this connection can be destroyed halfway, when it leaves the
    // bus.
    std::optional<test_client> first(started(alice));
    test_client second = started(alice);

    enum class who { first, second, first_leaves };
    struct row {
        const char* what;
        who by;
        std::optional<byte_vector> set;  // SetVacant with this payload; GetVacant without
        unsigned status;
        int error = 0;
    };
    // The rows run in order, and each depends on the state the earlier ones left: 0 claims, 1
    // releases, and only the claiming connection may release; 5 is refused, and so is a payload of
    // the wrong size, which leaves the session vacant.
    const std::vector<row> rows = {
        {"fresh session is vacant", who::second, std::nullopt, status_true},
        {"a claim", who::first, int32_of(0), status_success},
        {"claimed", who::second, std::nullopt, status_false},
        {"a second claim", who::second, int32_of(0), status_failure},
        {"release from another connection", who::second, int32_of(1), status_failure},
        {"still claimed", who::first, std::nullopt, status_false},
        {"the claimer's release", who::first, int32_of(1), status_success},
        {"vacant again", who::second, std::nullopt, status_true},
        {"claimed again", who::first, int32_of(0), status_success},
        {"the claimer leaves the bus", who::first_leaves, std::nullopt, status_true},
        {"5 on a vacant session", who::second, int32_of(5), status_failure},
        {"a 2-byte payload", who::second, byte_vector{0, 0}, status_failure, invalid_argument},
        {"the 2-byte payload took nothing", who::second, std::nullopt, status_true},
        {"the second one claims", who::second, int32_of(0), status_success},
    };
    for (const row& r : rows) {
        if (r.by == who::first_leaves) {
            // The first client finishes with status 0 before it is destroyed.
            EXPECT_EQ(first->finish(), 0);
            first.reset();
            // The departure reaches the proxy as a bus signal: wait for it.
            client_answer answer;
            // Polls up to 100 times at 50 ms, about 5 s, until GetVacant reports the release.
            for (int i = 0; i < 100; ++i) {
                answer = second.call(in::info::get_vacant());
                if (answer.status == r.status)
                    break;
                std::this_thread::sleep_for(50ms);
            }
            EXPECT_EQ(answer.status, r.status) << r.what;
            continue;
        }
        // A row with a payload sends SetVacant, one without sends GetVacant; the error must match
        // too, 0 unless the row names one.
        test_client& client = r.by == who::first ? *first : second;
        const client_answer answer =
            r.set ? client.call(in::info::set_vacant(), *r.set) : client.call(in::info::get_vacant());
        EXPECT_EQ(answer.status, r.status) << r.what << ": " << answer.describe();
        EXPECT_EQ(answer.error, r.error) << r.what << ": " << answer.describe();
    }
}

TEST_F(Connector, WithoutWebThereIsNoneUntilOneAnnouncesItself)
{
    const account admin = m_ws.admin();
    sandbox_process& proxy = open_typed(admin);
    test_client client = started(admin);
    // Without -w there is no connector: the state is 2 on its own, one entry.
    EXPECT_EQ(state(client), (connector_view{2, "", -1, 1}));
    // A second opening finds the administrator's session open.
    sandbox_process& second = m_ws.run_open(admin, {"-p", password_of(admin)});
    EXPECT_EQ(second.wait(60000), 6);
    EXPECT_EQ(second.err(), "Error: Session is already open\n");
    // No record means no connector was started, by either opening.
    EXPECT_FALSE(fs::exists(record));

    struct row {
        const char* what;
        byte_vector payload;
        unsigned status;
        int error;
        connector_view after;
    };
    const auto info = [](const std::string& address, std::int32_t port) {
        return ConnectorInfo(address, port).serialize();
    };
    // The state is read after each update: an out-of-range port or bytes that are no announcement
    // are refused and keep the old state, port -1 or an empty payload clear it to 2, and an empty
    // address keeps the address stored before.
    const std::vector<row> rows = {
        {"announced", info("localhost", 80), status_success, 0, {0, "localhost", 80, 3}},
        {"port above the range", info("127.0.0.1", 65536), status_failure, 0, {0, "localhost", 80, 3}},
        // Bytes that are no announcement would read as port 0.
        {"not an announcement", {1, 2, 3}, status_failure, invalid_argument, {0, "localhost", 80, 3}},
        {"gone", info("127.0.0.1", -1), status_success, 0, {2, "", -1, 1}},
        {"the address was kept", info("", 81), status_success, 0, {0, "localhost", 81, 3}},
        {"empty payload", {}, status_success, 0, {2, "", -1, 1}},
    };
    for (const row& r : rows) {
        const client_answer answer = client.call(in::service::update_connector_state(), r.payload);
        EXPECT_EQ(answer.status, r.status) << r.what << ": " << answer.describe();
        EXPECT_EQ(answer.error, r.error) << r.what << ": " << answer.describe();
        EXPECT_EQ(state(client), r.after) << r.what;
    }
    // The stop has to be clean even though no connector is running.
    ASSERT_TRUE(proxy.signal(SIGTERM));
    expect_stopped(admin, proxy, "SIGTERM");
}

TEST_F(Connector, WebStartsTheConnectorWhichIsLeftAloneUntilItAnnouncesItself)
{
    const account admin = m_ws.admin();
    // A close request at stop would arrive on the configured port.
    one_shot_listener configured(true);
    configure(configured.port());
    const std::string port = std::to_string(configured.port());

    // With -w the connector is spawned during the opening, so its record can be read right away.
    sandbox_process& proxy = open_typed(admin, {"-w"});
    std::vector<std::string> argv;
    std::vector<std::string> env;
    ASSERT_TRUE(read_record(argv, env));
    // Program path, then -p with the configured port and -t with the configured time-out.
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/nrvface", "-p", port, "-t", "300"}));
    ASSERT_GE(env.size(), 5U);
    // The first five entries come in this order; both ports are given with a leading colon.
    EXPECT_EQ(std::vector<std::string>(env.begin(), env.begin() + 5),
              (std::vector<std::string>{"SPAWNED_FROM_PROCESS=YES", "NRV_WEB_ROOT=/srv/web", "NRV_WEBSERVER_PORT=:8080",
                                        "NRV_FACE_URL=http://127.0.0.1", "NRV_FACE_PORT=:" + port}));
    // The inherited environment follows.
    EXPECT_THAT(std::vector<std::string>(env.begin() + 5, env.end()),
                testing::Contains(testing::StartsWith("DBUS_SESSION_BUS_ADDRESS=")));

    {
        test_client client = started(admin);
        // State 1 on its own: the connector was started but has not announced itself.
        EXPECT_EQ(state(client), (connector_view{1, "", -1, 1}));
        client.close();
    }

    // An administrator's second nrvopen -w starts another connector.
    fs::remove(record);
    sandbox_process& second = m_ws.run_open(admin, {"-w"});
    EXPECT_EQ(second.wait(60000), 0) << second.err();
    ASSERT_TRUE(read_record(argv, env));
    EXPECT_EQ(argv.front(), "/usr/bin/nrvface");

    ASSERT_TRUE(proxy.signal(SIGTERM));
    expect_stopped(admin, proxy, "SIGTERM");
    // An empty string after 500 ms means no connection was made to the configured port.
    EXPECT_EQ(configured.received(500ms), "") << "a connector that never announced itself was asked to close";
    for (const auto& entry : m_ws.proxy_lines())
        EXPECT_EQ(entry.message().find("Send a termination request"), std::string::npos) << entry.message();
}

// A connector that cannot be started is reported by its real reason, both
// by an opening and by a second opener in a running session. (A missing
// program is caught before any spawn, as a missing package.)
TEST_F(Connector, AConnectorThatCannotStartIsReportedByItsReason)
{
    const account admin = m_ws.admin();
    const auto install = [](const char* text, fs::perms mode) {
        std::ofstream("/usr/bin/nrvface", std::ios::trunc) << text;
        fs::permissions("/usr/bin/nrvface", mode);
    };
    const std::string failed = "The command was not executed for another reason: ";
    const struct {
        const char* what;
        const char* text;
        fs::perms mode;
        std::string reason;
    } cases[] = {
        {"its interpreter missing", "#!/nonexistent/sh\n", fs::perms(0755), "No such file or directory"},
        {"not executable", "#!/bin/sh\n", fs::perms(0644), "Permission denied"},
    };
    for (const auto& c : cases) {
        install(c.text, c.mode);
        sandbox_process& opener = m_ws.run_open(admin, {"-w", "-p", password_of(admin)});
        EXPECT_EQ(opener.wait(60000), 255) << c.what;
        EXPECT_EQ(opener.err(), failed + c.reason + "\n") << c.what;
        // The session it had opened is closed again.
        EXPECT_TRUE(m_ws.saw_system_close(admin)) << c.what;
    }

    sandbox_process& proxy = open_typed(admin);
    install("#!/nonexistent/sh\n", fs::perms(0755));
    // A second -w opener in a running session reports the same way, and the proxy keeps running.
    sandbox_process& second = m_ws.run_open(admin, {"-w"});
    EXPECT_EQ(second.wait(60000), 255);
    EXPECT_EQ(second.err(), failed + "No such file or directory\n");
    EXPECT_TRUE(proxy.running());
}

TEST_F(Connector, StopSendsTheCloseRequestAndDoesNotWaitForeverForItsAnswer)
{
    const account admin = m_ws.admin();
    // Both listener modes are tried, each with a fresh proxy and a fresh listener.
    for (const bool answers : {true, false}) {
        const std::string what = answers ? "answering connector" : "silent connector";
        one_shot_listener listener(answers);
        sandbox_process& proxy = open_typed(admin, {"-w"});
        {
            test_client client = started(admin);
            // Announcing the listener's port is what directs the close request at stop to it.
            EXPECT_EQ(announce(client, "127.0.0.1", listener.port()).status, status_success) << what;
            client.close();
        }
        ASSERT_TRUE(proxy.signal(SIGTERM));
        if (answers) {
            // The exact request bytes, the same form as in the gurl unit test.
            EXPECT_EQ(listener.received(), "GET /close HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                                               "\r\nUser-Agent: nrvopen\r\nConnection: keep-alive\r\n\r\n");
            EXPECT_TRUE(m_ws.journal().wait_for(nrvtest::proxy_line(6, "Nrvface was successfully shut down")));
        } else {
            // The silent connector's time-out ends with a warning within 20000 ms.
            EXPECT_TRUE(m_ws.journal().wait_for(nrvtest::proxy_line(warning, "Unable to close nrvface"), 20000));
        }
        // A connector that never answers holds the stop for the time-out
        // at most; the daemon still gets its Close.
        expect_stopped(admin, proxy, what);
    }
}
