#include "krtcc_device.h"

#include <cerrno>

namespace {
constexpr foundation::error_entry krtcc_messages[] = {
    {0x4000, "Krtcc device name isn't set"},
    {0x4001, "Managed device name isn't set"},
};
}  // namespace

krtcc_category::krtcc_category() : table_category("krtcc device", krtcc_messages) {}

const std::error_category& make_krtcc_category()
{
    static const krtcc_category category;
    return category;
}

std::error_code make_error_code(krtcc_error e)
{
    return {static_cast<int>(e), make_krtcc_category()};
}

std::error_condition make_error_condition(krtcc_error e)
{
    return {static_cast<int>(e), make_krtcc_category()};
}

int parse_device_number(std::string)
{
    return -1;
}

krtcc_device::krtcc_device() = default;
krtcc_device::~krtcc_device() = default;
std::string krtcc_device::get_device_name() const
{
    return {};
}
bool krtcc_device::set_device_name(std::string)
{
    return false;
}
void krtcc_device::set_managed_device(const std::string& path)
{
    m_managed_device = path;
}
bool krtcc_device::set_keys(const std::vector<unsigned char>&, const std::vector<unsigned char>&)
{
    return false;
}
bool krtcc_device::set_keys(secret_key&&, secret_key&&)
{
    return false;
}
bool krtcc_device::set_keys(const secret_key&, const secret_key&)
{
    return false;
}
bool krtcc_device::add(std::error_code& ec)
{
    ec.assign(ENOSYS, std::generic_category());
    return false;
}
bool krtcc_device::remove(std::error_code& ec)
{
    ec.assign(ENOSYS, std::generic_category());
    return false;
}
void krtcc_device::erase() {}
void krtcc_device::fill_add_record(krtcc_ctl_add_ioctl_param&) const {}

namespace krtcc_detail {
control_ops set_control_ops(const control_ops& replacement)
{
    return replacement;
}
control_ops default_control_ops()
{
    return {};
}
}  // namespace krtcc_detail
