/*
 * Keeps the two SetAuthData limits. m_reached maps a session's address to its id so that a repeat
 * since Open can be spotted, and m_windows counts each uid's handshakes within a fixed window.
 */
#include "handshake_budget.h"

namespace {

// Past these sizes the tables shed what no longer counts.
constexpr std::size_t reached_limit = 1024;
constexpr std::size_t windows_limit = 256;

}  // namespace

void handshake_budget::opened(const transfer_session& session)
{
    m_reached.erase(&session);
}

bool handshake_budget::repeated(const transfer_session& session) const
{
    const auto found = m_reached.find(&session);
    // The id check tells a new session apart from one that left the same address.
    return found != m_reached.end() && found->second == session.id();
}

void handshake_budget::reached(const transfer_session& session)
{
    // The whole map is dropped at the limit, so sessions reached before the clear no longer read
    // as repeated.
    if (m_reached.size() >= reached_limit)
        m_reached.clear();
    m_reached[&session] = session.id();
}

handshake_budget::verdict handshake_budget::admit(uid_t uid, clock::time_point now)
{
    if (uid == 0)
        return verdict::admitted;
    if (m_windows.size() >= windows_limit) {
        // Only windows already over are erased; uids still inside theirs keep their counts.
        std::erase_if(m_windows, [now](const auto& entry) { return now - entry.second.start >= window; });
    }
    window_state& state = m_windows[uid];
    // With a limit of 8, handshakes at 0–2 s are admitted, the ninth at 3 s is refused_first, the
    // tenth refused, and one at 10 s or later starts a fresh window.
    if (state.count == 0 || now - state.start >= window)
        state = window_state{now, 0, false};
    if (state.count < handshakes_per_window) {
        ++state.count;
        return verdict::admitted;
    }
    if (state.warned)
        return verdict::refused;
    state.warned = true;
    return verdict::refused_first;
}
