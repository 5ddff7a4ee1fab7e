// Load and save time and peak memory of the database file for 1,000 and
// 10,000 users whose entries are as large as real ones: a real user key
// container, and as symmetric material a real packed key container.
//
// Each measurement runs in a child process of its own, so that its peak
// resident size is its own. Usage: database_bench [directory]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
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

[[noreturn]] void die(const std::string& what, const std::error_code& ec = {})
{
    std::fprintf(stderr, "database_bench: %s%s%s\n", what.c_str(), ec ? ": " : "", ec ? ec.message().c_str() : "");
    std::exit(1);
}

double ms_since(clock_type::time_point start)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

double peak_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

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

void fill(Database& database, const crypto_factory& factory, std::size_t users)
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
    if (!database.insert_admin_entry(std::move(admin), ec))
        die("admin entry", ec);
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
        if (!database.insert_user_entry(std::move(user), ec))
            die("user entry", ec);
    }
}

// Runs one measurement in a child process and waits for it.
void in_child(const std::function<void()>& work)
{
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        work();
        std::fflush(stdout);
        std::_Exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("measurement failed");
}

void measure(std::size_t users, const std::string& dir)
{
    const std::string path = dir + "/database.bin";
    in_child([&] {
        const crypto_factory factory = make_factory();
        const auto credentials = make_service(factory, dir);
        Database database(path);
        std::error_code ec;
        if (!database.crypto_service().initialize(factory, ec) ||
            !database.crypto_service().import_container(credentials.first, credentials.second, ec) ||
            !database.create_encryptor(credentials.first, ec))
            die("database keys", ec);
        fill(database, factory, users);
        const double before = peak_mib();
        auto start = clock_type::now();
        if (!database.save(ec))
            die("save", ec);
        const double save_ms = ms_since(start);
        start = clock_type::now();
        if (!database.backup(ec))
            die("backup", ec);
        const double backup_ms = ms_since(start);
        std::printf(
            "%6zu users  file %7.2f MiB  save %8.1f ms  backup %7.1f ms  peak %7.1f MiB (store alone %7.1f MiB)\n",
            users, static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0), save_ms, backup_ms,
            peak_mib(), before);
    });
    in_child([&] {
        const crypto_factory factory = make_factory();
        std::error_code ec;
        const auto credentials = service_file::read(dir + "/service.bin", ec);
        Database database;
        if (!database.crypto_service().initialize(factory, ec))
            die("database keys", ec);
        const double before = peak_mib();
        const auto start = clock_type::now();
        if (!database.load(path, credentials, ec))
            die("load", ec);
        const double load_ms = ms_since(start);
        if (database.get_user_list().size() != users)
            die("load lost users");
        // The service key derivation alone, to tell it apart from the file's work.
        DatabaseCryptoManager keys;
        const auto keys_start = clock_type::now();
        if (!keys.initialize(make_factory(), ec) || !keys.import_container(credentials.first, credentials.second, ec) ||
            !keys.create_encryptor(credentials.first, ec))
            die("service keys", ec);
        const double keys_ms = ms_since(keys_start);
        std::printf(
            "%6zu users  load %8.1f ms (service key derivation %6.1f ms)  peak %7.1f MiB (before load %6.1f MiB)\n",
            users, load_ms, keys_ms, peak_mib(), before);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
    for (std::size_t users : {1000u, 10000u}) {
        const std::string dir = base + "/nrv-database-bench-" + std::to_string(getpid()) + "-" + std::to_string(users);
        std::filesystem::create_directories(dir);
        measure(users, dir);
        std::filesystem::remove_all(dir);
    }
    return 0;
}
