// One forced unmount on a machine with many idle processes, run as root in
// a private mount namespace: an ext4 image on a loop device stands in for
// the encrypting device, and the disk's owner has nothing on it, so the
// time is what finding her processes costs. The processes added hold 100
// descriptors each and wait; they belong to another account, as a busy
// workstation's would, or (the worst the owner can do) to her.
//
// Each figure is the median of the rounds, as wall time and as a ratio to
// the anchor: the same forced unmount on the machine as it is.
//
// With "on-disk", the owner's processes are on the disk instead, each
// working inside it and ignoring SIGTERM, as one account may make them to
// hold the daemon: one forced unmount ends them all, and the figures are
// its time, the descriptors the process held at its peak (sampled every
// millisecond) and those of hers it left on the disk, at the limit of
// descriptors a service gets (1024 unless given).
//
//   forced_unmount_bench [rounds] [counts...]     (default: 5 rounds, 1000 5000)
//   forced_unmount_bench on-disk [limit] [counts...]   (default: 1024, 500 2000 5000)
#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/spawner.h"
#include "loop_device.h"
#include "mount_ops.h"
#include "testsupport/mount_sandbox.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uid_t owner_uid = 61741;
constexpr uid_t other_uid = 61742;
constexpr int descriptors = 100;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "forced_unmount_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The calling process, a fresh child, as uid wholly.
bool become(uid_t uid)
{
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// count children, each made ready by prepare() (false: it could not be)
// and then waiting for ever; their pids once all are ready.
template <typename Prepare>
std::vector<pid_t> start_waiting(int count, const std::string& what, Prepare prepare)
{
    int ready[2];
    if (::pipe(ready) != 0)
        die("pipe");
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            ::close(ready[0]);
            if (!prepare() || ::write(ready[1], "r", 1) != 1)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        pids.push_back(pid);
    }
    ::close(ready[1]);
    for (int i = 0; i < count; ++i) {
        char byte;
        if (::read(ready[0], &byte, 1) != 1)
            die(what + " did not start");
    }
    ::close(ready[0]);
    return pids;
}

// count processes of uid, each with `descriptors` open and waiting.
std::vector<pid_t> start_idle(int count, uid_t uid)
{
    return start_waiting(count, "an idle process", [uid] {
        if (!become(uid))
            return false;
        const int null = ::open("/dev/null", O_RDONLY);
        for (int d = 1; d < descriptors; ++d)
            ::dup(null);
        return true;
    });
}

// count processes of the owner's working inside dir, SIGTERM ignored, and
// waiting.
std::vector<pid_t> start_on_disk(int count, const std::string& dir)
{
    return start_waiting(count, "a process on the disk", [&dir] {
        ::signal(SIGTERM, SIG_IGN);
        return become(owner_uid) && ::chdir(dir.c_str()) == 0;
    });
}

int open_descriptors()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    // Its own, for the listing.
    return count - 1;
}

// The most descriptors this process holds while the object lives.
class descriptor_peak {
public:
    descriptor_peak()
        : m_thread([this] {
              while (!m_stop.load()) {
                  m_peak.store(std::max(m_peak.load(), open_descriptors()));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {}
    int stop()
    {
        m_stop.store(true);
        m_thread.join();
        return m_peak.load();
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    std::thread m_thread;
};

void end_all(std::vector<pid_t>& pids)
{
    for (pid_t pid : pids)
        ::kill(pid, SIGKILL);
    for (pid_t pid : pids)
        ::waitpid(pid, nullptr, 0);
    pids.clear();
}

class disk {
public:
    disk()
    {
        std::error_code ec;
        if (!m_sandbox.enter(ec))
            die("mount namespace: " + ec.message());
        char templ[] = "/tmp/nrv-unmount-bench-XXXXXX";
        if (::mkdtemp(templ) == nullptr)
            die("mkdtemp");
        m_root = templ;
        if (!m_sandbox.mount_tmpfs(m_root, "size=64m,mode=0755", ec))
            die("tmpfs: " + ec.message());
        const std::string image = m_root + "/disk.img";
        const int fd = ::open(image.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, 16 << 20) != 0)
            die("image");
        ::close(fd);
        Spawner mkfs("/sbin/mkfs.ext4");
        mkfs.argv({"-q", "-F", image.c_str()}).setflags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
        GError* error = nullptr;
        if (!mkfs.spawn_sync(&error) || mkfs.get_exit_status() != std::make_pair(Spawner::SignalType::exited, 0))
            die("mkfs.ext4");
        m_device = sys::LoopDevice::attach_free(image, ec);
        if (!m_device.used())
            die("loop device: " + ec.message());
        m_target = m_root + "/disk";
        if (::mkdir(m_target.c_str(), 0755) != 0)
            die("mkdir");
    }

    ~disk()
    {
        ::umount2(m_target.c_str(), MNT_DETACH);
        std::error_code ignored;
        m_device.drop(ignored);
        m_sandbox.unmount_all();
        ::rmdir(m_root.c_str());
    }

    // Milliseconds of one forced unmount of the freshly mounted disk.
    double forced_unmount()
    {
        if (sys::mount(m_device.get_device_name(), m_target, "ext4") != 0)
            die("mount");
        std::error_code ec;
        const auto start = clock_type::now();
        const bool done = sys::force_unmount(m_device.get_device_name(), m_target, owner_uid, ec);
        const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        if (!done)
            die("forced unmount: " + ec.message());
        return ms;
    }

    // One forced unmount of the disk with count processes of the owner's
    // on it: its milliseconds, the descriptors held at the peak, those of
    // hers left running, and whether the disk went.
    struct on_disk_figures {
        double ms = 0;
        int peak = 0;
        int left = 0;
        bool unmounted = false;
    };
    on_disk_figures with_processes_on_it(int count)
    {
        if (sys::mount(m_device.get_device_name(), m_target, "ext4") != 0 || ::chmod(m_target.c_str(), 0777) != 0)
            die("mount");
        std::vector<pid_t> pids = start_on_disk(count, m_target);
        on_disk_figures figures;
        std::error_code ec;
        descriptor_peak peak;
        const auto start = clock_type::now();
        figures.unmounted = sys::force_unmount(m_device.get_device_name(), m_target, owner_uid, ec);
        figures.ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
        figures.peak = peak.stop();
        for (const pid_t pid : pids) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0)
                ++figures.left;
        }
        end_all(pids);
        if (!figures.unmounted && ::umount2(m_target.c_str(), 0) != 0)
            die("unmount after the bench");
        return figures;
    }

    double median_of(int rounds)
    {
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i)
            times.push_back(forced_unmount());
        return median(times);
    }

private:
    nrvtest::mount_sandbox m_sandbox;
    std::string m_root;
    std::string m_target;
    sys::LoopDevice m_device;
};

}  // namespace

int on_disk(int argc, char* argv[])
{
    const rlim_t limit = argc > 2 ? static_cast<rlim_t>(std::atoll(argv[2])) : 1024;
    std::vector<int> counts;
    for (int i = 3; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {500, 2000, 5000};
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = std::min(limit, descriptors.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        die("the limit of descriptors");
    disk bench;
    std::printf("one forced unmount, the owner's processes on the disk ignoring SIGTERM; limit of descriptors %llu\n",
                static_cast<unsigned long long>(descriptors.rlim_cur));
    std::printf("  %-12s %10s %16s %10s %10s\n", "processes", "ms", "peak descriptors", "left", "unmounted");
    for (const int count : counts) {
        const auto figures = bench.with_processes_on_it(count);
        std::printf("  %-12d %10.1f %16d %10d %10s\n", count, figures.ms, figures.peak, figures.left,
                    figures.unmounted ? "yes" : "no");
        std::fflush(stdout);
    }
    return 0;
}

int main(int argc, char* argv[])
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "forced_unmount_bench: needs root\n");
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "on-disk")
        return on_disk(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i)
        counts.push_back(std::atoi(argv[i]));
    if (counts.empty())
        counts = {1000, 5000};
    if (rounds < 1)
        return 1;

    disk bench;
    const double anchor = bench.median_of(rounds);
    std::printf("one forced unmount, the owner having nothing on the disk; medians of %d rounds\n", rounds);
    std::printf("  %-34s %10s %8s\n", "machine", "ms", "ratio");
    std::printf("  %-34s %10.1f %8.2f\n", "as it is (anchor)", anchor, 1.0);
    for (const int count : counts) {
        for (const uid_t uid : {other_uid, owner_uid}) {
            std::vector<pid_t> idle = start_idle(count, uid);
            const double ms = bench.median_of(rounds);
            end_all(idle);
            const std::string what =
                "+" + std::to_string(count) + (uid == other_uid ? " of another account" : " of the owner's");
            std::printf("  %-34s %10.1f %8.2f\n", what.c_str(), ms, ms / anchor);
            std::fflush(stdout);
        }
    }
    return 0;
}
