// The daemon as a process: its options, the start-up failures that end it,
// and the three ways serving ends (SIGTERM, a detached run's SIGTERM, the
// loss of the bus), each with its exit status, its pid file and its save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemon_sandbox.h"
#include "database/requests.h"
#include "foundation/fio.h"
#include "foundation/nrvpath.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "testsupport/dumpable.h"

using namespace nrvtest;
namespace sys = dbus_iface::system;

namespace {

const std::string help_text = "Options:\n"
                              "\t-d            Become daemon\n"
                              "\t-h,  --help   Print this message\n"
                              "Return codes: \n"
                              "0 - Success\n"
                              "1 - Failure\n";

std::string read_text(const std::string& path)
{
    const byte_vector bytes = file_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void write_text(const std::string& path, const std::string& text)
{
    std::error_code ec;
    ASSERT_TRUE(fio::write(path, text, fio::secret_mode, ec)) << path << ": " << ec.message();
}

// Whether the kernel's lock table lists the process, holding a lock or
// waiting for one, within a few seconds.
bool in_lock_table(sandbox_process& process)
{
    const std::string pid = " " + std::to_string(process.pid()) + " ";
    for (int i = 0; i < 3000 && process.running(); ++i) {
        if (read_text("/proc/locks").find(pid) != std::string::npos)
            return true;
        ::usleep(10000);
    }
    return false;
}

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox";
    }
};

}  // namespace

TEST_F(DaemonProcess, OptionsAreActedOnBeforeAnythingStarts)
{
    daemon_sandbox daemon;
    const std::string program = daemon_program(daemon_build::product);
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const row rows[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"x"}, 1, program + ": Unknown option \"x\"\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args.back());
        sandbox_process& run = daemon.launch(r.args, daemon_build::product);
        EXPECT_EQ(run.wait(), r.status);
        EXPECT_EQ(run.out(), help_text);
        EXPECT_EQ(run.err(), r.err);
        EXPECT_FALSE(exists(nrvpath::pid_file));
    }
    EXPECT_TRUE(daemon.journal().entries().empty()) << "nothing started, nothing logged";
}

// Each failure is logged at the error level and ends the process before it
// takes its bus name; the pid file it wrote is gone.
TEST_F(DaemonProcess, AFailedStartUpLogsItsErrorAndExitsOne)
{
    daemon_sandbox daemon;
    const service_data other;
    struct row {
        const char* what;
        std::function<void()> spoil;
        std::string logged;
    };
    const row rows[] = {
        {"no service_path in the configuration",
         [] { write_text(nrvpath::config_file, "container_path = /var/lib/nrvctl/containers\n"); },
         "Unable to read config file: "},
        {"a service file of 32 bytes", [&] { write_text(daemon.service_path(), std::string(32, 'k')); },
         "Unable to load the service file: Service's file not found"},
        {"no service file", [&] { ::unlink(daemon.service_path().c_str()); }, "Unable to load the service file: "},
        {"a database of another service file", [&] { other.write_service_file(daemon.service_path()); },
         "Unable to load the database file: "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        daemon.sandbox().install(daemon.data(), {daemon.admin().login, daemon.admin_password()});
        r.spoil();
        daemon.journal().clear();
        sandbox_process& run = daemon.launch();
        EXPECT_EQ(run.wait(), 1);
        EXPECT_EQ(daemon.journal().count(daemon_line(nrvtest::journal_priority::error, r.logged)), 1u);
        EXPECT_EQ(daemon.journal().count(daemon_line(nrvtest::journal_priority::info, "Starting the demon")), 0u);
        EXPECT_FALSE(exists(nrvpath::pid_file));
    }
}

// A database whose digest is right but whose plain text is no list of
// sections, or lacks the identifiers' section that every save writes, is
// damaged, as one with a wrong digest is: the daemon does not
// start on it, and nothing it does writes over the file, its stop least
// of all, which would save an empty database over the users.
TEST_F(DaemonProcess, ADatabaseThatIsNoListOfSectionsIsNeitherServedNorWrittenOver)
{
    daemon_sandbox daemon;
    struct row {
        const char* what;
        byte_vector plain;
    };
    const row rows[] = {
        {"no plain text at all", {}},
        {"a list of no section", byte_vector(8, 0)},
        // A list of one empty item, which is no section.
        {"a list of no identifiers' section", {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        daemon.data().write_database_text(daemon.database_path(), r.plain);
        const byte_vector file = file_bytes(daemon.database_path());
        daemon.journal().clear();
        sandbox_process& run = daemon.launch();
        int status = run.wait(20000);
        if (status == sandbox_process::still_running) {
            ADD_FAILURE() << "the daemon serves on it";
            run.signal(SIGTERM);
            status = run.wait();
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(daemon.journal().count(daemon_line(nrvtest::journal_priority::error,
                                                     "Unable to load the database file: Database corrupted")),
                  1u);
        EXPECT_EQ(daemon.journal().count(daemon_line(nrvtest::journal_priority::info, "Starting the demon")), 0u);
        EXPECT_TRUE(file_bytes(daemon.database_path()) == file) << "written over";
        EXPECT_FALSE(exists(daemon.database_path() + ".back"));
    }
}

// The product itself: it starts on the files, serves in the foreground, and
// a SIGTERM before anyone called saves without a Shutdown to anyone.
TEST_F(DaemonProcess, WithoutArgumentsItServesInTheForegroundUntilSigterm)
{
    daemon_sandbox daemon;
    shutdown_listener listener(daemon.sandbox().bus_address());
    const file_stamp before = file_stamp::of(daemon.database_path());
    sandbox_process& run = daemon.start_daemon(daemon_build::product);
    EXPECT_TRUE(run.running());
    EXPECT_EQ(read_text(nrvpath::pid_file), std::to_string(run.pid()) + "\n");

    ASSERT_TRUE(run.signal(SIGTERM));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_FALSE(exists(nrvpath::pid_file));
    EXPECT_NE(file_stamp::of(daemon.database_path()), before) << "not saved";
    EXPECT_TRUE(exists(daemon.service_path()));
    EXPECT_EQ(listener.count(), 0);
    EXPECT_EQ(daemon.journal().count(daemon_line(nrvtest::journal_priority::info, "Stopping the daemon")), 1u);
}

// The daemon holds the service password and the database key for its
// whole life: it is not dumpable from its start, so it leaves no core file
// and no process short of the right to trace may read its memory, in the
// foreground and once it has detached. It runs without the right to trace
// here (the probe cannot tell otherwise); a process of root's started the
// same way beside it is dumpable, which shows the probe tells the two
// apart.
TEST_F(DaemonProcess, ItIsNotDumpable)
{
    daemon_sandbox daemon;
    const std::vector<std::string> without_tracing = {"/usr/bin/setpriv", "--bounding-set=-sys_ptrace"};
    auto started = [&](std::vector<std::string> argv) -> sandbox_process& {
        argv.insert(argv.begin(), without_tracing.begin(), without_tracing.end());
        return daemon.sandbox().start(argv);
    };
    sandbox_process& beside = started({"/bin/sleep", "1000"});
    for (int i = 0; i < 500 && read_text("/proc/" + std::to_string(beside.pid()) + "/comm") != "sleep\n"; ++i)
        ::usleep(10000);
    EXPECT_EQ(std::string(to_string(dumpable(beside.pid()))), "dumpable");

    for (const daemon_build build : {daemon_build::product, daemon_build::test}) {
        const std::string program = daemon_program(build);
        SCOPED_TRACE(program);
        sandbox_process& foreground = started({program});
        ASSERT_TRUE(daemon.sandbox().wait_for_name(dbus::bus::server, 60000, &foreground));
        EXPECT_EQ(std::string(to_string(dumpable(foreground.pid()))), "not dumpable");
        ASSERT_TRUE(foreground.signal(SIGTERM));
        EXPECT_EQ(foreground.wait(), 0);
    }

    sandbox_process& parent = started({daemon_program(daemon_build::product), "-d"});
    EXPECT_EQ(parent.wait(), 0);
    ASSERT_TRUE(daemon.sandbox().wait_for_name(dbus::bus::server, 60000));
    const std::string text = read_text(nrvpath::pid_file);
    ASSERT_FALSE(text.empty());
    sandbox_process& detached = daemon.sandbox().adopt(static_cast<pid_t>(std::stol(text)));
    EXPECT_EQ(std::string(to_string(dumpable(detached.pid()))), "not dumpable") << "detached";
    ASSERT_TRUE(detached.signal(SIGTERM));
    EXPECT_NE(detached.wait(), sandbox_process::still_running);
}

TEST_F(DaemonProcess, DetachedThePidFileHoldsTheDetachedProcess)
{
    daemon_sandbox daemon;
    sandbox_process& started = daemon.launch({"-d"});
    EXPECT_EQ(started.wait(), 0) << "the parent leaves at once";
    ASSERT_TRUE(daemon.sandbox().wait_for_name(dbus::bus::server, 60000));

    struct stat st {};
    ASSERT_EQ(::stat(nrvpath::pid_file, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const std::string text = read_text(nrvpath::pid_file);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const pid_t detached = static_cast<pid_t>(std::stol(text));
    EXPECT_NE(detached, started.pid());
    sandbox_process& run = daemon.sandbox().adopt(detached);
    EXPECT_NE(::getsid(detached), ::getsid(0)) << "left the test's session";
    EXPECT_EQ(read_text("/proc/" + std::to_string(detached) + "/cmdline"),
              daemon_program(daemon_build::test) + '\0' + "-d" + '\0');

    ASSERT_TRUE(run.signal(SIGTERM));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_FALSE(exists(nrvpath::pid_file));
}

TEST_F(DaemonProcess, AfterOneCallerExactlyOneShutdownReachesASubscriber)
{
    daemon_sandbox daemon;
    shutdown_listener listener(daemon.sandbox().bus_address());
    sandbox_process& run = daemon.start_daemon();
    test_client caller = daemon.sandbox().start_client(daemon.sandbox().add_account("caller"));
    ASSERT_TRUE(caller.open().ok);

    ASSERT_TRUE(run.signal(SIGTERM));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(listener.count(), 1);
    EXPECT_EQ(caller.finish(), 0);
}

// One daemon at a time: while one serves, a second one (in the
// foreground or detached) and the release of the disks refuse at once,
// naming the pid file, and touch nothing: the pid file still names the one
// that serves, none of them reads the database, and the first one serves
// on and stops as always.
TEST_F(DaemonProcess, WhileOneServesASecondDaemonAndTheReleaseRefuse)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    const std::string pid_text = std::to_string(run.pid()) + "\n";
    ASSERT_EQ(read_text(nrvpath::pid_file), pid_text);
    // The first one's own line in before the clear: the journal takes it in
    // on its own time, and only the others' count.
    const nrvtest::journal_match database_read =
        daemon_line(nrvtest::journal_priority::info, "The database file was successfully read");
    ASSERT_TRUE(daemon.journal().wait_for(database_read));
    daemon.journal().clear();

    const std::vector<std::vector<std::string>> others = {
        {daemon_program(daemon_build::test)},
        {daemon_program(daemon_build::test), "-d"},
        {NRVCTLD_RELEASE_PROGRAM},
    };
    for (const auto& command : others) {
        SCOPED_TRACE(command.back());
        sandbox_process& other = daemon.sandbox().start(command);
        const int status = other.wait(60000);
        EXPECT_EQ(status, 1) << other.err();
        EXPECT_NE(other.err().find(nrvpath::pid_file), std::string::npos) << other.err();
        EXPECT_EQ(read_text(nrvpath::pid_file), pid_text);
        EXPECT_TRUE(run.running());
    }
    EXPECT_EQ(daemon.journal().count(database_read), 0u);
    EXPECT_NO_THROW(daemon.admin_session()) << "the first one serves no more";

    ASSERT_TRUE(run.signal(SIGTERM));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_FALSE(exists(nrvpath::pid_file));
}

// Started with its standard input closed, the daemon opens its pid file
// as descriptor 0, which the detach closes: it must hold the lock still.
TEST_F(DaemonProcess, DetachedWithItsInputClosedItStillHoldsTheLock)
{
    daemon_sandbox daemon;
    const std::string program = daemon_program(daemon_build::test);
    sandbox_process& started = daemon.sandbox().start({"/bin/sh", "-c", "exec <&- && exec '" + program + "' -d"});
    EXPECT_EQ(started.wait(), 0) << started.err();
    ASSERT_TRUE(daemon.sandbox().wait_for_name(dbus::bus::server, 60000));
    const std::string pid_text = read_text(nrvpath::pid_file);
    ASSERT_FALSE(pid_text.empty());
    sandbox_process& run = daemon.sandbox().adopt(static_cast<pid_t>(std::stol(pid_text)));

    sandbox_process& second = daemon.launch();
    EXPECT_EQ(second.wait(60000), 1);
    EXPECT_NE(second.err().find(nrvpath::pid_file), std::string::npos) << second.err();
    EXPECT_EQ(read_text(nrvpath::pid_file), pid_text);

    ASSERT_TRUE(run.signal(SIGTERM));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_FALSE(exists(nrvpath::pid_file));
}

// The pid file is readable by every account. A daemon that ends without
// removing it (SIGKILL, a crash, the OOM killer) leaves it behind, and a
// user who opened it before and waits for a lock on it gets that lock the
// moment the daemon dies: the lock that keeps one daemon at a time must be
// one she cannot take, or she keeps every later daemon and the release of
// the disks out.
TEST_F(DaemonProcess, AUserWaitingOnThePidFileCannotKeepTheNextDaemonOrTheReleaseOut)
{
    daemon_sandbox daemon;
    sandbox_process& first = daemon.start_daemon();
    const account mallory = daemon.sandbox().add_account("mallory");
    sandbox_process& waiting =
        daemon.sandbox().start({"/usr/bin/flock", "-x", nrvpath::pid_file, "/bin/sleep", "100000"}, mallory);
    // Waiting for the lock, or holding it: either way the kernel lists her.
    ASSERT_TRUE(in_lock_table(waiting)) << waiting.err();

    ASSERT_TRUE(first.signal(SIGKILL));
    EXPECT_EQ(first.wait(), 128 + SIGKILL);
    ASSERT_TRUE(exists(nrvpath::pid_file)) << "a killed daemon leaves its pid file";

    daemon.journal().clear();
    sandbox_process& release = daemon.sandbox().start({NRVCTLD_RELEASE_PROGRAM});
    EXPECT_EQ(release.wait(60000), 0) << release.err();
    EXPECT_EQ(
        daemon.journal().count(daemon_line(nrvtest::journal_priority::info, "The database file was successfully read")),
        1u);

    sandbox_process& next = daemon.launch();
    ASSERT_TRUE(daemon.sandbox().wait_for_name(dbus::bus::server, 60000, &next)) << next.err();
    EXPECT_EQ(read_text(nrvpath::pid_file), std::to_string(next.pid()) + "\n");
    EXPECT_NO_THROW(daemon.admin_session());
    ASSERT_TRUE(next.signal(SIGTERM));
    EXPECT_EQ(next.wait(), 0);
    EXPECT_TRUE(waiting.running());
}

// A lock file that others could open (made by hand, say) may be held by
// one of them: it is replaced by one of root's alone, and the daemon serves.
TEST_F(DaemonProcess, ALockFileOthersCouldOpenIsReplaced)
{
    daemon_sandbox daemon;
    write_text(nrvpath::lock_file, "");
    ASSERT_EQ(::chmod(nrvpath::lock_file, 0644), 0);
    const account mallory = daemon.sandbox().add_account("mallory");
    sandbox_process& holding =
        daemon.sandbox().start({"/usr/bin/flock", "-x", nrvpath::lock_file, "/bin/sleep", "100000"}, mallory);
    ASSERT_TRUE(in_lock_table(holding)) << holding.err();

    sandbox_process& run = daemon.start_daemon();
    struct stat st {};
    ASSERT_EQ(::stat(nrvpath::lock_file, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_TRUE(run.signal(SIGTERM));
    EXPECT_EQ(run.wait(), 0);
    EXPECT_FALSE(exists(nrvpath::lock_file));
}

// libdbus would end the process on its own; the daemon saves first, so a
// user added before is in the file, logs the loss as critical and exits 1
// for its unit to restart it.
TEST_F(DaemonProcess, LosingTheBusSavesAndExitsOne)
{
    daemon_sandbox daemon;
    sandbox_process& run = daemon.start_daemon();
    const account carol = daemon.sandbox().add_account("carol");
    // The administrator's session reads it with his account's rights.
    const std::string container = daemon.sandbox().write_own_file(
        daemon.admin(), "carol.bin", daemon.data().make_user_container("carol's password"));
    test_client admin = daemon.admin_session();
    const client_answer added =
        admin.call(sys::user_manage::admin::add(), Container::Profile(carol.login, container).serialize());
    ASSERT_TRUE(added.ok) << added.describe();
    const file_stamp before = file_stamp::of(daemon.database_path());

    daemon.sandbox().stop_bus();
    EXPECT_EQ(run.wait(), 1);
    EXPECT_FALSE(exists(nrvpath::pid_file));
    EXPECT_NE(file_stamp::of(daemon.database_path()), before) << "not saved";
    EXPECT_TRUE(daemon.registered(carol.login));
    EXPECT_EQ(daemon.journal().count([](const journal_entry& e) {
        return e.domain() == "nrvctld" && e.priority() == nrvtest::journal_priority::critical &&
               e.message().find("bus") != std::string::npos;
    }),
              1u);
}

// Whatever lies at the lock's or the pid file's path when the daemon starts
// (a link to another file, a hard link to one of root's, a FIFO, a
// directory, another account's file) is none of the daemon's files: it is
// removed and the daemon makes its own, root's regular file with one link,
// so that no file is ever truncated, locked or opened to every account
// through that name. A directory that is not empty is left, and the daemon
// refuses to start, naming it.
TEST_F(DaemonProcess, WhatLiesAtTheRunTimeFilesPathsIsReplacedNeverWrittenThrough)
{
    // Beside them, so that a hard link can reach it.
    const std::string victim = "/run/nrvtest-victim";
    enum class planted { symlink, hard_link, fifo, directory, full_directory, others_file };
    struct row {
        const char* what;
        const char* path;
        planted thing;
        mode_t mode;
    };
    const row rows[] = {
        {"a symlink at the lock's path", nrvpath::lock_file, planted::symlink, 0600},
        {"a FIFO at the lock's path", nrvpath::lock_file, planted::fifo, 0600},
        {"a directory at the lock's path", nrvpath::lock_file, planted::directory, 0600},
        {"a symlink at the pid file's path", nrvpath::pid_file, planted::symlink, 0644},
        {"a hard link to root's file at the pid file's path", nrvpath::pid_file, planted::hard_link, 0644},
        {"a FIFO at the pid file's path", nrvpath::pid_file, planted::fifo, 0644},
        {"a directory at the pid file's path", nrvpath::pid_file, planted::directory, 0644},
        {"another account's file at the pid file's path", nrvpath::pid_file, planted::others_file, 0644},
        {"a directory with a file in it at the pid file's path", nrvpath::pid_file, planted::full_directory, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        daemon_sandbox daemon;
        write_text(victim, "root's secret\n");
        const account mallory = daemon.sandbox().add_account("mallory");
        switch (r.thing) {
        case planted::symlink:
            ASSERT_EQ(::symlink(victim.c_str(), r.path), 0);
            break;
        case planted::hard_link:
            ASSERT_EQ(::link(victim.c_str(), r.path), 0);
            break;
        case planted::fifo:
            ASSERT_EQ(::mkfifo(r.path, 0666), 0);
            break;
        case planted::directory:
            ASSERT_EQ(::mkdir(r.path, 0755), 0);
            break;
        case planted::full_directory:
            ASSERT_EQ(::mkdir(r.path, 0755), 0);
            write_text(std::string(r.path) + "/kept", "kept\n");
            break;
        case planted::others_file:
            write_text(r.path, "1\n");
            ASSERT_EQ(::chown(r.path, mallory.uid, mallory.gid), 0);
            break;
        }

        if (r.thing == planted::full_directory) {
            sandbox_process& refused = daemon.launch();
            EXPECT_EQ(refused.wait(60000), 1);
            EXPECT_NE(refused.err().find(r.path), std::string::npos) << refused.err();
            EXPECT_EQ(read_text(std::string(r.path) + "/kept"), "kept\n");
        } else {
            sandbox_process& run = daemon.launch();
            const bool serving = daemon.sandbox().wait_for_name(dbus::bus::server, 60000, &run);
            EXPECT_TRUE(serving) << run.err();
            struct stat st {};
            EXPECT_EQ(::lstat(r.path, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_mode & 07777, r.mode);
            if (serving) {
                if (std::string(r.path) == nrvpath::pid_file) {
                    EXPECT_EQ(read_text(r.path), std::to_string(run.pid()) + "\n");
                }
                EXPECT_TRUE(run.signal(SIGTERM));
                EXPECT_EQ(run.wait(), 0);
                EXPECT_FALSE(exists(r.path));
            }
        }
        struct stat kept {};
        ASSERT_EQ(::lstat(victim.c_str(), &kept), 0);
        EXPECT_EQ(read_text(victim), "root's secret\n");
        EXPECT_EQ(kept.st_mode & 07777, fio::secret_mode);
    }
}
