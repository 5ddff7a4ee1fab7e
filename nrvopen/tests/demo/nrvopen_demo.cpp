// The session opener's main road for scripts/demo.d/50-nrvopen.sh, inside
// the test VM with the real krtcc and GOST modules: the administrator's
// proxy creates alice's disk, the tray opens alice's session without a
// password and secures it with EstablishSafe, the proxy mounts the disk
// (Mount, then MountUuid), alice writes a file, and the tray's end takes
// the proxy down, whose Close makes the daemon release the disk. Run as
// root in the VM; the sandbox keeps it off the machine's own paths.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "client/session_iface.h"
#include "database/entry_info.h"
#include "database/requests.h"
#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "support/workstation.h"

using namespace nrvtest;
using namespace nrvtest::vm;
namespace in = dbus_iface::session;

namespace {

// Written to the mounted disk and later searched for in the raw image file: finding it there would
// mean it was stored in plain text.
const std::string text = "Hello from alice's encrypted disk.";

// A request through the proxy with the time a disk's work takes under
// emulation; an empty payload is a request without one.
client_answer slow_call(test_client& client, const dbus_iface::iface& method, const byte_vector& payload = {})
{
    // "-" stands for an absent payload, and the long time-out covers disk work under emulation.
    return client.ask(
        {"call", method.path(), method.interface(), method.method(), payload.empty() ? "-" : hex(payload)}, 600000);
}

// The disk's identifier, from the daemon's GetInfo as the proxy relays it.
std::string uuid_of(test_client& client)
{
    const client_answer info = client.call(in::status::get_info());
    EntryInfo entry;
    entry.deserialize(info.payload);
    // Empty unless the call succeeded and the entry carries extended disk data.
    return info.ok && entry.is_extend() ? entry.disk.uuid : std::string();
}

bool show(const char* step, const client_answer& answer)
{
    // Prints the step in a 56-column field, then "ok" or the answer's description. The return
    // value lets steps chain with || and stop at the first failure.
    std::printf("  %-56s %s\n", step, answer.ok ? "ok" : answer.describe().c_str());
    return answer.ok;
}

void note(const char* what, const std::string& value)
{
    std::printf("  %-56s %s\n", what, value.c_str());
}

std::string trimmed(std::string text)
{
    // Strips trailing newlines so a process's stderr fits on one note line.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string devices(const std::string& image)
{
    // Counts the krtcc devices and the loop devices backed by the image, used to show the disk is
    // held and later released.
    return std::to_string(krtcc_devices().size()) + " krtcc devices, " + std::to_string(loops_over(image).size()) +
           " loop devices over the image";
}

int road()
{
    // ws provides the daemon, the sandbox, the accounts and the proxy clients used by every step.
    workstation ws;
    ::mkdir(nrvpath::vd_image_dir, 0755);
    std::printf("  nrvctld (test build) serving on a private system bus, pid %d; krtcc loaded\n",
                static_cast<int>(ws.daemon().pid()));
    const account alice = ws.add_user("alice", "alice secret");
    const std::string image = std::string(nrvpath::vd_image_dir) + "/alice.img";
    const std::string dir = mount_dir("alice");
    note("alice registered by the administrator", "uid " + std::to_string(alice.uid));

    const std::string program = ws.sandbox().install_program(nrvopen_program());
    sandbox_process& opener = ws.sandbox().start(ws.as_account(ws.admin(), {program, "-p", ws.admin_password()}));
    // The administrator's session must open with exit 0 before its proxy can be reached.
    const int opened = opener.wait(120000);
    note("nrvopen -p ... (administrator nadmin)", "exit " + std::to_string(opened) + ", " + trimmed(opener.err()));
    if (opened != 0)
        return 1;
    {
        // The block ends the administrator's client before the user's tray starts.
        test_client admin = ws.proxy_client(ws.admin());
        if (!show("Start on nadmin's proxy", admin.open()) ||
            !show("Create /var/nrvvd/alice.img, ext4, 16 MiB (proxy)",
                  slow_call(admin, in::disk_manage::admin::create(),
                            Container::Disk("alice", image, "ext4", 16 << 20).serialize())))
            return 1;
    }

    // The shell sets the session bus address and SPAWNED_FROM_PROCESS, runs the opener without a
    // password, and then becomes a long sleep. The sleeping process is the program that started
    // the opener, so killing it later is what ends the proxy.
    sandbox_process& tray = ws.sandbox().start({"/bin/sh", "-c",
                                                "/usr/bin/env " + ws.desktop_of(alice).address_entry() +
                                                    " SPAWNED_FROM_PROCESS=YES " + program + " && exec sleep 600"},
                                               alice);
    sandbox_process& proxy = ws.proxy_of(alice);
    note("alice's tray ran nrvopen without a password", "proxy pid " + std::to_string(proxy.pid()));
    test_client client = ws.proxy_client(alice);
    if (!show("Start on alice's proxy", client.open()))
        return 1;
    // Printed before and after EstablishSafe; status 1 reads as true.
    note("GetIsSecure", client.call(in::service::get_secure()).status == 1 ? "true" : "false");
    if (!show("EstablishSafe with alice's password",
              client.call(in::service::establish_safe(), bytes_of("alice secret"))))
        return 1;
    note("GetIsSecure", client.call(in::service::get_secure()).status == 1 ? "true" : "false");
    if (!show("Mount (the proxy opens the disk key)", slow_call(client, in::disk_manage::user::mount())))
        return 1;
    note("  mounted:", mount_at(dir).source + " on " + dir);
    // Unmounting after Mount lets MountUuid mount the same disk again.
    if (!show("Unmount", slow_call(client, in::disk_manage::user::unmount())))
        return 1;
    const std::string uuid = uuid_of(client);
    if (!show(("MountUuid " + uuid).c_str(),
              slow_call(client, in::disk_manage::user::mount_uuid(), disk_control(uuid))))
        return 1;
    note("  mounted:", mount_at(dir).source + " on " + dir + "; " + devices(image));
    // The arguments after "sh" become $1 (the mount directory) and $2 (the text), and sync pushes
    // the write down to the image.
    sandbox_process& writer = ws.sandbox().start(
        {"/bin/sh", "-c", "printf '%s\\n' \"$2\" > \"$1/hello.txt\" && sync", "sh", dir, text}, alice);
    note("alice wrote /nrv/alice/hello.txt", writer.wait(60000) == 0 ? "\"" + text + "\"" : "FAILED " + writer.err());
    // The client is finished before the tray is killed.
    client.finish();

    // SIGKILL gives the tray no chance to clean up, so the proxy must notice by itself that the
    // tray is gone.
    tray.signal(SIGKILL);
    tray.wait();
    note("the tray ended (SIGKILL)", "");
    const bool stopped = ws.proxy_gone(alice, proxy, 30000);
    // The daemon must also see the proxy's Close, which is what releases the disk.
    const bool closed = ws.saw_system_close(alice, 30000);
    note("  the proxy stopped, the daemon saw its Close", stopped && closed ? "yes" : "NO");
    bool released = false;
    // Polls every 100 ms for up to 60000: the disk counts as released only when no krtcc device,
    // no loop over the image and no mount remain.
    for (int waited = 0; !released && waited < 60000; waited += 100) {
        released = krtcc_devices().empty() && loops_over(image).empty() && mount_at(dir).source.empty();
        if (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    note("  afterwards:",
         (mount_at(dir).source.empty() ? "nothing on " + dir + "; " : "still mounted; ") + devices(image));

    const byte_vector bytes = file_bytes(image);
    // clean is true when the written text does not appear anywhere in the image's bytes.
    const bool clean = std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) == bytes.end();
    note("the image starts with", std::string(bytes.begin(), bytes.begin() + 8));
    note("the text written appears in the image", clean ? "no" : "YES");
    // Exits 0 only when the proxy stopped, the Close was seen, the disk was released and the text
    // was not found.
    return stopped && closed && released && clean ? 0 : 1;
}

}  // namespace

int main()
{
    // Building the sandbox needs root.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "nrvopen_demo: run it as root in the test VM (it builds a sandbox)\n");
        return 1;
    }
    try {
        return road();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nrvopen_demo: %s\n", e.what());
        return 1;
    }
}
