/*
 * Serves the stalled FUSE mount. The constructor opens /dev/fuse, mounts on the directory with
 * that descriptor named in the options, and starts a thread that answers requests until the
 * eventfd m_stop is written or the device reports an error. Requests to be held are counted and
 * never answered. release() first aborts the connection through the fusectl file system so that
 * held requests fail. It then stops and joins the thread, closes both descriptors and detaches the
 * mount. Only the thread touches m_looked; the atomic counters are read from other threads.
 */
#include "testsupport/stalled_fuse.h"

#include "testsupport/fuse_answer.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace nrvtest {

namespace {

constexpr std::uint64_t root_node = FUSE_ROOT_ID;
constexpr std::uint64_t file_node = 2;
constexpr std::uint64_t file_size = 4 * 4096;
// Nothing is looked up or read again for the test's life.
constexpr std::uint64_t forever = 86400;

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("stalled fuse: " + what + ": " + std::strerror(errno));
}

fuse_attr attributes(std::uint64_t node)
{
    fuse_attr attr{};
    attr.ino = node;
    attr.nlink = node == root_node ? 2 : 1;
    attr.mode = node == root_node ? (S_IFDIR | 0755) : (S_IFREG | 0444);
    attr.size = node == root_node ? 0 : file_size;
    // For the file, 16384 bytes give 32 blocks of 512.
    attr.blocks = attr.size / 512;
    attr.blksize = 4096;
    return attr;
}

}  // namespace

stalled_fuse::stalled_fuse(const std::string& dir, holds what) : m_dir(dir), m_holds(what)
{
    m_device = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (m_device < 0)
        fail("/dev/fuse");
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    if (m_stop < 0) {
        ::close(m_device);
        fail("eventfd");
    }
    // rootmode is the octal type bits of a directory, user_id and group_id 0 make root the
    // mounter, and allow_other lets every account use the mount.
    const std::string options = "fd=" + std::to_string(m_device) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (::mount("nrvtest", dir.c_str(), "fuse.nrvtest", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        ::close(m_device);
        ::close(m_stop);
        fail("mount on " + dir);
    }
    m_mounted = true;
    // The thread starts once the mount exists; the kernel's FUSE_INIT waits in the device until
    // the thread reads it.
    m_server = std::thread([this] { serve(); });
    // The connection's number in the control file system: the minor of the
    // mount's device.
    struct stat st {};
    // If stat fails, m_connection stays -1 and abort_connection() does nothing, so only closing
    // the device ends the connection.
    if (::stat(dir.c_str(), &st) == 0)
        m_connection = static_cast<int>(minor(st.st_dev));
}

stalled_fuse::~stalled_fuse()
{
    release();
}

void stalled_fuse::abort_connection()
{
    // Through the control file system: a forked process that kept a copy
    // of the device's descriptor (and sits in the kernel because of this
    // very file system) would keep the connection alive past a close.
    char control[] = "/tmp/nrvtest-fusectl-XXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array.
    if (m_connection < 0 || ::mkdtemp(control) == nullptr)
        return;
    if (::mount("fusectl", control, "fusectl", 0, nullptr) == 0) {
        const std::string abort = std::string(control) + "/" + std::to_string(m_connection) + "/abort";
        const int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, "1", 1);
            ::close(fd);
        }
        ::umount2(control, MNT_DETACH);
    }
    ::rmdir(control);
}

void stalled_fuse::release()
{
    // Aborting first makes every held request fail, so processes stuck in this file system come
    // free before the join and the unmount.
    if (m_mounted)
        abort_connection();
    if (m_server.joinable()) {
        const std::uint64_t one = 1;
        // Any value written to the eventfd wakes the thread's poll, and serve() returns on
        // m_stop's revents.
        [[maybe_unused]] const ssize_t n = ::write(m_stop, &one, sizeof(one));
        m_server.join();
    }
    // Without the control file system, the last descriptor of the device
    // going ends the connection.
    if (m_device >= 0)
        ::close(m_device);
    m_device = -1;
    if (m_stop >= 0)
        ::close(m_stop);
    m_stop = -1;
    if (m_mounted)
        ::umount2(m_dir.c_str(), MNT_DETACH);
    m_mounted = false;
}

void stalled_fuse::serve()
{
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
    for (;;) {
        pollfd wait[2] = {{m_device, POLLIN, 0}, {m_stop, POLLIN, 0}};
        // Any poll failure other than an interrupted call ends serving.
        if (::poll(wait, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (wait[1].revents != 0 || (wait[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return;
        const ssize_t n = ::read(m_device, buffer.data(), buffer.size());
        // These errors leave the connection alive, so the loop goes back to poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
            continue;
        // A shorter result, including any other read error such as one after the abort, ends the
        // thread.
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof(in));
        const char* body = buffer.data() + sizeof(in);
        switch (in.opcode) {
        case FUSE_INIT:
            fuse_answer_init(m_device, in.unique, body, static_cast<std::size_t>(n) - sizeof(in));
            break;
        case FUSE_LOOKUP: {
            // The body of a lookup is the NUL-terminated name; only "file" in the root exists.
            if (in.nodeid != root_node || std::strcmp(body, "file") != 0) {
                fuse_answer(m_device, in.unique, ENOENT, nullptr, 0);
                break;
            }
            fuse_entry_out entry{};
            entry.nodeid = file_node;
            entry.entry_valid = forever;
            entry.attr_valid = forever;
            entry.attr = attributes(file_node);
            fuse_answer(m_device, in.unique, entry);
            break;
        }
        case FUSE_GETATTR: {
            // With opens_and_looks, only the first GETATTR is answered, and each later one is
            // counted and left waiting.
            if (m_holds == holds::opens_and_looks && m_looked) {
                ++m_opens_and_looks;
                break;
            }
            fuse_attr_out out{};
            // A validity of 0 makes the kernel ask again at every look, so every later look
            // reaches the held branch.
            out.attr_valid = m_holds == holds::opens_and_looks ? 0 : forever;
            m_looked = true;
            out.attr = attributes(in.nodeid);
            fuse_answer(m_device, in.unique, out);
            break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            if (m_holds == holds::opens_and_looks) {
                ++m_opens_and_looks;
                break;
            }
            fuse_open_out open{};
            open.fh = 1;
            // An open that dropped the cached pages would wait for the
            // page a held read keeps locked.
            open.open_flags = FOPEN_KEEP_CACHE;
            fuse_answer(m_device, in.unique, open);
            break;
        }
        case FUSE_READ:
            // Left unanswered: the reader stays in the kernel until the connection is aborted.
            ++m_reads;
            break;
        case FUSE_POLL:
            ++m_polls;
            break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
            // Error 0 with no body is the plain success these requests expect.
            fuse_answer(m_device, in.unique, 0, nullptr, 0);
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break;
        default:
            // Any other request fails with ENOSYS.
            fuse_answer(m_device, in.unique, ENOSYS, nullptr, 0);
            break;
        }
    }
}

}  // namespace nrvtest
