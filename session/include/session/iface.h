#pragma once
#include <string>

namespace dbus_iface {

// Names one bus method or signal: object path, interface and member.
// Descriptors are stateless temporaries handed over as `iface&&`; they are
// never deleted through this base.
class iface {
public:
    virtual std::string path() const = 0;
    virtual std::string interface() const = 0;
    virtual std::string method() const = 0;

protected:
    iface() = default;
    iface(const iface&) = default;
    iface& operator=(const iface&) = default;
    ~iface() = default;
};

}  // namespace dbus_iface
