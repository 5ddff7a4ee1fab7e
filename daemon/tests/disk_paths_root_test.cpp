// Where a disk's image is made and found, and where it is mounted, on a
// machine of the sandbox's own: the daemon acts there as root on paths that
// a request names or that users can reach, so each refusal must come before
// anything is made, and nothing may follow a link or a swapped directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "disk_paths.h"
#include "foundation/nrvpath.h"
#include "nrvctl_error.h"
#include "testsupport/logged_warnings.h"
#include "testsupport/system_sandbox.h"

namespace {

namespace fs = std::filesystem;
using nrvtest::system_sandbox;

constexpr uid_t someone = 61000;

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The sandbox's machine as the daemon finds it after installation:
// "/var/nrvvd" and "/nrv" root's and 0755, a user's directory in "/nrv",
// and a configuration naming a second image directory.
class DiskPathsRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for the sandbox";
        sandbox = std::make_unique<system_sandbox>(system_sandbox::options{false, false});
        for (const char* dir : {nrvpath::vd_image_dir, nrvpath::vd_mount_dir, "/srv/vd", "/tmp/elsewhere"}) {
            fs::create_directories(dir);
            fs::permissions(dir, fs::perms(0755));
        }
        fs::create_directories(nrvpath::config_dir);
        write_file(nrvpath::config_file, "service_path=/var/lib/nrvctl\nvirtual_disk_path=/srv/vd/\n");
        fs::create_directory("/nrv/alice");
        fs::permissions("/nrv/alice", fs::perms(0700));
        ASSERT_EQ(::chown("/nrv/alice", someone, someone), 0);
    }

    std::unique_ptr<system_sandbox> sandbox;
};

TEST_F(DiskPathsRoot, TheImageDirectoriesAreTheFixedOneAndTheConfiguredOne)
{
    std::error_code ec;
    EXPECT_EQ(disk_paths::image_directories(ec), (std::vector<std::string>{"/var/nrvvd", "/srv/vd"}));
    write_file(nrvpath::config_file, "service_path=/var/lib/nrvctl\nvirtual_disk_path=srv/relative\n");
    EXPECT_EQ(disk_paths::image_directories(ec), std::vector<std::string>{"/var/nrvvd"});
    EXPECT_FALSE(ec) << ec.message();
}

// Every refusal is one answer, and nothing appears anywhere.
TEST_F(DiskPathsRoot, CreateRefusesAPathOrSizeOutsideTheRulesBeforeMakingAnything)
{
    const std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    struct row {
        const char* what;
        std::string path;
        std::uint64_t size;
        std::function<void()> prepare;
        int code;  // 0: accepted
    };
    const auto chmod_images = [](mode_t mode) { return [mode] { fs::permissions("/var/nrvvd", fs::perms(mode)); }; };
    const row rows[] = {
        {"the fixed directory", "/var/nrvvd/alice.img", 1 << 20, nullptr, 0},
        {"the configured directory", "/srv/vd/alice.img", 1, nullptr, 0},
        {"the largest size", "/var/nrvvd/alice.img", largest, nullptr, 0},
        {"a directory of no disks", "/tmp/elsewhere/alice.img", 1 << 20, nullptr, 8196},
        {"a relative path", "var/nrvvd/alice.img", 1 << 20, nullptr, 8196},
        {"a way out through ..", "/var/nrvvd/../../tmp/elsewhere/alice.img", 1 << 20, nullptr, 8196},
        {"a way back in through ..", "/var/nrvvd/../nrvvd/alice.img", 1 << 20, nullptr, 8196},
        {"a . component", "/var/nrvvd/./alice.img", 1 << 20, nullptr, 8196},
        {"an empty component", "/var/nrvvd//alice.img", 1 << 20, nullptr, 8196},
        {"the directory itself", "/var/nrvvd/", 1 << 20, nullptr, 8196},
        // The daemon makes its own names there, each beginning with ".".
        {"a name beginning with .", "/var/nrvvd/.alice.img", 1 << 20, nullptr, 8196},
        {"the daemon's own name for an unfinished disk",
         "/var/nrvvd/.nrvctld-create-0d8a3f4e-5b1c-4e2a-9f7d-2c6b8e1a4f3d", 1 << 20, nullptr, 8196},
        {"a subdirectory", "/var/nrvvd/sub/alice.img", 1 << 20, [] { fs::create_directory("/var/nrvvd/sub"); }, 8196},
        {"a size of 0", "/var/nrvvd/alice.img", 0, nullptr, 8196},
        {"a size past off_t", "/var/nrvvd/alice.img", largest + 1, nullptr, 8196},
        {"a directory others can write", "/var/nrvvd/alice.img", 1 << 20, chmod_images(0757), 8196},
        {"a directory the group can write", "/var/nrvvd/alice.img", 1 << 20, chmod_images(0775), 8196},
        {"a directory of another owner", "/var/nrvvd/alice.img", 1 << 20,
         [] { ASSERT_EQ(::chown("/var/nrvvd", someone, 0), 0); }, 8196},
        {"a directory that is a link to a root-only one", "/srv/vd/alice.img", 1 << 20,
         [] {
             fs::remove("/srv/vd");
             fs::create_directory_symlink("/tmp/elsewhere", "/srv/vd");
         },
         8196},
        {"a directory that is not there", "/srv/vd/alice.img", 1 << 20, [] { fs::remove("/srv/vd"); },
         static_cast<int>(std::errc::no_such_file_or_directory)},
        // Whoever may change a directory on the way may swap what lies below.
        {"a parent others can write", "/srv/vd/alice.img", 1 << 20, [] { fs::permissions("/srv", fs::perms(0757)); },
         8196},
        {"a parent open to all but sticky", "/srv/vd/alice.img", 1 << 20,
         [] { fs::permissions("/srv", fs::perms(01777)); }, 8196},
        {"a parent the group can write", "/var/nrvvd/alice.img", 1 << 20,
         [] { fs::permissions("/var", fs::perms(0775)); }, 8196},
        {"a parent of another owner", "/srv/vd/alice.img", 1 << 20, [] { ASSERT_EQ(::chown("/srv", someone, 0), 0); },
         8196},
        {"a parent that is a link to root-only directories", "/srv/vd/alice.img", 1 << 20,
         [] {
             fs::create_directories("/var/lib/other/vd");
             fs::remove_all("/srv");
             fs::create_directory_symlink("/var/lib/other", "/srv");
         },
         8196},
        {"the root directory open to others", "/var/nrvvd/alice.img", 1 << 20,
         [] { fs::permissions("/", fs::perms(0757)); }, 8196},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row on the machine as SetUp left it.
        sandbox.reset();
        SetUp();
        if (r.prepare)
            r.prepare();
        disk_paths::new_image image;
        std::error_code ec;
        const bool accepted = disk_paths::check_new_image(r.path, r.size, disk_paths::image_directories(ec), image, ec);
        EXPECT_EQ(accepted, r.code == 0) << ec.message();
        if (r.code == 8196) {
            EXPECT_EQ(ec, make_error_code(nrvctl_error::invalid_request));
        } else if (r.code != 0) {
            EXPECT_EQ(ec, std::make_error_code(static_cast<std::errc>(r.code)));
        }
        // Checking makes nothing, accepted or not.
        for (const char* path : {"/var/nrvvd/alice.img", "/srv/vd/alice.img", "/tmp/elsewhere/alice.img",
                                 "/var/nrvvd/sub/alice.img", "/var/alice.img", "/var/nrvvd/.alice.img"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
}

// The configured directory below one that others may change is refused,
// and the log names the directory on the way that must be mended.
TEST_F(DiskPathsRoot, AnUnfitDirectoryOnTheWayIsNamedInTheLog)
{
    ASSERT_TRUE(nrvtest::record_warnings());
    fs::create_directories("/srv/shared/vd");
    fs::permissions("/srv/shared", fs::perms(01777));
    write_file(nrvpath::config_file, "service_path=/var/lib/nrvctl\nvirtual_disk_path=/srv/shared/vd\n");
    disk_paths::new_image image;
    std::error_code ec;
    EXPECT_FALSE(
        disk_paths::check_new_image("/srv/shared/vd/alice.img", 1 << 20, disk_paths::image_directories(ec), image, ec));
    EXPECT_EQ(ec, make_error_code(nrvctl_error::invalid_request));
    EXPECT_EQ(nrvtest::logged_warnings(),
              std::vector<std::string>{"The directory \"/srv/shared/vd\" is refused: \"/srv/shared\" is "
                                       "not a directory of root's that only root may change"});
}

TEST_F(DiskPathsRoot, AnImageIsMadeNewWithItsModeAndSizeAndNeverThroughWhatIsThere)
{
    // Made: 0600, root's until Create hands it over, the size reserved.
    disk_paths::new_image image;
    std::error_code ec;
    ASSERT_TRUE(disk_paths::check_new_image("/var/nrvvd/alice.img", 1000000, {"/var/nrvvd"}, image, ec));
    ASSERT_TRUE(disk_paths::make_image(image, 1000000, ec)) << ec.message();
    struct stat st {};
    ASSERT_EQ(::lstat("/var/nrvvd/alice.img", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_size, 1000000);
    EXPECT_GE(st.st_blocks * 512, 1000000);
    // Removing it goes only while the name still leads to the file made.
    fs::rename("/var/nrvvd/alice.img", "/var/nrvvd/moved.img");
    write_file("/var/nrvvd/alice.img", "another file");
    disk_paths::remove_image(image);
    EXPECT_EQ(read_file("/var/nrvvd/alice.img"), "another file");
    fs::remove("/var/nrvvd/alice.img");
    fs::rename("/var/nrvvd/moved.img", "/var/nrvvd/alice.img");
    disk_paths::remove_image(image);
    EXPECT_FALSE(fs::exists(fs::symlink_status("/var/nrvvd/alice.img")));

    // Whatever holds the name already stays as it was: a file, a link to a
    // file elsewhere, a dangling link.
    write_file("/tmp/elsewhere/target", "the target");
    struct row {
        const char* what;
        std::function<void()> prepare;
    };
    const row rows[] = {
        {"a file", [] { write_file("/var/nrvvd/alice.img", "an image"); }},
        {"a link to a file", [] { fs::create_symlink("/tmp/elsewhere/target", "/var/nrvvd/alice.img"); }},
        {"a dangling link", [] { fs::create_symlink("/tmp/elsewhere/none", "/var/nrvvd/alice.img"); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove("/var/nrvvd/alice.img");
        r.prepare();
        const auto before = fs::symlink_status("/var/nrvvd/alice.img").type();
        disk_paths::new_image again;
        std::error_code refused;
        ASSERT_TRUE(disk_paths::check_new_image("/var/nrvvd/alice.img", 4096, {"/var/nrvvd"}, again, refused));
        EXPECT_FALSE(disk_paths::make_image(again, 4096, refused));
        EXPECT_EQ(refused, std::error_code(EEXIST, std::system_category()));
        disk_paths::remove_image(again);
        EXPECT_EQ(fs::symlink_status("/var/nrvvd/alice.img").type(), before);
        EXPECT_EQ(read_file("/tmp/elsewhere/target"), "the target");
        EXPECT_FALSE(fs::exists("/tmp/elsewhere/none"));
    }
}

TEST_F(DiskPathsRoot, AMountFindsTheImageOnlyAsARegularFileInARootOnlyDirectory)
{
    write_file("/tmp/elsewhere/target", "elsewhere");
    struct row {
        const char* what;
        std::string path;
        std::function<void()> prepare;
        bool found;
    };
    const row rows[] = {
        {"a regular file", "/var/nrvvd/alice.img", [] { write_file("/var/nrvvd/alice.img", "x"); }, true},
        {"a link to a file", "/var/nrvvd/alice.img",
         [] { fs::create_symlink("/tmp/elsewhere/target", "/var/nrvvd/alice.img"); }, false},
        {"a FIFO", "/var/nrvvd/alice.img", [] { ASSERT_EQ(::mkfifo("/var/nrvvd/alice.img", 0600), 0); }, false},
        {"a directory", "/var/nrvvd/alice.img", [] { fs::create_directory("/var/nrvvd/alice.img"); }, false},
        {"nothing", "/var/nrvvd/alice.img", nullptr, false},
        {"in a directory others can write", "/var/nrvvd/alice.img",
         [] {
             write_file("/var/nrvvd/alice.img", "x");
             fs::permissions("/var/nrvvd", fs::perms(0777));
         },
         false},
        {"in a linked directory", "/srv/vd/alice.img",
         [] {
             write_file("/tmp/elsewhere/alice.img", "x");
             fs::remove("/srv/vd");
             fs::create_directory_symlink("/tmp/elsewhere", "/srv/vd");
         },
         false},
        {"a path with ..", "/srv/vd/../nrvvd/alice.img", [] { write_file("/var/nrvvd/alice.img", "x"); }, false},
        {"below a parent others can write", "/srv/vd/alice.img",
         [] {
             write_file("/srv/vd/alice.img", "x");
             fs::permissions("/srv", fs::perms(0777));
         },
         false},
        {"below a parent that is a link", "/srv/vd/alice.img",
         [] {
             fs::create_directories("/var/lib/other/vd");
             write_file("/var/lib/other/vd/alice.img", "x");
             fs::remove_all("/srv");
             fs::create_directory_symlink("/var/lib/other", "/srv");
         },
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sandbox.reset();
        SetUp();
        if (r.prepare)
            r.prepare();
        struct stat found {};
        std::error_code ec;
        EXPECT_EQ(disk_paths::check_image(r.path, found, ec), r.found);
        if (r.found) {
            struct stat st {};
            ASSERT_EQ(::stat(r.path.c_str(), &st), 0);
            EXPECT_EQ(found.st_ino, st.st_ino);
        } else {
            EXPECT_EQ(ec, make_error_code(nrvctl_error::disk_not_exist));
        }
    }
}

// No account but root opens a disk's image: one that a mount finds in any
// other hands or mode is made root's and 0600, that very file; a name that
// leads to another file by then changes nothing.
TEST_F(DiskPathsRoot, AnImageAMountFindsIsKeptForRootAlone)
{
    const std::string image = "/var/nrvvd/alice.img";
    const struct {
        const char* what;
        uid_t owner;
        mode_t mode;
    } rows[] = {
        {"root's and 0600 already", 0, 0600},
        {"its user's and 0600, as Create once left it", someone, 0600},
        {"its user's and open to all", someone, 0666},
        {"root's and readable by all", 0, 0644},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(image, "the disk");
        ASSERT_EQ(::chown(image.c_str(), r.owner, r.owner), 0);
        ASSERT_EQ(::chmod(image.c_str(), r.mode), 0);
        struct stat found {};
        std::error_code ec;
        ASSERT_TRUE(disk_paths::check_image(image, found, ec)) << ec.message();
        EXPECT_TRUE(disk_paths::keep_image_for_root(image, found, ec)) << ec.message();
        struct stat st {};
        ASSERT_EQ(::lstat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, found.st_ino);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(image), "the disk");
    }

    // Another file at the name since it was found.
    ASSERT_EQ(::chown(image.c_str(), someone, someone), 0);
    struct stat found {};
    std::error_code ec;
    ASSERT_TRUE(disk_paths::check_image(image, found, ec)) << ec.message();
    fs::rename(image, "/var/nrvvd/moved.img");
    write_file(image, "another file");
    ASSERT_EQ(::chown(image.c_str(), someone, someone), 0);
    EXPECT_FALSE(disk_paths::keep_image_for_root(image, found, ec));
    EXPECT_EQ(ec, make_error_code(nrvctl_error::disk_not_exist));
    for (const char* path : {"/var/nrvvd/alice.img", "/var/nrvvd/moved.img"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(path, &st), 0);
        EXPECT_EQ(st.st_uid, someone) << path;
    }
}

TEST_F(DiskPathsRoot, ADiskIsMountedOnlyOnARealDirectoryInARootOnlyNrv)
{
    struct row {
        const char* what;
        std::string directory;
        std::function<void()> prepare;
        bool fit;
    };
    const row rows[] = {
        {"the user's directory", "/nrv/alice", nullptr, true},
        {"a link to a directory elsewhere", "/nrv/alice",
         [] {
             fs::remove("/nrv/alice");
             fs::create_directory_symlink("/tmp/elsewhere", "/nrv/alice");
         },
         false},
        {"a file", "/nrv/alice",
         [] {
             fs::remove("/nrv/alice");
             write_file("/nrv/alice", "x");
         },
         false},
        {"nothing", "/nrv/bob", nullptr, false},
        {"/nrv writable by others", "/nrv/alice", [] { fs::permissions("/nrv", fs::perms(0777)); }, false},
        {"/nrv of another owner", "/nrv/alice", [] { ASSERT_EQ(::chown("/nrv", someone, someone), 0); }, false},
        {"a directory outside /nrv", "/tmp/elsewhere", nullptr, false},
        {"a directory deeper in /nrv", "/nrv/alice/sub", [] { fs::create_directory("/nrv/alice/sub"); }, false},
        {"a path with ..", "/nrv/../nrv/alice", nullptr, false},
        {"/ writable by others", "/nrv/alice", [] { fs::permissions("/", fs::perms(0777)); }, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        sandbox.reset();
        SetUp();
        if (r.prepare)
            r.prepare();
        std::error_code ec;
        EXPECT_EQ(disk_paths::check_mount_directory(r.directory, ec), r.fit);
        if (!r.fit) {
            EXPECT_EQ(ec, make_error_code(nrvctl_error::mount_directory_not_exist));
        }
    }
    // "/nrv" itself a link to a root-only directory that holds the user's.
    sandbox.reset();
    SetUp();
    fs::create_directories("/tmp/elsewhere/nrv/alice");
    fs::remove_all("/nrv");
    fs::create_directory_symlink("/tmp/elsewhere/nrv", "/nrv");
    std::error_code ec;
    EXPECT_FALSE(disk_paths::check_mount_directory("/nrv/alice", ec));
    EXPECT_EQ(ec, make_error_code(nrvctl_error::mount_directory_not_exist));
}

}  // namespace
