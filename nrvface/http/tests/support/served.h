#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nrvface_http/http_server.h"
#include "testsupport/loopback.h"

namespace nrvtest {

// The server on a main loop of its own thread, as the connector runs it on
// its main thread, with handlers that record what reached them:
//   POST "/echo"  the status-only success, the body recorded;
//   GET "/close"  the success, and the loop quits after its reply;
//   GET "/throw"  throws;
//   GET "/big"    big_reply(), larger than a socket takes at once.
struct served_options {
    http::server_limits limits;
    std::vector<std::string> addresses{"127.0.0.1"};
    std::vector<std::string> origins{"http://127.0.0.1:8080"};
    std::vector<std::string> hosts{"127.0.0.1", "localhost", "[::1]"};
};

class served {
public:
    explicit served(served_options options = {});
    ~served();
    served(const served&) = delete;
    served& operator=(const served&) = delete;

    int port() const { return m_port; }
    // Requests that reached a handler, and the bodies POST "/echo" got.
    int handled();
    std::vector<std::string> bodies();
    // Read on the server's own thread.
    std::size_t open_connections();
    bool loop_running();

private:
    void run(served_options options);

    std::thread m_thread;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    HttpServer* m_server = nullptr;
    int m_port = 0;
    std::mutex m_mutex;
    int m_handled = 0;
    std::vector<std::string> m_bodies;
};

const std::string& big_reply();

// A blocking client socket; -1 when the connection fails. A receive buffer
// size fixes the socket's (no growth), so a long reply cannot go out at once.
int connect_to(const std::string& address, int port, int receive_buffer = 0);
bool send_all(int fd, const std::string& text);

struct received {
    std::string text;
    bool eof = false;      // the server ended the connection in order
    bool reset = false;    // the connection was reset
    bool timeout = false;  // nothing ended it within the limit
};
// Reads until the server ends the connection or the limit passes.
received read_to_end(int fd, std::chrono::milliseconds limit);

// Repeats check until it holds or the limit passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

}  // namespace nrvtest
