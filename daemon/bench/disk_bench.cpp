// The daemon's disk workers on the real krtcc and GOST modules, in the test
// VM (cmake --build build --target daemon_disk_bench_vm): the wall time of
// Create for a disk of the given size (1 GiB by default), split into the
// reservation of the image, its mkfs and the rest, and the latency of
// Mount, Unmount and ForceUnmount beside a GetStatus round trip of the same
// session, the anchor that holds the bus and the session's own cost. The
// daemon reports no times of its own: the split is what a watcher thread
// sees of its Create from outside.
//
//   daemon_disk_bench [size in MiB] [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "disk_steps.h"
#include "session/system_iface.h"

using namespace nrvtest;
using namespace nrvtest::vm;
namespace sys = dbus_iface::system;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_of(const std::function<bool()>& step, bool& ok)
{
    const auto start = clock_type::now();
    ok = step() && ok;
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// What the daemon is doing during its Create, seen from outside: when the
// image appears and when it has its whole size (the reservation), and while
// the daemon's mkfs child runs. Polled every millisecond; the daemon runs on
// one thread, whose children list holds the mkfs program.
struct create_watch {
    std::atomic<bool> done{false};
    double appeared = -1, reserved = -1, mkfs_start = -1, mkfs_end = -1;
};

bool mkfs_running(pid_t daemon)
{
    const std::string task = "/proc/" + std::to_string(daemon) + "/task/" + std::to_string(daemon) + "/children";
    std::ifstream children(task);
    for (pid_t child = 0; children >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("mkfs", 0) == 0)
            return true;
    }
    return false;
}

void watch(const std::string& image, std::uint64_t size, pid_t daemon, clock_type::time_point start, create_watch& w)
{
    while (!w.done) {
        const double now = std::chrono::duration<double>(clock_type::now() - start).count();
        struct stat st {};
        const bool there = ::stat(image.c_str(), &st) == 0;
        if (there && w.appeared < 0)
            w.appeared = now;
        if (there && w.reserved < 0 && static_cast<std::uint64_t>(st.st_size) >= size)
            w.reserved = now;
        const bool mkfs = mkfs_running(daemon);
        if (mkfs && w.mkfs_start < 0)
            w.mkfs_start = now;
        if (!mkfs && w.mkfs_start >= 0 && w.mkfs_end < 0)
            w.mkfs_end = now;
        ::usleep(1000);
    }
}

int bench(std::uint64_t mib, int rounds)
{
    const std::uint64_t size = mib << 20;
    daemon_sandbox box;
    ::mkdir("/var/nrvvd", 0755);
    sandbox_process& daemon = box.start_daemon();
    test_client admin = box.admin_session();
    disk_user alice;
    if (!register_user(box, admin, "alice", alice).ok) {
        std::fprintf(stderr, "Add failed\n");
        return 1;
    }

    bool ok = true;
    create_watch seen;
    client_answer created;
    const auto start = clock_type::now();
    std::thread watcher(watch, alice.image, size, daemon.pid(), start, std::ref(seen));
    created = create_disk(admin, "alice", alice.image, "ext4", size);
    const double create = std::chrono::duration<double>(clock_type::now() - start).count();
    seen.done = true;
    watcher.join();
    if (!created.ok) {
        std::fprintf(stderr, "Create failed: %s\n", created.describe().c_str());
        return 1;
    }
    if (seen.reserved < 0 || seen.mkfs_start < 0 || seen.mkfs_end < 0) {
        std::fprintf(stderr, "the watcher missed a step of Create: no split\n");
        return 1;
    }
    const double reserve = seen.reserved - seen.appeared;
    const double mkfs = seen.mkfs_end - seen.mkfs_start;
    std::printf("Create, %llu MiB ext4 disk: %.2f s\n", static_cast<unsigned long long>(mib), create);
    std::printf("  reservation  %7.2f s  %5.1f%%   (the image appears until it has its whole size)\n", reserve,
                100 * reserve / create);
    std::printf("  mkfs         %7.2f s  %5.1f%%   (while the daemon's mkfs.ext4 runs)\n", mkfs, 100 * mkfs / create);
    std::printf("  the rest     %7.2f s  %5.1f%%   (request, key, loop and krtcc set-up and release, save)\n",
                create - reserve - mkfs, 100 * (create - reserve - mkfs) / create);

    test_client session = box.session(alice.who, "alice", alice.password);
    std::string error;
    const byte_vector key = recover_disk_key(session, alice.password, error);
    if (key.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<double> status, mount, unmount, forced;
    for (int i = 0; i < rounds; ++i) {
        status.push_back(seconds_of([&] { return session.call(sys::disk_manage::user::get_status()).ok; }, ok));
        mount.push_back(seconds_of([&] { return call(session, sys::disk_manage::user::mount(), key).ok; }, ok));
        unmount.push_back(seconds_of([&] { return session.call(sys::disk_manage::user::unmount()).ok; }, ok));
        ok = call(session, sys::disk_manage::user::mount(), key).ok && ok;
        forced.push_back(seconds_of([&] { return session.call(sys::disk_manage::user::force_unmount()).ok; }, ok));
    }
    const double anchor = median(status);
    std::printf("Latency, median of %d rounds (anchor: GetStatus %.1f ms)\n", rounds, 1000 * anchor);
    const std::pair<const char*, double> rows[] = {
        {"Mount", median(mount)}, {"Unmount", median(unmount)}, {"ForceUnmount", median(forced)}};
    for (const auto& [name, t] : rows)
        std::printf("  %-13s %8.1f ms  %7.1f x GetStatus\n", name, 1000 * t, anchor > 0 ? t / anchor : 0.0);
    if (!ok)
        std::fprintf(stderr, "a step failed on the way: the figures above are not to be trusted\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (::geteuid() != 0) {
        std::fprintf(stderr, "daemon_disk_bench: runs as root in the test VM (see its CMake target)\n");
        return 1;
    }
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib == 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: daemon_disk_bench [size in MiB] [rounds]\n");
        return 1;
    }
    try {
        return bench(mib, rounds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "daemon_disk_bench: %s\n", e.what());
        return 1;
    }
}
