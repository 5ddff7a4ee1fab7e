// The command-line road of a workstation, told as a shell transcript, on the
// real krtcc driver and GOST modules in the test VM (scripts/demo.d/
// 55-tools.sh): the administrator opens a session, makes alice's key
// container and registers her from it, makes her disk; alice opens her
// session, mounts the disk, writes a file and reads it back, looks at her
// status and closes the session, which releases the disk. Each command runs
// at a terminal of its account's desktop; passwords are typed at the
// prompts, with echo off, and never shown. Exits 0 when every step did what
// it should.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "support/workstation.h"

namespace {

using nrvtest::account;
using nrvtest::step;

// What the terminal showed, as a person reads it: no carriage returns, and
// the spinner's turns taken out.
std::string readable(std::string text)
{
    for (const char* turn : {" -\r", " \\\r", " |\r", " /\r"})
        for (std::size_t at; (at = text.find(turn)) != std::string::npos;)
            text.erase(at, 3);
    std::string out;
    for (const char c : text)
        if (c != '\r')
            out += c;
    return out;
}

class road {
public:
    road()
    {
        if (::mkdir(nrvpath::vd_image_dir, 0755) != 0)
            throw std::runtime_error(std::string("/var/nrvvd: ") + std::strerror(errno));
        m_slow.timeout_ms = 900000;
        m_slow.step_timeout_ms = 120000;
    }

    nrvtest::workstation& ws() { return m_ws; }

    // One command as the account types it, shown as `command`; false, and
    // said, when it did not end with the expected status.
    bool run(const account& who, const std::string& command, const std::vector<std::string>& argv,
             const std::vector<step>& script = {}, int expected = 0)
    {
        std::printf("\n%s$ %s\n", who.login.c_str(), command.c_str());
        std::fflush(stdout);
        const nrvtest::tool_run r = m_ws.run_tool(who, argv, script, m_slow);
        std::printf("%s", readable(r.transcript).c_str());
        if (r.script_done && r.status == expected)
            return true;
        std::printf("!! exit status %d, expected %d%s\n", r.status, expected,
                    r.script_done ? "" : " (a prompt never came)");
        return false;
    }

private:
    nrvtest::workstation m_ws;
    nrvtest::tool_options m_slow;
};

std::string tool(const char* name)
{
    return nrvtest::tool_program(name);
}

bool walk()
{
    road r;
    nrvtest::workstation& ws = r.ws();
    const account admin = ws.admin();
    const account alice = ws.sandbox().add_account("alice");
    const std::string admin_password = ws.admin_password();
    const std::string alice_password = "alice's own secret";
    // The administrator's own folder for the container on its way to the
    // daemon, which deletes it once it has registered alice.
    const std::string key_dir = "/run/nadmin";
    const std::string container = key_dir + "/alice.key";
    if (::mkdir(key_dir.c_str(), 0700) != 0 || ::chown(key_dir.c_str(), admin.uid, admin.gid) != 0)
        throw std::runtime_error(key_dir + ": " + std::strerror(errno));

    const std::string opener = nrvtest::nrvopen_program();
    bool ok = r.run(admin, "nrvopen", {opener}, {{"Enter password: ", admin_password + "\n"}});
    ok = ok && r.run(admin, "nrvkey -f " + container, {tool("nrvkey"), "-f", container},
                     {{"Enter password: ", alice_password + "\n"}, {"Confirm password: ", alice_password + "\n"}});
    ok = ok && r.run(admin, "nrvmkuser -u alice -f " + container, {tool("nrvmkuser"), "-u", "alice", "-f", container});
    // The bus takes alice's policy, which the daemon wrote.
    if (ok)
        ws.sandbox().reload_bus();
    ok = ok && r.run(admin, "nrvmkdisk", {tool("nrvmkdisk")},
                     {{"Owner name: ", "alice\n"}, {"? [y|N]: ", "y"}, {"? [y|N]: ", "y"}, {"? [y|N]: ", "y"}});
    ok = ok && r.run(admin, "nrvstatus", {tool("nrvstatus")});

    const std::string file = std::string(nrvpath::vd_mount_dir) + "/alice/hello.txt";
    const std::string write_read = "echo 'written on the encrypted disk' > " + file + " && cat " + file;
    ok = ok && r.run(alice, "nrvopen", {opener}, {{"Enter password: ", alice_password + "\n"}});
    ok = ok && r.run(alice, "nrvmount", {tool("nrvmount")});
    ok = ok && r.run(alice, write_read, {"/bin/sh", "-c", write_read});
    ok = ok && r.run(alice, "nrvstatus", {tool("nrvstatus")});
    ok = ok && r.run(alice, "nrvclose", {tool("nrvclose")});

    // The proxy's end made the daemon unmount the disk and remove its
    // devices.
    bool released = false;
    for (int waited = 0; ok && !(released = nrvtest::vm::krtcc_devices().empty()) && waited < 60000; waited += 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (ok)
        std::printf("\n%s\n",
                    released ? "The disk is released: no krtcc device is left." : "!! a krtcc device is still there");
    return ok && released && r.run(admin, "nrvclose", {tool("nrvclose")});
}

}  // namespace

int main()
{
    try {
        const bool ok = walk();
        std::printf("\n%s\n", ok ? "The road went through." : "!! The road stopped.");
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::printf("!! %s\n", e.what());
        return 1;
    }
}
