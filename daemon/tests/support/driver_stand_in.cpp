#include "driver_stand_in.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include "disk_devices.h"
#include "foundation/nrvpath.h"
#include "loop_device.h"
#include "mount_table.h"

extern "C" {
#include "host/krtcc_storage.h"
#include "krtcc_layout.h"
}

namespace nrvtest {

namespace {

// The loop devices the machine may make while a test runs, each linked in
// the copy of "/sys/block" before it exists.
constexpr int loop_links = 1024;
constexpr int control_fd = 1000;

// What the stand-in knows lives in a page shared with every child of the
// process that made it: the daemon sends its ADD and REMOVE from a bounded
// step's child, which may be killed once the call has been given up on.
constexpr int max_devices = 64;
constexpr int max_requests = 1024;

// Where a device is: its node in "/dev" is made last on ADD and removed
// first on REMOVE, as devtmpfs makes and removes the driver's nodes, and
// either waits while another process holds the lock of "/dev" (a listing
// into a page that never comes). A call killed meanwhile ends once the
// lock comes free, the node made or removed: the rest of its work is done
// by the next call that looks (settle).
enum class phase : int { none, adding, live, removing };

struct device {
    phase at = phase::none;
    int loop = -1;  // the number of "/dev/loop<M>", over the backing device
};

struct shared_state {
    // The driver's control lock, held across each ADD and REMOVE: one
    // waiting for "/dev" holds the next.
    char control_lock[128] = {};
    device devices[max_devices];
    unsigned long requests[max_requests];
    int request_count = 0;
    int held_removes = 0;
};

struct stand_in_state {
    shared_state* shared = nullptr;
    sys::loop_detail::ops loop_previous{};
    // The names of each device's node and of its loop device's, kept in the
    // kernel's cache by the process that asks for the device's numbers (the
    // daemon's), as devtmpfs keeps a device node's name and the layer over
    // "/dev" does not: the daemon reaches the node a btrfs file system names
    // for its device through cached names alone.
    int node_pins[max_devices];
    int loop_pins[max_devices];
};

stand_in_state& state()
{
    static stand_in_state s;
    return s;
}

shared_state& shared()
{
    return *state().shared;
}

std::string node_of(int index)
{
    return std::string(KRTCC_DEVICE_PATH_PREFIX) + std::to_string(index);
}

std::string entry_of(int index)
{
    return std::string(nrvpath::sys_block_dir) + KRTCC_MODULE_NAME + std::to_string(index);
}

// The node of a loop device the loop driver has just handed out, made in
// the layer over "/dev" when the layer hides it. An overlay keeps its first
// look at a name: "/dev/loop<M>" looked for before the device existed (any
// scan of the loop devices looks for each the copy of "/sys/block" lists)
// stays missing through the layer once the device is made, which happens
// whenever another test beside this one holds the free ones. The kernel's
// own number for the device, from its entry in "/sys", is what the node
// gets. errno is kept.
void show_loop_node(long number)
{
    const int error = errno;
    const std::string node = nrvpath::loop_node_prefix + std::to_string(number);
    struct stat there {};
    if (::stat(node.c_str(), &there) != 0 && errno == ENOENT) {
        std::ifstream entry("/sys/devices/virtual/block/loop" + std::to_string(number) + "/dev");
        unsigned major_number = 0;
        unsigned minor_number = 0;
        char colon = 0;
        struct stat control {};
        // As the machine's own nodes are: root's and the loop control's group.
        if (entry >> major_number >> colon >> minor_number && colon == ':' &&
            ::stat(nrvpath::loop_control, &control) == 0 &&
            ::mknod(node.c_str(), S_IFBLK | 0660, ::makedev(major_number, minor_number)) == 0 &&
            ::chown(node.c_str(), 0, control.st_gid) != 0)
            ::unlink(node.c_str());
    }
    errno = error;
}

// The numbers of the device of that index, as its node bears them: the
// driver's scheme does not hold for devices made of loop devices.
void let_go_of_pins(int index)
{
    stand_in_state& s = state();
    for (int* pin : {&s.node_pins[index], &s.loop_pins[index]}) {
        if (*pin >= 0)
            ::close(*pin);
        *pin = -1;
    }
}

std::optional<dev_t> stand_in_numbers(int index)
{
    struct stat st {};
    if (index < 0 || index >= max_devices || ::stat(node_of(index).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    // A device made anew under an old number: the old pins name what is gone.
    let_go_of_pins(index);
    stand_in_state& s = state();
    s.node_pins[index] = ::open(node_of(index).c_str(), O_PATH | O_CLOEXEC);
    const int loop = shared().devices[index].loop;
    if (loop >= 0)
        s.loop_pins[index] =
            ::open((std::string(nrvpath::loop_node_prefix) + std::to_string(loop)).c_str(), O_PATH | O_CLOEXEC);
    return st.st_rdev;
}

// The loop devices' requests, as the daemon's code sends them: a number
// handed out is one whose node can be opened.
int stand_in_loop_ioctl(int fd, unsigned long request, unsigned long arg)
{
    const int answer = state().loop_previous.ioctl(fd, request, arg);
    if (answer >= 0 && (request == LOOP_CTL_GET_FREE || request == LOOP_CTL_ADD))
        show_loop_node(answer);
    return answer;
}

void stand_in_loop_pause()
{
    state().loop_previous.pause();
}

// A free loop device over the descriptor, past the reserved sectors; its
// node, empty with errno set on failure.
std::string loop_over(int backing)
{
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0)
        return {};
    std::string node;
    for (int tries = 0; tries < 10 && node.empty(); ++tries) {
        const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0)
            break;
        show_loop_node(number);
        const std::string candidate = "/dev/loop" + std::to_string(number);
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            continue;
        loop_config config{};
        config.fd = static_cast<__u32>(backing);
        config.info.lo_offset = KRTCC_RESERVED_SECTORS * 512ULL;
        if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0)
            node = candidate;
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    const int error = errno;
    ::close(control);
    errno = error;
    return node;
}

// What the driver makes of the metadata at the start of the backing device
// before it makes a device over it (krtcc_load_metadata), with its own code:
// a header is checked against the record's algorithm and key, an area of
// zeros gets a fresh header, anything else is refused. Runs of
// re-encryption are not served: the daemon starts none. 0, or errno set
// and -1.
int load_metadata(int backing, const krtcc_ctl_add_ioctl_param& record)
{
    const off_t end = ::lseek(backing, 0, SEEK_END);
    if (end < 0)
        return -1;
    const auto bytes = static_cast<std::uint64_t>(end);
    if (bytes / 512 <= KRTCC_RESERVED_SECTORS) {
        errno = EINVAL;
        return -1;
    }
    const auto capacity = static_cast<std::uint32_t>(bytes / 512 - KRTCC_RESERVED_SECTORS);
    if (!record.is_keys) {
        errno = EINVAL;
        return -1;
    }
    if (record.alg_id == calg_zmh2)
        return 0;
    std::array<unsigned char, KRTCC_META_SIZE> meta{};
    if (::pread(backing, meta.data(), meta.size(), 0) != static_cast<ssize_t>(meta.size())) {
        errno = EIO;
        return -1;
    }
    int ret = 0;
    if (krtcc_hdr_check(meta.data())) {
        ret = krtcc_hdr_check_state(meta.data(), capacity);
        if (ret == 0)
            ret = krtcc_meta_check(meta.data(), record.alg_id, record.data_key, &krtcc_host_meta_ops);
    } else if (!krtcc_meta_all_zero(meta.data(), meta.size())) {
        ret = -EMEDIUMTYPE;
    } else {
        ret = krtcc_meta_init(meta.data(), record.alg_id, record.data_key, capacity, &krtcc_host_meta_ops);
        if (ret == 0 && (::pwrite(backing, meta.data(), meta.size(), 0) != static_cast<ssize_t>(meta.size()) ||
                         ::fsync(backing) != 0))
            ret = -EIO;
    }
    if (ret == 0)
        return 0;
    errno = -ret;
    return -1;
}

// The device's entry in the copy of "/sys/block", a directory as the
// driver's is: its numbers and size, those of the loop device that stands
// in for it, and in "slaves" a link to the entry of the backing device it
// holds, as the block layer shows it. False with errno set.
bool make_entry(int index, const std::string& loop, const std::string& backing)
{
    const std::string entry = entry_of(index);
    const std::string real = "/sys/devices/virtual/block/" + loop.substr(loop.rfind('/') + 1);
    const std::string below = backing.substr(backing.rfind('/') + 1);
    if (::mkdir(entry.c_str(), 0755) != 0 || ::mkdir((entry + "/slaves").c_str(), 0755) != 0)
        return false;
    for (const char* attribute : {"/dev", "/size"}) {
        std::ifstream in(real + attribute);
        std::ofstream out(entry + attribute);
        if (!(out << in.rdbuf()) || !out.flush()) {
            errno = EIO;
            return false;
        }
    }
    return ::symlink(("../../" + below).c_str(), (entry + "/slaves/" + below).c_str()) == 0;
}

std::string loop_node_of(int number)
{
    return nrvpath::loop_node_prefix + std::to_string(number);
}

// The rest of a REMOVE whose node went: the loop device under it cleared
// (it goes at its last close, as the driver's device does), its entry
// away.
void finish_removal(int index)
{
    device& d = shared().devices[index];
    const int fd = ::open(loop_node_of(d.loop).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::ioctl(fd, LOOP_CLR_FD, 0);
        ::close(fd);
    }
    std::error_code ignored;
    std::filesystem::remove_all(entry_of(index), ignored);
    d = device{};
}

// What calls killed in the wait for "/dev" left: an ADD whose node came is
// live, a REMOVE whose node went is finished. errno is kept.
void settle()
{
    const int error = errno;
    for (int index = 0; index < max_devices; ++index) {
        device& d = shared().devices[index];
        struct stat there {};
        const bool node = ::lstat(node_of(index).c_str(), &there) == 0;
        if (d.at == phase::adding && node)
            d.at = phase::live;
        else if (d.at == phase::removing && !node)
            finish_removal(index);
    }
    errno = error;
}

int add_device(krtcc_ctl_add_ioctl_param& record)
{
    settle();
    const std::string backing(record.name, ::strnlen(record.name, sizeof(record.name)));
    int index = record.n;
    if (index < 0) {
        index = 0;
        while (index < max_devices && shared().devices[index].at != phase::none)
            ++index;
        if (index == max_devices) {
            errno = ENOSPC;
            return -1;
        }
    } else if (index >= max_devices || shared().devices[index].at != phase::none) {
        errno = EEXIST;
        return -1;
    }
    // As the driver opens its backing device: exclusively, for as long as
    // the device lives (the loop device over it keeps the open file).
    const int held = ::open(backing.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (held < 0)
        return -1;
    if (load_metadata(held, record) != 0) {
        const int error = errno;
        ::close(held);
        errno = error;
        return -1;
    }
    const std::string loop = loop_over(held);
    const int error = errno;
    ::close(held);
    struct stat st {};
    if (loop.empty() || ::stat(loop.c_str(), &st) != 0) {
        errno = loop.empty() ? error : errno;
        return -1;
    }
    if (!make_entry(index, loop, backing))
        return -1;
    device& d = shared().devices[index];
    d.loop = std::stoi(loop.substr(std::strlen(nrvpath::loop_node_prefix)));
    d.at = phase::adding;
    // The node last, as devtmpfs makes it: the wait for "/dev" is here.
    if (::mknod(node_of(index).c_str(), S_IFBLK | 0600, st.st_rdev) != 0) {
        const int failed = errno;
        d.at = phase::removing;
        finish_removal(index);
        errno = failed;
        return -1;
    }
    d.at = phase::live;
    record.n = index;
    return 0;
}

int remove_device(int index)
{
    settle();
    if (index < 0 || index >= max_devices || shared().devices[index].at == phase::none ||
        shared().devices[index].at == phase::removing) {
        errno = ENODEV;
        return -1;
    }
    if (disk_devices::held(node_of(index)))
        ++shared().held_removes;
    // The node first, as devtmpfs removes it: the wait for "/dev" is here.
    shared().devices[index].at = phase::removing;
    ::unlink(node_of(index).c_str());
    finish_removal(index);
    return 0;
}

int stand_in_open(const char*, int)
{
    return control_fd;
}

int control_command(unsigned long request, unsigned long arg)
{
    if (request == KRTCC_CTL_ADD) {
        auto* record = reinterpret_cast<krtcc_ctl_add_ioctl_param*>(arg);
        return add_device(*record);
    }
    if (request == KRTCC_CTL_REMOVE)
        return remove_device(static_cast<int>(arg));
    errno = ENOTTY;
    return -1;
}

int stand_in_ioctl(int, unsigned long request, unsigned long arg)
{
    shared_state& s = shared();
    const int lock = ::open(s.control_lock, O_RDWR | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        const int error = errno;
        if (lock >= 0)
            ::close(lock);
        errno = error;
        return -1;
    }
    if (s.request_count < max_requests)
        s.requests[s.request_count++] = request;
    const int answer = control_command(request, arg);
    const int error = errno;
    ::close(lock);
    errno = error;
    return answer;
}

int stand_in_close(int)
{
    return 0;
}

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error("driver stand-in: " + what + ": " + std::strerror(errno));
}

}  // namespace

driver_stand_in::driver_stand_in()
{
    stand_in_state& s = state();
    if (s.shared == nullptr) {
        void* page = ::mmap(nullptr, sizeof(shared_state), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            fail("a page shared with the daemon's children");
        s.shared = static_cast<shared_state*>(page);
    }
    *s.shared = shared_state{};
    std::fill(std::begin(s.node_pins), std::end(s.node_pins), -1);
    std::fill(std::begin(s.loop_pins), std::end(s.loop_pins), -1);
    // The copy of "/sys/block": what the machine shows now, and a link for
    // every loop device it may make. The machine's own driver devices (the
    // disks its users have mounted, where it has the driver) are left out,
    // as their nodes are below: the test's devices are the stand-in's alone.
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<std::string> machines_own;
    for (const auto& entry : std::filesystem::directory_iterator(nrvpath::sys_block_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(KRTCC_MODULE_NAME, 0) == 0)
            machines_own.push_back(name);
        else
            links.emplace_back(name, std::filesystem::read_symlink(entry.path()).string());
    }
    for (int i = 0; i < loop_links; ++i)
        links.emplace_back("loop" + std::to_string(i), "../devices/virtual/block/loop" + std::to_string(i));
    if (::mount("tmpfs", nrvpath::sys_block_dir, "tmpfs", 0, "mode=0755") != 0)
        fail("a tmpfs over /sys/block");
    m_sys_mounted = true;
    for (const auto& [name, target] : links)
        ::symlink(target.c_str(), (nrvpath::sys_block_dir + name).c_str());

    char layer[] = "/tmp/nrv-stand-in-XXXXXX";
    if (::mkdtemp(layer) == nullptr)
        fail("a directory for the layer over /dev");
    m_dev_layer = layer;
    if (::mount("tmpfs", m_dev_layer.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        fail("a tmpfs for the layer over /dev");
    std::filesystem::create_directory(m_dev_layer + "/upper");
    std::filesystem::create_directory(m_dev_layer + "/work");
    const std::string options = "lowerdir=/dev,upperdir=" + m_dev_layer + "/upper,workdir=" + m_dev_layer + "/work";
    if (::mount("overlay", "/dev", "overlay", 0, options.c_str()) != 0)
        fail("the layer over /dev");
    const std::string lock = m_dev_layer + "/control.lock";
    const int made = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (made < 0 || lock.size() >= sizeof(s.shared->control_lock))
        fail("the control lock");
    ::close(made);
    std::strcpy(s.shared->control_lock, lock.c_str());
    m_dev_mounted = true;
    // Hidden in the layer alone (a whiteout): the machine keeps its nodes.
    for (const std::string& name : machines_own)
        ::unlink(("/dev/" + name).c_str());
    m_previous = krtcc_detail::set_control_ops({stand_in_open, stand_in_ioctl, stand_in_close});
    m_previous_numbers = sys::numbers_detail::set_numbers(stand_in_numbers);
    s.loop_previous = sys::loop_detail::set_ops({stand_in_loop_ioctl, stand_in_loop_pause});
}

driver_stand_in::~driver_stand_in()
{
    krtcc_detail::set_control_ops(m_previous);
    sys::numbers_detail::set_numbers(m_previous_numbers);
    stand_in_state& s = state();
    sys::loop_detail::set_ops(s.loop_previous);
    settle();
    for (int index = 0; index < max_devices; ++index) {
        if (s.shared->devices[index].at != phase::none)
            remove_device(index);
        let_go_of_pins(index);
    }
    if (m_dev_mounted)
        ::umount2("/dev", MNT_DETACH);
    if (!m_dev_layer.empty()) {
        ::umount2(m_dev_layer.c_str(), MNT_DETACH);
        ::rmdir(m_dev_layer.c_str());
    }
    if (m_sys_mounted)
        ::umount2(nrvpath::sys_block_dir, MNT_DETACH);
}

std::vector<std::string> driver_stand_in::devices() const
{
    settle();
    std::vector<std::string> nodes;
    for (int index = 0; index < max_devices; ++index) {
        if (shared().devices[index].at != phase::none)
            nodes.push_back(node_of(index));
    }
    return nodes;
}

std::vector<unsigned long> driver_stand_in::requests() const
{
    const shared_state& s = shared();
    return std::vector<unsigned long>(s.requests, s.requests + s.request_count);
}

int driver_stand_in::removed_while_held() const
{
    return shared().held_removes;
}

std::string driver_stand_in::add(const std::string& backing, const std::vector<unsigned char>& key)
{
    krtcc_ctl_add_ioctl_param record{};
    record.n = -1;
    std::strncpy(record.name, backing.c_str(), sizeof(record.name) - 1);
    record.is_keys = 1;
    record.alg_id = krtcc_device::algorithm;
    std::memcpy(record.imit_key, key.data(), std::min(key.size(), sizeof(record.imit_key)));
    std::memcpy(record.data_key, key.data(), std::min(key.size(), sizeof(record.data_key)));
    if (stand_in_ioctl(control_fd, KRTCC_CTL_ADD, reinterpret_cast<unsigned long>(&record)) != 0)
        return {};
    return node_of(record.n);
}

bool driver_stand_in::remove(const std::string& node)
{
    const int index = parse_device_number(node);
    return index >= 0 && stand_in_ioctl(control_fd, KRTCC_CTL_REMOVE, static_cast<unsigned long>(index)) == 0;
}

}  // namespace nrvtest
