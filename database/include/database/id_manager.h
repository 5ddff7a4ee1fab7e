#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_set>
#include <vector>

// Gives out user identifiers: the smallest released one first, else a fresh
// one. Identifiers start at 1; 0 is never given out.
class DatabaseIdManager {
public:
    DatabaseIdManager() = default;

    std::uint64_t obtain_id();
    void release_id(std::uint64_t id);

    std::vector<unsigned char> save() const;
    void load(const std::vector<unsigned char>& state);

    // Makes the allocator agree with the identifiers that entries hold, so a
    // stored state (which nothing checks) can never hand out one of them:
    // every one is marked used and dropped from the released ones, and the
    // next fresh identifier lies above all of them and above every released one.
    void reconcile(const std::vector<std::uint64_t>& in_use);

    std::uint64_t next_id() const { return m_next; }
    const std::unordered_set<std::uint64_t>& used() const { return m_used; }
    std::vector<std::uint64_t> released() const;

private:
    using min_queue = std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>>;

    std::uint64_t take_fresh();

    std::uint64_t m_next = 1;
    std::unordered_set<std::uint64_t> m_used;
    min_queue m_released;
};
