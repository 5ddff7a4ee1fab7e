// Attaching a disk image to a loop device, the way the daemon needs it.
//
// setup() opens the image (read-only where the file system refuses writing),
// opens the node, hands the image's descriptor to the kernel (LOOP_SET_FD),
// sends the handle's status and checks that the device is as large as the
// image, rounded down to whole sectors. Once LOOP_SET_FD has succeeded the
// device belongs to the image: any later failure detaches it again, so a
// failed attach leaves no device holding the file.
//
// The kernel answers EAGAIN while it is still busy with a device (a flush,
// an udev probe holding it open): the status, capacity and detach requests
// are then tried again every 250 ms, nine tries in all. Those pauses run on
// the daemon's only thread.
#include "loop_device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "bounded_step.h"
#include "foundation/defer.h"
#include "foundation/fio.h"
#include "foundation/nrvpath.h"
#include "places.h"

namespace sys {

namespace {

constexpr foundation::error_entry loop_messages[] = {
    {0x8000, "Backing file not set"},  {0x8001, "Device number not set"}, {0x8002, "Device number not valid"},
    {0x8003, "Device name not valid"}, {0x8004, "Device is busy"},        {0x8005, "Device is free"},
};

constexpr int max_tries = 9;

int real_ioctl(int fd, unsigned long request, unsigned long arg)
{
    return ::ioctl(fd, request, arg);
}

void real_pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

loop_detail::ops& current_ops()
{
    static loop_detail::ops ops = loop_detail::default_ops();
    return ops;
}

int do_ioctl(int fd, unsigned long request, unsigned long arg)
{
    return current_ops().ioctl(fd, request, arg);
}

void set_system_error(std::error_code& ec, int error)
{
    ec.assign(error, std::system_category());
}

// One request with the retry rule; the errno of the last try on failure.
bool retried_ioctl(int fd, unsigned long request, unsigned long arg, std::error_code& ec)
{
    for (int attempt = 1;; ++attempt) {
        errno = 0;
        if (do_ioctl(fd, request, arg) >= 0) {
            return true;
        }
        const int error = errno;
        if (error != EAGAIN || attempt == max_tries) {
            set_system_error(ec, error);
            return false;
        }
        current_ops().pause();
    }
}

// One request on "/dev/loop-control", opened for it alone.
bool control_request(unsigned long request, unsigned long arg, long& result, std::error_code& ec)
{
    const int control = ::open(nrvpath::loop_control, O_RDWR | O_CLOEXEC);
    if (control < 0) {
        set_system_error(ec, errno);
        return false;
    }
    errno = 0;
    const int answer = do_ioctl(control, request, arg);
    const int error = errno;
    ::close(control);
    if (answer < 0) {
        set_system_error(ec, error);
        return false;
    }
    result = answer;
    return true;
}

bool get_status(int fd, loop_info64& status, std::error_code& ec)
{
    errno = 0;
    if (do_ioctl(fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&status)) < 0) {
        set_system_error(ec, errno);
        return false;
    }
    return true;
}

std::string build_loop_dev_name(long number)
{
    if (number < 0) {
        return {};
    }
    return nrvpath::loop_node_prefix + std::to_string(number);
}

int get_loop_device_fd(long number, const std::string& node, const loop_info64& status, std::error_code& ec)
{
    if (number < 0) {
        ec = LoopError::device_number_not_set;
        return -1;
    }
    const int mode = (status.lo_flags & LO_FLAGS_READ_ONLY) != 0 ? O_RDONLY : O_RDWR;
    const int fd = ::open(node.c_str(), mode | O_CLOEXEC);
    if (fd < 0) {
        set_system_error(ec, errno);
    }
    return fd;
}

bool valid_offset(int fd, uint64_t offset)
{
    char byte;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return false;
    }
    return ::read(fd, &byte, 1) == 1;
}

// The size of a block device that answers neither size request: the last
// offset at which a byte can be read, found by doubling and then halving.
uint64_t find_size(int fd)
{
    constexpr uint64_t all_ones = ~uint64_t{0};
    constexpr uint64_t largest_signed = static_cast<uint64_t>(INT64_MAX);
    uint64_t low = 0;
    uint64_t high = 1024;
    while (valid_offset(fd, high)) {
        if (high == all_ones) {
            return all_ones;
        }
        low = high;
        high = high < largest_signed ? high * 2 : all_ones;
    }
    while (low < high - 1) {
        const uint64_t mid = low + (high - low) / 2;
        if (valid_offset(fd, mid)) {
            low = mid;
        } else {
            high = mid;
        }
    }
    valid_offset(fd, 0);
    return low + 1;
}

uint64_t block_dev_get_size(int fd)
{
    uint64_t bytes = 0;
    if (do_ioctl(fd, BLKGETSIZE64, reinterpret_cast<unsigned long>(&bytes)) >= 0) {
        return bytes;
    }
    unsigned long sectors = 0;
    if (do_ioctl(fd, BLKGETSIZE, reinterpret_cast<unsigned long>(&sectors)) >= 0) {
        return static_cast<uint64_t>(sectors) << 9;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        return static_cast<uint64_t>(st.st_size);
    }
    if (S_ISBLK(st.st_mode)) {
        return find_size(fd);
    }
    return 0;
}

// A size that reads as 0 is a failure; errno tells why, when anything set
// it. When nothing did, the size itself is what fails: a backing file of
// less than one sector makes a device with nothing on it.
void size_error(std::error_code& ec)
{
    set_system_error(ec, errno != 0 ? errno : EINVAL);
}

bool check_size(int loop_fd, int backing_fd, const loop_info64& status, std::error_code& ec)
{
    struct stat st;
    if (::fstat(backing_fd, &st) != 0) {
        set_system_error(ec, errno);
        return false;
    }
    uint64_t expected = 0;
    if (S_ISBLK(st.st_mode)) {
        errno = 0;
        expected = block_dev_get_size(backing_fd);
        if (expected == 0) {
            size_error(ec);
            return false;
        }
    } else {
        expected = static_cast<uint64_t>(st.st_size);
    }
    if (status.lo_offset != 0) {
        expected -= status.lo_offset;
    }
    if (status.lo_sizelimit != 0 && status.lo_sizelimit < expected) {
        expected = status.lo_sizelimit;
    }
    errno = 0;
    uint64_t actual = block_dev_get_size(loop_fd);
    if (actual == 0) {
        size_error(ec);
        return false;
    }
    expected &= ~uint64_t{511};
    if (expected == actual) {
        return true;
    }
    if (!retried_ioctl(loop_fd, LOOP_SET_CAPACITY, 0, ec)) {
        return false;
    }
    errno = 0;
    actual = block_dev_get_size(loop_fd);
    if (actual == 0) {
        size_error(ec);
        return false;
    }
    if (expected != actual) {
        set_system_error(ec, ERANGE);
        return false;
    }
    return true;
}

// The number in "/dev/loop<N>": only digits may follow the prefix, so a
// kept name can never lead the daemon to open anything but a loop node.
bool parse_node_number(const std::string& node, long& number)
{
    const std::string_view prefix = nrvpath::loop_node_prefix;
    if (node.size() <= prefix.size() || !node.starts_with(prefix)) {
        return false;
    }
    const char* first = node.data() + prefix.size();
    const char* last = node.data() + node.size();
    if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    auto [ptr, error] = std::from_chars(first, last, number);
    return error == std::errc() && ptr == last;
}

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

LoopDevice::LoopDevice(LoopDevice&& other) noexcept
    : m_number(other.m_number),
      m_fd(other.m_fd),
      m_number_valid(other.m_number_valid),
      m_status(other.m_status),
      m_backing_file(std::move(other.m_backing_file)),
      m_device_name(std::move(other.m_device_name)),
      m_restored(other.m_restored)
{
    other.m_number = -1;
    other.m_fd = -1;
    other.m_number_valid = false;
    other.m_status = loop_info64{};
    other.m_backing_file.clear();
    other.m_device_name.clear();
    other.m_restored = false;
}

LoopDevice& LoopDevice::operator=(LoopDevice&& other) noexcept
{
    if (this == &other) {
        return *this;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_number = std::exchange(other.m_number, -1);
    m_fd = std::exchange(other.m_fd, -1);
    m_number_valid = std::exchange(other.m_number_valid, false);
    m_status = std::exchange(other.m_status, loop_info64{});
    m_backing_file = std::move(other.m_backing_file);
    m_device_name = std::move(other.m_device_name);
    m_restored = std::exchange(other.m_restored, false);
    other.m_backing_file.clear();
    other.m_device_name.clear();
    return *this;
}

LoopDevice::~LoopDevice()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

LoopDevice LoopDevice::get_free(std::error_code& ec)
{
    LoopDevice device;
    get_free(device, ec);
    return device;
}

bool LoopDevice::get_free(LoopDevice& device, std::error_code& ec)
{
    if (device.used()) {
        ec = LoopError::device_busy;
        return false;
    }
    // Where no device is free the kernel makes one, and the making waits
    // for the lock of "/dev", which any account that lists it may hold: a
    // device change, in a bounded step. The number comes back through a
    // page the child shares.
    void* page = ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        set_system_error(ec, errno);
        return false;
    }
    auto* shared = static_cast<long*>(page);
    const auto unmap = foundation::make_deferred([page] { ::munmap(page, sizeof(long)); });
    *shared = -1;
    const bounded::result asked = bounded::run(bounded::device_changes(), [shared](int&) {
        std::error_code failed;
        long found = -1;
        if (!control_request(LOOP_CTL_GET_FREE, 0, found, failed))
            return failed.value() != 0 ? failed.value() : EIO;
        *shared = found;
        return 0;
    });
    if (!asked.succeeded()) {
        if (asked.how == bounded::outcome::done)
            set_system_error(ec, asked.error);
        else
            ec = bounded::error_of(asked);
        return false;
    }
    const long number = *shared;
    device.m_number = number;
    device.m_number_valid = true;
    return true;
}

LoopDevice LoopDevice::attach_free(const std::string& path, std::error_code& ec)
{
    for (int attempt = 1;; ++attempt) {
        ec.clear();
        LoopDevice device = get_free(ec);
        if (!ec && device.set_backing_file(path, ec) && device.setup(ec)) {
            return device;
        }
        if (ec != std::errc::device_or_resource_busy || attempt == max_tries) {
            return LoopDevice();
        }
    }
}

LoopDevice LoopDevice::add(long number, std::error_code& ec)
{
    LoopDevice device;
    if (number < 0) {
        ec = LoopError::device_number_not_set;
        return device;
    }
    long result = -1;
    if (!control_request(LOOP_CTL_ADD, static_cast<unsigned long>(number), result, ec)) {
        return device;
    }
    device.m_number = number;
    device.m_number_valid = true;
    return device;
}

bool LoopDevice::check_number(const LoopDevice& device, std::error_code& ec)
{
    if (device.m_number < 0) {
        ec = LoopError::device_number_not_set;
        return false;
    }
    if (!device.m_number_valid) {
        ec = LoopError::device_number_not_valid;
        return false;
    }
    return true;
}

bool LoopDevice::add(LoopDevice& device, std::error_code& ec)
{
    if (!check_number(device, ec)) {
        return false;
    }
    long result = -1;
    if (!control_request(LOOP_CTL_ADD, static_cast<unsigned long>(device.m_number), result, ec)) {
        return false;
    }
    device.m_number_valid = true;
    return true;
}

bool LoopDevice::remove(LoopDevice& device, std::error_code& ec)
{
    if (!check_number(device, ec)) {
        return false;
    }
    long result = -1;
    if (!control_request(LOOP_CTL_REMOVE, static_cast<unsigned long>(device.m_number), result, ec)) {
        return false;
    }
    device.m_number = -1;
    device.m_number_valid = false;
    return true;
}

bool LoopDevice::set_backing_file(const std::string& path, std::error_code& ec)
{
    if (used()) {
        ec = LoopError::device_busy;
        return false;
    }
    m_backing_file = path;
    return true;
}

LoopDevice& LoopDevice::set_read_only(bool on)
{
    if (on) {
        m_status.lo_flags |= LO_FLAGS_READ_ONLY;
    } else {
        m_status.lo_flags &= ~static_cast<uint32_t>(LO_FLAGS_READ_ONLY);
    }
    return *this;
}

LoopDevice& LoopDevice::set_dio(bool on)
{
    if (on) {
        m_status.lo_flags |= LO_FLAGS_DIRECT_IO;
    } else {
        m_status.lo_flags &= ~static_cast<uint32_t>(LO_FLAGS_DIRECT_IO);
    }
    return *this;
}

bool LoopDevice::setup(std::error_code& ec)
{
    if (m_backing_file.empty()) {
        ec = LoopError::backing_file_not_set;
        return false;
    }
    if (!check_number(*this, ec)) {
        return false;
    }

    const int extra = O_CLOEXEC | ((m_status.lo_flags & LO_FLAGS_DIRECT_IO) != 0 ? O_DIRECT : 0);
    bool read_only = (m_status.lo_flags & LO_FLAGS_READ_ONLY) != 0;
    int backing = ::open(m_backing_file.c_str(), (read_only ? O_RDONLY : O_RDWR) | extra);
    if (backing < 0 && !read_only && (errno == EROFS || errno == EACCES)) {
        read_only = true;
        backing = ::open(m_backing_file.c_str(), O_RDONLY | extra);
    }
    if (backing < 0) {
        set_system_error(ec, errno);
        m_backing_file.clear();
        return false;
    }
    set_read_only(read_only);

    if (m_device_name.empty()) {
        m_device_name = build_loop_dev_name(m_number);
    }
    // The node may not be there yet, or not yet open to root, right after the
    // number was handed out: udev is still making it.
    std::error_code node_error;
    for (int attempt = 1; m_fd < 0 && attempt <= max_tries; ++attempt) {
        node_error.clear();
        m_fd = get_loop_device_fd(m_number, m_device_name, m_status, node_error);
        if (m_fd >= 0 || node_error != std::errc::permission_denied || attempt == max_tries) {
            break;
        }
        current_ops().pause();
    }
    if (m_fd < 0) {
        ec = node_error;
        ::close(backing);
        m_backing_file.clear();
        return false;
    }

    errno = 0;
    if (do_ioctl(m_fd, LOOP_SET_FD, static_cast<unsigned long>(backing)) < 0) {
        set_system_error(ec, errno);
        ::close(backing);
        m_backing_file.clear();
        return false;
    }
    if (!update_status(ec) || !check_size(m_fd, backing, m_status, ec)) {
        // Attached but not as asked: give the device back rather than leave
        // it holding the image with nobody knowing.
        std::error_code ignored;
        retried_ioctl(m_fd, LOOP_CLR_FD, 0, ignored);
        ::close(backing);
        m_backing_file.clear();
        return false;
    }
    ::close(backing);
    return true;
}

bool LoopDevice::update_status(std::error_code& ec)
{
    if (m_fd < 0) {
        ec = LoopError::device_free;
        return false;
    }
    if (!m_number_valid) {
        ec = LoopError::device_number_not_valid;
        return false;
    }
    return retried_ioctl(m_fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&m_status), ec);
}

bool LoopDevice::drop(std::error_code& ec)
{
    if (!used()) {
        ec = LoopError::device_free;
        return false;
    }
    // The number restore() found may serve another file by now (the device
    // detached and attached again): only the file it found is let go.
    if (m_restored) {
        loop_info64 now{};
        if (!get_status(m_fd, now, ec)) {
            return false;
        }
        if (now.lo_device != m_status.lo_device || now.lo_inode != m_status.lo_inode) {
            ec = LoopError::device_busy;
            return false;
        }
    }
    if (!retried_ioctl(m_fd, LOOP_CLR_FD, 0, ec)) {
        return false;
    }
    m_backing_file.clear();
    return true;
}

bool LoopDevice::restore(const std::string& node, std::error_code& ec)
{
    if (used() || m_number_valid) {
        ec = LoopError::device_busy;
        return false;
    }
    long number = -1;
    if (!parse_node_number(node, number)) {
        ec = LoopError::device_name_not_valid;
        return false;
    }
    m_number = number;
    m_device_name = node;

    m_fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) {
        // The caller's drop() then reports the device free, and the caller
        // forgets the name all the same.
        set_system_error(ec, errno);
        return true;
    }
    if (!get_status(m_fd, m_status, ec)) {
        return false;
    }
    ::close(m_fd);
    m_fd = get_loop_device_fd(m_number, m_device_name, m_status, ec);
    m_restored = m_fd >= 0;
    return m_fd >= 0;
}

std::string& LoopDevice::get_backing_file()
{
    if (m_backing_file.empty() && m_status.lo_file_name[0] != 0) {
        const char* name = reinterpret_cast<const char*>(m_status.lo_file_name);
        m_backing_file.assign(name, ::strnlen(name, sizeof(m_status.lo_file_name)));
    }
    return m_backing_file;
}

std::string& LoopDevice::get_device_name()
{
    return m_device_name;
}

bool LoopDevice::holds(dev_t device, ino_t inode, std::error_code& ec) const
{
    if (m_fd < 0) {
        ec = LoopError::device_free;
        return false;
    }
    loop_info64 status{};
    errno = 0;
    if (do_ioctl(m_fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&status)) < 0) {
        if (errno != ENXIO) {
            set_system_error(ec, errno);
        }
        return false;
    }
    return status_names_inode(status, device, inode);
}

bool status_names_inode(const loop_info64& status, dev_t device, ino_t inode)
{
    // The kernel's encoding: minor's low byte, then 12 bits of major, then
    // the rest of minor.
    const uint64_t encoded = status.lo_device;
    const unsigned major_number = static_cast<unsigned>((encoded >> 8) & 0xfff);
    const unsigned minor_number = static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00));
    return major_number == major(device) && minor_number == minor(device) &&
           status.lo_inode == static_cast<uint64_t>(inode);
}

namespace {

// Whether the loop device's backing file, by the path the kernel shows,
// lies in one of the directories.
bool backed_under(long number, const std::vector<std::string>& under)
{
    std::error_code unread;
    std::string path =
        fio::read(nrvpath::sys_block_dir + std::string("loop") + std::to_string(number) + "/loop/backing_file", unread);
    while (!path.empty() && path.back() == '\n')
        path.pop_back();
    return !unread && std::any_of(under.begin(), under.end(), [&path](const std::string& dir) {
        return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
    });
}

}  // namespace

std::vector<attached_loop> list_attached_loops(std::error_code& ec, const std::vector<std::string>& under)
{
    // The block devices the kernel lists in a file, not a directory: a
    // listing of "/sys/block" takes that directory's lock, which any
    // account may hold (bounded_step.h). A loop device that holds no file
    // has no size, and is not listed.
    std::error_code unread;
    std::string partitions;
    if (!places::read(places::kernel_file::partitions, partitions, unread)) {
        if (unread.category() == std::generic_category())
            set_system_error(ec, unread.value());
        else
            ec = unread;
        return {};
    }
    std::vector<long> numbers;
    std::size_t at = 0;
    while (at < partitions.size()) {
        const std::size_t end = std::min(partitions.find('\n', at), partitions.size());
        const std::string line = partitions.substr(at, end - at);
        at = end + 1;
        const std::size_t name = line.find_last_of(' ');
        long number = -1;
        if (name != std::string::npos && parse_node_number("/dev/" + line.substr(name + 1), number))
            numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());

    // Each device is opened and asked in a bounded step: an open waits for
    // the device's own lock, which a loop device another account set up
    // holds while its partitions are read from a file of hers, and the
    // names read on the way ("/sys/block/loopN/loop") are new at each
    // attach. The step hands back, for each device attached, its number and
    // its status.
    struct record {
        long number;
        loop_info64 status;
    };
    std::string surveyed;
    std::error_code held;
    if (!bounded::read_text(
            bounded::waits_on{"loop devices", {}},
            [&numbers, &under] {
                std::string out;
                for (long number : numbers) {
                    if (!under.empty() && !backed_under(number, under))
                        continue;
                    record found{number, {}};
                    const int fd = ::open(build_loop_dev_name(number).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                    if (fd < 0)
                        continue;
                    const bool attached =
                        do_ioctl(fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&found.status)) >= 0;
                    ::close(fd);
                    if (attached)
                        out.append(reinterpret_cast<const char*>(&found), sizeof(found));
                }
                return out;
            },
            surveyed, held)) {
        ec = held;
        return {};
    }
    std::vector<attached_loop> found;
    for (std::size_t next = 0; next + sizeof(record) <= surveyed.size(); next += sizeof(record)) {
        record one{};
        std::memcpy(&one, surveyed.data() + next, sizeof(record));
        found.push_back(attached_loop{build_loop_dev_name(one.number), one.status});
    }
    return found;
}

std::vector<std::string> find_loop_devices_backed_by(dev_t device, ino_t inode, std::error_code& ec,
                                                     const std::vector<std::string>& under)
{
    std::vector<std::string> found;
    for (const attached_loop& loop : list_attached_loops(ec, under)) {
        if (status_names_inode(loop.status, device, inode)) {
            found.push_back(loop.node);
        }
    }
    return found;
}

namespace loop_detail {

ops set_ops(const ops& replacement)
{
    ops previous = current_ops();
    current_ops() = replacement;
    return previous;
}

ops default_ops()
{
    return {real_ioctl, real_pause};
}

}  // namespace loop_detail

}  // namespace sys
