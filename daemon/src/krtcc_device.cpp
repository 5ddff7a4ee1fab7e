/*
 * Drives the encrypting driver's control device. Each request opens the control node, sends one
 * ioctl and closes the node again, using a table of open, ioctl and close functions held in a
 * function-local static that set_control_ops can replace. krtcc_device holds the index (-1 while
 * unbound), the path of the managed device and the two keys. add() fills the driver's ADD record,
 * sends it, and reads back the index the driver wrote into the record. remove() sends only the
 * index. The handle's own refusals are values of a table-backed error category.
 */
#include "krtcc_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "foundation/nrvpath.h"

namespace {

// The codes match the values of krtcc_error.
constexpr foundation::error_entry krtcc_messages[] = {
    {0x4000, "Krtcc device name isn't set"},
    {0x4001, "Managed device name isn't set"},
};

// Only this many bytes of the backing path reach the record: loop nodes are
// short, and the driver has always been handed at most this much.
constexpr std::size_t record_name_bytes = 64;

int default_open(const char* path, int flags)
{
    return ::open(path, flags);
}

int default_ioctl(int fd, unsigned long request, unsigned long arg)
{
    return ::ioctl(fd, request, arg);
}

int default_close(int fd)
{
    return ::close(fd);
}

krtcc_detail::control_ops& current_ops()
{
    // Built from the defaults on first call; set_control_ops overwrites this same object.
    static krtcc_detail::control_ops ops = krtcc_detail::default_control_ops();
    return ops;
}

// Sends one control command on a control device opened for it alone; the
// device is closed again whatever the command gave. errno of the failing
// step, generic category.
bool control_request(unsigned long request, unsigned long arg, std::error_code& ec)
{
    const krtcc_detail::control_ops& ops = current_ops();
    // Close-on-exec also for ADD: mkfs runs while a device exists, and the
    // control device is no business of a child.
    const int fd = ops.open(nrvpath::krtcc_control, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // Cleared so that an ioctl that fails without setting errno is reported as EIO rather than as
    // a stale errno.
    errno = 0;
    const int result = ops.ioctl(fd, request, arg);
    // Saved before close(), which may overwrite errno.
    const int saved = errno;
    ops.close(fd);
    if (result < 0) {
        ec.assign(saved != 0 ? saved : EIO, std::generic_category());
        return false;
    }
    return true;
}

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

int parse_device_number(std::string name)
{
    // The length of the prefix array without its terminator. The first characters are skipped
    // without being compared, and the rest must be read whole by from_chars: prefix plus "12"
    // gives 12, while prefix plus "12a" gives -1 because ptr stops at 'a'.
    constexpr std::size_t prefix = sizeof(nrvpath::krtcc_node_prefix) - 1;
    if (name.size() <= prefix) {
        return -1;
    }
    const char* first = name.data() + prefix;
    const char* last = name.data() + name.size();
    int number = -1;
    auto [ptr, error] = std::from_chars(first, last, number);
    if (error != std::errc() || ptr != last) {
        return -1;
    }
    return number;
}

krtcc_device::krtcc_device() = default;

krtcc_device::~krtcc_device()
{
    erase();
}

std::string krtcc_device::get_device_name() const
{
    if (m_number < 0) {
        return {};
    }
    return nrvpath::krtcc_node_prefix + std::to_string(m_number);
}

bool krtcc_device::set_device_name(std::string name)
{
    if (m_number >= 0) {
        return false;
    }
    m_number = parse_device_number(std::move(name));
    if (m_number < 0) {
        // Also turns any other negative number that from_chars read into -1.
        m_number = -1;
        return false;
    }
    return true;
}

void krtcc_device::set_managed_device(const std::string& path)
{
    m_managed_device = path;
}

bool krtcc_device::set_keys(const std::vector<unsigned char>& data, const std::vector<unsigned char>& imit)
{
    if (data.size() != KRTCC_KEY_SIZE || imit.size() != KRTCC_KEY_SIZE) {
        return false;
    }
    m_data_key.assign(data.begin(), data.end());
    m_imit_key.assign(imit.begin(), imit.end());
    return true;
}

bool krtcc_device::set_keys(secret_key&& data, secret_key&& imit)
{
    return set_keys(data.bytes(), imit.bytes());
}

bool krtcc_device::set_keys(const secret_key& data, const secret_key& imit)
{
    return set_keys(data.bytes(), imit.bytes());
}

void krtcc_device::fill_add_record(krtcc_ctl_add_ioctl_param& record) const
{
    // Zeroed first, so padding, unused key bytes and the bytes after a short path are all zero.
    foundation::wipe(&record, sizeof(record));
    record.n = m_number;
    // A path of 64 bytes or more is cut to its first 64.
    std::memcpy(record.name, m_managed_device.data(), std::min(m_managed_device.size(), record_name_bytes));
    if (!m_data_key.empty() && !m_imit_key.empty()) {
        record.is_keys = 1;
        record.alg_id = m_algorithm;
        std::memcpy(record.imit_key, m_imit_key.data(), std::min(m_imit_key.size(), sizeof(record.imit_key)));
        std::memcpy(record.data_key, m_data_key.data(), std::min(m_data_key.size(), sizeof(record.data_key)));
    }
}

bool krtcc_device::add(std::error_code& ec)
{
    if (m_managed_device.empty()) {
        ec = krtcc_error::managed_device_not_set;
        return false;
    }
    // Without keys the driver would fall back to its built-in ones: a disk
    // readable by anyone with the module.
    if (m_data_key.size() != KRTCC_KEY_SIZE || m_imit_key.size() != KRTCC_KEY_SIZE) {
        ec.assign(EINVAL, std::generic_category());
        return false;
    }
    krtcc_ctl_add_ioctl_param record;
    fill_add_record(record);
    const bool added = control_request(KRTCC_CTL_ADD, reinterpret_cast<unsigned long>(&record), ec);
    // The driver writes the index it chose into n, so n is read back before the record is wiped.
    const int32_t chosen = record.n;
    // Wiped whether or not the request succeeded, so no key bytes stay on the stack.
    foundation::wipe(&record, sizeof(record));
    if (!added) {
        return false;
    }
    // A handle that is already bound keeps its own number.
    if (m_number < 0) {
        m_number = chosen;
    }
    return true;
}

bool krtcc_device::remove(std::error_code& ec)
{
    if (m_number < 0) {
        ec = krtcc_error::device_name_not_set;
        return false;
    }
    if (!control_request(KRTCC_CTL_REMOVE, static_cast<unsigned long>(m_number), ec)) {
        return false;
    }
    forget();
    return true;
}

void krtcc_device::forget()
{
    m_number = -1;
    m_managed_device.clear();
    erase();
}

void krtcc_device::erase()
{
    // Zeroes in place; the lengths stay as they were.
    foundation::wipe(m_data_key.data(), m_data_key.size());
    foundation::wipe(m_imit_key.data(), m_imit_key.size());
}

namespace krtcc_detail {

control_ops set_control_ops(const control_ops& replacement)
{
    // Returns the previous table so that the caller can put it back.
    control_ops previous = current_ops();
    current_ops() = replacement;
    return previous;
}

control_ops default_control_ops()
{
    return {default_open, default_ioctl, default_close};
}

}  // namespace krtcc_detail
