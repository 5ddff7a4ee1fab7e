// Who may own which name on a system bus that loads the shipped policy and
// the files the generator writes: checked with a second, unprivileged user.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "session/conf_generator.h"
#include "support/private_bus.h"

using namespace nrvtest;

namespace {

// A throwaway system account, removed again when the test ends.
class scratch_user {
public:
    scratch_user() : m_login("nrvt" + std::to_string(getpid()))
    {
        std::string const add = "useradd --system --no-create-home --shell /usr/sbin/nologin " + m_login;
        m_created = std::system(add.c_str()) == 0;
        if (struct passwd* pw = getpwnam(m_login.c_str())) {
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
        }
    }
    ~scratch_user()
    {
        if (m_created) {
            std::string const del = "userdel " + m_login;
            if (std::system(del.c_str()) != 0)
                std::fprintf(stderr, "cannot remove the test user %s\n", m_login.c_str());
        }
    }
    bool created() const { return m_created; }
    std::string const& login() const { return m_login; }

    // Exit status of the name probe run as this user.
    int try_to_own(std::string const& name) const
    {
        pid_t const pid = fork();
        if (pid == 0) {
            std::string const uid = "--reuid=" + std::to_string(m_uid);
            std::string const gid = "--regid=" + std::to_string(m_gid);
            execlp("setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", NRV_NAME_PROBE, name.c_str(),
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
    bool m_created = false;
};

} // namespace

TEST(BusPolicy, AnUnprivilegedUserOwnsOnlyItsOwnOpenerName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create a user and switch to it";
    auto& bus = system_bus();
    scratch_user user;
    ASSERT_TRUE(user.created());
    std::string const own = "ru.corvane." + user.login();
    auto [text, file] = conf_generator::generate(own);
    ASSERT_FALSE(file.empty());
    bus.add_policy(file, text);

    struct row {
        std::string name;
        int status; // 0 owned, 2 refused (0x802)
    };
    for (auto const& r : {row{own, 0}, row{"ru.corvane.server", 2}, row{"ru.corvane." + current_login(), 2},
                          row{"ru.corvane.nobody", 2}, row{"ru.corvane.helper", 0}})
        EXPECT_EQ(user.try_to_own(r.name), r.status) << r.name;
}
