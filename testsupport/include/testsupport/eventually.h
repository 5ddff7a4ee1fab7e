#pragma once

#include <chrono>
#include <thread>

namespace nrvtest {

// Waits until pred() holds or the limit passes, for effects that the kernel
// completes after the call that asked for them; true when pred() held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace nrvtest
