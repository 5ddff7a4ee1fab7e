// nrvctld-release: the users' disks taken down at the machine's shutdown.
//
// The daemon's own stop leaves every disk mounted, so that a restart of the
// daemon (an upgrade, a crash) never takes a disk away from its user: the
// new daemon adopts what the old one left. At the machine's shutdown the
// disks must go before the file systems that hold their images are
// unmounted; systemd runs this program then (nrvctld-release.service, whose
// stop only a shutdown brings, never a restart of nrvctld.service). It
// reads the database as the daemon does, ends the processes that use each
// mounted disk, unmounts it and releases its devices, and exits 0 when no
// disk is left mounted or attached.
//
// Never behind a daemon that serves: it would take down disks whose
// devices that daemon still names. It first takes the daemon's lock on
// the pid file, and with a daemon running ends with status 1, touching
// nothing.
#include <cstdio>

#include "daemon.h"
#include "daemon/locale.h"
#include "foundation/os.h"
#include "process.h"

int main(int argc, char* argv[])
{
    try {
        // It opens the database as the daemon does: the service password
        // and the database key are in its memory while it releases the
        // disks.
        if (!os::forbid_core_dumps()) {
            std::fprintf(stderr, "%s: the process cannot be made undumpable\n", argv[0]);
            return 1;
        }
        setup_locale();
        if (argc > 1) {
            std::fprintf(stderr, "Usage: %s\n", argv[0]);
            return 1;
        }
        std::error_code ec;
        if (!nrvctld::lock_pid_file(ec)) {
            nrvctld::report_pid_lock(argv[0], ec);
            return 1;
        }
        bool released = false;
        {
            // Gone before the libraries' exit handlers, as in the daemon.
            Daemon daemon;
            released = daemon.release_disks();
        }
        nrvctld::remove_pid();
        return released ? 0 : 1;
    } catch (...) {
        return 1;
    }
}
