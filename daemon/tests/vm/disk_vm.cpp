/*
 * Test fixture for the disk tests, run as root inside the test VM. SetUp records the loop devices
 * already attached, makes a sandbox and the image directory, and starts the daemon. TearDown
 * reports any krtcc device or new loop device left behind, clears them through release_everything,
 * reloads krtcc if a test unloaded it, and stops the daemon. The admin session is created lazily
 * and dropped whenever the daemon is started, stopped or killed, so it never outlives the daemon
 * it talked to.
 */
#include "disk_vm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "session/bus_names.h"
#include "session/system_iface.h"

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

namespace nrvtest::vm {

void DiskVm::SetUp()
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs as root in the test VM";
    ASSERT_TRUE(fs::exists(KRTCC_CONTROL_PATH)) << "the VM's command inserts krtcc before the tests";
    // TearDown flags only loops missing from this list, so loops attached before the test are not
    // blamed on it.
    for (const auto& [loop, backing] : attached_loops())
        m_loops_before.push_back(loop);
    m_box = std::make_unique<daemon_sandbox>();
    // Where nrvmkdisk puts images: root's, writable by root alone.
    ASSERT_EQ(::mkdir(nrvpath::vd_image_dir, 0755), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(start_daemon());
}

void DiskVm::TearDown()
{
    if (!m_box)
        return;
    // The admin session is dropped before the checks, so it holds nothing that could show up as a
    // leftover.
    m_admin.reset();
    bool left = false;
    for (const auto& device : krtcc_devices()) {
        ADD_FAILURE() << "krtcc device left: " << device;
        left = true;
    }
    for (const auto& [loop, backing] : attached_loops()) {
        if (std::find(m_loops_before.begin(), m_loops_before.end(), loop) != m_loops_before.end())
            continue;
        ADD_FAILURE() << "loop device left: " << loop << " over " << backing;
        left = true;
    }
    if (left) {
        // Cleanup runs only when something was left, and it keeps the loops recorded in SetUp.
        EXPECT_TRUE(release_everything(m_loops_before)) << "the machine is not the test VM";
    }
    if (m_krtcc_unloaded)
        load_krtcc();
    if (m_daemon != nullptr && m_daemon->running()) {
        m_daemon->signal(SIGTERM);
        EXPECT_EQ(m_daemon->wait(), 0) << m_daemon->err();
    }
    m_box.reset();
}

void DiskVm::start_daemon()
{
    // The administrator's session was with the daemon before.
    m_admin.reset();
    m_daemon = &m_box->start_daemon();
}

void DiskVm::stop_daemon()
{
    m_admin.reset();
    m_daemon->signal(SIGTERM);
    EXPECT_EQ(m_daemon->wait(), 0) << m_daemon->err();
}

void DiskVm::kill_daemon()
{
    m_admin.reset();
    m_daemon->signal(SIGKILL);
    m_daemon->wait();
    uid_t owner = 0;
    // Polls at 10 ms for at most 500 rounds, about 5 s, until no process owns the daemon's bus
    // name.
    for (int i = 0; i < 500 && m_box->sandbox().bus_uid(dbus::bus::server, owner); ++i)
        ::usleep(10000);
}

test_client& DiskVm::admin()
{
    if (!m_admin)
        m_admin = std::make_unique<test_client>(m_box->admin_session());
    return *m_admin;
}

disk_user DiskVm::add_user(const std::string& login)
{
    disk_user user;
    const client_answer added = register_user(*m_box, admin(), login, user);
    EXPECT_TRUE(added.ok) << "Add " << login << ": " << added.describe();
    // Add must delete the container file the administrator handed over.
    EXPECT_FALSE(fs::exists(user.container)) << "the daemon keeps no container it has registered";
    return user;
}

test_client DiskVm::session_of(const disk_user& user)
{
    return m_box->session(user.who, user.who.login, user.password);
}

byte_vector DiskVm::disk_key(test_client& session, const std::string& password)
{
    std::string error;
    byte_vector key = recover_disk_key(session, password, error);
    EXPECT_EQ(key.size(), 32u) << error;
    return key;
}

void DiskVm::mount(test_client& session, const disk_user& user)
{
    const byte_vector key = disk_key(session, user.password);
    const client_answer mounted = call(session, sys::disk_manage::user::mount(), key);
    ASSERT_TRUE(mounted.ok) << "Mount: " << mounted.describe();
}

int DiskVm::status_of(test_client& session)
{
    const client_answer answer = session.call(sys::disk_manage::user::get_status());
    EXPECT_TRUE(answer.ok) << "GetStatus: " << answer.describe();
    // Any payload that is not exactly 4 bytes gives -1.
    if (answer.payload.size() != 4)
        return -1;
    // Little-endian: {2, 0, 0, 0} gives 2. The top byte is cast to unsigned before the shift by
    // 24.
    return static_cast<int>(answer.payload[0] | answer.payload[1] << 8 | answer.payload[2] << 16 |
                            static_cast<unsigned>(answer.payload[3]) << 24);
}

void DiskVm::unload_krtcc()
{
    // O_NONBLOCK makes the unload fail rather than wait while the module is in use.
    ASSERT_EQ(::syscall(SYS_delete_module, "krtcc", O_NONBLOCK), 0) << std::strerror(errno);
    m_krtcc_unloaded = true;
}

void DiskVm::load_krtcc()
{
    const char* path = std::getenv("DAEMON_VM_KRTCC");
    ASSERT_NE(path, nullptr) << "DAEMON_VM_KRTCC names the built krtcc.ko";
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const long loaded = ::syscall(SYS_finit_module, fd, "", 0);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    ASSERT_EQ(loaded, 0) << std::strerror(error);
    m_krtcc_unloaded = false;
}

void expect_error(const client_answer& answer, int value, const std::string& category)
{
    EXPECT_FALSE(answer.ok);
    // A refused request must carry status 255 together with the expected error value and category.
    EXPECT_EQ(answer.status, 255u) << answer.describe();
    EXPECT_EQ(answer.error, value) << answer.describe();
    EXPECT_EQ(answer.category, category) << answer.describe();
}

}  // namespace nrvtest::vm
