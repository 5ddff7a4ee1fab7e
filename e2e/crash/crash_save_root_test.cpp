// The daemon killed in the middle of its database saves, on the whole
// system (nrvinit's workstation, the daemon's test build on the private
// system bus, an administrator's requests).
//
// A registration saves twice: the current "database.bin" is copied to
// "database.bin.back", then the new database is written to "database.bin",
// each file replaced through a temporary file (created, written, synced,
// renamed into place, its directory synced). The stop of the daemon saves
// once more, without a copy. gdb attached to the daemon stops it at each
// of these steps and kills it there (stop_at.py); random kills during
// rounds of registrations and removals then cover the moments between.
//
// A removal saves the same way before it answers.
//
// Whatever the moment, "database.bin" must be there and load, and hold the
// users as they were before the request or after it, never a mix; a
// registration the daemon answered "Success" must never be lost, and a
// user whose removal it answered "Success" must never come back.
//
// One workstation serves the whole program: the cases share it, each
// carrying on from the users the previous one left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "session/system_iface.h"
#include "support/workstation.h"
#include "testsupport/gdb_stop.h"

#ifndef NRV_CRASH_STOP_SCRIPT
#error "NRV_CRASH_STOP_SCRIPT must name stop_at.py"
#endif

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;
using namespace nrvtest;

namespace {

using user_set = std::set<std::string>;

constexpr unsigned status_success = 0;
constexpr unsigned status_true = 1;
constexpr unsigned status_false = 2;
constexpr int killed_status = 128 + SIGKILL;

const std::string database_path = std::string(workstation::service_dir) + "/database.bin";
const std::string backup_path = database_path + ".back";

std::string password_of(const std::string& login)
{
    return login + " password";
}

std::string text_of(const user_set& users)
{
    std::string out = "{";
    for (const std::string& u : users)
        out += (out.size() > 1 ? ", " : "") + u;
    return out + "}";
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// gdb attached to the daemon, armed to kill it at one step of one file's
// replacement (stop_at.py).
class save_stop : public gdb_stop {
public:
    save_stop(workstation& station, const std::string& file, const std::string& step)
        : gdb_stop(station.sandbox(), station.daemon().pid(), {"NRV_CRASH_FILE=" + file, "NRV_CRASH_STEP=" + step},
                   NRV_CRASH_STOP_SCRIPT, step, 60000)
    {}
};

class crash_save : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (::geteuid() != 0 || ::access("/usr/bin/gdb", X_OK) != 0)
            return;
        try {
            s_station = new workstation();
        } catch (const std::exception& error) {
            s_setup_error = error.what();
        }
    }

    static void TearDownTestSuite()
    {
        delete s_station;
        s_station = nullptr;
    }

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox and for ptrace";
        if (::access("/usr/bin/gdb", X_OK) != 0)
            GTEST_SKIP() << "needs gdb (scripts/install-deps.sh)";
        ASSERT_NE(s_station, nullptr) << s_setup_error;
    }

    workstation& station() { return *s_station; }

    // A new account with a container file ready for Add.
    account fresh_user(const std::string& prefix, std::string& container)
    {
        const std::string login = prefix + std::to_string(s_logins.size());
        const account who = station().sandbox().add_account(login);
        container = station().container_file(login, password_of(login));
        s_logins.push_back(login);
        return who;
    }

    // The users of every login this program made that the daemon knows.
    static user_set registered(test_client& admin)
    {
        user_set out;
        for (const std::string& login : s_logins) {
            const client_answer answer =
                admin.call(sys::auth::identify_user(), byte_vector(login.begin(), login.end()));
            EXPECT_TRUE(answer.status == status_true || answer.status == status_false) << answer.describe();
            if (answer.status == status_true)
                out.insert(login);
        }
        return out;
    }

    // What a killed save must leave: "database.bin" in place and every file
    // of the service directory, temporaries included, readable by root alone.
    static void expect_files_after_kill()
    {
        EXPECT_TRUE(fs::is_regular_file(database_path));
        for (const auto& entry : fs::directory_iterator(workstation::service_dir)) {
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
            EXPECT_TRUE(S_ISREG(st.st_mode)) << entry.path();
            EXPECT_EQ(st.st_mode & 077, 0u) << entry.path() << " has mode " << std::oct << (st.st_mode & 07777);
        }
    }

    // The killed daemon restarted on what it left: the users it loaded, as
    // an administrator's new session sees them (the session stays in
    // admin).
    user_set restart_and_read(std::unique_ptr<test_client>& admin)
    {
        EXPECT_EQ(station().daemon().wait(30000), killed_status);
        expect_files_after_kill();
        station().restart_daemon();
        if (admin)
            admin->finish();
        admin = std::make_unique<test_client>(station().admin_session());
        return registered(*admin);
    }

    static workstation* s_station;
    static std::string s_setup_error;
    // Every login made so far; the users the daemon has saved.
    static std::vector<std::string> s_logins;
    static user_set s_saved;
};

workstation* crash_save::s_station = nullptr;
std::string crash_save::s_setup_error;
std::vector<std::string> crash_save::s_logins;
user_set crash_save::s_saved;

// A registration killed at each step of its two file replacements: until
// the new "database.bin" is renamed into place the database is the one from
// before, from then on the one with the user, whole (the user opens a
// session with their password). The request is never answered.
TEST_F(crash_save, RegistrationKilledAtEachStepOfItsSave)
{
    // backed_up: the copy of the previous database is in place;
    // registered: the new database is.
    const struct {
        const std::string& file;
        const char* step;
        bool backed_up;
        bool registered;
    } stops[] = {
        {backup_path, "created", false, false},   {backup_path, "written", false, false},
        {backup_path, "synced", false, false},    {backup_path, "renamed", true, false},
        {backup_path, "dir_synced", true, false}, {database_path, "created", true, false},
        {database_path, "written", true, false},  {database_path, "synced", true, false},
        {database_path, "renamed", true, true},   {database_path, "dir_synced", true, true},
    };
    std::unique_ptr<test_client> admin = std::make_unique<test_client>(station().admin_session());
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.file + " " + stop.step);
        std::string container;
        const account who = fresh_user("reg", container);
        const std::string& login = who.login;
        user_set expected = s_saved;
        if (stop.registered)
            expected.insert(login);
        const std::string previous = file_text(database_path);

        {
            save_stop gdb(station(), stop.file, stop.step);
            ASSERT_TRUE(gdb.armed()) << gdb.output();
            const client_answer answer = admin->ask(workstation::add_step(login, container), 60000);
            EXPECT_FALSE(answer.ok) << "answered while being killed: " << answer.describe();
            ASSERT_TRUE(gdb.killed()) << gdb.output();
        }
        // Byte for byte: the old file until the new one is renamed over it,
        // and the backup a copy of it once renamed into place.
        EXPECT_EQ(file_text(database_path) == previous, !stop.registered);
        if (stop.backed_up) {
            EXPECT_TRUE(file_text(backup_path) == previous) << "the backup is not the previous database";
        }
        EXPECT_EQ(text_of(restart_and_read(admin)), text_of(expected));
        s_saved = expected;
        if (stop.registered) {
            station().sandbox().reload_bus();
            test_client user = station().sandbox().start_client(who);
            const client_answer opened = user.handshake(login, password_of(login));
            EXPECT_TRUE(opened.ok) << opened.describe();
            user.finish();
        }
    }
    admin->finish();
}

// A removal killed at each step of its save, as a registration: until the
// new "database.bin" is renamed into place the user is there (and opens a
// session), from then on gone. The request is never answered.
TEST_F(crash_save, RemovalKilledAtEachStepOfItsSave)
{
    const struct {
        const std::string& file;
        const char* step;
        bool removed;
    } stops[] = {
        {backup_path, "created", false},     {backup_path, "written", false},    {backup_path, "synced", false},
        {backup_path, "renamed", false},     {backup_path, "dir_synced", false}, {database_path, "created", false},
        {database_path, "written", false},   {database_path, "synced", false},   {database_path, "renamed", true},
        {database_path, "dir_synced", true},
    };
    std::unique_ptr<test_client> admin = std::make_unique<test_client>(station().admin_session());
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.file + " " + stop.step);
        std::string container;
        const account who = fresh_user("rem", container);
        const std::string& login = who.login;
        client_answer answer = admin->ask(workstation::add_step(login, container));
        ASSERT_TRUE(answer.ok && answer.status == status_success) << answer.describe();
        s_saved.insert(login);
        user_set expected = s_saved;
        if (stop.removed)
            expected.erase(login);

        {
            save_stop gdb(station(), stop.file, stop.step);
            ASSERT_TRUE(gdb.armed()) << gdb.output();
            answer = admin->ask(workstation::remove_step(login), 60000);
            EXPECT_FALSE(answer.ok) << "answered while being killed: " << answer.describe();
            ASSERT_TRUE(gdb.killed()) << gdb.output();
        }
        EXPECT_EQ(text_of(restart_and_read(admin)), text_of(expected));
        s_saved = expected;
        station().sandbox().reload_bus();
        test_client user = station().sandbox().start_client(who);
        const client_answer opened = user.handshake(login, password_of(login));
        EXPECT_EQ(opened.ok, !stop.removed) << opened.describe();
        user.finish();
    }
    admin->finish();
}

// The stop's save (SIGTERM) killed at each step: it writes "database.bin"
// without a copy, so the file must be the previous database or the new one,
// whole. A user registered and then removed just before is gone either way:
// the removal was saved before it was answered.
TEST_F(crash_save, StopTimeSaveKilledAtEachStep)
{
    const char* const stops[] = {"created", "written", "synced", "renamed", "dir_synced"};
    std::unique_ptr<test_client> admin = std::make_unique<test_client>(station().admin_session());
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop);
        std::string container;
        const std::string login = fresh_user("term", container).login;
        client_answer answer = admin->ask(workstation::add_step(login, container));
        ASSERT_TRUE(answer.ok && answer.status == status_success) << answer.describe();
        answer = admin->ask(workstation::remove_step(login));
        ASSERT_TRUE(answer.ok && answer.status == status_success) << answer.describe();
        const user_set expected = s_saved;
        const std::string backup = file_text(backup_path);

        {
            save_stop gdb(station(), database_path, stop);
            ASSERT_TRUE(gdb.armed()) << gdb.output();
            station().daemon().signal(SIGTERM);
            ASSERT_TRUE(gdb.killed()) << gdb.output();
        }
        EXPECT_TRUE(file_text(backup_path) == backup) << "the stop's save touched the backup";
        EXPECT_EQ(text_of(restart_and_read(admin)), text_of(expected));
        s_saved = expected;
    }
    admin->finish();
}

// Rounds of registrations and removals, each ended by a SIGKILL after a
// random delay. After each restart the users are those of the last save,
// with the change of the request the kill interrupted if its save was
// through; every answered registration is there, every answered removal
// stays removed.
// NRV_CRASH_SEED repeats a run.
TEST_F(crash_save, RandomKillsDuringRegistrationsAndRemovals)
{
    unsigned seed = std::random_device()();
    if (const char* given = std::getenv("NRV_CRASH_SEED"))
        seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    std::cout << "crash_save: seed " << seed << " (NRV_CRASH_SEED repeats it)" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);

    // The daemon answers a request in milliseconds: a kill within the
    // first 200 ms mostly lands among the requests, now and then before
    // the first one or, on a fast machine, after the pool ran dry.
    constexpr int rounds = 10;
    constexpr std::size_t pool = 40;
    constexpr int longest_delay_ms = 200;
    // Accounts with their containers, not yet sent.
    std::deque<std::pair<std::string, std::string>> fresh;
    std::unique_ptr<test_client> admin = std::make_unique<test_client>(station().admin_session());
    user_set memory = s_saved;
    for (int round = 0; round < rounds; ++round) {
        std::ostringstream trace;
        trace << "seed " << seed << ", round " << round;
        SCOPED_TRACE(trace.str());
        while (fresh.size() < pool) {
            std::string container;
            const std::string login = fresh_user("rnd", container).login;
            fresh.emplace_back(login, container);
        }
        const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, longest_delay_ms)(random));
        sandbox_process& daemon = station().daemon();
        // Straight through the pidfd: sandbox_process is not shared between
        // threads.
        std::thread killer([pidfd = daemon.pidfd(), delay] {
            std::this_thread::sleep_for(delay);
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        });

        // The request in flight when the kill came, and whether it was a
        // removal.
        std::string interrupted;
        bool interrupted_removal = false;
        user_set removed;
        int answered = 0;
        while (daemon.running() && !fresh.empty()) {
            const bool removing = !memory.empty() && std::bernoulli_distribution(0.35)(random);
            client_answer answer;
            std::string login;
            if (removing) {
                auto it = memory.begin();
                std::advance(it, std::uniform_int_distribution<std::size_t>(0, memory.size() - 1)(random));
                login = *it;
                answer = admin->ask(workstation::remove_step(login), 20000);
            } else {
                login = fresh.front().first;
                answer = admin->ask(workstation::add_step(login, fresh.front().second), 20000);
                fresh.pop_front();
            }
            if (!answer.ok || answer.status != status_success) {
                interrupted = login;
                interrupted_removal = removing;
                break;
            }
            ++answered;
            if (removing) {
                memory.erase(login);
                removed.insert(login);
            } else {
                memory.insert(login);
            }
            s_saved = memory;
        }
        killer.join();
        const char* kind = interrupted_removal ? "removal of " : "registration of ";
        std::cout << "crash_save: round " << round << ": killed after " << delay.count() << " ms, " << answered
                  << " requests answered, " << (interrupted.empty() ? "no request" : kind + interrupted)
                  << " interrupted" << std::endl;

        const user_set loaded = restart_and_read(admin);
        if (!interrupted.empty())
            std::cout << "crash_save: round " << round << ": the " << kind << interrupted
                      << (loaded.count(interrupted) == (interrupted_removal ? 0u : 1u) ? " was" : " was not")
                      << " saved before the kill" << std::endl;
        user_set with_interrupted = memory;
        if (interrupted_removal)
            with_interrupted.erase(interrupted);
        else if (!interrupted.empty())
            with_interrupted.insert(interrupted);
        EXPECT_TRUE(loaded == s_saved || (!interrupted.empty() && loaded == with_interrupted))
            << "loaded " << text_of(loaded) << "\nlast saved " << text_of(s_saved) << "\ninterrupted "
            << (interrupted.empty() ? "none" : kind + interrupted);
        for (const std::string& login : memory)
            EXPECT_TRUE(loaded.count(login)) << "a registration answered Success is lost: " << login;
        for (const std::string& login : removed)
            EXPECT_FALSE(loaded.count(login)) << "a removal answered Success did not hold: " << login;
        s_saved = loaded;
        memory = loaded;
    }
    admin->finish();
}

}  // namespace
