#pragma once
#include <sys/types.h>

#include <string>
#include <system_error>

#include "crypto/crypto_factory.h"
#include "session/bus_names.h"
#include "session/bytes.h"
#include "session/iface.h"

namespace nrvtest {

// Credentials of one handshake: the service's key container under its
// password, and a user's container with the private parameter the service
// keeps for that user.
struct credentials {
    crypto_factory factory;
    std::wstring service_password = L"service password";
    bytes service_container;
    std::string login = "tester";
    std::wstring user_password = L"user password";
    bytes user_container;
    bytes user_parameter;

    static const credentials& get();
};

// Test-only methods of the test server.
class test_interface : public dbus_iface::iface {
public:
    std::string path() const override { return "/ru/corvane/test"; }
    std::string interface() const override { return "ru.corvane.test"; }
};
class test_member final : public test_interface {
public:
    explicit test_member(std::string member) : m_member(std::move(member)) {}
    std::string method() const override { return m_member; }

private:
    std::string m_member;
};

// Route rows of the test server, beside the test members.
class route_member final : public dbus_iface::iface {
public:
    explicit route_member(std::string member) : m_member(std::move(member)) {}
    std::string path() const override { return "/ru/corvane/test"; }
    std::string interface() const override { return "ru.corvane.test.route"; }
    std::string method() const override { return m_member; }

private:
    std::string m_member;
};

// A DbusServer in a child process with the handshake steps served the way
// the daemon serves them, GetContainer and an echoing request ("GetInfo")
// as route rows, and test members. GetContainer binds one of two entries:
// the test user (id 1, its private parameter) or "noparam" (id 2, no
// parameter); SetPrivateParameter applies the bound entry's parameter, found
// by id and name, and refuses in words without one; a repeated SetAuthData
// of one Open is refused in words; Close emits the test signal "Released"
// for a secure close of an opened session, before it answers. Test members:
//   Throw        the handler throws
//   Refuse       answers, then returns "not handled"
//   Silent       returns "handled" without answering
//   Twice        tries to answer twice
//   Vanish       the server process ends in the middle of the call
//   Counts       answers (live sessions, callers ever) as words
//   Runs         answers (SetAuthData calls that reached the crypto service,
//                closes that released) as words
//   Bound        answers (bound id, 0) and the bound name as bytes
//   WhoAsks      answers (the caller's uid, 1), or (0xffffffff, 0) when the
//                bus will not tell
//   EmitShutdown broadcasts the daemon's Shutdown signal
//   StartAgain   runs the start-up calls again from inside a handler, then
//                answers (1, 1)
//   Stop         stops the server
// and route rows (route_member), each answering an envelope:
//   Guarded      success, behind a guard that refuses a session not opened
//                with the generic "Permission denied"
//   GuardedRuns  success with the number of times Guarded's worker ran, as
//                a 4-byte unsigned payload
//   Verdict      true when the request has a payload, else false
//   Empty        success in the short form, no payload
//   Failure      failure in the short form, without an error record
//   Error        the worker's error "DBus server" 4105 (a warning first)
//   Throw        the worker throws
//   Nothing      the worker gives neither an envelope nor an error
//   Decline      the worker declines the call
//   Twice        the worker answers true by itself, then gives false
//   Later        the worker takes the call for later and gives nothing
//   LaterThrow   the same, then the worker throws
//   Release      success; then, from the loop, success to every call taken
//                for later so far
//   Stop         success, then Shutdown and the server stops, as the
//                daemon's Stop
// Start it before this process opens its shared bus connection: the child
// must not inherit that connection.
class test_server {
public:
    explicit test_server(std::string name = dbus::bus::server);
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits for the child to end by itself; its exit status, or -1. In the
    // sanitizer build a server that leaked memory ends with 3.
    int wait_exit();
    const std::string& unique_name() const { return m_unique; }

private:
    pid_t m_pid = -1;
    std::string m_unique;
};

}  // namespace nrvtest
