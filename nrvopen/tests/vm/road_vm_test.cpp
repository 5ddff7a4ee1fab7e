// The main road of a user's disk as the desktop walks it, on the real krtcc
// driver and GOST modules in the test VM: the administrator creates the
// disk through the proxy, the tray opens the user's session without a
// password and secures it, the disk is mounted and written, and the end of
// the tray takes the proxy down, whose Close makes the daemon release the
// disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/session_iface.h"
#include "database/entry_info.h"
#include "database/requests.h"
#include "disk_steps.h"
#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "support/workstation.h"

namespace {

namespace fs = std::filesystem;
namespace in = dbus_iface::session;
using nrvtest::account;
using nrvtest::client_answer;
using nrvtest::sandbox_process;
using nrvtest::test_client;
using byte_vector = std::vector<unsigned char>;
using namespace nrvtest::vm;

constexpr const char* spawned = "SPAWNED_FROM_PROCESS=YES";
constexpr std::uint64_t disk_size = 16 << 20;
constexpr unsigned status_true = 1;
// GetStatus: the disk's stored state.
const byte_vector disk_mounted{2, 0, 0, 0};
const byte_vector disk_unmounted{3, 0, 0, 0};
const std::string marker = "what only the owner of the disk reads back";

// A request through the proxy with the time a disk's work takes under
// emulation; an empty payload is a request without one.
client_answer slow_call(test_client& client, const dbus_iface::iface& method, const byte_vector& payload = {})
{
    return client.ask(
        {"call", method.path(), method.interface(), method.method(), payload.empty() ? "-" : hex(payload)}, 600000);
}

// The disk's identifier, from the daemon's GetInfo as the proxy relays it.
std::string uuid_of(test_client& client)
{
    const client_answer info = client.call(in::status::get_info());
    EntryInfo entry;
    entry.deserialize(info.payload);
    return info.ok && entry.is_extend() ? entry.disk.uuid : std::string();
}

bool holds(const byte_vector& bytes, const std::string& text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

bool released(const std::string& image)
{
    return krtcc_devices().empty() && loops_over(image).empty();
}

class Road : public testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "runs as root in the test VM";
        ASSERT_TRUE(fs::exists(KRTCC_CONTROL_PATH)) << "the VM's command inserts krtcc before the tests";
        m_ws = std::make_unique<nrvtest::workstation>();
        // Where the daemon puts images: root's, writable by root alone.
        ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
    }

    void TearDown() override
    {
        if (!m_ws)
            return;
        for (const auto& entry : m_ws->journal().entries())
            for (const std::string& password : {m_ws->admin_password(), m_password})
                EXPECT_EQ(entry.message().find(password), std::string::npos) << entry.message();
        // One fault must not leave the driver held for the script's checks.
        if (!krtcc_devices().empty()) {
            EXPECT_TRUE(release_everything({})) << "the machine is not the test VM";
        }
    }

    std::unique_ptr<nrvtest::workstation> m_ws;
    const std::string m_password = "alice secret";
};

TEST_F(Road, TheTraysSessionMountsTheDiskAndItsEndReleasesIt)
{
    const account alice = m_ws->add_user("alice", m_password);
    const std::string image = std::string(nrvpath::vd_image_dir) + "/alice.img";
    const std::string dir = mount_dir("alice");

    // Both openers run one installed copy of nrvopen, which the tray's
    // start below needs by its path.
    const std::string program = m_ws->sandbox().install_program(nrvtest::nrvopen_program());

    // The administrator's own session, opened by hand, creates the disk.
    {
        const account& admin = m_ws->admin();
        sandbox_process& opener =
            m_ws->sandbox().start(m_ws->as_account(admin, {program, "-p", m_ws->admin_password()}));
        ASSERT_EQ(opener.wait(120000), 0) << opener.err();
        ASSERT_EQ(opener.err(), "Success\n");
        test_client client = m_ws->proxy_client(admin);
        const client_answer opened = client.open();
        ASSERT_TRUE(opened.ok) << opened.describe();
        const client_answer created = slow_call(client, in::disk_manage::admin::create(),
                                                Container::Disk("alice", image, "ext4", disk_size).serialize());
        ASSERT_TRUE(created.ok) << "Create: " << created.describe();
        EXPECT_TRUE(released(image));
        struct stat st {};
        ASSERT_EQ(::stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // The tray starts the opener without a password and stays, as the
    // proxy's watched parent, until it ends.
    sandbox_process& tray = m_ws->sandbox().start({"/bin/sh", "-c",
                                                   "/usr/bin/env " + m_ws->desktop_of(alice).address_entry() + " " +
                                                       spawned + " " + program + " && exec sleep 600"},
                                                  alice);
    sandbox_process& proxy = m_ws->proxy_of(alice);
    test_client client = m_ws->proxy_client(alice);
    ASSERT_TRUE(client.open().ok);
    EXPECT_EQ(client.call(in::service::get_secure()).status, 2u);

    const client_answer secured = client.call(in::service::establish_safe(), bytes_of(m_password));
    ASSERT_TRUE(secured.ok) << "EstablishSafe: " << secured.describe();
    EXPECT_EQ(client.call(in::service::get_secure()).status, status_true);

    // Mount and the proxy's unmount.
    const client_answer mounted = slow_call(client, in::disk_manage::user::mount());
    ASSERT_TRUE(mounted.ok) << "Mount: " << mounted.describe();
    EXPECT_EQ(mount_at(dir).source.rfind("/dev/krtcc", 0), 0u) << mount_at(dir).source;
    EXPECT_EQ(client.call(in::disk_manage::user::get_status()).payload, disk_mounted);
    const client_answer unmounted = slow_call(client, in::disk_manage::user::unmount());
    ASSERT_TRUE(unmounted.ok) << "Unmount: " << unmounted.describe();
    EXPECT_EQ(client.call(in::disk_manage::user::get_status()).payload, disk_unmounted);
    EXPECT_TRUE(released(image));

    // MountUuid by the identifier GetInfo gives through the proxy; the key
    // is the proxy's to add.
    const std::string uuid = uuid_of(client);
    ASSERT_FALSE(uuid.empty());
    const client_answer by_uuid = slow_call(client, in::disk_manage::user::mount_uuid(), disk_control(uuid));
    ASSERT_TRUE(by_uuid.ok) << "MountUuid: " << by_uuid.describe();
    EXPECT_EQ(mount_at(dir).source.rfind("/dev/krtcc", 0), 0u) << mount_at(dir).source;
    EXPECT_EQ(krtcc_devices().size(), 1u);
    EXPECT_EQ(loops_over(image).size(), 1u);

    // The user writes a file as the user.
    sandbox_process& writer = m_ws->sandbox().start(
        {"/bin/sh", "-c", "mkdir \"$1/notes\" && printf '%s' \"$2\" > \"$1/notes/marker.txt\" && sync", "sh", dir,
         marker},
        alice);
    EXPECT_EQ(writer.wait(60000), 0) << writer.err();
    {
        // Closed before the end: the daemon's unmount ends whoever holds a
        // file of the disk, this test included.
        std::ifstream back(dir + "/notes/marker.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), std::istreambuf_iterator<char>()), marker);
    }

    // The tray ends: the proxy sees its parent gone, stops, and its Close
    // makes the daemon unmount the disk and remove its devices.
    client.finish();
    ASSERT_TRUE(tray.signal(SIGKILL));
    EXPECT_NE(tray.wait(), sandbox_process::still_running);
    EXPECT_TRUE(m_ws->proxy_gone(alice, proxy, 30000));
    EXPECT_TRUE(m_ws->saw_system_close(alice, 30000));
    bool gone = false;
    for (int waited = 0; !(gone = released(image) && mount_at(dir).source.empty()) && waited < 60000; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(gone) << "still mounted from " << mount_at(dir).source;
    EXPECT_TRUE(krtcc_devices().empty());
    EXPECT_TRUE(loops_over(image).empty());

    // What reached the image is ciphertext: the driver's header, no trace of
    // the file or its name.
    const byte_vector bytes = nrvtest::file_bytes(image);
    ASSERT_EQ(bytes.size(), disk_size);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "KRTCCHDR");
    EXPECT_FALSE(holds(bytes, marker));
    EXPECT_FALSE(holds(bytes, "marker.txt"));
}

}  // namespace
