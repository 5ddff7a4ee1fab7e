/*
 * Keeps descriptors of the kernel's text files, and of the daemon's own "/proc/<pid>/ns" and
 * "/proc/<pid>/fd" directories, in one process-wide held_files, each opened in a bounded step on
 * first use. Every read and path_of_descriptor first calls current. current reopens the
 * directories when the process has changed, and drops the files when the mount namespace or root
 * has. read then rereads a held file from offset 0 with pread. set_opener swaps the function used
 * to open files and forgets everything held.
 */
#include "places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "bounded_step.h"
#include "owned_fd.h"

namespace places {

namespace {

int default_open(const char* path)
{
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

places_detail::opener& current_opener()
{
    // A function-local static, so set_opener can swap it and each open_bounded reads the one in
    // force.
    static places_detail::opener open = default_open;
    return open;
}

// One slot per kernel_file. slot uses the enum's value as the index, so its four members map to 0
// to 3 in declaration order.
constexpr std::size_t file_count = 4;

std::size_t slot(kernel_file file)
{
    return static_cast<std::size_t>(file);
}

// What is held, and for which process and mount namespace.
struct held_files {
    pid_t pid = -1;
    ino_t namespace_inode = 0;
    // The process's root, as a mount table shows paths from it.
    dev_t root_device = 0;
    ino_t root_inode = 0;
    sys::owned_fd namespaces;   // "/proc/<pid>/ns"
    sys::owned_fd descriptors;  // "/proc/<pid>/fd"
    std::array<sys::owned_fd, file_count> files;
};

held_files& held()
{
    static held_files h;
    return h;
}

std::string path_for(kernel_file file, pid_t pid)
{
    switch (file) {
    case kernel_file::mount_table:
        return "/proc/" + std::to_string(pid) + "/mountinfo";
    case kernel_file::modules:
        return "/proc/modules";
    case kernel_file::partitions:
        return "/proc/partitions";
    case kernel_file::devices:
        return "/proc/devices";
    }
    return {};
}

// The path opened in a bounded step, its descriptor handed back.
sys::owned_fd open_bounded(const std::string& path, bool directory, std::error_code& ec)
{
    const places_detail::opener open = current_opener();
    // The opener is copied before the step runs. Directories are always opened with ::open, files
    // through the opener.
    bounded::result r = bounded::run(bounded::waits_on{"process files", {}}, [&path, directory, open](int& handed) {
        handed = directory ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : open(path.c_str());
        return handed >= 0 ? 0 : errno;
    });
    // A step that succeeded without handing a descriptor back is reported as EIO.
    if (!r.succeeded() || !r.handed) {
        ec = r.succeeded() ? std::error_code(EIO, std::generic_category()) : bounded::error_of(r);
        return {};
    }
    return std::move(r.handed);
}

// The inode of the process's mount namespace, looked up in its own "ns",
// which nobody but root may list; 0 when it cannot be read.
ino_t namespace_of(int namespaces)
{
    struct stat st {};
    return ::fstatat(namespaces, "mnt", &st, 0) == 0 ? st.st_ino : 0;
}

// The process's root, which "/" names without a look-up.
bool root_of(dev_t& device, ino_t& inode)
{
    struct stat st {};
    if (::stat("/", &st) != 0)
        return false;
    device = st.st_dev;
    inode = st.st_ino;
    return true;
}

// Everything held is for this process, its mount namespace and its root,
// or is let go of. The namespace's directory itself is opened anew for
// another process.
bool current(std::error_code& ec)
{
    held_files& h = held();
    const pid_t self = ::getpid();
    dev_t root_device = 0;
    ino_t root_inode = 0;
    if (!root_of(root_device, root_inode)) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // On first use, or in a fork's child whose pid differs, everything is dropped and both
    // directories are opened anew by the process's own pid. The files themselves are opened lazily
    // in read. If the "fd" directory fails, everything is dropped again, so the next call retries
    // both opens.
    if (h.pid != self || !h.namespaces) {
        h = held_files{};
        h.namespaces = open_bounded("/proc/" + std::to_string(self) + "/ns", true, ec);
        if (!h.namespaces)
            return false;
        h.descriptors = open_bounded("/proc/" + std::to_string(self) + "/fd", true, ec);
        if (!h.descriptors) {
            h = held_files{};
            return false;
        }
        h.pid = self;
        h.namespace_inode = namespace_of(h.namespaces.get());
        h.root_device = root_device;
        h.root_inode = root_inode;
        return true;
    }
    const ino_t now = namespace_of(h.namespaces.get());
    // Same process, but the namespace inode or the root changed: the held files are closed so read
    // reopens them in the new view, while both directories stay open.
    if (now != h.namespace_inode || root_device != h.root_device || root_inode != h.root_inode) {
        for (sys::owned_fd& fd : h.files)
            fd.reset();
        h.namespace_inode = now;
        h.root_device = root_device;
        h.root_inode = root_inode;
    }
    return true;
}

bool read_all(int fd, std::string& text, std::error_code& ec)
{
    // The buffer starts at 64 KiB and doubles when full. A 100 KiB text fills the first 65536
    // bytes, the buffer grows to 128 KiB, the next read takes the remaining 36 KiB, and a read of
    // 0 ends the loop.
    std::string out(64 * 1024, '\0');
    std::size_t used = 0;
    while (true) {
        if (used == out.size())
            out.resize(out.size() * 2);
        // Each pread starts at the byte count so far, so the first read is always at offset 0, and
        // the kernel makes the text afresh whatever the descriptor's offset.
        const ssize_t n = ::pread(fd, out.data() + used, out.size() - used, static_cast<off_t>(used));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    text = std::move(out);
    return true;
}

}  // namespace

std::string path_of(kernel_file file)
{
    return path_for(file, file == kernel_file::mount_table ? ::getpid() : 0);
}

bool read(kernel_file file, std::string& text, std::error_code& ec)
{
    std::error_code local;
    if (!current(local)) {
        ec = local;
        return false;
    }
    sys::owned_fd& fd = held().files[slot(file)];
    if (!fd) {
        // A failed open leaves the slot empty, so the next read tries again.
        fd = open_bounded(path_for(file, held().pid), false, local);
        if (!fd) {
            ec = local;
            return false;
        }
    }
    if (!read_all(fd.get(), text, local)) {
        ec = local;
        return false;
    }
    return true;
}

std::string path_of_descriptor(int fd)
{
    std::error_code unread;
    if (!current(unread))
        return {};
    char text[4096];
    // The link is looked up relative to the held "fd" directory by the descriptor's decimal
    // number. A failure or an empty answer gives an empty string.
    const ssize_t n = ::readlinkat(held().descriptors.get(), std::to_string(fd).c_str(), text, sizeof(text) - 1);
    return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
}

int block_major_in(const std::string& text, const std::string& driver)
{
    std::string_view rest = text;
    bool in_block = false;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line == "Block devices:") {
            in_block = true;
            continue;
        }
        // An empty line, or another header such as "Character devices:", ends the block section.
        if (line.empty() || line.back() == ':') {
            in_block = false;
            continue;
        }
        if (!in_block)
            continue;
        // "%3d %s": the number right-aligned, one space, the name.
        const std::size_t start = line.find_first_not_of(' ');
        const std::size_t space = line.find(' ', start == std::string_view::npos ? line.size() : start);
        if (start == std::string_view::npos || space == std::string_view::npos || line.substr(space + 1) != driver)
            continue;
        int major_number = -1;
        // For the line "  8 sd", start is 2 and space is 3. With driver "sd", the digits "8" must
        // be consumed whole, giving 8.
        const auto [ptr, error] = std::from_chars(line.data() + start, line.data() + space, major_number);
        if (error == std::errc() && ptr == line.data() + space && major_number > 0)
            return major_number;
    }
    return -1;
}

int block_major(const std::string& driver, std::error_code& ec)
{
    std::string text;
    if (!read(kernel_file::devices, text, ec))
        return -1;
    return block_major_in(text, driver);
}

namespace places_detail {

opener set_opener(opener replacement)
{
    const opener previous = current_opener();
    current_opener() = replacement;
    forget();
    return previous;
}

void forget()
{
    // Assigning an empty held_files closes each held descriptor through owned_fd's move assignment
    // and sets pid back to -1.
    held() = held_files{};
}

}  // namespace places_detail

}  // namespace places
