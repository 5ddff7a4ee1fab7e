// The disk maker's pure parts: its return codes, the size text, the
// free-space rule on given figures, and its command line up to the first
// question (no terminal, no bus).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "nrvmkdisk.h"

namespace {

using namespace nrvmkdisk;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

struct code_row {
    int code;
    const char* text;
};

// Written out from the table the tool documents, not from the code.
const std::vector<code_row> documented{
    {0, "Success"},
    {1, "Invalid option"},
    {2, "User not found"},
    {3, "Username isn't specified"},
    {4, "Filepath isn't specified"},
    {5, "Filepath is specified incorrectly or the parent directory doesn't exist"},
    {6, "Size of virtual disk is too big or invalid specified"},
    {7, "Not enough space to create a virtual disk"},
    {8, "The directory where the disk will be placed doesn't exist"},
    {9, "There is already a file with the same name in the directory"},
    {10, "Session isn't open"},
    {11, "Service error"},
    {255, "The command was not executed for another reason"},
};

TEST(Retcodes, TextsCycleAndList)
{
    std::string list = "Return codes: ";
    for (std::size_t i = 0; i < documented.size(); ++i) {
        const code_row& row = documented[i];
        auto code = static_cast<retcode>(row.code);
        EXPECT_EQ(retcode_to_string(code), row.text) << row.code;
        ++code;
        EXPECT_EQ(static_cast<int>(code), documented[(i + 1) % documented.size()].code) << row.code;
        list += "\n" + std::to_string(row.code) + " - " + row.text;
    }
    EXPECT_EQ(print_all_codes(), list);
    for (const int outside : {12, 254, -1, 256}) {
        EXPECT_EQ(retcode_to_string(static_cast<retcode>(outside)), "Unknown error: " + std::to_string(outside));
        auto code = static_cast<retcode>(outside);
        EXPECT_EQ(static_cast<int>(++code), 255) << outside;
    }
}

TEST(ParseSize, AcceptedAndRefused)
{
    const std::uint64_t mib = 1048576;
    const std::uint64_t gib = 1073741824;
    struct {
        const char* text;
        std::uint64_t size;
    } cases[] = {
        {"10G", 10 * gib},
        {"10g", 10 * gib},
        {"512m", 512 * mib},
        {"512M", 512 * mib},
        {"1M", mib},
        {"1234567M", 1234567 * mib},
        {"9999999G", 9999999 * gib},
        {"0000001m", mib},
        // Refused: the size is 0, which the tool reports as code 6.
        {"12345678M", 0},
        {"10", 0},
        {"10GB", 0},
        {"10MG", 0},
        {"G", 0},
        {"0M", 0},
        {"0000000G", 0},
        {"+5G", 0},
        {" 5G", 0},
        {"5 G", 0},
        {"-5G", 0},
        {"5K", 0},
        {"5T", 0},
        {"0x5M", 0},
        {"５M", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_size(c.text), c.size) << '"' << c.text << '"';
}

TEST(FreeSpace, TheRuleOnFigures)
{
    const std::uint64_t mib = 1048576;
    struct {
        std::uint64_t capacity;
        std::uint64_t available;
        std::uint64_t size;
        bool admitted;
    } cases[] = {
        // 100 MiB empty: the reserve is 10 MiB, 90 MiB fit and not a byte
        // more.
        {100 * mib, 100 * mib, 90 * mib, true},
        {100 * mib, 100 * mib, 90 * mib + 1, false},
        // Less available than the reserve: nothing fits, not even 0 bytes
        // (the difference must not wrap).
        {100 * mib, 10 * mib - 1, 0, false},
        {100 * mib, 10 * mib, 0, true},
        // 3 bytes: float(3) * 0.1f truncates to a reserve of 0.
        {3, 3, 3, true},
        // 2^40 + 1: the float rounds the capacity to 2^40; a tenth of that
        // in single precision is 109951164416, not 109951162777.
        {(std::uint64_t{1} << 40) + 1, 200000000000, 200000000000 - 109951164416, true},
        {(std::uint64_t{1} << 40) + 1, 200000000000, 200000000000 - 109951164416 + 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(space_admits(c.capacity, c.available, c.size), c.admitted)
            << c.capacity << " " << c.available << " " << c.size;
}

class FreeSpaceQuery : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/nrvmkdisk-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    // Figures of a 100 MiB file system, all of it available, for the path
    // the check asks about; the asked paths are kept.
    figures_query answering(int result)
    {
        return [this, result](const char* path, struct statvfs* out) {
            m_asked.emplace_back(path);
            if (result != 0) {
                errno = EACCES;
                return -1;
            }
            out->f_frsize = 4096;
            out->f_bsize = 4096;
            out->f_blocks = 25600;
            out->f_bavail = 25600;
            return 0;
        };
    }

    std::string m_dir;
    std::vector<std::string> m_asked;
};

TEST_F(FreeSpaceQuery, ExistingDirectoryOrItsParent)
{
    const std::uint64_t mib = 1048576;
    EXPECT_TRUE(check_disk_size(m_dir, 90 * mib, answering(0)));
    EXPECT_FALSE(check_disk_size(m_dir, 91 * mib, answering(0)));
    // A failed query of an existing directory gives no figures to compare.
    EXPECT_FALSE(check_disk_size(m_dir, mib, answering(-1)));
    EXPECT_THAT(m_asked, testing::Each(m_dir));

    // A missing directory is judged by its parent's file system.
    m_asked.clear();
    const std::string missing = m_dir + "/nrvvd";
    EXPECT_TRUE(check_disk_size(missing, 90 * mib, answering(0)));
    EXPECT_FALSE(check_disk_size(missing, mib, answering(-1)));
    EXPECT_THAT(m_asked, testing::Each(m_dir));
}

TEST_F(FreeSpaceQuery, ImagePathChecks)
{
    std::error_code ec;
    EXPECT_EQ(check_disk_path(m_dir + "/none", "a.vd", ec), retcode::no_image_directory);
    ec.clear();
    EXPECT_EQ(check_disk_path(m_dir, "a.vd", ec), retcode::success);
    EXPECT_FALSE(ec);
    // Any entry of the name is in the way: a file, a directory, a symbolic
    // link whose target is missing.
    std::FILE* file = std::fopen((m_dir + "/file.vd").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    ASSERT_EQ(::mkdir((m_dir + "/dir.vd").c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/nonexistent", (m_dir + "/link.vd").c_str()), 0);
    for (const char* name : {"file.vd", "dir.vd", "link.vd"})
        EXPECT_EQ(check_disk_path(m_dir, name, ec), retcode::image_exists) << name;
    // A directory that cannot be examined is not reported as missing.
    EXPECT_EQ(check_disk_path(m_dir + "/file.vd/x", "a.vd", ec), retcode::other);
    EXPECT_EQ(ec.value(), ENOTDIR);
}

// The product binary with arguments, no terminal and no bus: its standard
// output and exit status.
struct ran {
    std::string out;
    int status = -1;
};

ran run_tool(const std::vector<std::string>& args)
{
    std::string command = "env -u DBUS_SESSION_BUS_ADDRESS setsid " NRVMKDISK_PROGRAM;
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    command += " </dev/null 2>&1";
    ran result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(CommandLine, HelpVersionAndParseErrors)
{
    const ran help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* line : {"- create a virtual disk for the user", "Creates a virtual disk for the user",
                             "--disk-name", "Set the name of the virtual disk", "--size",
                             "Set the size of the virtual disk", "--user", "Set the owner of the virtual disk",
                             "--fs-type", "Set the fs type of the virtual disk", "--version", "Show program version"})
        EXPECT_THAT(help.out, HasSubstr(line));
    EXPECT_THAT(help.out, HasSubstr("Creates an encrypted virtual disk for the user 'user' with size 'size', file "
                                    "system 'fs-type'\n" +
                                    print_all_codes()));

    const ran version = run_tool({"-v", "--user", "nobody-at-all"});
    EXPECT_EQ(version.status, 0);
    EXPECT_THAT(version.out, StartsWith(std::string(NRVMKDISK_PROGRAM) + ": "));
    EXPECT_THAT(version.out, HasSubstr("Package version: "));

    struct {
        std::vector<std::string> args;
        const char* message;
    } errors[] = {
        {{"--unknown"}, "Option error: Unknown option --unknown\n"},
        {{"--size"}, "Option error: Missing argument for --size\n"},
    };
    for (const auto& e : errors) {
        const ran r = run_tool(e.args);
        EXPECT_EQ(r.status, 1) << e.message;
        EXPECT_EQ(r.out, e.message);
    }
}

TEST(CommandLine, LocalRefusalsBeforeAnyQuestion)
{
    // Without a terminal and with every choice given, nothing is asked and
    // nothing reaches a bus: these end in the checks of the options.
    struct {
        std::vector<std::string> args;
        int status;
        const char* shown;
    } cases[] = {
        {{"-u", "no-such-account-here", "-n", "x.vd", "-t", "ext4", "-s", "1M"}, 2, "Error: User not found\n"},
        {{"-u", "root", "-n", "../../etc/x", "-t", "ext4", "-s", "1M"},
         5,
         "Error: Filepath is specified incorrectly or the parent directory doesn't exist\n"},
        {{"-u", "root", "-n", "x.vd", "-t", "ext4", "-s", "-5G"},
         6,
         "Error: Size of virtual disk is too big or invalid specified\n"},
        // A type the machine offers no disk with: no mkfs of it, or one of
        // a type that is never offered (this machine's cramfs, say).
        {{"-u", "root", "-n", "x.vd", "-t", "nosuchfs", "-s", "1M"},
         1,
         "Option error: Filesystem isn't supported: nosuchfs\n"},
        {{"-u", "root", "-n", "x.vd", "-t", "cramfs", "-s", "1M"},
         1,
         "Option error: Filesystem isn't supported: cramfs\n"},
    };
    for (const auto& c : cases) {
        const ran r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << c.shown;
        EXPECT_EQ(r.out, c.shown);
    }
}

}  // namespace
