/*
 * Tests a wrapper that runs programs through GLib's spawn functions. It checks how wait statuses
 * decode into a kind and a number, what synchronous and asynchronous runs report and capture,
 * which environment a child gets, whether a child starts its own session, and how spawn errors map
 * to errno values. Each Spawner is set up by chained calls before one spawn call, and failures
 * come back through a GError that the caller frees.
 */
#include "foundation/spawner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/spawn_error.h"
#include "temp_dir.h"

namespace {

using kind = Spawner::SignalType;

struct StatusCase {
    int status;
    kind expected_kind;
    int expected_value;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << "status_" << c.status; }
};

class SpawnerStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(SpawnerStatus, DecodesLikeWait)
{
    EXPECT_EQ(Spawner::decode_status(GetParam().status),
              std::make_pair(GetParam().expected_kind, GetParam().expected_value));
}

// Decoding follows the wait macros: low seven bits of 0 mean an exit with the code in bits 8 to
// 15, 0x7F means stopped with the signal in those bits, 0xFFFF means continued, and otherwise the
// low seven bits are the signal, with 0x80 the core-dump flag. The last case, 0x17F7F, shows that
// bits above 15 are ignored.
INSTANTIATE_TEST_SUITE_P(WaitStatuses, SpawnerStatus,
                         ::testing::Values(StatusCase{0, kind::exited, 0}, StatusCase{3 << 8, kind::exited, 3},
                                           StatusCase{255 << 8, kind::exited, 255}, StatusCase{9, kind::signaled, 9},
                                           StatusCase{15 | 0x80, kind::signaled, 15},  // with core dump
                                           StatusCase{(19 << 8) | 0x7F, kind::stopped, 19},
                                           StatusCase{0xFFFF, kind::continued, 0},
                                           StatusCase{0x17F00 | 0x7F, kind::stopped, 0x7F}));

TEST(Spawner, SyncRunsReportHowTheChildEnded)
{
    GError* error = nullptr;
    Spawner exit3("/bin/sh");
    exit3.argv({"-c", "exit 3"});
    ASSERT_TRUE(exit3.spawn_sync(&error));
    EXPECT_EQ(exit3.get_exit_status(), std::make_pair(kind::exited, 3));

    Spawner killed("/bin/sh");
    // The shell sends itself SIGKILL through $$, so the run ends by signal 9 while spawn_sync
    // still succeeds with no error.
    killed.argv({"-c", "kill -KILL $$"});
    ASSERT_TRUE(killed.spawn_sync(&error));
    EXPECT_EQ(killed.get_exit_status(), std::make_pair(kind::signaled, 9));
    EXPECT_EQ(error, nullptr);
}

TEST(Spawner, MissingProgramFailsWithAnError)
{
    GError* error = nullptr;
    EXPECT_FALSE(Spawner("/nonexistent/nrv-program").spawn_sync(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_SPAWN_ERROR);
    g_error_free(error);
    // GLib expects the GError pointer to be null before a call that may set it, so the error is
    // freed and reset before the next call.
    error = nullptr;
    EXPECT_FALSE(Spawner("/nonexistent/nrv-program").spawn_async(&error));
    ASSERT_NE(error, nullptr);
    g_error_free(error);
}

TEST(Spawner, CapturesOutputAndErrors)
{
    GError* error = nullptr;
    // out starts non-empty to show that a capture replaces its contents instead of appending to
    // them.
    std::string out = "stale";
    std::string err;
    Spawner sh("/bin/sh");
    // argv appends on each call, so two calls give the same arguments as one call with both.
    sh.argv({"-c"}).argv({"printf out; printf err >&2"});
    ASSERT_TRUE(sh.spawn_sync(out, err, &error));
    EXPECT_EQ(out, "out");
    EXPECT_EQ(err, "err");

    Spawner only_out("/bin/echo");
    only_out.argv({"hello"});
    ASSERT_TRUE(only_out.spawn_sync(out, &error));
    EXPECT_EQ(out, "hello\n");
}

TEST(Spawner, EnvironmentIsEmptyUnlessGiven)
{
    GError* error = nullptr;
    std::string out;
    Spawner bare("/usr/bin/env");
    // With neither envp nor pass_env, the child gets no variables at all, so env prints nothing.
    ASSERT_TRUE(bare.spawn_sync(out, &error));
    EXPECT_EQ(out, "");

    // This is set before the spawn so that pass_env has a variable of this process to hand on.
    ASSERT_EQ(setenv("NRV_SPAWNER_TEST", "inherited", 1), 0);
    Spawner passed("/usr/bin/env");
    passed.envp({"SPAWNED_FROM_PROCESS=YES"}).pass_env();
    ASSERT_TRUE(passed.spawn_sync(out, &error));
    EXPECT_NE(out.find("SPAWNED_FROM_PROCESS=YES\n"), std::string::npos);
    EXPECT_NE(out.find("NRV_SPAWNER_TEST=inherited\n"), std::string::npos);
    unsetenv("NRV_SPAWNER_TEST");

    Spawner appended("/usr/bin/env");
    appended.envp({"A=1"}).append_env({"B=2"});
    ASSERT_TRUE(appended.spawn_sync(out, &error));
    // append_env adds its entries after the envp list, so the output order is fixed and can be
    // compared exactly.
    EXPECT_EQ(out, "A=1\nB=2\n");
}

TEST(Spawner, AsyncStartsWithFlags)
{
    GError* error = nullptr;
    Spawner child("/bin/true");
    child.setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    EXPECT_TRUE(child.spawn_async(&error));
    EXPECT_EQ(error, nullptr);
}

// A server started for good leaves its starter's session, so the starter's
// terminal cannot hang it up; without the call it stays in ours.
TEST(Spawner, NewSessionLeavesTheStartersSession)
{
    for (const bool own : {false, true}) {
        // The process id keeps this file apart from other runs of the test that happen at the same
        // time. Removing it first drops any file an earlier run left behind.
        const std::string file = testing::TempDir() + "nrv-spawner-sid-" + std::to_string(::getpid());
        std::remove(file.c_str());
        // Field 6 of /proc/<pid>/stat is the session id. Writing to a .tmp name and then renaming
        // means the reader never sees a half-written line.
        const std::string script =
            "set -- $(cut -d' ' -f1,6 /proc/$$/stat); echo $1 $2 > " + file + ".tmp; mv " + file + ".tmp " + file;
        Spawner child("/bin/sh");
        child.argv({"-c", script.c_str()});
        if (own)
            child.new_session();
        GError* error = nullptr;
        ASSERT_TRUE(child.spawn_async(&error)) << own;
        std::string text;
        // The child is not waited for, so the file is polled up to 500 times at 10 ms, about five
        // seconds in all.
        for (int i = 0; i < 500 && text.empty(); ++i) {
            std::ifstream in(file);
            std::getline(in, text);
            if (text.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::remove(file.c_str());
        std::istringstream fields(text);
        pid_t pid = 0;
        pid_t sid = 0;
        ASSERT_TRUE(fields >> pid >> sid) << "the child wrote nothing: " << own;
        // A new session makes the child its leader, so its session id is its own pid; without
        // new_session the child shares this process's session.
        EXPECT_EQ(sid == pid, own) << text;
        EXPECT_EQ(sid == ::getsid(0), !own) << text;
    }
}

// GLib's spawn codes share numbers with unrelated errno values (its "no
// such file" is ENOEXEC's 8): what a person reads must be the C library's
// text of the real reason.
TEST(SpawnErrors, ReadAsTheCLibrarysNumbers)
{
    TempDir dir;
    // The stream is a temporary, so it is closed and flushed at the end of the statement, before
    // any spawn.
    std::ofstream(dir / "file") << "x";
    const struct {
        std::string program;
        int number;
        const char* text;
    } spawned[] = {
        {dir / "missing", ENOENT, "No such file or directory"},
        {dir / "file", EACCES, "Permission denied"},  // no execute bit, even for root
        {dir / "file/below", ENOTDIR, "Not a directory"},
    };
    // file has no execute bit, so exec is refused even for root; file/below fails because one
    // component of its path is a regular file.
    for (const auto& c : spawned) {
        GError* error = nullptr;
        ASSERT_FALSE(Spawner(c.program).spawn_async(&error)) << c.program;
        ASSERT_NE(error, nullptr) << c.program;
        const int number = spawn_errno(error);
        g_error_free(error);
        EXPECT_EQ(number, c.number) << c.program;
        EXPECT_EQ(std::error_code(number, std::system_category()).message(), c.text) << c.program;
    }

    const struct {
        const char* what;
        GQuark domain;
        int code;
        int number;
    } made[] = {
        {"not executable format", G_SPAWN_ERROR, G_SPAWN_ERROR_NOEXEC, ENOEXEC},
        {"too many open files", G_SPAWN_ERROR, G_SPAWN_ERROR_MFILE, EMFILE},
        {"a failed fork", G_SPAWN_ERROR, G_SPAWN_ERROR_FORK, ENOMEM},
        {"a code GLib may add later", G_SPAWN_ERROR, 9999, EIO},
        {"another domain", G_FILE_ERROR, G_SPAWN_ERROR_NOENT, EIO},
    };
    // Codes with no known errno, errors from another domain and a null error all read as EIO.
    for (const auto& c : made) {
        GError* error = g_error_new_literal(c.domain, c.code, "made");
        EXPECT_EQ(spawn_errno(error), c.number) << c.what;
        g_error_free(error);
    }
    EXPECT_EQ(spawn_errno(nullptr), EIO);
}

}  // namespace
