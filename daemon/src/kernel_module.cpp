#include "kernel_module.h"

#include <cerrno>

KernelModule::KernelModule(std::string name) : m_name(std::move(name)) {}

KernelModule& KernelModule::parse(std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return *this;
}

KernelModule& KernelModule::parse(std::istream&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return *this;
}
