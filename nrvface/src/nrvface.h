#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

class DbusClient;
class HttpServer;
class transfer_client;

// The web connector's start-up, its session with the administrator's proxy,
// the web panel and the stop. The order of the start-up and the exit code of
// each failure are what the proxy and the people who start it by hand rely
// on; run() walks it.
namespace nrvface {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    invalid_config = 2,
    timed_out = 3,
    access_denied = 4,
    service_error = 5,
    spawn_error = 6,
    other = 7,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
// "\nReturn codes: " and, for each code round the cycle, a newline, the code,
// " - " and its text.
std::string print_all_codes();

struct AppContext {
    int port = -1;
    int timeout = -1;
    // Given on the command line: the configuration's key is then not read.
    bool port_given = false;
    bool timeout_given = false;
    // Started by another program of the system: nothing is printed, and the
    // panel's address is not announced.
    bool quiet = false;
    // The panel is started unless --single.
    bool web = true;
};

struct ConfigContext {
    std::string container_path;
    std::string virtual_disk_path;
    std::string webserver_root_path;
    std::string webserver_port;
    // The address announced to the proxy and given to the panel; empty when
    // quiet (the proxy keeps its own).
    std::string nrvface_ip;
    // The configured address, also read when quiet: the server listens on it
    // (loopback when quiet and it is missing or unusable) and the panel's
    // requests name it.
    std::string listen_ip;
    std::vector<std::string> listen;
    // The panel's port as a number, -1 when unknown: no "Origin" passes then.
    int panel_port = -1;
    // Every pair of the file, for GET "/get_config".
    std::vector<std::pair<std::string, std::string>> pairs;
};

// The options; the exit status when the run ends there, -1 to go on.
int parse_args(int argc, char* argv[], AppContext& app);

// Reads the configuration file into config. On failure, item names the key
// (or the file) and ec holds the reason, left empty for "Incorrect value".
bool parse_config(AppContext& app, ConfigContext& config, std::string& item, std::error_code& ec);
// parse_config with its one-line report on standard error unless quiet.
bool check_config(AppContext& app, ConfigContext& config);
// True for a directory; creates a missing one (one level, 0775); ENOTDIR
// for anything else that exists.
bool check_path_or_create(const std::string& path, std::error_code& ec);

// A one-shot timer: the callback runs once on the timer's thread when the
// duration passes without a stop.
class SimpleTimer {
public:
    SimpleTimer() = default;
    ~SimpleTimer();
    SimpleTimer(const SimpleTimer&) = delete;
    SimpleTimer& operator=(const SimpleTimer&) = delete;

    void start(std::chrono::milliseconds duration, std::function<void()> callback);
    void stop();
    // The time left in whole milliseconds, 0 once passed.
    std::int64_t remaining() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::thread m_worker;
    std::chrono::steady_clock::time_point m_deadline{};
    bool m_stopped = false;
};

// The bus client of the connector, for the proxy of the caller's own name.
bool setup_client(DbusClient& client, bool quiet, std::error_code& ec);
// Start within the deadline of app.timeout seconds, retrying while nobody
// serves the proxy's name; "network" 0x10002 when the deadline passes.
bool open_session(transfer_client& client, const AppContext& app, std::error_code& ec);
// GetType answers the administrator's type. A failed request fills ec.
bool is_admin_session(transfer_client& client, std::error_code& ec);
// UpdateConnectorState with the configured address and app.port.
bool update_proxy_info(transfer_client& client, const AppContext& app, const ConfigContext& config,
                       std::error_code& ec);

// The environment the panel starts with: unless quiet, the four entries of
// the connector's address first, then the rest of env without those names;
// quiet, env unchanged.
std::vector<std::string> panel_environment(const AppContext& app, const ConfigContext& config,
                                           const std::vector<std::string>& env);
bool spawn_webserver(const AppContext& app, const ConfigContext& config, std::error_code& ec);

// What a handled signal runs once the main loop serves: quit the loop, then
// stop accepting.
void make_do_stop_func(HttpServer& server, GMainLoop* loop);
// Until do_stop is set a handled signal ends the process at once with 0;
// afterwards it reaches the main loop and runs do_stop there.
void set_signal_handlers();
void set_loop_signal_handlers();

// The whole program after the locale: the exit status.
int run(int argc, char* argv[]);

}  // namespace nrvface
