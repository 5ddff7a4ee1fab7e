/*
 * Exercises the os wrappers against the real file system and account database, each case working
 * inside its own TempDir. Cases check both the boolean result and the std::error_code that is
 * filled in, including its category: exists and create_file report in system_category, while
 * rename and set_owner report in generic_category. Account lookups must report unknown or
 * impossible names as simply not found, with ids {0, 0} and the file's owner unchanged. The chown
 * case needs root and skips otherwise.
 */
#include "foundation/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/fio.h"
#include "temp_dir.h"

namespace {

// When stat fails, this records a non-fatal failure naming the path and returns the
// zero-initialised struct, so later comparisons fail instead of reading garbage.
struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(Os, ExistsFollowsLinks)
{
    TempDir dir;
    // A null C string counts as absent.
    EXPECT_FALSE(os::exists(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(os::exists(dir.path()));
    // The link points at a name that is never created, so exists follows it and reports false; the
    // error_code overload gives ENOENT in system_category.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_FALSE(os::exists(dir / "dangling"));
    std::error_code ec;
    EXPECT_FALSE(os::exists(dir / "dangling", ec));
    EXPECT_EQ(ec.category(), std::system_category());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(Os, CreateFileAllocatesAndNeverReplaces)
{
    TempDir dir;
    std::error_code ec;
    const std::string image = dir / "disk.img";
    // 1 << 20 is 1048576 bytes; the new file must have exactly that size and permission bits 0600.
    ASSERT_TRUE(os::create_file(image, 1 << 20, ec)) << ec.message();
    struct stat st = stat_of(image);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Writing "keep" first lets the final read prove that the refused create_file left the
    // contents alone while failing with EEXIST.
    ASSERT_TRUE(fio::write(image, std::string("keep"), 0600, ec));
    EXPECT_FALSE(os::create_file(image, 10, ec));
    EXPECT_EQ(ec.category(), std::system_category());
    EXPECT_EQ(ec.value(), EEXIST);
    EXPECT_EQ(fio::read(image, ec), "keep");
}

TEST(Os, DirectoriesAndRemoval)
{
    TempDir dir;
    std::error_code ec;
    // A missing directory lists as empty rather than failing. An empty one still yields "." and
    // "..", which are sorted first because directory order is not fixed.
    EXPECT_TRUE(os::ls(dir / "missing").empty());
    auto names = os::ls(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));

    ASSERT_TRUE(os::mkdir(dir / "sub", 0700, ec));
    EXPECT_FALSE(os::mkdir(dir / "sub", 0700, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_FALSE(os::mkdir(static_cast<const char*>(nullptr), 0700));
    ASSERT_TRUE(fio::write(dir / "sub/f", std::string("x"), 0600, ec));
    ec.clear();
    // A non-empty directory cannot be removed; once rename moves f out, the same remove succeeds.
    EXPECT_FALSE(os::remove(dir / "sub", ec));  // not empty
    EXPECT_TRUE(ec);
    ASSERT_TRUE(os::rename(dir / "sub/f", dir / "g", ec));
    EXPECT_TRUE(os::remove(dir / "sub"));
    EXPECT_TRUE(os::set_mode(dir / "g", 0640));
    EXPECT_EQ(stat_of(dir / "g").st_mode & 07777, 0640u);
    ec.clear();
    EXPECT_FALSE(os::rename(dir / "none", dir / "other", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    // rename reports ENOENT in generic_category, unlike exists, whose error is in system_category.
    EXPECT_EQ(ec.category(), std::generic_category());
}

TEST(Os, AccountsOfThisMachine)
{
    std::error_code ec;
    // An unknown name is reported as not found and leaves ec clear rather than set.
    EXPECT_TRUE(os::is_user_exist("root", ec));
    EXPECT_FALSE(os::is_user_exist("nrv-no-such-account", ec));
    EXPECT_FALSE(ec);
    EXPECT_EQ(os::get_user_name(0), "root");
    EXPECT_EQ(os::getuser(), os::get_user_name(::getuid()));
    EXPECT_EQ(os::get_user_id("root"), (std::pair<uint32_t, uint32_t>{0, 0}));
    // root and an unknown name both give {0, 0}, so the pair alone does not tell root from a
    // missing account.
    EXPECT_EQ(os::get_user_id("nrv-no-such-account"), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_FALSE(os::release().empty());
}

// Names that come from peers reach these lookups: one no account can have
// is simply not found, without asking the password database (whose modules
// may abort on a name of megabytes) and without being cut at a NUL into the
// name of another account.
TEST(Os, NamesNoAccountCanHaveAreNotFound)
{
    TempDir dir;
    std::error_code ec;
    const std::string file = dir / "f";
    ASSERT_TRUE(fio::write(file, std::string("x"), 0600, ec));
    const struct stat before = stat_of(file);
    // The cases are an 8u << 20 = 8388608-byte name, a 256-byte name, and two names with an
    // embedded NUL whose text before it is an account name. The explicit lengths 9 and 7 keep the
    // NUL and tail inside the std::string.
    const std::string cases[] = {std::string(8u << 20, 'a'), std::string(256, 'a'), std::string("root\0tail", 9),
                                 std::string("nobody\0", 7)};
    for (const std::string& name : cases) {
        // Tracing the size identifies the failing case without printing megabytes of 'a'.
        SCOPED_TRACE(name.size());
        ec.clear();
        EXPECT_FALSE(os::is_user_exist(name, ec));
        EXPECT_FALSE(ec);
        EXPECT_EQ(os::get_user_id(name), (std::pair<uint32_t, uint32_t>{0, 0}));
        EXPECT_FALSE(os::set_owner(file, name, ec));
        EXPECT_EQ(stat_of(file).st_uid, before.st_uid);
    }
}

TEST(Os, SetOwnerOfAnUnknownAccountChangesNothing)
{
    TempDir dir;
    std::error_code ec;
    const std::string file = dir / "f";
    ASSERT_TRUE(fio::write(file, std::string("x"), 0600, ec));
    const struct stat before = stat_of(file);
    // The lookup failure surfaces as ENOENT in generic_category, and neither uid nor gid of the
    // file changes.
    EXPECT_FALSE(os::set_owner(file, "nrv-no-such-account", ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(ec.category(), std::generic_category());
    const struct stat after = stat_of(file);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST(Os, SetOwnerHandsThePathToTheAccount)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "chown to another account needs root";
    }
    TempDir dir;
    std::error_code ec;
    const std::string file = dir / "f";
    ASSERT_TRUE(fio::write(file, std::string("x"), 0600, ec));
    const auto [uid, gid] = os::get_user_id("nobody");
    // A uid of 0 would mean "nobody" was not found, since {0, 0} is the not-found result.
    ASSERT_NE(uid, 0u);
    ASSERT_TRUE(os::set_owner(file, "nobody", ec)) << ec.message();
    EXPECT_EQ(stat_of(file).st_uid, uid);
    EXPECT_EQ(stat_of(file).st_gid, gid);
}

TEST(Os, PidListOfAnUnknownDevice)
{
    std::error_code ec;
    // An unknown device gives an empty list and ENOENT, with or without the /dev/ prefix.
    EXPECT_TRUE(os::get_pid_list("/dev/nrv-no-such-device", ec).empty());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    ec.clear();
    EXPECT_TRUE(os::get_pid_list("nrv-no-such-device", ec).empty());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

}  // namespace
