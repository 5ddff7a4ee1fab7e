#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "session/transfer_session.h"

// SetAuthData costs a password derivation on the daemon's only thread, and
// any account may call it: without a limit one account could keep the
// daemon busy for everyone. Two limits, both decided before any crypto:
//   - one SetAuthData per Open of a session; a peer makes one per session
//     it opens, so a repeat is refused;
//   - per caller uid, a budget of handshakes reaching the derivation in a
//     window of time; uid 0 is not limited (the administrator's tools and
//     the system's own services run as root).
// The budget's window starts at the first handshake it counts and lasts a
// fixed time; past it the count starts again.
class handshake_budget {
public:
    using clock = std::chrono::steady_clock;

    static constexpr unsigned handshakes_per_window = 8;
    static constexpr clock::duration window = std::chrono::seconds(10);

    enum class verdict {
        admitted,
        refused,
        // Refused, and the first refusal of its window: the one to log.
        refused_first,
    };

    // The session opened: its next SetAuthData is its first again.
    void opened(const transfer_session& session);
    // Whether the session already reached the derivation since its Open.
    bool repeated(const transfer_session& session) const;
    // The session reaches the derivation now.
    void reached(const transfer_session& session);

    // Counts one handshake of uid at now, unless its budget is spent.
    verdict admit(uid_t uid, clock::time_point now);

private:
    struct window_state {
        clock::time_point start;
        unsigned count = 0;
        bool warned = false;
    };

    // Sessions live in the server's table and never move, but one that left
    // may have its place taken by a new session: the id, which is never
    // given twice, tells them apart. Entries of sessions that left are
    // dropped once there are many; the budget still holds then.
    std::unordered_map<const transfer_session*, std::uint64_t> m_reached;
    std::unordered_map<uid_t, window_state> m_windows;
};
