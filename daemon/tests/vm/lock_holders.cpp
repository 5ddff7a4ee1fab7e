/*
 * Starts holder processes under other accounts that sleep in a system call on a stalled FUSE file,
 * and records each one so that let_go can free the server first and then kill and reap every
 * holder. The destructor calls let_go. Free functions probe the kernel: a process's state from
 * /proc, whether the quota-state query reads its buffer, and whether a block device is held.
 * Others write sector-sized, numbered text and count the copies of it found on a device.
 */
#include "lock_holders.h"

#include <fcntl.h>
#include <linux/dqblk_xfs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "disk_steps.h"
#include "testsupport/eventually.h"

namespace nrvtest::vm {

namespace {

namespace fs = std::filesystem;

// Beside the sandbox's copies of programs ("/run/nrvtest/bin").
constexpr char fuse_dir[] = "/run/nrvtest/locks";

std::unique_ptr<stalled_fuse> fuse_in_run()
{
    // The server is handed this directory, so it is made first, along with any missing parents; an
    // existing one is left as it is.
    fs::create_directories(fuse_dir);
    return std::make_unique<stalled_fuse>(fuse_dir);
}

}  // namespace

lock_holders::lock_holders(system_sandbox& box, const std::string& program)
    : m_box(box), m_program(box.install_program(program)), m_fuse(fuse_in_run())
{}

lock_holders::~lock_holders()
{
    let_go();
}

lock_holders::outcome lock_holders::hold(const std::string& mode, const std::string& target, const account& as,
                                         std::string& why)
{
    sandbox_process& holder = m_box.start({m_program, mode, m_fuse->file(), target}, as);
    // Recorded before the wait, so that let_go also kills and reaps a holder that was refused or
    // failed.
    m_holders.push_back(&holder);
    // The result of eventually is not used: the checks of the output and status below decide the
    // outcome.
    eventually([&holder] { return holder.out() == "stalled\n" || !holder.running(); },
               std::chrono::milliseconds(answered_within_ms));
    if (holder.out() == "stalled\n")
        return outcome::held;
    const int status = holder.wait(answered_within_ms);
    // Exit status 3 counts as refused only together with the "refused" line; any other pairing
    // falls through to failed.
    if (holder.out() == "refused\n" && status == 3)
        return outcome::refused;
    why = "nrvtest_stall " + mode + " " + target + " as " + as.login + ": status " + std::to_string(status) + ", " +
          holder.out() + holder.err();
    return outcome::failed;
}

lock_holders::outcome lock_holders::hold_with_change(const std::string& directory, const account& as, std::string& why)
{
    const outcome listed = hold("list", directory, as, why);
    if (listed != outcome::held)
        return listed;
    // The root needs its own case: "/" gives "/queued-change" rather than "//queued-change", and
    // "/home" gives "/home/queued-change".
    const std::string entry = (directory == "/" ? std::string() : directory) + "/queued-change";
    sandbox_process& change = m_box.start({"/bin/mkdir", entry}, as);
    m_holders.push_back(&change);
    // 'D' means mkdir sleeps uninterruptibly, queued behind the listing's read lock.
    if (eventually([&change] { return state_of(change.pid()) == 'D'; }, std::chrono::milliseconds(answered_within_ms)))
        return outcome::held;
    why = "the change of " + directory + " as " + as.login + " did not queue behind the listing: " + change.err();
    return outcome::failed;
}

bool lock_holders::let_go()
{
    // Released first, because a holder asleep in the call ignores SIGKILL until the server lets
    // go.
    m_fuse->release();
    bool ended = true;
    for (sandbox_process* holder : m_holders) {
        holder->signal(SIGKILL);
        if (holder->wait(answered_within_ms) == sandbox_process::still_running)
            ended = false;
    }
    m_holders.clear();
    return ended;
}

char state_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // The command name in parentheses may contain ')' or spaces, so the last ')' is used. For "7
    // (a) b) S 1", rfind finds the ')' before " S", and end + 2 is 'S'. An unreadable or empty
    // file gives '?'.
    const std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

bool quota_query_taken(const std::string& node, std::string& why)
{
    // A file system that takes it reads the buffer first (the version the
    // caller asks for): one it cannot read is EFAULT. Anything else comes
    // before the read, or where the query is not taken at all.
    const int answered = ::quotactl(QCMD(Q_XGETQSTATV, USRQUOTA), node.c_str(), 0, nullptr);
    if (answered != 0 && errno == EFAULT)
        return true;
    why = answered == 0 ? "answered without reading the buffer" : std::strerror(errno);
    return false;
}

bool device_held(const std::string& node)
{
    // An exclusive open of a block device fails with EBUSY while something such as a mount holds
    // it. Any other error counts as not held.
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EBUSY;
}

namespace {

constexpr std::size_t sector_size = 512;
constexpr char last_words_mark[] = "last words, sector ";

std::string last_words_sector(std::size_t n)
{
    std::string text = last_words_mark + std::to_string(n) + ":";
    // Padded to exactly one sector with a letter set by n, so that sector 27 reads "last words,
    // sector 27:" followed by 'b' up to 512 bytes.
    text.resize(sector_size, static_cast<char>('a' + n % 26));
    return text;
}

}  // namespace

std::string last_words()
{
    std::string words;
    for (std::size_t n = 0; n < last_words_sectors; ++n)
        words += last_words_sector(n);
    return words;
}

bool write_last_words(const std::string& path)
{
    std::ofstream out(path, std::ios::binary);
    out << last_words();
    return static_cast<bool>(out.flush());
}

std::optional<std::size_t> last_words_on(const std::string& device)
{
    // O_DIRECT skips the page cache and needs an aligned buffer, hence posix_memalign with 4096.
    const int fd = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    constexpr std::size_t chunk = std::size_t{1} << 20;
    void* aligned = nullptr;
    if (::posix_memalign(&aligned, 4096, chunk) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(aligned), &std::free);
    const std::size_t mark = std::strlen(last_words_mark);
    std::set<std::size_t> found;
    bool read = true;
    for (off_t at = 0;; at += static_cast<off_t>(chunk)) {
        const ssize_t got = ::pread(fd, buffer.get(), chunk, at);
        // A read of 0 bytes is the device's end and counts as success; an error makes the whole
        // result nullopt.
        if (got <= 0) {
            read = got == 0;
            break;
        }
        for (std::size_t s = 0; s + sector_size <= static_cast<std::size_t>(got); s += sector_size) {
            const std::string_view one(buffer.get() + s, sector_size);
            if (one.substr(0, mark) != last_words_mark)
                continue;
            std::size_t n = 0;
            // At most four digits are read. The whole-sector comparison then rejects any
            // lookalike, and the set counts a sector found twice only once.
            for (std::size_t i = mark; i < mark + 4 && std::isdigit(static_cast<unsigned char>(one[i])); ++i)
                n = n * 10 + static_cast<std::size_t>(one[i] - '0');
            if (n < last_words_sectors && one == last_words_sector(n))
                found.insert(n);
        }
    }
    ::close(fd);
    if (!read)
        return std::nullopt;
    return found.size();
}

}  // namespace nrvtest::vm
