// What the panel waits for, run as root in the whole-system fixture
// (nothing of it stays on the machine): the latency of GET "/status"
// through the endpoints, the administrator's proxy and the daemon, and of
// GET "/container_list" over 100 key containers, beside a request that no
// handler takes (the HTTP round trip alone, the anchor). The endpoints run
// in their test server as the administrator; the requests come from a
// child of this process that became the administrator too, as the server
// admits only its own account's sockets.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/workstation.h"
#include "testsupport/loopback.h"

using clock_type = std::chrono::steady_clock;
using namespace nrvtest;
namespace fs = std::filesystem;

namespace {

constexpr int requests = 50;
constexpr int containers = 100;
constexpr const char* container_dir = "/srv/nrvface-bench";

// One request on a fresh connection, read to the server's close; false
// when nothing came back.
bool exchange(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::size_t got = 0;
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok && got > 0;
}

double median_ms(int port, const std::string& path)
{
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> times;
    for (int i = 0; i < requests; ++i) {
        const auto start = clock_type::now();
        if (!exchange(port, request))
            return -1;
        times.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The three medians, measured by a child running as the account.
std::vector<double> measure_as(const account& who, int port, const std::vector<std::string>& paths)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)
            ::_exit(1);
        std::vector<double> out;
        for (const std::string& path : paths)
            out.push_back(median_ms(port, path));
        const auto size = static_cast<ssize_t>(out.size() * sizeof(double));
        ::_exit(::write(fds[1], out.data(), out.size() * sizeof(double)) == size ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<double> out(paths.size());
    const auto size = static_cast<ssize_t>(out.size() * sizeof(double));
    const bool read = ::read(fds[0], out.data(), out.size() * sizeof(double)) == size;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the measuring child failed");
    for (double v : out)
        if (v < 0)
            throw std::runtime_error("a request got no reply");
    return out;
}

}  // namespace

int main()
{
    try {
        workstation ws;
        const account admin = ws.admin();
        fs::create_directories(container_dir);
        if (::chown(container_dir, admin.uid, admin.gid) != 0)
            throw std::runtime_error("chown");
        std::string shown;
        if (ws.open_with_password(admin, ws.admin_password(), {}, &shown) != 0)
            throw std::runtime_error("nrvopen failed: " + shown);

        const int port = free_port();
        const std::string program = ws.sandbox().install_program(NRVFACE_ENDPOINT_SERVER);
        sandbox_process& server =
            ws.sandbox().start(ws.as_account(admin, {program, std::to_string(port), container_dir, "/var/nrvvd"}));
        for (int i = 0; i < 300 && server.out().find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (server.out().find("ready") == std::string::npos)
            throw std::runtime_error("the server did not start: " + server.err());

        // One key made by the endpoint, the others its copies.
        sandbox_process& made = ws.sandbox().start(
            ws.as_account(admin, {"/usr/bin/curl", "-s", "--data-binary", R"({"password":"p","filename":"c0"})",
                                  "http://127.0.0.1:" + std::to_string(port) + "/make_key"}));
        if (made.wait(120000) != 0 || !fs::exists(std::string(container_dir) + "/c0.cc"))
            throw std::runtime_error("/make_key failed: " + made.out());
        for (int i = 1; i < containers; ++i) {
            const std::string copy = std::string(container_dir) + "/c" + std::to_string(i) + ".cc";
            fs::copy_file(std::string(container_dir) + "/c0.cc", copy);
            if (::chown(copy.c_str(), admin.uid, admin.gid) != 0)
                throw std::runtime_error("chown");
        }

        const std::vector<double> ms = measure_as(admin, port, {"/nothing", "/status", "/container_list"});
        std::printf("GET latency, median of %d, each on a fresh connection:\n", requests);
        std::printf("  no handler (HTTP alone)               %8.3f ms (1.00)\n", ms[0]);
        std::printf("  /status (proxy and daemon)            %8.3f ms (%.2f)\n", ms[1], ms[1] / ms[0]);
        std::printf("  /container_list, %d containers       %8.3f ms (%.2f)\n", containers, ms[2], ms[2] / ms[0]);
        server.signal(SIGTERM);
        server.wait(10000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nrvface_endpoints_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
