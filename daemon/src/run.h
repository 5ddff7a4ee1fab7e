#pragma once

#include <memory>

class Daemon;

// The process's one daemon. Empty until it is built (a SIGTERM that arrives
// before then is ignored), then kept until main returns.
extern std::shared_ptr<Daemon> daemon_ptr;

namespace nrvctld {

// Builds the daemon, writes the pid file, starts it and serves until a
// stop; the pid file is gone when it returns. The exit status: 0 after a
// stop, 1 when the daemon could not be built or started or when the bus
// connection was lost.
int daemon();

}  // namespace nrvctld
