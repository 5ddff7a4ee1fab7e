#include "database/id_manager.h"

#include <algorithm>
#include <limits>

#include "items.h"

namespace {

constexpr std::uint64_t id_width = sizeof(std::uint64_t);
constexpr std::uint64_t last_id = std::numeric_limits<std::uint64_t>::max();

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
    while (id == 0 && !released_.empty()) {
        const std::uint64_t candidate = released_.top();
        released_.pop();
        // A stored state may list an identifier twice or one still in use.
        if (candidate != 0 && !used_.contains(candidate))
            id = candidate;
    }
    if (id == 0)
        id = take_fresh();
    used_.insert(id);
    return id;
}

std::uint64_t DatabaseIdManager::take_fresh()
{
    while (next_ != 0 && next_ != last_id && used_.contains(next_))
        ++next_;
    if (next_ != 0 && next_ != last_id)
        return next_++;
    // The counter cannot grow any further without wrapping to 0: take the
    // smallest identifier not in use. One always exists, as the used set is
    // finite.
    std::uint64_t id = 1;
    while (used_.contains(id))
        ++id;
    return id;
}

void DatabaseIdManager::release_id(std::uint64_t id)
{
    if (used_.erase(id) != 0)
        released_.push(id);
}

std::vector<std::uint64_t> DatabaseIdManager::released() const
{
    min_queue copy = released_;
    std::vector<std::uint64_t> out;
    out.reserve(copy.size());
    for (; !copy.empty(); copy.pop())
        out.push_back(copy.top());
    return out;
}

std::vector<unsigned char> DatabaseIdManager::save() const
{
    std::vector<unsigned char> used;
    used.reserve(used_.size() * id_width);
    for (std::uint64_t id : used_)
        append_id(used, id);
    std::vector<unsigned char> released;
    for (std::uint64_t id : this->released())
        append_id(released, id);
    return db::items::writer().number<std::uint64_t>(next_).raw(std::move(used)).raw(std::move(released)).done();
}

void DatabaseIdManager::load(const std::vector<unsigned char>& state)
{
    if (state.empty())
        return;
    db::items::reader in(state);
    next_ = in.number<std::uint64_t>();
    for_each_id(in.raw(), [this](std::uint64_t id) { used_.insert(id); });
    for_each_id(in.raw(), [this](std::uint64_t id) { released_.push(id); });
}

void DatabaseIdManager::reconcile(const std::vector<std::uint64_t>& in_use)
{
    std::uint64_t highest = 0;
    for (std::uint64_t id : in_use) {
        if (id == 0)
            continue;
        used_.insert(id);
        highest = std::max(highest, id);
    }
    used_.erase(0);

    min_queue kept;
    std::uint64_t previous = 0;
    for (std::uint64_t id : released()) {  // ascending, so repeats are adjacent
        if (id == 0 || id == previous || used_.contains(id))
            continue;
        kept.push(id);
        previous = id;
        highest = std::max(highest, id);
    }
    released_ = std::move(kept);

    for (std::uint64_t id : used_)
        highest = std::max(highest, id);
    if (highest == last_id)
        next_ = last_id;  // exhausted: take_fresh searches for a gap
    else
        next_ = std::max({next_, highest + 1, std::uint64_t{1}});
}
