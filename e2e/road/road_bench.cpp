// What a person waits for on the installed system, on the machine of the
// main road (road_machine.h) in the test VM: the wall time of nrvopen, of
// nrvmkdisk for a 64 MiB and a 1 GiB disk, of nrvmount and nrvmount -u,
// and the sequential write and read throughput of a 256 MiB file in
// "/nrv/<login>" beside the same on a plain ext4 image on a loop device, the
// anchor measured in the same run. Under qemu's emulation every figure is
// the emulator's; the ratio to the anchor is what carries over. Run by hand:
//   cmake --build build --target e2e_road_bench_vm
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "road_machine.h"

namespace {

using namespace e2e;

constexpr int file_mib = 256;

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A command of the person's, timed; throws unless it ends with status 0.
double timed(machine& m, const person& who, const std::string& shown, const std::vector<std::string>& argv,
             const std::vector<step>& script = {})
{
    const auto start = std::chrono::steady_clock::now();
    const tool_run run = m.type(who, shown, argv, script, 3600000);
    const double took = seconds_since(start);
    if (run.status != 0)
        throw std::runtime_error(shown + " ended with " + std::to_string(run.status));
    return took;
}

double timed_shell(machine& m, const person& who, const std::string& line)
{
    return timed(m, who, line, {"/bin/sh", "-c", line});
}

// Written with an fsync at the end, read back cold: MiB/s of each.
struct throughput {
    double write = 0;
    double read = 0;
};

throughput sequential(machine& m, const person& who, const std::string& dir)
{
    const std::string file = dir + "/sequential.bin";
    throughput t;
    t.write = file_mib / timed_shell(m, who,
                                     "dd if=/dev/zero of=" + file + " bs=1M count=" + std::to_string(file_mib) +
                                         " conv=fsync status=none");
    timed_shell(m, m.root(), "sync && echo 3 > /proc/sys/vm/drop_caches");
    t.read = file_mib / timed_shell(m, who, "dd if=" + file + " of=/dev/null bs=1M status=none");
    timed_shell(m, who, "rm " + file);
    return t;
}

void run()
{
    demo = true;
    machine m;
    person& admin = m.admin();
    person& alice = m.alice();
    person& bob = m.bob();
    bob.password = "bob's own words for the bench";

    timed(m, m.root(), "nrvinit --init -u nadmin -r 1", {"/usr/bin/nrvinit", "--init", "-u", "nadmin", "-r", "1"},
          {{"Enter admin password: ", admin.password + "\n"}, {"Confirm password: ", admin.password + "\n"}});
    m.sandbox().reload_bus();
    if (m.start_daemon() == nullptr)
        throw std::runtime_error("the daemon does not serve");
    timed(m, admin, "nrvopen", {"/usr/bin/nrvopen"}, {{"Enter password: ", admin.password + "\n"}});
    for (const person* who : {&alice, &bob}) {
        const std::string key = admin.home + "/" + who->login + ".key";
        timed(m, admin, "nrvkey -f " + key, {"/usr/bin/nrvkey", "-f", key},
              {{"Enter password: ", who->password + "\n"}, {"Confirm password: ", who->password + "\n"}});
        timed(m, admin, "nrvmkuser -u " + who->login + " -f " + key,
              {"/usr/bin/nrvmkuser", "-u", who->login, "-f", key});
    }
    m.sandbox().reload_bus();

    const double make_small = timed(m, admin, "nrvmkdisk -u bob -n bob.vd -t ext4 -s 64M",
                                    {"/usr/bin/nrvmkdisk", "-u", "bob", "-n", "bob.vd", "-t", "ext4", "-s", "64M"});
    const double make_large = timed(m, admin, "nrvmkdisk -u alice -n alice.vd -t ext4 -s 1G",
                                    {"/usr/bin/nrvmkdisk", "-u", "alice", "-n", "alice.vd", "-t", "ext4", "-s", "1G"});
    const double open = timed(m, alice, "nrvopen", {"/usr/bin/nrvopen"}, {{"Enter password: ", alice.password + "\n"}});
    const double mount = timed(m, alice, "nrvmount", {"/usr/bin/nrvmount"});
    const double unmount = timed(m, alice, "nrvmount -u", {"/usr/bin/nrvmount", "-u"});
    timed(m, alice, "nrvmount", {"/usr/bin/nrvmount"});
    const throughput encrypted = sequential(m, alice, "/nrv/alice");

    // The anchor: the same file system on a plain image of the same size,
    // on a loop device, where alice may write.
    timed_shell(m, m.root(),
                "truncate -s 1G /var/tmp/plain.img && mkfs.ext4 -q -F /var/tmp/plain.img && mkdir -p /mnt/plain && "
                "mount -o loop /var/tmp/plain.img /mnt/plain && chmod 1777 /mnt/plain");
    const throughput plain = sequential(m, alice, "/mnt/plain");
    timed_shell(m, m.root(), "umount /mnt/plain && rm /var/tmp/plain.img");
    timed(m, alice, "nrvclose", {"/usr/bin/nrvclose"});

    std::printf("\n--- the main road's bench (wall time under this VM)\n");
    std::printf("nrvopen (alice, typed password to \"Success\"): %8.2f s\n", open);
    std::printf("nrvmkdisk 64 MiB ext4:                          %8.2f s\n", make_small);
    std::printf("nrvmkdisk 1 GiB ext4:                           %8.2f s\n", make_large);
    std::printf("nrvmount:                                       %8.2f s\n", mount);
    std::printf("nrvmount -u:                                    %8.2f s\n", unmount);
    std::printf("sequential %d MiB, /nrv/alice: write %7.1f MiB/s (%.2fx the plain image), read %7.1f MiB/s (%.2fx)\n",
                file_mib, encrypted.write, encrypted.write / plain.write, encrypted.read, encrypted.read / plain.read);
    std::printf("sequential %d MiB, plain ext4 on loop: write %7.1f MiB/s, read %7.1f MiB/s\n", file_mib, plain.write,
                plain.read);
}

}  // namespace

int main()
{
    try {
        run();
        return 0;
    } catch (const std::exception& e) {
        std::printf("bench failed: %s\n", e.what());
        return 1;
    }
}
