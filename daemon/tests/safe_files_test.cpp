// The descriptor-relative file helpers on real files of a temporary
// directory: what each kind of entry gives, that nothing waits on a FIFO,
// and that a swapped entry is never removed.
#include "safe_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "nrvctl_error.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp in SetUp, and TearDown removes it with all it
// holds, so no test sees another's files.
class safe_files_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "nrv-safe-files-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place, so pattern names the directory made; if
        // it fails, the ASSERT ends SetUp before m_dir is set.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }
    void write(const std::string& name, std::size_t size, char fill = 'x') const
    {
        // Writes exactly size copies of fill, in binary mode, so the file's size is the count the
        // read cases compare with.
        std::ofstream(path(name), std::ios::binary) << std::string(size, fill);
    }
    safe_files::descriptor directory() const
    {
        std::error_code ec;
        safe_files::descriptor dir = safe_files::open_directory(m_dir.string(), ec);
        // EXPECT, not ASSERT, since gtest's ASSERT needs a function returning void; on failure the
        // empty descriptor is still returned and the later checks fail on it.
        EXPECT_TRUE(dir) << ec.message();
        return dir;
    }

    fs::path m_dir;
};

std::error_code errno_code(int value)
{
    // Wraps an errno value in the generic category, the form in which the cases expect the
    // helpers' system errors.
    return {value, std::generic_category()};
}

TEST_F(safe_files_test, ReadsOnlyRegularFilesWithinTheLimit)
{
    // The limit is inclusive: at_limit holds 64 bytes and is read, over_limit holds 65 and is
    // refused.
    constexpr std::size_t limit = 64;
    write("small", 5, 'a');
    write("at_limit", limit);
    write("over_limit", limit + 1);
    write("target", 3);
    fs::create_symlink(path("target"), path("link"));
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    fs::create_directory(path("subdir"));

    const struct {
        const char* name;
        std::error_code expected;
        std::size_t size;
    } cases[] = {
        {"small", {}, 5},
        {"at_limit", {}, limit},
        {"over_limit", make_error_code(nrvctl_error::invalid_request), 0},
        {"link", errno_code(ELOOP), 0},
        // A FIFO without a writer: refused at once, not waited on.
        {"fifo", make_error_code(nrvctl_error::invalid_request), 0},
        {"subdir", make_error_code(nrvctl_error::invalid_request), 0},
        {"missing", errno_code(ENOENT), 0},
    };
    const safe_files::descriptor dir = directory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer starts as "old" so that a failed read can be shown to leave it untouched.
        std::vector<unsigned char> data{'o', 'l', 'd'};
        safe_files::identity id;
        std::error_code ec;
        const bool read = safe_files::read_regular_at(dir, c.name, limit, data, id, ec);
        EXPECT_EQ(ec, c.expected);
        EXPECT_EQ(read, !c.expected);
        if (read) {
            EXPECT_EQ(data.size(), c.size);
            struct stat st {};
            ASSERT_EQ(::stat(path(c.name).c_str(), &st), 0);
            // The identity's inode must be the one stat reports for the name, which
            // unlink_if_same_at later compares with.
            EXPECT_EQ(id.inode, st.st_ino);
        } else {
            EXPECT_EQ(data, (std::vector<unsigned char>{'o', 'l', 'd'}));
        }
    }
}

TEST_F(safe_files_test, RefusesADeviceAndABigFileAsTheDaemonReadsContainers)
{
    // A 2 MiB file against a 1 MiB limit, beside /dev/null, a character device: both come back as
    // invalid_request.
    write("big", 2 * 1024 * 1024);
    const struct {
        std::string directory;
        const char* name;
    } cases[] = {{"/dev", "null"}, {m_dir.string(), "big"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        const safe_files::descriptor dir = safe_files::open_directory(c.directory, ec);
        ASSERT_TRUE(dir) << ec.message();
        std::vector<unsigned char> data;
        safe_files::identity id;
        EXPECT_FALSE(safe_files::read_regular_at(dir, c.name, 1024 * 1024, data, id, ec));
        EXPECT_EQ(ec, nrvctl_error::invalid_request);
    }
}

TEST_F(safe_files_test, UnlinksOnlyTheInodeThatWasRead)
{
    write("container", 8, 'c');
    write("other", 8, 'o');
    const safe_files::descriptor dir = directory();
    std::vector<unsigned char> data;
    safe_files::identity read_from;
    std::error_code ec;
    ASSERT_TRUE(safe_files::read_regular_at(dir, "container", 64, data, read_from, ec)) << ec.message();

    // Another file renamed over the name after the read: it stays.
    fs::rename(path("other"), path("container"));
    // The name now holds the other inode, so the identity from the read does not match: ESTALE,
    // and the file stays.
    EXPECT_FALSE(safe_files::unlink_if_same_at(dir, "container", read_from, ec));
    EXPECT_EQ(ec, errno_code(ESTALE));
    EXPECT_TRUE(fs::exists(path("container")));

    // A link at the name to the inode read is not that inode either.
    ec.clear();
    write("container", 8, 'c');
    ASSERT_TRUE(safe_files::read_regular_at(dir, "container", 64, data, read_from, ec)) << ec.message();
    fs::rename(path("container"), path("moved"));
    // The name is now a symlink to the inode that was read; it is not followed, so it counts as
    // another entry and is not removed.
    fs::create_symlink(path("moved"), path("container"));
    EXPECT_FALSE(safe_files::unlink_if_same_at(dir, "container", read_from, ec));
    EXPECT_EQ(ec, errno_code(ESTALE));
    EXPECT_TRUE(fs::exists(path("moved")));

    // The very inode: removed; then there is nothing left to remove.
    ec.clear();
    // The symlink goes and the inode that was read returns under its name, so the next call
    // matches and removes it; a second call then finds nothing (ENOENT).
    fs::remove(path("container"));
    fs::rename(path("moved"), path("container"));
    EXPECT_TRUE(safe_files::unlink_if_same_at(dir, "container", read_from, ec)) << ec.message();
    EXPECT_FALSE(fs::exists(path("container")));
    EXPECT_FALSE(safe_files::unlink_if_same_at(dir, "container", read_from, ec));
    EXPECT_EQ(ec, errno_code(ENOENT));
}

TEST_F(safe_files_test, MakesDirectoriesWithTheirExactModeAndReusesOnlyRealOnes)
{
    fs::create_directory(path("existing"));
    fs::permissions(path("existing"), fs::perms::all);
    fs::create_symlink(path("existing"), path("link"));
    write("file", 1);

    // With umask 077, a directory made through the mask alone would be 0700, so the expected 0755
    // shows the helper sets the mode exactly; "existing" keeps its 0777, since a reused
    // directory's mode is left as it is.
    const mode_t old_mask = ::umask(077);
    const struct {
        const char* name;
        std::error_code expected;
        bool created;
        mode_t mode;
    } cases[] = {
        {"fresh", {}, true, 0755},
        {"existing", {}, false, 0777},
        {"link", errno_code(ELOOP), false, 0},
        {"file", errno_code(ENOTDIR), false, 0},
    };
    const safe_files::descriptor dir = directory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // created starts true so that the cases which make nothing show the helper setting it to
        // false.
        bool created = true;
        std::error_code ec;
        const safe_files::descriptor made = safe_files::make_directory_at(dir, c.name, 0755, created, ec);
        EXPECT_EQ(ec, c.expected);
        EXPECT_EQ(static_cast<bool>(made), !c.expected);
        EXPECT_EQ(created, c.created);
        if (made) {
            struct stat st {};
            ASSERT_TRUE(safe_files::status(made, st, ec));
            EXPECT_EQ(st.st_mode & 07777, c.mode);
        }
    }
    ::umask(old_mask);
    // Refusing the link with ELOOP left it in place rather than replacing it.
    EXPECT_TRUE(fs::is_symlink(path("link")));

    // Clearing bits takes those and leaves the rest.
    std::error_code ec;
    const safe_files::descriptor existing = safe_files::open_directory_at(dir, "existing", ec);
    // Taking the group and others write bits from 0777 leaves 0755.
    ASSERT_TRUE(safe_files::clear_mode_bits(existing, S_IWGRP | S_IWOTH, ec)) << ec.message();
    EXPECT_EQ(fs::status(path("existing")).permissions(), static_cast<fs::perms>(0755));
}

TEST_F(safe_files_test, LocatesTheLastComponentOnly)
{
    fs::create_directory(path("sub"));
    const struct {
        std::string path;
        std::error_code expected;
        const char* name;
    } cases[] = {
        {path("sub") + "/file", {}, "file"},
        {"/file", {}, "file"},
        {path("sub") + "/", make_error_code(nrvctl_error::invalid_request), ""},
        {path("sub") + "/..", make_error_code(nrvctl_error::invalid_request), ""},
        {".", make_error_code(nrvctl_error::invalid_request), ""},
        {"", make_error_code(nrvctl_error::invalid_request), ""},
        {path("missing") + "/file", errno_code(ENOENT), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::error_code ec;
        // The name is the last component only, and "/file" yields "file" in the root directory; a
        // trailing slash, "..", "." and the empty path have no such name and are refused, while a
        // missing parent gives ENOENT.
        const safe_files::location where = safe_files::locate(c.path, ec);
        EXPECT_EQ(ec, c.expected);
        EXPECT_EQ(where.name, c.name);
        EXPECT_EQ(static_cast<bool>(where.directory), !c.expected);
    }
}

}  // namespace
