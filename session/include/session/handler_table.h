#pragma once

#include <string>
#include <unordered_map>

namespace dbus_handlers {

// Handlers registered per interface and member, as both bus bindings keep
// them; a slot whose handler is empty counts as not registered.
template <typename Context>
using interface_table = std::unordered_map<std::string, std::unordered_map<std::string, Context>>;

template <typename Context>
const Context* find(const interface_table<Context>& interfaces, const std::string& interface, const std::string& member)
{
    auto i = interfaces.find(interface);
    if (i == interfaces.end())
        return nullptr;
    auto m = i->second.find(member);
    if (m == i->second.end() || !m->second)
        return nullptr;
    return &m->second;
}

}  // namespace dbus_handlers
