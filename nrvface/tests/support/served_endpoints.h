#pragma once

// The endpoints' test server (support/endpoint_server.cpp) of one account
// in its desktop, and curl as that account, for the whole-system tests of
// the endpoints on the host and in the VM.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/workstation.h"
#include "testsupport/loopback.h"

namespace nrvtest {

inline void make_owned_directory(const std::string& path, const account& owner)
{
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner.uid, owner.gid), 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0) << path;
}

// The endpoints' server of one account, and curl as that account.
class served_endpoints {
public:
    // program: the server's copy in the sandbox (install_program).
    served_endpoints(workstation& ws, const std::string& program, const account& who, const std::string& containers,
                     const std::vector<std::string>& env = {})
        : m_ws(ws), m_who(who), m_port(free_port())
    {
        m_server =
            &ws.sandbox().start(ws.as_account(who, {program, std::to_string(m_port), containers, "/var/nrvvd"}, env));
        for (int i = 0; i < 300 && m_server->running() && m_server->out().find("ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The server ends cleanly on SIGTERM (and, in the sanitizer build,
    // without a report).
    ~served_endpoints()
    {
        if (m_server->signal(SIGTERM)) {
            EXPECT_EQ(m_server->wait(10000), 0) << m_server->err();
        }
    }

    // What curl may take for one request, in seconds.
    int max_time_s = 120;

    bool ready() const { return m_server->out().find("ready") != std::string::npos; }
    sandbox_process& server() { return *m_server; }

    std::string get(const std::string& path) { return curl({url(path)}); }
    std::string post(const std::string& path, const std::string& body, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args{"-H", "Content-Type: text/plain", "--data-binary", body};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url(path));
        return curl(args);
    }

private:
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    std::string curl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/curl", "-s", "-S", "--max-time", std::to_string(max_time_s)});
        sandbox_process& run = m_ws.sandbox().start(m_ws.as_account(m_who, args));
        const int status = run.wait((max_time_s + 10) * 1000);
        EXPECT_EQ(status, 0) << args.back() << ": " << run.err();
        return run.out();
    }

    workstation& m_ws;
    account m_who;
    int m_port;
    sandbox_process* m_server = nullptr;
};

}  // namespace nrvtest
