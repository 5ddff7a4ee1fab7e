#pragma once

namespace nrvtest {

// A TCP port on 127.0.0.1 that nothing listens on at the moment: bound
// once, then let go. 0 when the machine has none to give.
int free_port();

}  // namespace nrvtest
