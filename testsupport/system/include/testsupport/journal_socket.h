#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nrvtest {

// Journal priorities as GLib writes them (PRIORITY) for each level: a
// critical entry and a warning both carry 4, so a test tells them apart by
// their messages only.
namespace journal_priority {
inline constexpr int error = 3;
inline constexpr int critical = 4;
inline constexpr int warning = 4;
inline constexpr int info = 6;
}  // namespace journal_priority

// One entry as a program sent it: every field, by name.
struct journal_entry {
    std::map<std::string, std::string> fields;

    std::string field(const std::string& name) const;
    std::string message() const { return field("MESSAGE"); }
    std::string domain() const { return field("GLIB_DOMAIN"); }
    // PRIORITY as a number; -1 when absent or not a number.
    int priority() const;
};

using journal_match = std::function<bool(const journal_entry&)>;

// An entry of this priority and domain whose message contains text.
journal_match journal_line(int priority, const std::string& domain, const std::string& text);

// The journal's datagram socket, bound at path, and everything that reaches
// it: the native protocol ("KEY=value" lines, a binary-safe form for values
// holding a line break, and a sealed memory file passed alone when an entry
// is too large for one datagram). GLib's journal writer sends there.
//
// A thread drains the socket all the time. A sender blocks once the kernel's
// queue of the socket is full (ten datagrams on a machine without a tuned
// net.unix.max_dgram_qlen), so a daemon that logs while the test waits for
// its answer would otherwise hang.
class journal_socket {
public:
    // Throws std::runtime_error when the socket cannot be made.
    explicit journal_socket(const std::string& path);
    ~journal_socket();
    journal_socket(const journal_socket&) = delete;
    journal_socket& operator=(const journal_socket&) = delete;

    const std::string& path() const { return m_path; }

    // Everything received so far, in arrival order. Both first let the
    // reader take in what is already queued on the socket, so an entry a
    // process sent before it ended is counted once its end is seen.
    std::vector<journal_entry> entries() const;
    std::size_t count(const journal_match& match) const;
    // True as soon as an entry that matches has arrived (one that came
    // before the call counts); false once timeout_ms have passed.
    bool wait_for(const journal_match& match, int timeout_ms = 10000) const;
    // Forgets what was sent so far, once the reader has taken in what is
    // already queued on the socket, so that later counts start afresh.
    void clear();

private:
    void drain();
    // Waits, the lock held by the caller, until the socket's queue is empty
    // and the reader holds no datagram it has not filed yet.
    void settle(std::unique_lock<std::mutex>& lock) const;

    std::string m_path;
    int m_socket = -1;
    int m_stop = -1;
    // Set by the reader from the moment it wakes for a datagram until that
    // datagram is filed: with the socket's queue it tells settle() whether
    // anything sent is still on its way.
    std::atomic<bool> m_reading{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_arrived;
    std::vector<journal_entry> m_entries;
    std::thread m_reader;
};

}  // namespace nrvtest
