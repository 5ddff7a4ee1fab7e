// The daemon's disk road for scripts/demo.d/45-disks.sh, inside the test VM
// with the real krtcc and GOST modules: the administrator registers a user
// and creates the user's disk, the user's session mounts it on
// "/nrv/<user>" with the key the session opener recovers, a file is written
// and the disk unmounted; then the image shows only the driver's header and
// ciphertext, and its superblock decrypts under the user's key alone. Run
// as root in the VM; the sandbox keeps it off the machine's own paths.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "disk_steps.h"
#include "host/krtcc_storage.h"
#include "session/system_iface.h"

using namespace nrvtest;
using namespace nrvtest::vm;
namespace sys = dbus_iface::system;

namespace {

const std::string text = "Hello from alice's encrypted disk.";

bool show(const char* step, const client_answer& answer)
{
    std::printf("  %-52s %s\n", step, answer.ok ? "ok" : answer.describe().c_str());
    return answer.ok;
}

void dump(const byte_vector& bytes, std::size_t offset, std::size_t length)
{
    for (std::size_t row = offset; row < offset + length; row += 16) {
        std::printf("    %08zx ", row);
        for (std::size_t i = row; i < row + 16; ++i)
            std::printf(" %02x", bytes[i]);
        std::printf("  ");
        for (std::size_t i = row; i < row + 16; ++i)
            std::putchar(bytes[i] >= 32 && bytes[i] < 127 ? bytes[i] : '.');
        std::putchar('\n');
    }
}

bool holds(const byte_vector& bytes, const std::string& what)
{
    return std::search(bytes.begin(), bytes.end(), what.begin(), what.end()) != bytes.end();
}

int road()
{
    daemon_sandbox box;
    ::mkdir("/var/nrvvd", 0755);
    sandbox_process& daemon = box.start_daemon();
    std::printf("  nrvctld (test build) serving in its sandbox, pid %d; krtcc loaded\n",
                static_cast<int>(daemon.pid()));

    test_client admin = box.admin_session();
    disk_user alice;
    if (!show("Add alice (administrator's session)", register_user(box, admin, "alice", alice)))
        return 1;
    if (!show("Create /var/nrvvd/alice.img, ext4, 32 MiB", create_disk(admin, "alice", alice.image, "ext4", 32 << 20)))
        return 1;
    struct stat image {};
    ::stat(alice.image.c_str(), &image);
    std::printf("  %-52s mode %04o, owner uid %u (root's alone: alice never opens it)\n",
                "  the image:", image.st_mode & 07777, image.st_uid);

    test_client session = box.session(alice.who, "alice", alice.password);
    std::string error;
    const byte_vector key = recover_disk_key(session, alice.password, error);
    std::printf("  %-52s %s\n", "GetSymmetricMaterial, key out under the password",
                key.empty() ? error.c_str() : "32 bytes");
    if (key.empty() || !show("Mount (alice's session)", call(session, sys::disk_manage::user::mount(), key)))
        return 1;
    const mount_entry mounted = mount_at(mount_dir("alice"));
    std::printf("  %-52s %s on /nrv/alice (%s)\n", "  mounted:", mounted.source.c_str(), mounted.options.c_str());
    std::ofstream(mount_dir("alice") + "/hello.txt") << text << '\n';
    ::sync();
    std::printf("  %-52s \"%s\"\n", "  wrote /nrv/alice/hello.txt:", text.c_str());
    if (!show("Unmount", session.call(sys::disk_manage::user::unmount())))
        return 1;
    std::printf("  %-52s %zu krtcc devices, %zu loop devices over the image\n", "  afterwards:", krtcc_devices().size(),
                loops_over(alice.image).size());

    const byte_vector bytes = file_bytes(alice.image);
    std::printf("  The image, bytes 0-63: the driver's header (KRTCCHDR) and key history\n");
    dump(bytes, 0, 64);
    std::printf("  Backing sector 12 (device sector 2, ext4's superblock) as stored:\n");
    dump(bytes, 12 * 512, 64);
    std::uint8_t sector[512];
    std::memcpy(sector, bytes.data() + 12 * 512, sizeof(sector));
    krtcc_storage_decrypt(2, key.data(), 12, sector, 1);
    std::printf("  ... decrypted under alice's key: ext4 magic at byte 56 = %02x %02x (53 ef expected)\n", sector[56],
                sector[57]);
    const bool clean = !holds(bytes, text);
    std::printf("  The text written appears in the image: %s\n", clean ? "no" : "YES");
    return clean && sector[56] == 0x53 && sector[57] == 0xef ? 0 : 1;
}

}  // namespace

int main()
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "nrvctld_disk_demo: run it as root in the test VM (it builds a sandbox)\n");
        return 1;
    }
    try {
        return road();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nrvctld_disk_demo: %s\n", e.what());
        return 1;
    }
}
