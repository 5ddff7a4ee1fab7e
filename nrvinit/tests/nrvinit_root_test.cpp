// nrvinit as an administrator runs it on a fresh machine: the system
// sandbox stands in for the machine (its own "/etc", accounts and system
// bus), passwords are typed on a pseudo-terminal, and the daemon is started
// on what nrvinit wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "client/key_helper.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/init_vector.h"
#include "database/database.h"
#include "foundation/cast.h"
#include "foundation/util.h"
#include "session/bus_names.h"
#include "support/terminal_child.h"
#include "testsupport/dumpable.h"
#include "testsupport/system_sandbox.h"

namespace fs = std::filesystem;
using nrvtest::account;
using nrvtest::terminal_modes;
using nrvtest::terminal_program;
using testing::HasSubstr;

namespace {

using bytes = std::vector<unsigned char>;

// These are the fixed system paths nrvinit writes under. fresh_machine resets the base before each
// case.
constexpr const char* base = "/var/lib/nrvctl";
const std::string service_file = std::string(base) + "/service.bin";
const std::string database_file = std::string(base) + "/database.bin";

// Reads a whole file as bytes. A missing file gives an empty vector, because the failed stream
// yields nothing.
bytes read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const bytes& data)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Returns the permission bits of a path, or 0 when stat fails. A missing file therefore never
// equals an expected mode such as 0600.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Reads the process's argument list as the kernel exposes it to other processes, arguments
// separated by NUL bytes.
std::string cmdline_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// This is the bus policy path nrvinit writes for the account nadmin, the admin added in SetUp.
const std::string admin_policy = "/etc/dbus-1/system.d/ru.corvane.nadmin.conf";
// A policy of an earlier run, which the bus reads without complaint.
const std::string earlier_policy = "<busconfig>\n</busconfig>\n";

// Holds the exit status and the captured standard output and error of one sandboxed run.
struct run_result {
    int status;
    std::string out;
    std::string err;
};

class NrvinitSystem : public testing::Test {
protected:
    // A 022 umask fixes the modes of files the tests create. The nadmin account is the admin most
    // inits name.
    void SetUp() override
    {
        ::umask(022);
        m_admin = m_sandbox.add_account("nadmin");
    }

    // A run without a terminal (standard input "/dev/null").
    run_result run(std::vector<std::string> args, const std::string& program = NRVINIT_TEST)
    {
        // The program path becomes argv[0], ahead of the options.
        args.insert(args.begin(), program);
        nrvtest::sandbox_process& p = m_sandbox.start(args);
        const int status = p.wait(120000);
        return {status, p.out(), p.err()};
    }

    // The configuration and an empty base directory of root's.
    void fresh_machine()
    {
        // Removes whatever an earlier case left, recreates an empty base and writes the
        // configuration, so each case starts from an uninitialized machine.
        fs::remove_all(base);
        fs::create_directories(base);
        m_sandbox.write_config(base);
    }

    // The typed init: the password asked twice.
    int typed_init(const std::string& password, std::vector<std::string> extra = {})
    {
        // Without -p the password is asked on the terminal, once and then again for confirmation.
        std::vector<std::string> argv{NRVINIT_TEST, "-i", "-u", m_admin.login, "-r", "1"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        terminal_program init(argv);
        EXPECT_TRUE(init.expect("Enter admin password: ")) << init.shown();
        init.send(password + "\n");
        EXPECT_TRUE(init.expect("Confirm password: ")) << init.shown();
        init.send(password + "\n");
        const int status = init.wait();
        // The whole terminal transcript is kept for failure messages and for checking that the
        // password was not echoed.
        m_shown = init.shown();
        return status;
    }

    nrvtest::sandbox_process& start_daemon(const std::string& program = NRVCTLD_TEST)
    {
        // The bus is reloaded before the daemon starts, then the test waits up to 60000 for the
        // server name and prints the daemon's standard error if the name never appears.
        m_sandbox.reload_bus();
        nrvtest::sandbox_process& daemon = m_sandbox.start({program});
        EXPECT_TRUE(m_sandbox.wait_for_name(dbus::bus::server, 60000, &daemon)) << daemon.err();
        return daemon;
    }

    nrvtest::system_sandbox m_sandbox;
    account m_admin;
    std::string m_shown;
};

}  // namespace

TEST_F(NrvinitSystem, OptionTable)
{
    struct {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {{"-i", "-s"},
         3,
         "You need to select operation: init, deinit or status\nUsage:",
         "Error: Operation not defined\n"},
        {{"-s", "-u", "x"}, 1, "", "Error: Invalid option\n"},
        {{"--deinit", "-r", "1"}, 1, "", "Error: Invalid option\n"},
        {{"-i", "-r", "2"}, 2, "", "Error: Invalid random value\n"},
        {{"-v"}, 0, "Build info\nPackage version: 1.2.0\n", ""},
        {{"--bogus"}, 1, "Option error: Unknown option --bogus\n", ""},
    };
    // Each case runs the program without a terminal. Standard output only has to contain the
    // expected text, so the usage that follows may vary, while standard error must match exactly.
    for (const auto& c : cases) {
        const run_result r = run(c.args);
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_THAT(r.out, HasSubstr(c.out)) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
    // When no operation is chosen, the help ends with the full code table: the last numbered code,
    // 26, then 255.
    const run_result help = run({"-i", "-s"});
    EXPECT_THAT(help.out, HasSubstr("\n26 - Service error\n255 - The command was not executed for another reason"));
}

TEST_F(NrvinitSystem, RefusalsLeaveNoFiles)
{
    // These accounts exist, so the refusals of "1admin" and "server" come from the name rules and
    // not from a missing account. A D-Bus bus-name element may not begin with a digit.
    m_sandbox.add_account("1admin");
    m_sandbox.add_account("server");
    // This account owns the base in the "another owner" case, whose setup captures it by
    // reference.
    const account other = m_sandbox.add_account("someone");
    struct {
        const char* name;
        std::function<void()> setup;
        std::string login;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"no configuration", [] { fs::remove_all("/etc/nrvctl"); }, "nadmin", 25, "Config file not found\n", ""},
        {"missing directory", [] { fs::remove_all(base); }, "nadmin", 21, "",
         "System error: No such file or directory\n"},
        {"regular file",
         [] {
             // The base path becomes a regular file, which init refuses with code 23.
             fs::remove_all(base);
             std::ofstream(base) << "x";
         },
         "nadmin", 23, "", "Path isn't directory: /var/lib/nrvctl\n"},
        {"another owner", [&] { ASSERT_EQ(::chown(base, other.uid, other.gid), 0); }, "nadmin", 13, "",
         "Error: Access denied\n"},
        {"not empty", [] { std::ofstream(std::string(base) + "/.hidden") << "x"; }, "nadmin", 4, "",
         "Error: System is already initialized\n"},
        {"no such account", [] {}, "nobody-here", 17, "", "Error: Admin doesn't exist\n"},
        {"not a bus-name element", [] {}, "1admin", 21, "", "System error: Invalid name\n"},
        {"the system's own name", [] {}, "server", 21, "", "System error: Invalid name\n"},
    };
    // Each case starts from a fresh machine, applies its one change, then runs a full init with no
    // questions asked. Every refusal must leave neither data file nor a policy file for that
    // login.
    for (const auto& c : cases) {
        fresh_machine();
        c.setup();
        const run_result r = run({"-i", "-r", "1", "-u", c.login, "-p", "pw"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_FALSE(fs::exists(service_file)) << c.name;
        EXPECT_FALSE(fs::exists(database_file)) << c.name;
        EXPECT_FALSE(fs::exists("/etc/dbus-1/system.d/ru.corvane." + c.login + ".conf")) << c.name;
    }
}

// A run ended before both files are written takes back what it wrote itself,
// whichever of the ending signals stops it at whichever question, and the
// next init needs no --force. A policy of an earlier run is not its own and
// stays. Ctrl-C at a password question is held until the answer is in, so
// that echo comes back; the run then ends before the next question.
TEST_F(NrvinitSystem, SignalAtAQuestionLeavesNothingOfTheRun)
{
    // These are the terminal modes of a fresh pseudo-terminal, which every signalled run must
    // restore.
    const std::string fresh_modes = terminal_modes::fresh();
    struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<nrvtest::step> before;
        std::string question;
        bool holds_ctrl_c;
    } questions[] = {
        {"name", {"-i", "-r", "1"}, {}, "Enter added admin name: ", false},
        {"password", {"-i", "-r", "1", "-u", "nadmin"}, {}, "Enter admin password: ", true},
        {"confirmation",
         {"-i", "-r", "1", "-u", "nadmin"},
         {{"Enter admin password: ", "pw\n"}},
         "Confirm password: ",
         true},
        {"password after a typed name",
         {"-i", "-r", "1"},
         {{"Enter added admin name: ", "nadmin\n"}},
         "Enter admin password: ",
         true},
    };
    // Every question is tried with each of the three ending signals, 4 × 3 = 12 runs, each on a
    // fresh machine with an earlier policy already in place.
    for (const auto& q : questions) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string what = std::string(q.name) + " " + strsignal(signal);
            fresh_machine();
            // This earlier policy content must be exactly the same after the run.
            std::ofstream(admin_policy) << earlier_policy;
            std::vector<std::string> argv{NRVINIT_TEST};
            argv.insert(argv.end(), q.args.begin(), q.args.end());
            terminal_program init(argv);
            // Answers the earlier questions, so the run stops at the question under test.
            for (const auto& step : q.before) {
                ASSERT_TRUE(init.expect(step.wait_for)) << what << init.shown();
                init.send(step.send);
            }
            ASSERT_TRUE(init.expect(q.question)) << what << init.shown();
            // Past the question, into the read.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // service.bin is written before the first question.
            EXPECT_TRUE(fs::exists(service_file)) << what;
            // Snapshots the child's terminal, so its modes can be compared with the fresh ones
            // after the child exits.
            const terminal_modes modes(init.pid());
            ASSERT_EQ(::kill(init.pid(), signal), 0);
            // At a password question Ctrl-C is held, so an answer is sent to let the read finish.
            // Other signals, and Ctrl-C at the name question, end the run without it.
            if (signal == SIGINT && q.holds_ctrl_c) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                init.send("pw\n");
            }
            // A run ended by a signal must exit with 128 plus the signal number, for example 130
            // for SIGINT (2).
            EXPECT_EQ(init.wait(), 128 + signal) << what << init.shown();
            // Only output after the last showing of the question is examined. Neither the next
            // question nor any error message may appear there.
            const std::string after = init.shown().substr(init.shown().rfind(q.question) + q.question.size());
            EXPECT_EQ(after.find("Confirm password"), std::string::npos) << what << after;
            EXPECT_EQ(after.find("Error"), std::string::npos) << what << after;
            EXPECT_EQ(modes.now(), fresh_modes) << what;
            // Everything the run wrote is gone, service.bin included.
            EXPECT_TRUE(fs::is_empty(base)) << what;
            EXPECT_EQ(read_text(admin_policy), earlier_policy) << what;

            // Status 19 reports an uninitialized system, and the init that follows succeeds
            // without --force.
            EXPECT_EQ(run({"-s"}).status, 19) << what;
            const run_result again = run({"-i", "-r", "1", "-u", "nadmin", "-p", "pw"});
            EXPECT_EQ(again.status, 0) << what << again.err;
            EXPECT_EQ(run({"-s"}).status, 0) << what;
        }
    }
}

// The single-key reads switch the terminal's modes; a signal in the middle
// of one gives them back before the process ends of it.
TEST_F(NrvinitSystem, SignalDuringAKeyReadGivesTheTerminalBack)
{
    struct {
        const char* name;
        std::vector<std::string> args;
        std::string shown;
    } reads[] = {
        {"deinit question", {"--deinit"}, "Deinitialize this system? [y|N]: "},
        {"keyboard collection", {"-i", "-u", "nadmin", "-p", "pw"}, "appear on the screen:\r\n"},
    };
    for (const auto& r : reads) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            const std::string what = std::string(r.name) + " " + strsignal(signal);
            fresh_machine();
            std::vector<std::string> argv{NRVINIT_TEST};
            argv.insert(argv.end(), r.args.begin(), r.args.end());
            terminal_program program(argv);
            // The nrvtest helpers send the signal once the shown text appears, then check how the
            // program ended and what its terminal was left in.
            nrvtest::expect_ended_by_signal(nrvtest::interrupt_question(program, r.shown, signal), program, signal,
                                            what);
            // The base stays empty whichever read was interrupted.
            EXPECT_TRUE(fs::is_empty(base)) << what;
        }
    }
}

// Failures after the first file: the run removes its own files and only
// them; what stood in the policy's place before the run stays.
TEST_F(NrvinitSystem, FailureAfterTheFirstFileLeavesNothingOfTheRun)
{
    {
        fresh_machine();
        std::ofstream(admin_policy) << earlier_policy;
        terminal_program init({NRVINIT_TEST, "-i", "-r", "1", "-u", "nadmin"});
        ASSERT_TRUE(init.expect("Enter admin password: ")) << init.shown();
        init.send("one\n");
        ASSERT_TRUE(init.expect("Confirm password: ")) << init.shown();
        init.send("two\n");
        // Two different answers give code 8 after service.bin was already written. The base must
        // be empty again and the earlier policy kept.
        EXPECT_EQ(init.wait(), 8) << init.shown();
        EXPECT_THAT(init.shown(), HasSubstr("Error: Password mismatch or empty"));
        EXPECT_TRUE(fs::is_empty(base));
        EXPECT_EQ(read_text(admin_policy), earlier_policy);
    }
    {
        // Both files are written when the policy cannot be: the run is not
        // complete, and the directory in the policy's place is not its own.
        fresh_machine();
        // A directory holding a file stands where the policy goes, so the policy write fails with
        // code 21 after both data files exist.
        fs::remove_all(admin_policy);
        fs::create_directory(admin_policy);
        std::ofstream(admin_policy + "/inside") << "kept";
        const run_result r = run({"-i", "-r", "1", "-u", "nadmin", "-p", "pw"});
        EXPECT_EQ(r.status, 21);
        EXPECT_EQ(r.err, "System error: Is a directory\n");
        EXPECT_TRUE(fs::is_empty(base));
        EXPECT_TRUE(fs::exists(admin_policy + "/inside"));
        // Once that directory is removed, a plain init succeeds, so the failed run left nothing
        // that would need --force.
        fs::remove_all(admin_policy);
        EXPECT_EQ(run({"-i", "-r", "1", "-u", "nadmin", "-p", "pw"}).status, 0);
    }
}

TEST_F(NrvinitSystem, TypedInitStartsTheDaemonAndGuardsItsFiles)
{
    fresh_machine();
    // The password is typed twice on a terminal, and 0 means success.
    ASSERT_EQ(typed_init("first pass"), 0) << m_shown;
    EXPECT_THAT(m_shown, HasSubstr("Initialization successful\r\n"
                                   "To continue working with NRVLinux, you need to restart the system"));
    // The typed password must never appear in the transcript, which shows it was not echoed.
    EXPECT_EQ(m_shown.find("first pass"), std::string::npos);
    const std::string policy = "/etc/dbus-1/system.d/ru.corvane.nadmin.conf";
    // The data files are owner-only (0600), while the policy is readable by all (0644).
    EXPECT_EQ(mode_of(service_file), 0600u);
    EXPECT_EQ(mode_of(database_file), 0600u);
    EXPECT_EQ(mode_of(policy), 0644u);

    // The seed, as hex widened, opens the container and the database.
    const bytes file = read_bytes(service_file);
    // service.bin holds a 32-byte seed followed by the service container. The seed's hex text,
    // widened, is the container's password.
    ASSERT_GT(file.size(), 32u);
    const bytes seed(file.begin(), file.begin() + 32);
    const bytes container(file.begin() + 32, file.end());
    const std::wstring password = cast::to_wstring(util::hexlify(seed));
    crypto_factory factory;
    ASSERT_TRUE(factory.initialize(util::get_init_vector()));
    crypto_service service;
    std::error_code ec;
    ASSERT_TRUE(service.initialize(factory, ec));
    EXPECT_TRUE(service.import_container(password, container, ec)) << ec.message();
    Database database;
    ASSERT_TRUE(database.crypto_service().initialize(factory, ec));
    // The database loads with the same password and container pair the daemon would use.
    ASSERT_TRUE(database.load(database_file, {password, container}, ec)) << ec.message();
    const auto admins = database.get_admin_list();
    // There must be exactly one admin, with id 0 and name nadmin, and no users.
    ASSERT_EQ(admins.size(), 1u);
    EXPECT_EQ(admins.front()->get_id(), 0u);
    EXPECT_EQ(admins.front()->get_name(), "nadmin");
    EXPECT_TRUE(database.get_user_list().empty());
    // The typed password, and no other, opens the administrator's container.
    const bytes admin_container = admins.front()->get_container();
    crypto_service as_admin_keys;
    ASSERT_TRUE(as_admin_keys.initialize(factory, ec));
    EXPECT_TRUE(as_admin_keys.import_container(L"first pass", admin_container, ec)) << ec.message();
    std::error_code wrong;
    EXPECT_FALSE(as_admin_keys.import_container(L"another pass", admin_container, wrong));
    // A wrong password fails with code 529. The daemon's handshake below must report the same code
    // under the category "crypto".
    EXPECT_EQ(wrong.value(), 529);

    // Starts the daemon on the files this init wrote.
    nrvtest::sandbox_process& daemon = start_daemon();
    {
        // The daemon opened the database with what "service.bin" holds: the
        // administrator's secure session completes with the typed password,
        // and another password fails on the administrator's own container.
        nrvtest::test_client as_admin = m_sandbox.start_client(m_admin);
        const nrvtest::client_answer secured = as_admin.handshake("nadmin", "first pass");
        EXPECT_TRUE(secured.ok) << secured.describe();
        EXPECT_TRUE(as_admin.close().ok);
        nrvtest::test_client guesser = m_sandbox.start_client(m_admin);
        const nrvtest::client_answer refused = guesser.handshake("nadmin", "another pass");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.category, "crypto") << refused.describe();
        EXPECT_EQ(refused.error, 529) << refused.describe();
        // Only the administrator's account may own the administrator's name.
        nrvtest::test_client owner = m_sandbox.start_client(m_admin);
        // The written policy lets nadmin's account own ru.corvane.nadmin; the newly added account
        // may not connect under that name.
        EXPECT_TRUE(owner.connect("ru.corvane.nadmin").ok);
        nrvtest::test_client intruder = m_sandbox.start_client(m_sandbox.add_account("intruder"));
        EXPECT_FALSE(intruder.connect("ru.corvane.nadmin").ok);
    }

    // Status prints the three paths and both file sizes, compared here with the sizes of the files
    // themselves.
    const run_result status = run({"-s"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "Service base directory: /var/lib/nrvctl\n"
                          "Service filepath: /var/lib/nrvctl/service.bin\n"
                          "Database filepath: /var/lib/nrvctl/database.bin\n"
                          "Service file size: " +
                              std::to_string(file.size()) +
                              "\n"
                              "Database file size: " +
                              std::to_string(fs::file_size(database_file)) + "\n");
    // A second init without --force is refused with 4.
    EXPECT_EQ(run({"-i", "-r", "1", "-u", "nadmin", "-p", "pw"}).status, 4);

    const bytes database_before = read_bytes(database_file);
    // With --force while the daemon runs, init gives code 7 and leaves both files byte for byte
    // unchanged.
    const run_result running = run({"-i", "-f", "-r", "1", "-u", "nadmin", "-p", "pw"});
    EXPECT_EQ(running.status, 7);
    EXPECT_EQ(running.err, "Error: Couldn't cleanup because service is running\n");
    EXPECT_EQ(read_bytes(service_file), file);
    EXPECT_EQ(read_bytes(database_file), database_before);

    // Once the daemon has stopped, --force succeeds and rewrites service.bin. A file and a
    // directory that init did not write stay in the base.
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    std::ofstream(std::string(base) + "/foreign") << "kept";
    fs::create_directory(std::string(base) + "/sub");
    const run_result forced = run({"-i", "-f", "-r", "1", "-u", "nadmin", "-p", "second pass"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(read_bytes(service_file), file);
    EXPECT_TRUE(fs::exists(std::string(base) + "/foreign"));
    EXPECT_TRUE(fs::is_directory(std::string(base) + "/sub"));
}

TEST_F(NrvinitSystem, ProductBinariesInitAndStart)
{
    fresh_machine();
    // Uses the product binaries rather than the test builds: init, then a daemon start on its
    // output.
    const run_result init = run({"-i", "-r", "1", "-u", "nadmin", "-p", "product pass"}, NRVINIT);
    ASSERT_EQ(init.status, 0) << init.err;
    start_daemon(NRVCTLD);
}

TEST_F(NrvinitSystem, AdminContainerFiles)
{
    crypto_factory factory;
    ASSERT_TRUE(factory.initialize(util::get_init_vector()));
    crypto_service daemon_keys;
    std::error_code ec;
    ASSERT_TRUE(daemon_keys.initialize(factory, ec));
    // Builds a packed container sealed to a fresh key pair and a bare exported one, both under the
    // password "owner pass".
    const bytes packed = key_helper::make_container(L"owner pass", daemon_keys.get_public_key(ec), ec);
    ASSERT_FALSE(packed.empty()) << ec.message();
    crypto_service owner;
    ASSERT_TRUE(owner.initialize(factory, ec));
    const bytes bare = owner.export_container(L"owner pass", ec);
    // Root's home, where "~" leads; a chroot's tree may lack it.
    const std::string home = ::getpwuid(0)->pw_dir;
    // HOME is saved here so it can be put back after the cases.
    const char* saved_home = std::getenv("HOME");
    const std::string caller_home = saved_home != nullptr ? saved_home : "";
    ::setenv("HOME", home.c_str(), 1);
    fs::create_directories(home);
    write_bytes(home + "/packed.container", packed);
    write_bytes(home + "/bare.container", bare);
    // "~bob/..." is no shorthand, as in the tools: a relative path (the
    // programs run in "/"), never root's home with "bob/..." glued on.
    m_sandbox.add_account("bob");
    fs::create_directories(home + "bob");
    write_bytes(home + "bob/glued.container", bare);
    fs::create_directories("/~bob");
    write_bytes("/~bob/relative.container", bare);
    // Nothing but a regular file of a container's size is read: a FIFO
    // would hold the run, a device such as "/dev/zero" fill the memory.
    const std::string fifo = home + "/fifo.container";
    // A FIFO left by an earlier run would make mkfifo fail, so it is removed first.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 2 MiB of filler, which must be refused with 14 like every other file that is not a
    // container.
    write_bytes(home + "/large.container", bytes(2 * 1024 * 1024, 'x'));
    write_bytes(home + "/empty.container", {});

    struct {
        std::string path;
        const char* password;
        int status;
    } cases[] = {
        {home + "/packed.container", "owner pass", 0},
        {home + "/bare.container", "owner pass", 0},
        {"~/bare.container", "owner pass", 0},
        {home + "/missing.container", "owner pass", 14},
        {"~/missing.container", "owner pass", 14},
        {home + "/packed.container", "wrong pass", 11},
        {"~bob/glued.container", "owner pass", 14},
        {"~bob/relative.container", "owner pass", 0},
        {fifo, "owner pass", 14},
        {"/dev/null", "owner pass", 14},
        {"/dev/zero", "owner pass", 14},
        {home + "/large.container", "owner pass", 14},
        {home + "/empty.container", "owner pass", 14},
        {home, "owner pass", 14},
    };
    // Each case is a full init naming its file with -a. Success must leave both data files, and
    // any refusal must leave neither.
    for (const auto& c : cases) {
        fresh_machine();
        const run_result r = run({"-i", "-r", "1", "-u", "nadmin", "-p", c.password, "-a", c.path});
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.err;
        EXPECT_EQ(fs::exists(service_file), c.status == 0) << c.path;
        EXPECT_EQ(fs::exists(database_file), c.status == 0) << c.path;
    }
    // HOME is restored as the caller had it, or removed if it was unset.
    if (saved_home != nullptr)
        ::setenv("HOME", caller_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(NrvinitSystem, KeyboardSeedTypedWithOneWrongKey)
{
    fresh_machine();
    terminal_program init({NRVINIT_TEST, "-i", "-u", "nadmin", "-p", "pw"});
    // The whole line, so that its line break is not taken for the end of
    // the collection.
    ASSERT_TRUE(init.expect("enter the characters that appear on the screen:\r\n")) << init.shown();
    // Gives random delays under 3 ms between keys, seeded from the device so the timings differ on
    // every run.
    std::mt19937 delays(std::random_device{}());
    const std::string alphabet = "1234567890abcdefghijklmnopqrstuvwxyz";
    bool wrong_sent = false;
    int keys = 0;
    for (;;) {
        // Each read returns the next chunk of output. A chunk whose last character is in the
        // alphabet shows a key to type back.
        const std::string shown = init.next();
        ASSERT_FALSE(shown.empty()) << init.shown();
        const char last = shown.back();
        // A chunk that ends outside the alphabet and contains a line break ends the collection.
        // Without a line break the chunk is skipped.
        if (alphabet.find(last) == std::string::npos) {
            if (shown.find('\n') != std::string::npos)
                break;  // the collection is over
            continue;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delays() % 3000));
        // The tenth key is answered wrongly: "z", or "y" when the shown key is itself "z". The
        // collection must still finish with success.
        if (!wrong_sent && ++keys == 10) {
            wrong_sent = true;
            init.send(last == 'z' ? "y" : "z");
        } else {
            init.send(std::string(1, last));
        }
        ASSERT_LT(keys, 400) << "the collection does not end";
    }
    EXPECT_EQ(init.wait(), 0) << init.shown();
    EXPECT_THAT(init.shown(), HasSubstr("Initialization successful"));
}

TEST_F(NrvinitSystem, KeyboardSeedWithoutKeysFailsWithCode9)
{
    fresh_machine();
    // No controlling terminal: the keys come from standard input, which is
    // empty.
    const run_result r = run({NRVINIT_TEST, "-i", "-u", "nadmin", "-p", "pw"}, "/usr/bin/setsid");
    // Exit 9, with the generator's failure line followed by the general random-value error.
    EXPECT_EQ(r.status, 9);
    // The character shown before the input ended, on standard error.
    EXPECT_THAT(r.err, testing::EndsWith("\nError: Biological generator failure. Please, try again\n"
                                         "Error: Unable to generate a random value\n"));
    EXPECT_FALSE(fs::exists(service_file));
    EXPECT_FALSE(fs::exists(database_file));
}

TEST_F(NrvinitSystem, PasswordOptionIsNotInTheCommandLine)
{
    fresh_machine();
    // Both spellings of the password option are tried, separately and then joined with "=".
    for (const std::vector<std::string>& pass :
         {std::vector<std::string>{"-p", "s3cret-value"}, std::vector<std::string>{"--pass=s3cret-value"}}) {
        // The first run succeeds, so its files are removed to let the second init run.
        fs::remove_all(service_file);
        fs::remove_all(database_file);
        std::vector<std::string> argv{NRVINIT_TEST, "-i", "-r", "1"};
        argv.insert(argv.end(), pass.begin(), pass.end());
        terminal_program asking(argv);
        ASSERT_TRUE(asking.expect("Enter added admin name: ")) << asking.shown();
        // The argument list is read while the program waits at the name question, after it has
        // handled its options.
        const std::string cmdline = cmdline_of(asking.pid());
        // The option's first two characters, "-p" or "--", stay visible, but no part of the value
        // may.
        EXPECT_THAT(cmdline, HasSubstr(pass.front().substr(0, 2)));
        EXPECT_EQ(cmdline.find("s3cret"), std::string::npos);
        asking.send("nadmin\n");
        EXPECT_EQ(asking.wait(), 0) << asking.shown();
    }
}

// At its questions it holds the service file's password and keys, written
// before the first, and then the administrator's password: it is not
// dumpable. It runs without the right to trace others here, which the
// probe needs of a process of root's.
TEST_F(NrvinitSystem, ItIsNotDumpableWhileItAsks)
{
    fresh_machine();
    terminal_program init(
        {"/usr/bin/setpriv", "--bounding-set=-sys_ptrace", NRVINIT_TEST, "-i", "-r", "1", "-u", m_admin.login});
    // Dumpability is checked at both password questions. The answer pw is sent between them, and
    // the run must still succeed.
    ASSERT_TRUE(init.expect("Enter admin password: ")) << init.shown();
    EXPECT_TRUE(fs::exists(service_file));
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(init.pid()))), "not dumpable");
    init.send("pw\n");
    ASSERT_TRUE(init.expect("Confirm password: ")) << init.shown();
    EXPECT_EQ(std::string(nrvtest::to_string(nrvtest::dumpable(init.pid()))), "not dumpable");
    init.send("pw\n");
    EXPECT_EQ(init.wait(), 0) << init.shown();
}

TEST_F(NrvinitSystem, DeinitRefusals)
{
    fresh_machine();
    // Before init, status fails with 19 and names the missing service file.
    const run_result status = run({"-s"});
    EXPECT_EQ(status.status, 19);
    EXPECT_EQ(status.err, "Error: Service file doesn't exist\n");
    {
        terminal_program no({NRVINIT_TEST, "--deinit"});
        ASSERT_TRUE(no.expect("Deinitialize this system? [y|N]: ")) << no.shown();
        // Any key other than y aborts with 0 and prints "Aborted.".
        no.send("n");
        EXPECT_EQ(no.wait(), 0);
        EXPECT_THAT(no.shown(), HasSubstr("Aborted."));
    }
    {
        terminal_program missing({NRVINIT_TEST, "--deinit"});
        ASSERT_TRUE(missing.expect("? [y|N]: "));
        // Answering y on an uninitialized system gives 5.
        missing.send("y");
        EXPECT_EQ(missing.wait(), 5);
        EXPECT_THAT(missing.shown(), HasSubstr("Error: System isn't initialized"));
    }
    ASSERT_EQ(run({"-i", "-r", "1", "-u", "nadmin", "-p", "pw"}).status, 0);

    // A session bus on which no proxy serves the caller.
    const std::string socket = "/run/nrvtest-session-bus";
    // A private session bus with no proxy on it. Its socket is awaited for up to 500 × 10 ms = 5
    // s.
    nrvtest::sandbox_process& session_bus = m_sandbox.start(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket});
    for (int i = 0; i < 500 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(socket)) << session_bus.err();
    {
        // With that bus, deinit fails with 18 because no session is open.
        terminal_program no_proxy({NRVINIT_TEST, "--deinit"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket});
        ASSERT_TRUE(no_proxy.expect("? [y|N]: "));
        no_proxy.send("y");
        EXPECT_EQ(no_proxy.wait(), 18) << no_proxy.shown();
        EXPECT_THAT(no_proxy.shown(), HasSubstr("Error: Session isn't open"));
    }
    {
        // A bus address with nothing behind it gives 255.
        terminal_program no_bus({NRVINIT_TEST, "--deinit"}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/no-such-bus"});
        ASSERT_TRUE(no_bus.expect("? [y|N]: "));
        no_bus.send("y");
        EXPECT_EQ(no_bus.wait(), 255) << no_bus.shown();
    }
    // No refused deinit removed the data files.
    EXPECT_TRUE(fs::exists(service_file));
    EXPECT_TRUE(fs::exists(database_file));
}
