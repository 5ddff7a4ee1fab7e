#pragma once
#include <string>
#include <utility>

#include "session/iface.h"

namespace nrvtest {

// A method descriptor held by value. The system's descriptors are
// temporaries; a row of a table, or a step a test reads from its script,
// outlives them.
class kept_method final : public dbus_iface::iface {
public:
    kept_method(const dbus_iface::iface& descriptor)
        : m_path(descriptor.path()), m_interface(descriptor.interface()), m_member(descriptor.method())
    {}
    kept_method(std::string path, std::string interface, std::string member)
        : m_path(std::move(path)), m_interface(std::move(interface)), m_member(std::move(member))
    {}
    std::string path() const override { return m_path; }
    std::string interface() const override { return m_interface; }
    std::string method() const override { return m_member; }

private:
    std::string m_path;
    std::string m_interface;
    std::string m_member;
};

}  // namespace nrvtest
