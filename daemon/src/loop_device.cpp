#include "loop_device.h"

#include <cerrno>

namespace sys {

namespace {
constexpr foundation::error_entry loop_messages[] = {
    {0x8000, "Backing file not set"},  {0x8001, "Device number not set"}, {0x8002, "Device number not valid"},
    {0x8003, "Device name not valid"}, {0x8004, "Device is busy"},        {0x8005, "Device is free"},
};
}  // namespace

LoopCategory::LoopCategory() : table_category("loop device", loop_messages) {}

const std::error_category& make_loop_category()
{
    static const LoopCategory category;
    return category;
}

std::error_code make_error_code(LoopError e)
{
    return {static_cast<int>(e), make_loop_category()};
}

std::error_condition make_error_condition(LoopError e)
{
    return {static_cast<int>(e), make_loop_category()};
}

LoopDevice::LoopDevice() = default;
LoopDevice::LoopDevice(long number, int fd) : m_number(number), m_fd(fd) {}
LoopDevice::LoopDevice(LoopDevice&&) noexcept = default;
LoopDevice& LoopDevice::operator=(LoopDevice&&) noexcept = default;
LoopDevice::~LoopDevice() = default;

LoopDevice LoopDevice::get_free(std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return {};
}
bool LoopDevice::get_free(LoopDevice&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
LoopDevice LoopDevice::add(long, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return {};
}
bool LoopDevice::add(LoopDevice&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
bool LoopDevice::remove(LoopDevice&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
bool LoopDevice::set_backing_file(const std::string&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
LoopDevice& LoopDevice::set_read_only(bool)
{
    return *this;
}
LoopDevice& LoopDevice::set_dio(bool)
{
    return *this;
}
bool LoopDevice::setup(std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
bool LoopDevice::update_status(std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
bool LoopDevice::drop(std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
bool LoopDevice::restore(const std::string&, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
std::string& LoopDevice::get_backing_file()
{
    return m_backing_file;
}
std::string& LoopDevice::get_device_name()
{
    return m_device_name;
}
bool LoopDevice::holds(dev_t, ino_t, std::error_code& ec) const
{
    ec.assign(ENOSYS, std::system_category());
    return false;
}
std::vector<std::string> find_loop_devices_backed_by(dev_t, ino_t, std::error_code& ec)
{
    ec.assign(ENOSYS, std::system_category());
    return {};
}
bool status_names_inode(const loop_info64&, dev_t, ino_t)
{
    return false;
}
namespace loop_detail {
ops set_ops(const ops& replacement)
{
    return replacement;
}
ops default_ops()
{
    return {};
}
}  // namespace loop_detail

}  // namespace sys
