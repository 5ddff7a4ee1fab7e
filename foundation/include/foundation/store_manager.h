#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace nrvl {

namespace detail {
template <typename T>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};
}  // namespace detail

// Named objects lent to request handlers. An entry either shares ownership
// or only refers to an object that outlives the store. Each entry remembers
// the type it was added with; get<T> of another type gives null.
class StoreManager {
public:
    template <typename T>
    struct NoneDeleter {
        void operator()(T*) const noexcept {}
    };

    StoreManager() = default;
    StoreManager(const StoreManager&) = delete;
    StoreManager& operator=(const StoreManager&) = delete;

    // Refers to object without owning it. False, keeping the existing
    // entry, when the key is taken.
    template <typename T>
    requires(!detail::is_shared_ptr<std::remove_cv_t<T>>::value && !std::is_const_v<T>) bool add(const std::string& key,
                                                                                                 T& object)
    {
        return insert(key, std::shared_ptr<void>(&object, NoneDeleter<T>{}), typeid(T));
    }

    // Shares ownership of handle.
    template <typename T>
    bool add(const std::string& key, const std::shared_ptr<T>& handle)
    {
        return insert(key, std::const_pointer_cast<std::remove_cv_t<T>>(handle), typeid(T));
    }
    template <typename T>
    bool add(const std::string& key, std::shared_ptr<T>&& handle)
    {
        return insert(key, std::const_pointer_cast<std::remove_cv_t<T>>(std::move(handle)), typeid(T));
    }

    // The entry as T; null when absent or added with another type.
    template <typename T>
    std::shared_ptr<T> get(const std::string& key) const
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end() || it->second.type != std::type_index(typeid(T))) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(it->second.handle);
    }

    void remove(const std::string& key) { m_entries.erase(key); }

private:
    struct entry {
        std::shared_ptr<void> handle;
        std::type_index type;
    };

    bool insert(const std::string& key, std::shared_ptr<void> handle, const std::type_info& type)
    {
        return m_entries.try_emplace(key, entry{std::move(handle), std::type_index(type)}).second;
    }

    std::unordered_map<std::string, entry> m_entries;
};

}  // namespace nrvl
