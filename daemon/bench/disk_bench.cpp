// The daemon's disk workers on the real krtcc and GOST modules, in the test
// VM (cmake --build build --target daemon_disk_bench_vm): the wall time of
// Create for a disk of the given size (1 GiB by default), split into the
// reservation of the image, its mkfs through a krtcc device and the rest,
// and the latency of Mount, Unmount and ForceUnmount beside a GetStatus
// round trip of the same session, the anchor that holds the bus and the
// session's own cost. The two parts of Create are measured by doing them
// by hand on a second image of the same size in the same run (the daemon
// reports no times of its own).
//
//   daemon_disk_bench [size in MiB] [rounds]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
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

bool run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

std::string output_of(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof(buf), p) != nullptr)
            out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The two parts of Create done by hand on a second image: reservation, then
// mkfs.ext4 through a krtcc device over a loop device (the device set-up and
// release are not counted).
bool by_hand(const std::string& ctl, std::uint64_t size, double& reserve, double& mkfs)
{
    const std::string image = "/var/nrvvd/anchor.img";
    bool ok = true;
    reserve = seconds_of(
        [&] {
            const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            const bool done = fd >= 0 && ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
            return ::close(fd) == 0 && done;
        },
        ok);
    const std::string loop = output_of("losetup -f --show " + image);
    const std::string key(64, '5');
    const std::string index = output_of(ctl + " add -k " + key + " " + loop);
    ok = ok && !loop.empty() && !index.empty();
    mkfs = seconds_of([&] { return run("/sbin/mkfs.ext4 -q /dev/krtcc" + index); }, ok);
    ok = run(ctl + " remove " + index + " >/dev/null") && ok;
    ok = run("losetup -d " + loop) && ok;
    ::unlink(image.c_str());
    return ok;
}

int bench(std::uint64_t mib, int rounds)
{
    const char* ctl = std::getenv("DAEMON_BENCH_KRTCCCTL");
    if (ctl == nullptr) {
        std::fprintf(stderr, "DAEMON_BENCH_KRTCCCTL must name krtccctl\n");
        return 1;
    }
    const std::uint64_t size = mib << 20;
    daemon_sandbox box;
    ::mkdir("/var/nrvvd", 0755);
    box.start_daemon();
    test_client admin = box.admin_session();
    disk_user alice;
    if (!register_user(box, admin, "alice", alice).ok) {
        std::fprintf(stderr, "Add failed\n");
        return 1;
    }

    double reserve = 0, mkfs = 0;
    bool ok = by_hand(ctl, size, reserve, mkfs);
    client_answer created;
    const double create =
        seconds_of([&] { return (created = create_disk(admin, "alice", alice.image, "ext4", size)).ok; }, ok);
    if (!created.ok) {
        std::fprintf(stderr, "Create failed: %s\n", created.describe().c_str());
        return 1;
    }
    std::printf("Create, %llu MiB ext4 disk: %.2f s\n", static_cast<unsigned long long>(mib), create);
    std::printf("  reservation  %7.2f s  %5.1f%%   (posix_fallocate of a second image, by hand)\n", reserve,
                100 * reserve / create);
    std::printf("  mkfs         %7.2f s  %5.1f%%   (mkfs.ext4 -q through a krtcc device, by hand)\n", mkfs,
                100 * mkfs / create);
    std::printf("  the rest     %7.2f s  %5.1f%%   (key, loop and krtcc set-up and release, save)\n",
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
