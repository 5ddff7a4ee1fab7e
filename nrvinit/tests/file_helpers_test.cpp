/*
 * Tests the os and util helpers, using a fresh temporary directory per test. They cover the
 * emptiness check, recursive removal around a directory symlink, file sizes, canonical paths, home
 * directories, the working directory, and splitting path text. Failing calls must report
 * no_such_file_or_directory through their error_code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nrvinit/file_helpers.h"

namespace fs = std::filesystem;

namespace {

class Scratch : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the array then holds the created directory's name.
        char pattern[] = "/tmp/nrvinit-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // Removes the directory and anything a test left in it.
    void TearDown() override { fs::remove_all(m_dir); }
    std::string path(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_dir;
};

}  // namespace

TEST_F(Scratch, EmptinessCountsHiddenFiles)
{
    std::error_code ec;
    EXPECT_TRUE(os::is_dir_empty(m_dir, ec));
    // A single dot file is enough to make the directory non-empty.
    std::ofstream(path(".hidden")) << "x";
    EXPECT_FALSE(os::is_dir_empty(m_dir, ec));
    EXPECT_FALSE(ec);
    // A missing directory counts as not empty, and ec tells the two apart.
    EXPECT_FALSE(os::is_dir_empty(path("missing"), ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(Scratch, RemoveAllTakesTheLinkNotItsTarget)
{
    fs::create_directories(path("keep/inner"));
    std::ofstream(path("keep/inner/file")) << "x";
    fs::create_directories(path("tree/sub"));
    std::ofstream(path("tree/sub/file")) << "x";
    // The link inside the tree points at keep; removing tree must delete the link and leave keep's
    // contents.
    fs::create_directory_symlink(path("keep"), path("tree/sub/link"));

    std::error_code ec;
    EXPECT_TRUE(os::remove_all(path("tree"), ec)) << ec.message();
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_TRUE(fs::exists(path("keep/inner/file")));
    // Removing the now missing tree again fails with ENOENT.
    EXPECT_FALSE(os::remove_all(path("tree"), ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST_F(Scratch, SizesRealPathsAndHome)
{
    std::ofstream(path("five")) << "12345";
    std::error_code ec;
    EXPECT_EQ(os::get_size(path("five"), ec), 5u);
    // A missing file reports size 0; only ec distinguishes it from an empty file.
    EXPECT_EQ(os::get_size(path("none"), ec), 0u);
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));

    EXPECT_EQ(os::get_realpath(path("none")), "");
    EXPECT_EQ(os::get_realpath(nullptr), "");
    EXPECT_EQ(os::get_realpath(m_dir + "/./five"), fs::canonical(path("five")).string());
    EXPECT_EQ(os::get_user_dir("root"), "/root");
    EXPECT_EQ(os::get_user_dir("no-such-account-here"), "");
    EXPECT_EQ(os::getcwd(), fs::current_path().string());
}

TEST(PathText, SplitAndParent)
{
    using parts = std::pair<std::string, std::string>;
    struct {
        const char* path;
        parts split;
        const char* parent;
    } cases[] = {
        {"/b", {"", "b"}, ""}, {"a/b/c", {"a/b", "c"}, "a/b"}, {"name", {"", "name"}, ""}, {"dir/", {"dir", ""}, "dir"},
        {"", {"", ""}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::split_path(c.path), c.split) << c.path;
        EXPECT_EQ(util::parent_path(c.path), c.parent) << c.path;
    }
}
