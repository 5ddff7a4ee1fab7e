// Another account's connection is closed without a reply, however well
// formed its request: the server answers its own uid's sockets only.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nrvface_http/envelope.h"
#include "support/served.h"

namespace {

// Connects, sends a request, and prints how many bytes came back, then the
// bytes; "error N" first when the connection failed with errno N.
const char* const kClient = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
data = b""
try:
    s.sendall(b"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}")
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except OSError as e:
    print("error", e.errno)
print(len(data))
sys.stdout.write(data.decode("latin-1"))
)";

// The client run as uid (through setpriv unless it is ours); its output.
std::string run_client(int port, uid_t uid)
{
    std::vector<std::string> args;
    if (uid != geteuid()) {
        const std::string id = std::to_string(uid);
        args = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
    }
    for (const std::string& a :
         {std::string("/usr/bin/python3"), std::string("-c"), std::string(kClient), std::to_string(port)})
        args.push_back(a);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const bool ran =
        g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr, &status, &error);
    EXPECT_TRUE(ran) << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr));
    std::string text = out != nullptr ? out : "";
    g_free(out);
    return text;
}

TEST(PeerRoot, AnotherUidsConnectionIsClosedWithoutAReply)
{
    ASSERT_EQ(geteuid(), 0u) << "needs root to act as another account";
    nrvtest::served server;
    const std::string reply = app::response::make_response(app::response::code::success);

    for (const uid_t other : {uid_t{65534}, uid_t{1000}}) {
        SCOPED_TRACE(other);
        const std::string out = run_client(server.port(), other);
        // Either the order of a close or a reset: never a byte of reply.
        EXPECT_TRUE(out == "0\n" || out == "error 104\n0\n") << out;
    }
    EXPECT_EQ(server.handled(), 0);

    // The same client as the server's own account is answered.
    EXPECT_EQ(run_client(server.port(), geteuid()), std::to_string(reply.size()) + "\n" + reply);
    EXPECT_EQ(server.bodies(), std::vector<std::string>{"{}"});
}

}  // namespace
