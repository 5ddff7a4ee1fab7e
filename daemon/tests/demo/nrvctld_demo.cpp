// The daemon's part of the demonstration (scripts/demo.d): nrvctld, the
// product, in a sandbox of its own on a service file and a database made by
// the test data helper, until nrvinit makes them; an administrator's
// session, from the administrator's own account, registers a user from a
// container file of hers, lists the users and stops the daemon. Run as
// root; nothing of it stays on the machine.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "daemon_sandbox.h"
#include "database/requests.h"
#include "session/system_iface.h"

using namespace nrvtest;
namespace sys = dbus_iface::system;

namespace {

bool holds(const byte_vector& bytes, const std::string& text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

void show(const std::string& step, const client_answer& answer)
{
    std::printf("  %-44s %s\n", step.c_str(), answer.ok ? "ok" : answer.describe().c_str());
}

}  // namespace

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "nrvctld_demo: run it as root (it builds a sandbox)\n");
        return 1;
    }
    try {
        daemon_sandbox daemon;
        std::printf("  service.bin and database.bin made, administrator \"%s\"\n", daemon.admin().login.c_str());
        sandbox_process& run = daemon.start_daemon(daemon_build::product);
        std::printf("  nrvctld started (pid %d), owns ru.corvane.server\n", static_cast<int>(run.pid()));
        const account alice = daemon.sandbox().add_account("alice");
        // The administrator's session comes from her own account, and the
        // daemon reads the container with its rights: she keeps the file,
        // as the key tool writes it, in a directory of hers.
        const std::string file = daemon.sandbox().write_own_file(daemon.admin(), "alice.container",
                                                                 daemon.data().make_user_container("alice's password"));
        std::printf("  alice's key container written by %s: %s (0600)\n", daemon.admin().login.c_str(), file.c_str());

        test_client admin = daemon.admin_session();
        std::printf("  administrator's secure session open\n");
        const client_answer added =
            admin.call(sys::user_manage::admin::add(), Container::Profile(alice.login, file).serialize());
        show("Add alice (from her container file)", added);
        std::printf("  %-44s %s\n", "  container file left:", ::access(file.c_str(), F_OK) == 0 ? "yes" : "no");
        const client_answer listed = admin.call(sys::status::get_list());
        show("GetList", listed);
        if (listed.ok)
            std::printf("  %-44s alice %s, %s %s\n", "  listed:", holds(listed.payload, "alice") ? "yes" : "no",
                        daemon.admin().login.c_str(), holds(listed.payload, daemon.admin().login) ? "yes" : "no");
        const client_answer stopped = admin.call(sys::control::stop());
        show("Stop", stopped);
        const int status = run.wait();
        std::printf("  nrvctld exited with %d; alice in database.bin: %s\n", status,
                    daemon.registered(alice.login) ? "yes" : "no");
        return added.ok && listed.ok && stopped.ok && status == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nrvctld_demo: %s\n", e.what());
        return 1;
    }
}
