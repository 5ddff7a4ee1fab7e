#pragma once

#include <string>
#include <system_error>
#include <vector>

#include "client/remote_call.h"
#include "nrvinit/biological.h"

// The workstation initialiser: init writes "service.bin", "database.bin"
// and the first administrator's bus policy; status shows them; deinit asks
// the daemon, through the caller's session proxy, to undo them.
namespace nrvinit {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    invalid_parameters = 2,
    operation_not_defined = 3,
    already_initialized = 4,
    not_initialized = 5,
    init_failure = 6,
    service_running = 7,
    password_mismatch = 8,
    random_failure = 9,
    crypto_init_failure = 10,
    crypto_failure = 11,
    biological_failure = 12,
    access_denied = 13,
    bad_container_path = 14,
    external_container_error = 15,
    parameters_file_error = 16,
    admin_not_exist = 17,
    session_not_open = 18,
    no_service_file = 19,
    no_database_file = 20,
    system_error = 21,
    hardened_mode = 22,
    not_directory = 23,
    directory_not_empty = 24,
    config_not_found = 25,
    service_error = 26,
    other = 255,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
std::string print_all_codes();

enum class mode : int { init = 0, status = 1, deinit = 2, none = 3 };

// The run's options and paths. The password is wiped when the context goes.
struct AppContext {
    std::string admin_name;
    std::string admin_password;
    std::string base_directory;
    std::string service_file;
    std::string database_file;
    std::string admin_container_path;
    mode operation = mode::none;
    bool force = false;
    bool system_random = false;

    AppContext() = default;
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;
    ~AppContext();
};

// nrvinit writes its messages to standard output.
void print_message(const std::string& text);

// Parses the command line into the context; the exit status when the run
// ends there, -1 to go on. The -p value is wiped from argv.
int parse_options(int argc, char* argv[], AppContext& context);

// Where the keyboard source takes its keys and time; the program passes the
// console and the system clock.
struct seed_input {
    randgen::key_source* keys = nullptr;
    randgen::microsecond_clock now;
};

// The keyboard seed: the digest of the collected samples, or nothing (after
// code 12's line) when the collection fails.
std::vector<unsigned char> get_bio_random(const seed_input& input);

// The base directory with exactly mode 0711, whatever the umask.
bool create_base_directory(const std::string& path, std::error_code& ec);
// The largest administrator's container file read, as the daemon's Add
// reads a user's: a container is a few kilobytes.
inline constexpr std::size_t admin_container_limit = 1024 * 1024;

// The administrator's key container from a file: the key pair's container of
// a packed container (five items), else the whole file.
std::vector<unsigned char> read_admin_container(const std::string& path, std::error_code& ec);

retcode daemon_init(AppContext& context, const seed_input& input);
retcode get_status(const AppContext& context);
retcode daemon_deinit(const AppContext& context);

// The answer to Deinit: success only for status 0; a remote error record is
// "Service error" (26); every other failure 255. Prints its line.
retcode deinit_outcome(const remote::reply& answer, const std::error_code& ec);

}  // namespace nrvinit
