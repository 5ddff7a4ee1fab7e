// nrvtest_careless_fuse DEVICE DIRECTORY [ignored...]: what a FUSE mount
// helper for a file system without Unix owners does with a block device
// (mount.<type> DEVICE DIRECTORY -o OPTIONS, as libmount runs it): a
// "fuseblk" file system of the device on the directory, with allow_other,
// whose empty root is root's with mode 0777, and which takes every change of
// owner or mode and keeps none. The kernel checks modes itself
// (default_permissions), so what the root shows is what every account gets.
//
// The program mounts, leaves a server process behind (as such helpers do)
// and exits 0; the server answers over /dev/fuse, without libfuse, until the
// file system is unmounted. Exits 1 when it cannot mount.
#include "testsupport/fuse_answer.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nrvtest::fuse_answer;
using nrvtest::fuse_answer_init;

fuse_attr root_attributes()
{
    fuse_attr attr{};
    attr.ino = FUSE_ROOT_ID;
    attr.nlink = 2;
    attr.mode = S_IFDIR | 0777;
    attr.blksize = 4096;
    return attr;
}

void serve(int device)
{
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
    for (;;) {
        const ssize_t n = ::read(device, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
            continue;
        // ENODEV: unmounted, the connection is over.
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
            return;
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof(in));
        const char* body = buffer.data() + sizeof(in);
        switch (in.opcode) {
        case FUSE_INIT:
            fuse_answer_init(device, in.unique, body, static_cast<std::size_t>(n) - sizeof(in));
            break;
        case FUSE_GETATTR:
        case FUSE_SETATTR: {
            // A change of owner or mode is taken, and the attributes stay
            // as they were: nothing is cached, so every look asks again.
            fuse_attr_out out{};
            out.attr = root_attributes();
            if (in.nodeid != FUSE_ROOT_ID) {
                fuse_answer(device, in.unique, ENOENT, nullptr, 0);
                break;
            }
            fuse_answer(device, in.unique, out);
            break;
        }
        case FUSE_LOOKUP:
            fuse_answer(device, in.unique, ENOENT, nullptr, 0);
            break;
        case FUSE_OPENDIR: {
            fuse_open_out open{};
            open.fh = 1;
            fuse_answer(device, in.unique, open);
            break;
        }
        case FUSE_READDIR:
        case FUSE_RELEASEDIR:
        case FUSE_ACCESS:
        case FUSE_FLUSH:
            fuse_answer(device, in.unique, 0, nullptr, 0);
            break;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.frsize = 4096;
            out.st.namelen = 255;
            fuse_answer(device, in.unique, out);
            break;
        }
        case FUSE_DESTROY:
            fuse_answer(device, in.unique, 0, nullptr, 0);
            return;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            break;
        default:
            fuse_answer(device, in.unique, ENOSYS, nullptr, 0);
            break;
        }
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DEVICE DIRECTORY\n", argv[0]);
        return 1;
    }
    const int device = ::open("/dev/fuse", O_RDWR);
    if (device < 0) {
        std::perror("/dev/fuse");
        return 1;
    }
    const std::string options = "fd=" + std::to_string(device) +
                                ",rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions,blksize=4096";
    if (::mount(argv[1], argv[2], "fuseblk", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        std::perror("mount");
        return 1;
    }
    const pid_t server = ::fork();
    if (server < 0) {
        std::perror("fork");
        ::umount2(argv[2], MNT_DETACH);
        return 1;
    }
    if (server == 0) {
        // Nothing of its mounter's is kept open: a pipe the mounter reads
        // would never end.
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(null, fd);
        if (null > 2)
            ::close(null);
        if (device > 3)
            ::close_range(3, static_cast<unsigned>(device) - 1, 0);
        ::close_range(static_cast<unsigned>(device) + 1, ~0U, 0);
        serve(device);
        ::_exit(0);
    }
    return 0;
}
