// Who may own which name on a system bus that loads the shipped policy and
// the files the generator writes: checked with a second, unprivileged user.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "session/bus_names.h"
#include "session/conf_generator.h"
#include "support/private_bus.h"

using namespace nrvtest;

namespace {

// The unprivileged account every Debian system has. The test only grants it
// a name on its own private bus; nothing of the machine is changed.
class other_user {
public:
    other_user()
    {
        if (struct passwd* pw = getpwnam("nobody")) {
            m_login = pw->pw_name;
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
        }
    }
    bool exists() const { return !m_login.empty() && m_uid != 0; }
    const std::string& login() const { return m_login; }

    // Exit status of the name probe run as this user. The probe is copied
    // beside the bus socket first, so the account can run it wherever the
    // build tree lies.
    int try_to_own(const std::string& name) const
    {
        const std::string probe = system_bus().policy_dir() + "/../name_probe";
        const std::string copy = "install -m 0755 '" NRV_NAME_PROBE "' '" + probe + "'";
        if (std::system(copy.c_str()) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string uid = "--reuid=" + std::to_string(m_uid);
            const std::string gid = "--regid=" + std::to_string(m_gid);
            execlp("setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", probe.c_str(), name.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string m_login;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

}  // namespace

TEST(BusPolicy, AnUnprivilegedUserOwnsOnlyItsOwnOpenerName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch to another user";
    other_user user;
    if (!user.exists())
        GTEST_SKIP() << "no unprivileged account \"nobody\"";
    auto& bus = system_bus();
    const std::string own = misc::get_server_bus_name(user.login());
    auto [text, file] = conf_generator::generate(own);
    ASSERT_FALSE(file.empty());
    bus.add_policy(file, text);

    struct row {
        std::string name;
        int status;  // 0 owned, 2 refused (0x802)
    };
    for (const auto& r : {row{own, 0}, row{dbus::bus::server, 2}, row{misc::get_server_bus_name(current_login()), 2},
                          row{"ru.corvane.somebody", 2}, row{dbus::bus::helper, 0}})
        EXPECT_EQ(user.try_to_own(r.name), r.status) << r.name;
}
