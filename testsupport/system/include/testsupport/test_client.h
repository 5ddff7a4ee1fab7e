#pragma once

#include <string>
#include <vector>

#include "session/iface.h"

namespace nrvtest {

class sandbox_process;

using byte_vector = std::vector<unsigned char>;

// The outcome of one step of a test client, as its program reported it.
struct client_answer {
    // The step succeeded: no error code, and for a call no error record in
    // the reply envelope.
    bool ok = false;
    // The reply envelope's status for a call (0 success, 1 true, 2 false,
    // 255 failure, also when no envelope came back); 0 for another step that
    // succeeded, 255 for one that failed.
    unsigned status = 255;
    // The error: its value (a peer's error with the peer's value), the name
    // of its category ("nrvctl", "database", "transfer", "network", ...)
    // and its message. 0 and empty texts when there is none.
    int error = 0;
    std::string category;
    std::string message;
    // The reply's payload: of a call, of get-container (the container) and
    // of uid (the decimal uid the bus reports for the client).
    byte_vector payload;

    // One line for a failed assertion.
    std::string describe() const;
};

// A client program of the sandbox, running as one account, that sends the
// daemon what the test asks one step at a time and reports each answer.
// Its bus connection and transfer session live as long as the program, so
// a test can act between two steps of one session (remove a user, restart
// the daemon, ...).
//
// Steps, as words (ask() sends any of them; the members below are the usual
// ones):
//   proxy [LOGIN]                   the session bus instead, to the session
//                                   proxy of the client's own user
//                                   ("ru.corvane.<login>"), or of LOGIN,
//                                   under a client name of its own; open and
//                                   close then send the proxy's Start and
//                                   Stop
//   connect NAME                    the system bus, owning NAME; without it
//                                   the first step that needs the bus owns
//                                   "ru.corvane.helper", which every account
//                                   may own
//   open                            Open a plain session
//   get-container LOGIN             GetContainer(LOGIN); the payload is kept
//                                   for auth
//   auth PASSWORD                   SetAuthData with the kept container
//                                   opened with PASSWORD
//   auth-own                        SetAuthData with a key container of the
//                                   client's own (a peer without the password)
//   switch, private, setup, complete
//                                   SwitchContext, SetPrivateParameter,
//                                   SetupAuthenticatedSession, SetupComplete
//   handshake LOGIN PASSWORD        all of the above from open, as a session
//                                   opener does it
//   call PATH INTERFACE MEMBER PAYLOAD
//                                   one request through the session's context
//                                   and its reply envelope (client/'s
//                                   remote::call); PAYLOAD in hexadecimal, or
//                                   "-" for a request without one
//   close, close-nowait             Close, waiting for its answer or not
//   uid                             the uid the bus reports for this client
// Passwords are UTF-8, widened as the tools widen them.
class test_client {
public:
    // Over one end of a stream socket pair whose other end is the client's
    // standard input and output.
    test_client(sandbox_process& process, int socket);
    ~test_client();
    test_client(test_client&& other) noexcept;
    test_client& operator=(test_client&&) = delete;
    test_client(const test_client&) = delete;
    test_client& operator=(const test_client&) = delete;

    // One step and its answer. A client that ended or did not answer within
    // timeout_ms gives an answer with error -1 and a message saying so.
    client_answer ask(const std::vector<std::string>& step, int timeout_ms = 90000);
    // The same in two halves, for a test that acts while the client waits
    // for its answer: send gives the step (false when the client takes no
    // more), answered tells without waiting whether its answer has come,
    // and answer reads it as ask would.
    bool send(const std::vector<std::string>& step);
    bool answered();
    client_answer answer(int timeout_ms = 90000);

    client_answer connect(const std::string& bus_name);
    client_answer connect_proxy() { return ask({"proxy"}); }
    client_answer connect_proxy(const std::string& login) { return ask({"proxy", login}); }
    client_answer open() { return ask({"open"}); }
    client_answer handshake(const std::string& login, const std::string& password)
    {
        return ask({"handshake", login, password});
    }
    client_answer call(const dbus_iface::iface& method);
    client_answer call(const dbus_iface::iface& method, const byte_vector& payload);
    client_answer close() { return ask({"close"}); }
    client_answer uid() { return ask({"uid"}); }

    // Ends the client (its input closes, it exits) and returns its exit
    // status as sandbox_process::wait does.
    int finish(int timeout_ms = 30000);
    sandbox_process& process() { return *m_process; }

private:
    sandbox_process* m_process;
    int m_socket = -1;
    std::string m_pending;
};

}  // namespace nrvtest
