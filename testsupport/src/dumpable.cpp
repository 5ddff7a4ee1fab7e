#include "testsupport/dumpable.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace nrvtest {

namespace {

constexpr int readable = 0;
constexpr int refused = 1;
constexpr int failed = 2;

// The value after key on its line of a "status" file.
std::string field(const std::string& status, const std::string& key)
{
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    }
    return "";
}

// The real, effective and saved ids of a "Uid:" or "Gid:" line, when they
// are one id.
bool one_id(const std::string& ids_text, unsigned& id)
{
    std::istringstream ids(ids_text);
    unsigned real = 0;
    unsigned effective = 0;
    unsigned saved = 0;
    if (!(ids >> real >> effective >> saved) || real != effective || real != saved)
        return false;
    id = real;
    return true;
}

// In the forked child: only system calls, then _exit.
[[noreturn]] void probe(const std::string& cwd, unsigned uid, unsigned gid)
{
    // Another account's ids leave no capability behind.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(failed);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, caps) != 0)
        ::_exit(failed);
    const unsigned word = CAP_SYS_PTRACE / 32;
    const unsigned bit = 1u << (CAP_SYS_PTRACE % 32);
    caps[word].effective &= ~bit;
    caps[word].permitted &= ~bit;
    caps[word].inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, caps) != 0)
        ::_exit(failed);
    char target[256];
    if (::readlink(cwd.c_str(), target, sizeof(target)) >= 0)
        ::_exit(readable);
    ::_exit(errno == EACCES || errno == EPERM ? refused : failed);
}

}  // namespace

dump_state dumpable(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream in(dir + "/status");
    std::stringstream text;
    text << in.rdbuf();
    const std::string status = text.str();
    unsigned uid = 0;
    unsigned gid = 0;
    if (!one_id(field(status, "Uid:"), uid) || !one_id(field(status, "Gid:"), gid))
        return dump_state::unknown;
    // A process that may trace others can always be read without regard to
    // its flag only by one that may too.
    unsigned long long permitted = 0;
    std::istringstream(field(status, "CapPrm:")) >> std::hex >> permitted;
    if ((permitted >> CAP_SYS_PTRACE & 1) != 0)
        return dump_state::unknown;

    const std::string cwd = dir + "/cwd";
    const pid_t child = ::fork();
    if (child < 0)
        return dump_state::unknown;
    if (child == 0)
        probe(cwd, uid, gid);
    int result = 0;
    if (::waitpid(child, &result, 0) != child || !WIFEXITED(result))
        return dump_state::unknown;
    switch (WEXITSTATUS(result)) {
    case readable:
        return dump_state::dumpable;
    case refused:
        return dump_state::not_dumpable;
    default:
        return dump_state::unknown;
    }
}

const char* to_string(dump_state state)
{
    switch (state) {
    case dump_state::dumpable:
        return "dumpable";
    case dump_state::not_dumpable:
        return "not dumpable";
    case dump_state::unknown:
        break;
    }
    return "unknown";
}

}  // namespace nrvtest
