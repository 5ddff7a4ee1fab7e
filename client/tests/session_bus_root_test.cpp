// A session bus and the session manager's stand-in run as an account, as a
// desktop user's are, with the test (root) beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/session_manager.h"
#include "support/private_bus.h"
#include "support/session_manager_standin.h"

using namespace nrvtest;

namespace {

// Runs argv as the user and gives its exit status (-1 when it did not end
// normally).
int run_as(uid_t uid, gid_t gid, std::vector<std::string> argv)
{
    // args holds pointers into the strings of this by-value copy of argv, which live until the
    // function returns; execv needs the nullptr pushed after them.
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups go first, because after setuid the child may no longer change them; if any step
        // fails the child exits with 126 and never runs the command as root.
        if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(126);
        // Only the exit status matters, so the command's output and messages are dropped.
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    // A failed fork, a failed wait and a child killed by a signal all give -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// GetId on the bus driver is a call any accepted connection may make, so dbus-send exits with 0
// only if the bus let that user in.
std::vector<std::string> ping(const std::string& address)
{
    return {"/usr/bin/dbus-send",          "--bus=" + address,      "--print-reply",
            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"};
}

}  // namespace

TEST(SessionBusAsAccount, ServesItsUserAndTheTestAndNoOneElse)
{
    // Root is needed to start processes as other users.
    ASSERT_EQ(getuid(), 0u);
    // getpwnam's record is overwritten by the next call: copied at once.
    const struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr) << "the account nobody is needed";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    pw = getpwnam("daemon");
    ASSERT_NE(pw, nullptr) << "the account daemon is needed";
    const uid_t other_uid = pw->pw_uid;
    const gid_t other_gid = pw->pw_gid;

    std::string dir;
    {
        private_bus bus{private_bus::session_form::as(uid, gid)};
        // The address is taken as "unix:path=<dir>/<socket>": "unix:path=/tmp/b/bus" gives
        // "/tmp/b/bus" after the first '=', then "/tmp/b" before the last '/'.
        dir = bus.address().substr(bus.address().find('=') + 1);
        dir = dir.substr(0, dir.rfind('/'));
        struct stat st {};
        ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_uid, uid);

        EXPECT_EQ(run_as(uid, gid, ping(bus.address())), 0) << "the bus's own user was refused";
        EXPECT_NE(run_as(other_uid, other_gid, ping(bus.address())), 0) << "another user reached the session bus";

        // The stand-in as the account, the program under test as root.
        session_manager_standin standin(bus, uid, gid);
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(connection, nullptr);
        GVariant* owner = g_dbus_connection_call_sync(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixUser", g_variant_new("(s)", session_manager_standin::name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        ASSERT_NE(owner, nullptr);
        guint32 owner_uid = 0;
        g_variant_get(owner, "(u)", &owner_uid);
        g_variant_unref(owner);
        g_object_unref(connection);
        EXPECT_EQ(owner_uid, uid);

        SessionManager manager;
        GError* error = nullptr;
        ASSERT_TRUE(manager.connect(G_BUS_TYPE_SESSION, &error));
        ASSERT_TRUE(manager.register_client("nrvtray", &error)) << error->message;
        ASSERT_EQ(standin.clients().size(), 1u);
        EXPECT_EQ(standin.clients()[0].app_id, "nrvtray");
    }
    struct stat st {};
    // private_bus was destroyed at the end of the block above, so its directory must be gone.
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "the bus's directory outlived it";
}
