// The disk requests of the test build of the daemon in the whole-system
// sandbox, asked by clients running as the sandbox's accounts: the
// questions about a disk, and the order in which the other requests refuse
// what they refuse, as far as a host without the encrypting driver takes
// them; and what the start-up and the shutdown's release do to the saved
// disks' images. What needs the driver runs in the VM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/requests.h"
#include "foundation/uuid.h"
#include "session/bus_names.h"
#include "session/system_iface.h"
#include "support/kept_method.h"
#include "testsupport/system_sandbox.h"

#ifndef NRV_DAEMON_TEST
#error "NRV_DAEMON_TEST must name the daemon's test build"
#endif
#ifndef NRVCTLD_RELEASE_PROGRAM
#error "NRVCTLD_RELEASE_PROGRAM must name nrvctld-release"
#endif

namespace {

using namespace nrvtest;
namespace fs = std::filesystem;
namespace sys = dbus_iface::system;
namespace disk = dbus_iface::system::disk_manage;

constexpr const char* admin_password = "admin password";
constexpr const char* alice_password = "alice password";
constexpr const char* bob_password = "bob password";

byte_vector text(const std::string& s)
{
    return byte_vector(s.begin(), s.end());
}

byte_vector le32(int value)
{
    byte_vector out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(static_cast<unsigned>(value) >> (8 * i)));
    return out;
}

std::string database_path()
{
    return std::string(system_sandbox::default_service_dir) + "/database.bin";
}

// What a client heard, reduced to what the rows compare: a success's
// status and payload, or an error's category and value.
struct heard {
    unsigned status = 0;
    byte_vector payload;
    std::string category;
    int error = 0;
};

heard success(unsigned status, byte_vector payload = {})
{
    return {status, std::move(payload), "", 0};
}

heard failure(const std::string& category, int error)
{
    return {255, {}, category, error};
}

void expect_heard(const client_answer& answer, const heard& expected)
{
    if (!expected.category.empty()) {
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.category, expected.category) << answer.describe();
        EXPECT_EQ(answer.error, expected.error) << answer.describe();
        return;
    }
    ASSERT_TRUE(answer.ok) << answer.describe();
    EXPECT_EQ(answer.status, expected.status);
    EXPECT_EQ(answer.payload, expected.payload);
}

enum class who { open_only, alice, bob, admin };

// A workstation with its administrator and two registered users: alice
// with a created disk (an image and a mount directory as Create leaves
// them), bob without one; the daemon serving.
class Disks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox";
        admin = sandbox.add_account("admin");
        alice = sandbox.add_account("alice");
        bob = sandbox.add_account("bob");
        const admin_account administrator{admin.login, admin_password};
        sandbox.install(data, administrator);
        data.write_database(database_path(), administrator,
                            {{alice.login, data.make_user_container(alice_password)},
                             {bob.login, data.make_user_container(bob_password)}});
        disk_id.generate();
        ASSERT_NO_FATAL_FAILURE(give_disk());
        daemon = &sandbox.start({NRV_DAEMON_TEST});
        ASSERT_TRUE(sandbox.wait_for_name(dbus::bus::server, 30000, daemon)) << daemon->err();
    }

    void TearDown() override
    {
        if (daemon != nullptr && daemon->running()) {
            daemon->signal(SIGTERM);
            EXPECT_EQ(daemon->wait(), 0) << daemon->err();
        }
    }

    void give_disk()
    {
        for (const char* dir : {"/var/nrvvd", "/nrv"}) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms(0755));
        }
        fs::create_directory(mount_dir);
        ASSERT_EQ(::chown(mount_dir, alice.uid, alice.gid), 0);
        fs::permissions(mount_dir, fs::perms(0700));
        std::ofstream(image) << std::string(4096, '\0');
        ASSERT_EQ(::chown(image, alice.uid, alice.gid), 0);
        fs::permissions(image, fs::perms(0600));

        edit_disk([this](db::DiskEntry& record) {
            record.guid() = disk_id;
            record.set_path(image);
            record.set_mount_directory(mount_dir);
            record.set_fs("ext4");
            record.set_size(4096);
            record.set_status(DiskStateInfo::created);
        });
    }

    // The saved entry of alice's disk naming path as its image; only while
    // no daemon runs, which reads the file once.
    void name_image(const std::string& path)
    {
        edit_disk([&path](db::DiskEntry& record) { record.set_path(path); });
    }

    // alice's saved disk entry changed by edit; only while no daemon runs,
    // which reads the file once.
    template <typename Edit>
    void edit_disk(Edit edit)
    {
        Database database;
        std::error_code ec;
        ASSERT_TRUE(database.crypto_service().initialize(data.factory(), ec)) << ec.message();
        ASSERT_TRUE(database.load(database_path(), {data.password(), data.container()}, ec)) << ec.message();
        db::UserEntry* user = database.select_user_entry(alice.login);
        ASSERT_NE(user, nullptr);
        edit(user->disk());
        ASSERT_TRUE(database.save(ec)) << ec.message();
    }

    void stop_daemon()
    {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->wait(), 0) << daemon->err();
    }

    // One client of each kind: an Open-only session of bob's account, and
    // the sessions of alice, bob and the administrator.
    void open_sessions()
    {
        clients.push_back(session_of(bob));
        clients.push_back(session_of(alice, alice.login, alice_password));
        clients.push_back(session_of(bob, bob.login, bob_password));
        clients.push_back(session_of(admin, admin.login, admin_password));
    }
    test_client& as(who caller) { return clients[static_cast<std::size_t>(caller)]; }

    test_client session_of(const account& as, const std::string& login = "", const std::string& password = "")
    {
        test_client client = sandbox.start_client(as);
        const client_answer opened = login.empty() ? client.open() : client.handshake(login, password);
        EXPECT_TRUE(opened.ok) << opened.describe();
        return client;
    }

    static client_answer ask(test_client& client, const dbus_iface::iface& method, const byte_vector& payload)
    {
        return payload.empty() ? client.call(method) : client.call(method, payload);
    }

    byte_vector own_id() const { return DiskControl(disk_id.str()).serialize(); }

    static constexpr const char* image = "/var/nrvvd/alice.img";
    static constexpr const char* mount_dir = "/nrv/alice";
    system_sandbox sandbox;
    service_data data;
    account admin, alice, bob;
    Uuid disk_id;
    sandbox_process* daemon = nullptr;
    std::vector<test_client> clients;
};

struct asked {
    const char* what;
    who caller;
    kept_method method;
    byte_vector payload;
    heard expected;
};

TEST_F(Disks, TheQuestionsAboutADiskAnswerForTheCallersOwnDisk)
{
    Uuid other;
    other.generate();
    const byte_vector garbage = text("not an item list");
    const asked rows[] = {
        {"status without a session", who::open_only, disk::user::get_status(), {}, failure("nrvctl", 8192)},
        {"ready without a session", who::open_only, disk::user::get_ready(), {}, failure("nrvctl", 8192)},
        {"created without a session", who::open_only, disk::user::is_created(), {}, failure("nrvctl", 8192)},
        {"identifier without a session", who::open_only, disk::user::is_exist_uuid(), own_id(),
         failure("nrvctl", 8192)},
        {"status of a created disk", who::alice, disk::user::get_status(), {}, success(0, le32(1))},
        {"ready, a created disk", who::alice, disk::user::get_ready(), {}, success(1)},
        {"created, a created disk", who::alice, disk::user::is_created(), {}, success(1)},
        {"its own identifier", who::alice, disk::user::is_exist_uuid(), own_id(), success(1)},
        {"its own identifier in capitals", who::alice, disk::user::is_exist_uuid(),
         DiskControl(Uuid(disk_id).upper()).serialize(), success(1)},
        {"another identifier", who::alice, disk::user::is_exist_uuid(), DiskControl(other.str()).serialize(),
         success(2)},
        {"a text that is no identifier", who::alice, disk::user::is_exist_uuid(),
         DiskControl("no identifier").serialize(), success(2)},
        {"no identifier at all", who::alice, disk::user::is_exist_uuid(), {}, failure("nrvctl", 8196)},
        {"an identifier that is no DiskControl", who::alice, disk::user::is_exist_uuid(), garbage,
         failure("nrvctl", 8196)},
        {"status without a disk", who::bob, disk::user::get_status(), {}, success(0, le32(0))},
        {"ready without a disk", who::bob, disk::user::get_ready(), {}, failure("nrvctl", 8197)},
        {"created without a disk", who::bob, disk::user::is_created(), {}, success(2)},
        // Without a disk the request is not even read.
        {"an identifier without a disk", who::bob, disk::user::is_exist_uuid(), garbage, success(2)},
        {"status of the administrator", who::admin, disk::user::get_status(), {}, failure("nrvctl", 8209)},
        {"ready of the administrator", who::admin, disk::user::get_ready(), {}, failure("nrvctl", 8209)},
        {"created of the administrator", who::admin, disk::user::is_created(), {}, failure("nrvctl", 8209)},
        {"identifier of the administrator", who::admin, disk::user::is_exist_uuid(), own_id(),
         failure("database", 1029)},
    };
    open_sessions();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        expect_heard(ask(as(r.caller), r.method, r.payload), r.expected);
    }
    EXPECT_TRUE(daemon->running());
}

// None of these disks is mounted: each unmount stops at its own first
// refusal, and nothing about the disk changes.
TEST_F(Disks, UnmountingStopsAtItsFirstRefusal)
{
    Uuid other;
    other.generate();
    const byte_vector garbage = text("not an item list");
    std::vector<asked> rows;
    for (const bool forced : {false, true}) {
        const kept_method plain =
            forced ? kept_method(disk::user::force_unmount()) : kept_method(disk::user::unmount());
        const kept_method named =
            forced ? kept_method(disk::user::force_unmount_uuid()) : kept_method(disk::user::unmount_uuid());
        rows.insert(rows.end(),
                    {
                        {"without a session", who::open_only, plain, {}, failure("nrvctl", 8192)},
                        {"the administrator", who::admin, plain, {}, failure("database", 1029)},
                        {"a disk not mounted", who::alice, plain, {}, failure("nrvctl", 8201)},
                        {"no disk", who::bob, plain, {}, failure("nrvctl", 8201)},
                        {"by identifier, no disk", who::bob, named, own_id(), failure("nrvctl", 8197)},
                        {"by its identifier", who::alice, named, own_id(), failure("nrvctl", 8201)},
                        {"by another identifier", who::alice, named, DiskControl(other.str()).serialize(),
                         failure("database", 1032)},
                        {"by no identifier", who::alice, named, {}, failure("nrvctl", 8196)},
                        {"by bytes that are no DiskControl", who::alice, named, garbage, failure("nrvctl", 8196)},
                    });
    }
    open_sessions();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what + std::string(" / ") + r.method.method());
        expect_heard(ask(as(r.caller), r.method, r.payload), r.expected);
    }

    // The disk's paths come before the identifier: the image gone, then
    // the mount directory gone.
    fs::rename(image, "/var/nrvvd/moved.img");
    expect_heard(as(who::alice).call(disk::user::unmount_uuid(), own_id()), failure("nrvctl", 8199));
    fs::rename("/var/nrvvd/moved.img", image);
    fs::remove(mount_dir);
    expect_heard(as(who::alice).call(disk::user::force_unmount_uuid(), own_id()), failure("nrvctl", 8203));
    expect_heard(as(who::alice).call(disk::user::get_status()), success(0, le32(1)));
    EXPECT_TRUE(daemon->running());
}

// This host has no encrypting driver: Create and the mounts stop at the
// probe, with the error of reading the module table where there is none,
// before anything of the request is acted on. Only Create's guard comes
// first.
TEST_F(Disks, CreateAndMountStopAtTheDriverProbe)
{
    const bool table = fs::exists("/proc/modules");
    const heard probed = table ? failure("nrvctl", 8206) : failure("system", ENOENT);
    const std::string probed_message = table ? "Kernel module not loaded" : "No such file or directory";
    const byte_vector create = Container::Disk(bob.login, "/var/nrvvd/bob.img", "ext4", 1 << 20).serialize();
    const asked rows[] = {
        {"a user's Create", who::alice, disk::admin::create(), create, failure("nrvctl", 8192)},
        {"Create", who::admin, disk::admin::create(), create, probed},
        {"Create of bytes that are no request", who::admin, disk::admin::create(), text("garbage"), probed},
        {"Create for no one", who::admin, disk::admin::create(), {}, probed},
        {"Mount without a session", who::open_only, disk::user::mount(), byte_vector(32, 7), failure("nrvctl", 8192)},
        {"Mount", who::alice, disk::user::mount(), byte_vector(32, 7), probed},
        {"Mount with a short key", who::alice, disk::user::mount(), byte_vector(16, 7), probed},
        {"Mount without a disk", who::bob, disk::user::mount(), byte_vector(32, 7), probed},
        {"MountUuid", who::alice, disk::user::mount_uuid(), own_id(), probed},
        {"MountUuid of the administrator", who::admin, disk::user::mount_uuid(), own_id(), probed},
    };
    open_sessions();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        expect_heard(ask(as(r.caller), r.method, r.payload), r.expected);
    }
    // Nothing was made, and the disks are as they were.
    EXPECT_FALSE(fs::exists(fs::symlink_status("/var/nrvvd/bob.img")));
    expect_heard(as(who::bob).call(disk::user::is_created()), success(2));
    expect_heard(as(who::alice).call(disk::user::get_status()), success(0, le32(1)));
    EXPECT_TRUE(sandbox.journal().wait_for(
        journal_line(journal_priority::warning, "nrvctld", "Unable to create a disk: " + probed_message)));
    EXPECT_TRUE(daemon->running());
}

// An image whose name looks like one the daemon gives an unfinished
// Create is still a saved disk's image while the entry names it: neither
// the start-up nor the shutdown's release removes a name of it, whatever
// identifier the name carries.
TEST_F(Disks, ASavedImageNamedLikeAnUnfinishedCreateSurvivesStartAndRelease)
{
    Uuid other;
    other.generate();
    const std::string made_other = "/var/nrvvd/.nrvctld-create-" + other.str();
    const std::string made_own = "/var/nrvvd/.nrvctld-create-" + disk_id.str();
    const struct {
        const char* what;
        std::string image;
        std::vector<std::string> names;
    } rows[] = {
        {"named with no disk's identifier", made_other, {made_other}},
        {"named with its own disk's identifier", made_own, {made_own}},
        {"at its own name, and also at a name of no disk's identifier", image, {image, made_other}},
    };
    const std::string content = "alice's ciphertext";
    stop_daemon();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (const auto& entry : fs::directory_iterator("/var/nrvvd"))
            fs::remove(entry.path());
        std::ofstream(r.names.front()) << content;
        for (std::size_t i = 1; i < r.names.size(); ++i)
            fs::create_hard_link(r.names.front(), r.names[i]);
        ASSERT_NO_FATAL_FAILURE(name_image(r.image));
        const auto expect_kept = [&](const char* after) {
            for (const std::string& name : r.names) {
                std::ifstream in(name);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << name << " after " << after;
            }
        };

        daemon = &sandbox.start({NRV_DAEMON_TEST});
        ASSERT_TRUE(sandbox.wait_for_name(dbus::bus::server, 30000, daemon)) << daemon->err();
        expect_kept("the start-up");
        stop_daemon();
        sandbox_process& release = sandbox.start({NRVCTLD_RELEASE_PROGRAM});
        EXPECT_EQ(release.wait(60000), 0) << release.err();
        expect_kept("the release");
    }
}

// A disk's image is for root alone: its user never opens it, and a user
// who may write it changes the bytes under her own mounted file system. An
// image its user owns, as a Create once left it, is root's and 0600 again
// once the daemon has started.
TEST_F(Disks, AfterTheStartUpNoAccountButRootOpensADisksImage)
{
    struct stat st {};
    ASSERT_EQ(::lstat(image, &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const char* open : {"exec 3<\"$0\"", "exec 3>>\"$0\""}) {
        sandbox_process& opener = sandbox.start({"/bin/sh", "-c", open, image}, alice);
        EXPECT_NE(opener.wait(), 0) << open << ": alice opened her image";
    }
    EXPECT_TRUE(daemon->running());
}

}  // namespace
