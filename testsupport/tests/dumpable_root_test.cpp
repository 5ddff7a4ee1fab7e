// The probe of a process's dumpable flag against processes that set it
// themselves: root's without the right to trace others and an account's,
// each dumpable or not, and the ones it cannot tell.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/dumpable.h"
#include "testsupport/waiting_child.h"

namespace {

using nrvtest::dump_state;

// Starts one waiting child per row. Each child takes root's or an account's identity, keeps or
// drops the right to trace, then sets its dumpable flag. The test checks that nrvtest::dumpable
// reads that flag back, or reports unknown for root with the right to trace. Once the child is
// ended, the probe must answer unknown.
constexpr uid_t account_uid = 61741;

// Clears CAP_SYS_PTRACE from the effective and permitted sets by reading every capability word and
// writing it back; false if either call fails.
bool drop_tracing()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) != 0)
        return false;
    // Capabilities come in 32-bit words: the bit's place within the word picked by CAP_SYS_PTRACE
    // / 32.
    const unsigned bit = 1u << (CAP_SYS_PTRACE % 32);
    caps[CAP_SYS_PTRACE / 32].effective &= ~bit;
    caps[CAP_SYS_PTRACE / 32].permitted &= ~bit;
    return ::syscall(SYS_capset, &header, caps) == 0;
}

TEST(Dumpable, TellsTheFlagOfRootsAndAnAccountsProcesses)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to take other identities";
    struct row {
        const char* what;
        bool account;
        bool tracing;
        int flag;
        dump_state expected;
    };
    const row rows[] = {
        {"root's, dumpable", false, false, 1, dump_state::dumpable},
        {"root's, not dumpable", false, false, 0, dump_state::not_dumpable},
        {"an account's, dumpable", true, false, 1, dump_state::dumpable},
        {"an account's, not dumpable", true, false, 0, dump_state::not_dumpable},
        {"root's, with the right to trace", false, true, 0, dump_state::unknown},
    };
    nrvtest::child_processes children;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The flag last: every change of credentials resets it.
        const pid_t pid = nrvtest::start_waiting_child(
            [&r] {
                // Groups and gid before uid: once the uid is dropped, neither may be changed.
                const bool identity = !r.account || (::setgroups(0, nullptr) == 0 &&
                                                     ::setresgid(account_uid, account_uid, account_uid) == 0 &&
                                                     ::setresuid(account_uid, account_uid, account_uid) == 0);
                // After setresuid to a nonzero uid the account holds no capabilities, so only root
                // rows without tracing need drop_tracing.
                return identity && (r.tracing || r.account || drop_tracing()) &&
                       ::prctl(PR_SET_DUMPABLE, r.flag, 0, 0, 0) == 0;
            },
            children.pids());
        ASSERT_GT(pid, 0);
        EXPECT_EQ(std::string(to_string(nrvtest::dumpable(pid))), to_string(r.expected));
        children.end(pid);
        EXPECT_EQ(std::string(to_string(nrvtest::dumpable(pid))), "unknown") << "gone";
    }
}

}  // namespace
