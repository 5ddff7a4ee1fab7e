#pragma once

namespace network_timeout {

// A reply time-out in milliseconds: `count` units of `unit` ms, or -1 (the
// bus library's default) for a negative count.
template <int unit>
constexpr int timeout_cast(int count)
{
    return count < 0 ? -1 : count * unit;
}

}  // namespace network_timeout
