#pragma once

#include <sys/types.h>

#include <cstddef>

#include "owned_fd.h"

// A record and, beside it, at most one descriptor, as one message of a
// SOCK_SEQPACKET socket between the daemon and a child of its own (a
// scanner, a bounded step). Plain calls only: the child's side runs after
// a fork.
namespace sys {

// Sends the record, with fd beside it when fd >= 0; true once the whole
// record went.
bool send_record(int socket, const void* record, std::size_t size, int fd);

// Takes one message without waiting: its length (the record's size when it
// is whole), 0 at the end, -1 with errno (EAGAIN: none yet). A descriptor
// beside it, close-on-exec, lands in fd.
ssize_t take_record(int socket, void* record, std::size_t size, owned_fd& fd);

}  // namespace sys
