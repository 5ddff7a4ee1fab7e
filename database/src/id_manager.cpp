/*
 * Hands out nonzero 64-bit identifiers, reusing released ones from m_released before drawing fresh
 * ones from the m_next counter, and keeps every identifier handed out in m_used. save writes the
 * counter, the used set and the released queue as three items of one list, each identifier as 8
 * little-endian bytes. load reads them back. reconcile then adds the identifiers really in use,
 * drops released ones that are zero, repeated or in use, and moves the counter past all of them.
 */
#include "database/id_manager.h"

#include <algorithm>
#include <limits>

#include "database/record_items.h"

namespace {

constexpr std::uint64_t id_width = sizeof(std::uint64_t);
constexpr std::uint64_t last_id = std::numeric_limits<std::uint64_t>::max();

// Least significant byte first: 0x0102 becomes 02 01 00 00 00 00 00 00.
void append_id(std::vector<unsigned char>& out, std::uint64_t id)
{
    for (std::uint64_t i = 0; i < id_width; ++i)
        out.push_back(static_cast<unsigned char>(id >> (8 * i)));
}

template <class Sink>
void for_each_id(const std::vector<unsigned char>& packed, Sink sink)
{
    // A trailing group shorter than an identifier is ignored.
    for (std::size_t at = 0; at + id_width <= packed.size(); at += id_width) {
        std::uint64_t id = 0;
        for (std::uint64_t i = 0; i < id_width; ++i)
            id |= std::uint64_t{packed[at + i]} << (8 * i);
        sink(id);
    }
}

}  // namespace

std::uint64_t DatabaseIdManager::obtain_id()
{
    std::uint64_t id = 0;
    // Example: released holds 3, 3 and 5 with 3 in use; both 3s are popped and dropped, and 5 is
    // taken.
    while (id == 0 && !m_released.empty()) {
        const std::uint64_t candidate = m_released.top();
        m_released.pop();
        // A stored state may list an identifier twice or one still in use.
        if (candidate != 0 && !m_used.contains(candidate))
            id = candidate;
    }
    if (id == 0)
        id = take_fresh();
    m_used.insert(id);
    return id;
}

std::uint64_t DatabaseIdManager::take_fresh()
{
    // A counter of 0 or last_id counts as exhausted, so last_id itself never comes from the
    // counter. Example: used {1,2,4} and m_next 1 gives 3 and leaves m_next at 4.
    while (m_next != 0 && m_next != last_id && m_used.contains(m_next))
        ++m_next;
    if (m_next != 0 && m_next != last_id)
        return m_next++;
    // The counter cannot grow any further without wrapping to 0: take the
    // smallest identifier not in use. One always exists, as the used set is
    // finite.
    std::uint64_t id = 1;
    while (m_used.contains(id))
        ++id;
    return id;
}

void DatabaseIdManager::release_id(std::uint64_t id)
{
    // Only an identifier in use is queued, so releasing it twice queues it once.
    if (m_used.erase(id) != 0)
        m_released.push(id);
}

std::vector<std::uint64_t> DatabaseIdManager::released() const
{
    // A priority queue shows only its top, so a copy is drained to list them in order.
    min_queue copy = m_released;
    std::vector<std::uint64_t> out;
    out.reserve(copy.size());
    for (; !copy.empty(); copy.pop())
        out.push_back(copy.top());
    return out;
}

std::vector<unsigned char> DatabaseIdManager::save() const
{
    std::vector<unsigned char> used;
    used.reserve(m_used.size() * id_width);
    for (std::uint64_t id : m_used)
        append_id(used, id);
    std::vector<unsigned char> released;
    for (std::uint64_t id : this->released())
        append_id(released, id);
    return db::items::writer().number<std::uint64_t>(m_next).raw(std::move(used)).raw(std::move(released)).done();
}

void DatabaseIdManager::load(const std::vector<unsigned char>& state)
{
    // An empty state leaves the manager as it is.
    if (state.empty())
        return;
    db::items::reader in(state);
    m_next = in.number<std::uint64_t>();
    for_each_id(in.raw(), [this](std::uint64_t id) { m_used.insert(id); });
    for_each_id(in.raw(), [this](std::uint64_t id) { m_released.push(id); });
}

// Example: in_use {4,9}, released {2,12} and m_next 5 give a queue of {2,12} and m_next 13.
void DatabaseIdManager::reconcile(const std::vector<std::uint64_t>& in_use)
{
    std::uint64_t highest = 0;
    for (std::uint64_t id : in_use) {
        if (id == 0)
            continue;
        m_used.insert(id);
        highest = std::max(highest, id);
    }
    m_used.erase(0);

    min_queue kept;
    std::uint64_t previous = 0;
    for (std::uint64_t id : released()) {  // ascending, so repeats are adjacent
        if (id == 0 || id == previous || m_used.contains(id))
            continue;
        kept.push(id);
        previous = id;
        highest = std::max(highest, id);
    }
    m_released = std::move(kept);

    for (std::uint64_t id : m_used)
        highest = std::max(highest, id);
    if (highest == last_id)
        m_next = last_id;  // exhausted: take_fresh searches for a gap
    else
        m_next = std::max({m_next, highest + 1, std::uint64_t{1}});
}
