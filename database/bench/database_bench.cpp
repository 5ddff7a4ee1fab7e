// The database's growth: for each user count, the time to fill the store,
// to save it and to load it, and the peak memory of each step, with entries as
// large as real ones (a real user key container, and as symmetric material a
// real packed key container).
//
// Save and load are compared with an anchor measured in the same run: the
// same work done directly with OpenSSL, on a plain text of the same size
// already in one buffer. The save anchor copies that text into the file
// buffer, pads it, hashes it (SHA-256), encrypts it in place (AES-256-CBC)
// and writes the file as the database does (temporary file, fsync, rename,
// directory fsync); the load anchor reads the file, decrypts it in place,
// checks the digest and copies the text out once, the least any reader does
// that keeps what it read.
//
// Other work on the machine moves every figure by tens of percent from one
// moment to the next, so the two are measured in turns: each round runs the
// step and its anchor one right after the other (in alternating order), the
// ratio is that round's, and what is printed is the median over the rounds
// with the lowest and highest ratio beside it, for the wall time and for the
// processor time, which the machine's other work moves far less.
//
// The daemon loads its file once, in a process that has held nothing of the
// size before, so each load and each load anchor runs in a process of its
// own, forked from one that has only the service key derivation remembered
// (it is a separate line): the file's work alone, on memory as fresh as the
// daemon's. Loading again in one process would mostly measure how much of
// the previous round the allocator had kept.
//
// Peak memory is per step: the kernel's high-water mark is reset before the
// step (/proc/self/clear_refs) and read after it; "growth" is that peak less
// the resident size before the step. A load's growth includes the store it
// builds, which is printed beside it.
//
// Usage: database_bench [-d directory] [-r rounds] [users...]
//        (default: 5 rounds, 1000 and 10000 users)

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "crypto/asymmetric_encryptor.h"
#include "crypto/crypto_service.h"
#include "crypto/hasher.h"
#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "crypto/randomizer.h"
#include "database/database.h"
#include "database/datastore.h"
#include "database/service_file.h"

namespace {

using bytes = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;

int rounds = 5;
constexpr double mib = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& what, const std::error_code& ec = {})
{
    std::fprintf(stderr, "database_bench: %s%s%s\n", what.c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
    std::exit(1);
}

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// The time a step takes, on the wall and on the processor (user and system
// time of the whole process, the page faults included): on a busy machine
// the wall time also holds the time other work had the processor, the
// processor time does not.
struct timing {
    double wall = 0;
    double cpu = 0;
};

double cpu_ms()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

class stopwatch {
public:
    timing elapsed() const { return {ms_since(m_wall), cpu_ms() - m_cpu}; }

private:
    clock_type::time_point m_wall = clock_type::now();
    double m_cpu = cpu_ms();
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A line of /proc/self/status, in MiB.
double status_mib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return std::strtod(line.c_str() + length + 1, nullptr) / 1024.0;
    }
    die(std::string("no ") + field + " in /proc/self/status");
}

// The memory of one step: the high-water mark is brought down to the present
// resident size first.
class step_memory {
public:
    step_memory()
    {
        std::ofstream("/proc/self/clear_refs") << "5";
        m_before = status_mib("VmRSS");
    }
    double growth() const { return status_mib("VmHWM") - m_before; }

private:
    double m_before = 0;
};

crypto_factory make_factory()
{
    crypto_factory factory;
    if (!factory.initialize(util::get_init_vector()))
        die("no crypto factory");
    return factory;
}

// Writes the service file and returns its credentials.
service_file::credentials make_service(const crypto_factory& factory, const std::string& dir)
{
    std::error_code ec;
    bytes seed(service_file::seed_size);
    Randomizer randomizer;
    if (!randomizer.initialize(factory, ec) || !randomizer.random(seed.data(), seed.size(), ec))
        die("random seed", ec);
    const std::wstring password = service_file::password(seed);
    crypto_service service;
    if (!service.initialize(factory, ec))
        die("service keys", ec);
    const bytes container = service.export_container(password, ec);
    if (container.empty() || !service_file::write(dir + "/service.bin", seed, container, ec))
        die("service file", ec);
    return {password, container};
}

// A user's key container and packed key container, as the tools make them.
std::pair<bytes, bytes> make_user_material(const crypto_factory& factory, DatabaseCryptoManager& daemon)
{
    std::error_code ec;
    const std::wstring password = L"user password";
    crypto_service user;
    key_manager disk_key;
    if (!user.initialize(factory, ec) || !disk_key.initialize(factory))
        die("user keys", ec);
    Container::Datastore store;
    store.service.key_container = user.export_container(password, ec);
    store.service.symmetric_container = disk_key.export_key(password, ec);
    store.keystore.key_material = disk_key.extract_raw_key(password, store.service.symmetric_container, ec);
    store.keystore.parameter = user.get_additional_private_parameter();
    asymmetric_encryptor sender;
    if (!sender.initialize(factory, ec) || !sender.import_public_key(daemon.get_public_key(ec), ec))
        die("daemon public key", ec);
    bytes packed = store.pack(sender, ec);
    if (packed.empty())
        die("packed container", ec);
    return {store.service.key_container, packed};
}

// The entries are built before the clock starts; the fill is their insertion.
double fill(Database& database, const crypto_factory& factory, std::size_t users)
{
    std::error_code ec;
    const auto [container, packed] = make_user_material(factory, database.crypto_service());
    Hasher hasher;
    if (!hasher.initialize(factory, ec))
        die("hasher", ec);
    auto digest = [&](const bytes& data) { return hasher.hash(data, ec); };

    db::AdminEntry admin(0);
    admin.set_name("root");
    admin.set_container(container, digest, 1700000000);
    admin.set_symmetric_material(packed);
    std::vector<db::UserEntry> entries;
    entries.reserve(users);
    for (std::size_t i = 0; i < users; ++i) {
        db::UserEntry user(database.id_manager().obtain_id());
        user.set_name("user" + std::to_string(user.get_id()));
        // Containers differ per user, so their digests do too.
        bytes own = container;
        own.back() ^= static_cast<unsigned char>(i);
        own.insert(own.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8),
                               static_cast<unsigned char>(i >> 16)});
        user.set_container(std::move(own), digest, 1700000000);
        user.set_parameter(bytes(32, 0xaa));
        user.set_symmetric_material(packed);
        auto& disk = user.disk();
        disk.guid().generate();
        disk.set_path("/var/nrvvd/" + user.get_name() + ".img");
        disk.set_mount_directory("/nrv/" + user.get_name());
        disk.set_fs("ext4");
        disk.set_size(1ull << 30);
        disk.set_status(DiskStateInfo::created);
        disk.set_creation_time(1700000100);
        entries.push_back(std::move(user));
    }
    const auto start = clock_type::now();
    if (!database.insert_admin_entry(std::move(admin), ec))
        die("admin entry", ec);
    for (db::UserEntry& user : entries) {
        if (!database.insert_user_entry(std::move(user), ec))
            die("user entry", ec);
    }
    return ms_since(start);
}

// Runs work in a child process and hands back the figures it returns.
template <std::size_t N>
std::array<double, N> in_child(const std::function<std::array<double, N>()>& work)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        die("pipe");
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const std::array<double, N> figures = work();
        std::fflush(stdout);
        const bool sent = ::write(pipe_fds[1], figures.data(), sizeof(figures)) == sizeof(figures);
        std::_Exit(sent ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::array<double, N> figures{};
    const bool received = ::read(pipe_fds[0], figures.data(), sizeof(figures)) == sizeof(figures);
    ::close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!received || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("measurement failed");
    return figures;
}

void in_child(const std::function<void()>& work)
{
    in_child<1>([&] {
        work();
        return std::array<double, 1>{};
    });
}

// One series of a step and its anchor, round by round.
struct series {
    std::vector<double> ours;
    std::vector<double> anchor;
    std::vector<double> ratio;

    void add(double ours_ms, double anchor_ms)
    {
        ours.push_back(ours_ms);
        anchor.push_back(anchor_ms);
        ratio.push_back(ours_ms / anchor_ms);
    }
    void print(const char* what, const char* clock) const
    {
        const auto [low, high] = std::minmax_element(ratio.begin(), ratio.end());
        std::printf("         %-5s %-4s %8.1f ms   anchor %8.1f ms   ratio %5.2f   (rounds %4.2f to %4.2f)\n", what,
                    clock, median(ours), median(anchor), median(ratio), *low, *high);
    }
};

// A step and its anchor in turns.
struct turns {
    series wall;
    series cpu;

    // The step first in even rounds and the anchor first in odd ones, so
    // that a machine getting busier favours neither.
    template <class Ours, class Anchor>
    void run(Ours&& step, Anchor&& direct)
    {
        for (int round = 0; round < rounds; ++round) {
            timing ours;
            timing anchor;
            if (round % 2 == 0) {
                ours = step();
                anchor = direct();
            } else {
                anchor = direct();
                ours = step();
            }
            wall.add(ours.wall, anchor.wall);
            cpu.add(ours.cpu, anchor.cpu);
        }
    }
    void print(const char* what) const
    {
        wall.print(what, "wall");
        cpu.print(what, "cpu");
    }
};

// The direct-OpenSSL anchor: one cipher context and one digest, no library of ours.
struct anchor {
    unsigned char key[32];
    unsigned char iv[16];

    anchor()
    {
        if (RAND_bytes(key, sizeof(key)) != 1 || RAND_bytes(iv, sizeof(iv)) != 1)
            die("anchor key");
    }

    void cbc(unsigned char* data, std::size_t n, int encrypting) const
    {
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int written = 0;
        if (ctx == nullptr || EVP_CipherInit_ex2(ctx, EVP_aes_256_cbc(), key, iv, encrypting, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
            EVP_CipherUpdate(ctx, data, &written, data, static_cast<int>(n)) != 1)
            die("anchor cipher");
        EVP_CIPHER_CTX_free(ctx);
    }

    static void sha256(const unsigned char* data, std::size_t n, unsigned char* out)
    {
        if (EVP_Digest(data, n, out, nullptr, EVP_sha256(), nullptr) != 1)
            die("anchor digest");
    }

    // [u64 rest][u32 16][IV][u32 |C|][C], C = CBC(P, zeros, SHA-256).
    void save(const bytes& plain, const std::string& path) const
    {
        const std::size_t text = (plain.size() + 15) / 16 * 16;
        const std::size_t cipher = text + 32;
        const std::size_t size = 8 + 4 + 16 + 4 + cipher;
        std::unique_ptr<unsigned char[]> file(new unsigned char[size]);
        unsigned char* c = file.get() + 32;
        std::memcpy(c, plain.data(), plain.size());
        std::memset(c + plain.size(), 0, text - plain.size());
        sha256(c, text, c + text);
        cbc(c, cipher, 1);
        const std::uint64_t rest = size - 8;
        const std::uint32_t iv_size = 16;
        const auto cipher_size = static_cast<std::uint32_t>(cipher);
        std::memcpy(file.get(), &rest, 8);
        std::memcpy(file.get() + 8, &iv_size, 4);
        std::memcpy(file.get() + 12, iv, 16);
        std::memcpy(file.get() + 28, &cipher_size, 4);

        const std::string temp = path + ".anchor";
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::size_t done = 0;
        while (fd >= 0 && done < size) {
            const ssize_t n = ::write(fd, file.get() + done, size - done);
            if (n <= 0)
                die("anchor write");
            done += static_cast<std::size_t>(n);
        }
        if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0)
            die("anchor write");
        const int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        if (dir < 0 || ::fsync(dir) != 0)
            die("anchor directory");
        ::close(dir);
        OPENSSL_cleanse(file.get(), size);
    }

    // Returns the plain text with its padding, as the one copy a reader keeps.
    bytes load(const std::string& path) const
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0)
            die("anchor read");
        const auto size = static_cast<std::size_t>(st.st_size);
        std::unique_ptr<unsigned char[]> file(new unsigned char[size]);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, file.get() + done, size - done);
            if (n <= 0)
                die("anchor read");
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        std::uint32_t cipher = 0;
        std::memcpy(&cipher, file.get() + 28, 4);
        if (size < 64 || cipher != size - 32)
            die("anchor file");
        unsigned char* c = file.get() + 32;
        cbc(c, cipher, 0);
        unsigned char digest[32];
        sha256(c, cipher - 32, digest);
        // The key is the anchor's own, so the digest cannot match the
        // database's; the comparison is the work, not the verdict.
        volatile int same = CRYPTO_memcmp(digest, c + cipher - 32, 32);
        (void)same;
        bytes plain(c, c + cipher - 32);
        OPENSSL_cleanse(file.get(), size);
        return plain;
    }
};

void measure(std::size_t users, const std::string& dir)
{
    const std::string path = dir + "/database.bin";
    const std::string anchor_path = dir + "/anchor.bin";
    in_child([&] {
        const crypto_factory factory = make_factory();
        const auto credentials = make_service(factory, dir);
        Database database(path);
        std::error_code ec;
        if (!database.crypto_service().initialize(factory, ec) ||
            !database.crypto_service().import_container(credentials.first, credentials.second, ec) ||
            !database.create_encryptor(credentials.first, ec))
            die("database keys", ec);
        const step_memory fill_memory;
        const double fill_ms = fill(database, factory, users);
        const double fill_growth = fill_memory.growth();

        // The anchor's plain text is made outside its clock and is as long
        // as the database's.
        bytes plain = database.serialize();
        const anchor direct;
        double save_growth = 0;
        turns save;
        save.run(
            [&] {
                const step_memory save_memory;
                const stopwatch clock;
                if (!database.save(ec))
                    die("save", ec);
                const timing time = clock.elapsed();
                if (save_growth == 0)
                    save_growth = save_memory.growth();
                return time;
            },
            [&] {
                const stopwatch clock;
                direct.save(plain, anchor_path);
                return clock.elapsed();
            });
        OPENSSL_cleanse(plain.data(), plain.size());
        const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / mib;
        std::printf("%7zu users  file %7.2f MiB\n", users, file_mib);
        std::printf("         fill  %8.1f ms   %6.2f us per user   memory growth %7.1f MiB (the store)\n", fill_ms,
                    fill_ms * 1000.0 / static_cast<double>(users), fill_growth);
        save.print("save");
        std::printf("         save  memory growth %7.1f MiB = %4.2f x the file\n", save_growth, save_growth / file_mib);
    });
    in_child([&] {
        const crypto_factory factory = make_factory();
        std::error_code ec;
        const auto credentials = service_file::read(dir + "/service.bin", ec);
        const double file_mib = static_cast<double>(std::filesystem::file_size(path)) / mib;

        // One load in a fresh process: growth, the store left after it, time.
        auto load_once = [&] {
            return in_child<4>([&] {
                const step_memory load_memory;
                const double before = status_mib("VmRSS");
                const stopwatch clock;
                Database database;
                if (!database.crypto_service().initialize(factory, ec) || !database.load(path, credentials, ec))
                    die("load", ec);
                const timing time = clock.elapsed();
                if (database.get_user_list().size() != users)
                    die("load lost users");
                return std::array<double, 4>{time.wall, time.cpu, load_memory.growth(), status_mib("VmRSS") - before};
            });
        };
        // The first load pays the service key derivation.
        const auto first = load_once();

        // Later ones find it remembered: this process derives it once, and
        // every load forked from it inherits the factory's memory of it.
        {
            DatabaseCryptoManager keys;
            if (!keys.initialize(factory, ec) || !keys.import_container(credentials.first, credentials.second, ec) ||
                !keys.create_encryptor(credentials.first, ec))
                die("service keys", ec);
        }
        const anchor direct;
        std::vector<double> load_growth;
        std::vector<double> anchor_growth;
        std::vector<double> store_mib;
        turns load;
        load.run(
            [&] {
                const auto figures = load_once();
                load_growth.push_back(figures[2]);
                store_mib.push_back(figures[3]);
                return timing{figures[0], figures[1]};
            },
            [&] {
                const auto figures = in_child<3>([&] {
                    const step_memory anchor_memory;
                    const stopwatch clock;
                    bytes plain = direct.load(anchor_path);
                    const timing time = clock.elapsed();
                    OPENSSL_cleanse(plain.data(), plain.size());
                    return std::array<double, 3>{time.wall, time.cpu, anchor_memory.growth()};
                });
                anchor_growth.push_back(figures[2]);
                return timing{figures[0], figures[1]};
            });

        // What each load spends on its keys when the factory remembers the
        // service key derivation: whatever derivation is left in them.
        std::vector<double> keys_ms;
        for (int round = 0; round < rounds; ++round) {
            const auto start = clock_type::now();
            DatabaseCryptoManager keys;
            if (!keys.initialize(factory, ec) || !keys.import_container(credentials.first, credentials.second, ec) ||
                !keys.create_encryptor(credentials.first, ec))
                die("service keys", ec);
            keys_ms.push_back(ms_since(start));
        }
        load.print("load");
        std::printf("         load  of which the keys %8.1f ms\n", median(keys_ms));
        std::printf("         load  memory growth %7.1f MiB = %4.2f x the file (the store it builds %7.1f MiB; "
                    "anchor %7.1f MiB = %4.2f x)\n",
                    median(load_growth), median(load_growth) / file_mib, median(store_mib), median(anchor_growth),
                    median(anchor_growth) / file_mib);
        std::printf("         first load with the service key derivation %8.1f ms\n", first[0]);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    std::string base = std::filesystem::temp_directory_path().string();
    std::vector<std::size_t> counts;
    auto number = [](const std::string& arg) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(arg.c_str(), &end, 10);
        if (arg.empty() || *end != '\0' || n == 0)
            die("usage: database_bench [-d directory] [-r rounds] [users...]");
        return static_cast<std::size_t>(n);
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-d" && i + 1 < argc) {
            base = argv[++i];
            continue;
        }
        if (arg == "-r" && i + 1 < argc) {
            rounds = static_cast<int>(std::min<std::size_t>(number(argv[++i]), 1000));
            continue;
        }
        counts.push_back(number(arg));
    }
    if (counts.empty())
        counts = {1000, 10000};
    std::printf("database: fill, save and load against the direct-OpenSSL anchor (median of %d rounds)\n", rounds);
    for (std::size_t users : counts) {
        const std::string dir = base + "/nrv-database-bench-" + std::to_string(getpid()) + "-" + std::to_string(users);
        std::filesystem::create_directories(dir);
        measure(users, dir);
        std::filesystem::remove_all(dir);
    }
    return 0;
}
