#pragma once

// Small helpers over the serialized item list so that every record writes and
// reads its fields in one line each, in the order of its encoding. The
// records and the database's stored entries share them; they are no
// interface for the programs.

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/cast.h"
#include "foundation/secret.h"
#include "foundation/serializer.h"

namespace db::items {

using bytes = std::vector<unsigned char>;

// Records carry keys and parameters: the copies a list holds are wiped when
// the writer or reader goes, not just freed.
class writer {
public:
    writer() = default;
    writer(const writer&) = delete;
    writer& operator=(const writer&) = delete;
    ~writer() { foundation::wipe(m_list); }

    writer& raw(bytes item)
    {
        m_list.push_back(std::move(item));
        return *this;
    }
    writer& text(const std::string& value) { return raw(cast::to_vector(value)); }
    template <class T>
    writer& number(T value)
    {
        if constexpr (std::is_enum_v<T>)
            return raw(cast::to_vector<std::underlying_type_t<T>>(static_cast<std::underlying_type_t<T>>(value)));
        else
            return raw(cast::to_vector<T>(value));
    }
    bytes done() { return m_list.serialize(); }

private:
    Serializer m_list;
};

class reader {
public:
    explicit reader(const bytes& data) { m_list.deserialize(data); }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;
    ~reader() { foundation::wipe(m_list); }

    std::size_t size() { return m_list.size(); }
    bool empty() { return m_list.empty(); }
    bytes raw() { return m_list.pop_front(); }
    std::string text() { return cast::to_string(m_list.pop_front()); }
    template <class T>
    T number()
    {
        if constexpr (std::is_enum_v<T>)
            return static_cast<T>(cast::to_integer<std::underlying_type_t<T>>(m_list.pop_front()));
        else
            return cast::to_integer<T>(m_list.pop_front());
    }

private:
    Serializer m_list;
};

}  // namespace db::items
