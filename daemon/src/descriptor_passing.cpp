/*
 * Sends and receives one record with at most one descriptor over a socket: the descriptor travels
 * as SCM_RIGHTS control data beside the record's bytes, and take_record lands it in an owned_fd.
 */
#include "descriptor_passing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace sys {

bool send_record(int socket, const void* record, std::size_t size, int fd)
{
    iovec data{const_cast<void*>(record), size};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Room and alignment for exactly one int of control data; it is attached only when fd >= 0.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    ssize_t n;
    // Retried on EINTR; MSG_NOSIGNAL turns a gone peer into EPIPE rather than SIGPIPE.
    while ((n = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A short send or -1 both count as failure.
    return n == static_cast<ssize_t>(size);
}

ssize_t take_record(int socket, void* record, std::size_t size, owned_fd& fd)
{
    iovec data{record, size};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t n;
    // MSG_DONTWAIT gives EAGAIN rather than waiting; MSG_CMSG_CLOEXEC marks the received
    // descriptor close-on-exec.
    while ((n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    // Control data is read only when something arrived; only the first int of each SCM_RIGHTS
    // header is taken.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); n > 0 && header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(header), sizeof(int));
            fd = owned_fd(received);
        }
    }
    return n;
}

}  // namespace sys
