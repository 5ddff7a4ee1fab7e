#include "foundation/fio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "foundation/logger.h"
#include "refused_sync.h"
#include "secret_probe.h"
#include "temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

std::size_t entries_in(const std::string& dir)
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// Sets the umask for one test and restores it.
class Umask {
public:
    explicit Umask(mode_t mask) : m_saved(::umask(mask)) {}
    ~Umask() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

TEST(Fio, ReadWholeFiles)
{
    TempDir dir;
    std::error_code ec;
    ASSERT_TRUE(fio::write(dir / "f", bytes{0, 1, 2, 0xFF}, 0600, ec)) << ec.message();
    bytes data{9, 9};
    ASSERT_TRUE(fio::read(dir / "f", data, ec));
    EXPECT_EQ(data, (bytes{0, 1, 2, 0xFF}));
    EXPECT_EQ(fio::read(dir / "f", ec), std::string("\0\1\2\xFF", 4));

    ASSERT_TRUE(fio::write(dir / "empty", std::string(), 0600, ec));
    EXPECT_EQ(fio::read(dir / "empty", ec), "");
    EXPECT_FALSE(ec);

    EXPECT_EQ(fio::read(dir / "missing", ec), "");
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    ec.clear();
    EXPECT_FALSE(fio::read(dir / "missing", data, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

TEST(Fio, ReadsKernelFilesThatReportNoSize)
{
    std::error_code ec;
    const std::string status = fio::read("/proc/self/status", ec);
    EXPECT_FALSE(ec);
    EXPECT_NE(status.find("Pid:"), std::string::npos);
}

// A file longer than its reported size makes the reader move the buffer to
// larger storage as it goes; the storage it leaves held the secret's first
// part. A FIFO reports no size at all, so the reader starts at 64 KiB and
// must move at least once to take 200 KiB.
TEST(Fio, ASecretThatOutgrowsItsReportedSizeLeavesNoCopyBehind)
{
    TempDir dir;
    const std::string fifo = dir / "service.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bytes secret(200 * 1024);
    for (std::size_t i = 0; i < secret.size(); ++i)
        secret[i] = static_cast<uint8_t>(i % 251 + 1);

    // A reader that stopped early would end the writer with SIGPIPE.
    auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        for (std::size_t done = 0; done < secret.size();) {
            const ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    foundation::secret_bytes data;
    std::error_code ec;
    bool read = false;
    {
        secret_probe probe;
        read = fio::read(fifo, data, ec);
        EXPECT_GE(probe.blocks(), 1u);
        EXPECT_EQ(probe.dirty(), 0u);
    }
    writer.join();
    std::signal(SIGPIPE, old_handler);

    ASSERT_TRUE(read) << ec.message();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), secret.begin(), secret.end()));
}

TEST(Fio, ModeIsExactlyTheOneAskedWhateverTheUmask)
{
    TempDir dir;
    std::error_code ec;
    {
        Umask open_umask(0);
        ASSERT_TRUE(fio::write(dir / "secret", std::string("k"), fio::secret_mode, ec));
        EXPECT_EQ(mode_of(dir / "secret") & 07777, 0600u);
    }
    {
        Umask strict(077);
        ASSERT_TRUE(fio::write(dir / "policy", std::string("p"), fio::public_mode, ec));
        EXPECT_EQ(mode_of(dir / "policy") & 07777, 0644u);
    }
    // Replacing a file gives the new mode, not the old file's.
    ASSERT_TRUE(fio::write(dir / "policy", std::string("q"), fio::secret_mode, ec));
    EXPECT_EQ(mode_of(dir / "policy") & 07777, 0600u);
}

TEST(Fio, ReplacesASymlinkInsteadOfFollowingIt)
{
    TempDir dir;
    std::error_code ec;
    ASSERT_TRUE(fio::write(dir / "victim", std::string("original"), 0644, ec));
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "target").c_str()), 0);
    ASSERT_TRUE(fio::write(dir / "target", std::string("new"), 0600, ec)) << ec.message();
    EXPECT_TRUE(S_ISREG(mode_of(dir / "target")));
    EXPECT_EQ(fio::read(dir / "target", ec), "new");
    EXPECT_EQ(fio::read(dir / "victim", ec), "original");
}

TEST(Fio, FailedWriteLeavesTheOldFileAndNoTemporary)
{
    TempDir dir;
    std::error_code ec;
    const std::string path = dir / "database.bin";
    ASSERT_TRUE(fio::write(path, std::string("old contents"), 0600, ec));

    // A file-size limit makes the write fail halfway through.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = fio::write(path, bytes(1 << 20, 0x5A), 0600, ec);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(ec, std::errc::file_too_large);
    EXPECT_EQ(fio::read(path, ec), "old contents");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// Once the new file has its name, it is what every reader finds and what
// the caller must act on: a directory that will not sync after the rename
// leaves its durability in doubt, not the write undone. Each writer
// answers success, with no code, the new bytes in place and no temporary
// left.
TEST(Fio, AReplacementWhoseDirectoryWillNotSyncHasLanded)
{
    TempDir dir;
    const std::string path = dir / "database.bin";
    struct row {
        const char* what;
        std::function<bool(const std::string&, std::error_code&)> write;
    };
    const row rows[] = {
        {"write_atomic",
         [&](const std::string& text, std::error_code& ec) {
             return fio::write_atomic(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                      fio::secret_mode, ec);
         }},
        {"write of bytes",
         [&](const std::string& text, std::error_code& ec) {
             return fio::write(path, bytes(text.begin(), text.end()), fio::secret_mode, ec);
         }},
        {"write of text",
         [&](const std::string& text, std::error_code& ec) { return fio::write(path, text, fio::secret_mode, ec); }},
        {"write_file with a code",
         [&](const std::string& text, std::error_code& ec) {
             return fio::write_file(path, text, fio::secret_mode, ec);
         }},
        {"write_file with a GError",
         [&](const std::string& text, std::error_code& ec) {
             GError* error = nullptr;
             const bool written = fio::write_file(path, text, fio::secret_mode, &error);
             if (error != nullptr) {
                 ADD_FAILURE() << error->message;
                 ec = std::make_error_code(std::errc::io_error);
                 g_error_free(error);
             }
             return written;
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::error_code ec;
        ASSERT_TRUE(fio::write(path, std::string("old contents"), 0600, ec)) << ec.message();
        const std::string replacement = std::string("new contents by ") + r.what;
        bool written = false;
        {
            refused_directory_sync refused;
            written = r.write(replacement, ec);
            EXPECT_EQ(refused_directory_sync::refused(), 1) << "the directory was never synced";
        }
        EXPECT_TRUE(written) << ec.message();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(fio::read(path, ec), replacement);
        EXPECT_EQ(mode_of(path) & 07777, 0600u);
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

// What a logged entry says, as the log writer of one process gets it.
struct logged_entry {
    GLogLevelFlags level;
    std::string message;
};

std::vector<logged_entry>& logged()
{
    static std::vector<logged_entry> entries;
    return entries;
}

GLogWriterOutput keep_entry(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer)
{
    for (gsize i = 0; i < n; ++i) {
        if (std::string(fields[i].key) == "MESSAGE")
            logged().push_back({level, static_cast<const char*>(fields[i].value)});
    }
    return G_LOG_WRITER_HANDLED;
}

// In a child of its own (GLib takes one log writer per process): 0 when the
// write succeeded and logged its doubt once, as a warning naming the file
// and the reason.
[[noreturn]] void write_with_refused_sync_and_exit(const std::string& path)
{
    nrvl::Logger::set_writer(keep_entry, nullptr);
    std::error_code ec;
    refused_directory_sync refused;
    const bool written = fio::write(path, std::string("new"), fio::secret_mode, ec);
    const bool told = logged().size() == 1 && (logged()[0].level & G_LOG_LEVEL_WARNING) != 0 &&
                      logged()[0].message.find(path) != std::string::npos &&
                      logged()[0].message.find(std::generic_category().message(EIO)) != std::string::npos;
    for (const logged_entry& entry : logged())
        std::fprintf(stderr, "logged: %s\n", entry.message.c_str());
    std::exit(written && told ? 0 : 1);
}

// The doubt is logged.
TEST(Fio, AReplacementWhoseDirectoryWillNotSyncIsLogged)
{
    TempDir dir;
    EXPECT_EXIT(write_with_refused_sync_and_exit(dir / "database.bin"), ::testing::ExitedWithCode(0), "");
}

TEST(Fio, ErrorsOfTheWriters)
{
    TempDir dir;
    std::error_code ec;
    EXPECT_FALSE(fio::write(dir / "no/such/dir", std::string("x"), 0600, ec));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    ec.clear();
    EXPECT_FALSE(fio::write(dir / "sub", std::string("x"), 0600, ec));
    EXPECT_TRUE(ec);
    EXPECT_EQ(entries_in(dir.path()), 1u);

    ec.clear();
    EXPECT_FALSE(fio::write_file(dir / "no/dir", "x", 0644, ec));
    EXPECT_EQ(ec.category(), std::system_category());
    EXPECT_EQ(ec.value(), ENOENT);

    GError* error = nullptr;
    EXPECT_FALSE(fio::write_file(dir / "no/dir", "x", 0644, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT));
    g_error_free(error);
}

TEST(Fio, GlibFormsWriteAndRead)
{
    TempDir dir;
    GError* error = nullptr;
    ASSERT_TRUE(fio::write_file(dir / "c", std::string_view("container"), 0600, &error));
    EXPECT_EQ(mode_of(dir / "c") & 07777, 0600u);
    EXPECT_EQ(fio::read_file(dir / "c", &error), "container");
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(fio::read_file(dir / "none", &error), "");
    ASSERT_NE(error, nullptr);
    g_error_free(error);
}

// Container files are created, never replaced: whatever already sits at the
// name (a file, a link to one, or no directory at all) is refused and left
// exactly as it was, and the refused call leaves no file of its own behind.
TEST(Fio, ExclusiveWriterRefusesWhatExistsAndLeavesNothingBehind)
{
    TempDir dir;
    std::error_code ec;
    ASSERT_TRUE(fio::write(dir / "kept", std::string("old"), 0644, ec));
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "kept").c_str(), (dir / "link-to-file").c_str()), 0);

    struct {
        std::string name;
        std::errc expected;
    } const cases[] = {
        {"kept", std::errc::file_exists},
        // A dangling link would otherwise be followed to create its target.
        {"link", std::errc::file_exists},
        {"link-to-file", std::errc::file_exists},
        {"missing/c", std::errc::no_such_file_or_directory},
        {"kept/c", std::errc::not_a_directory},
    };
    const bytes secret{1, 2, 3};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ec.clear();
        EXPECT_FALSE(fio::write_exclusive(dir / c.name, secret, 0600, ec));
        EXPECT_EQ(ec, c.expected) << ec.message();
    }
    EXPECT_EQ(entries_in(dir.path()), 3u);
    EXPECT_EQ(fio::read(dir / "kept", ec), "old");
    EXPECT_EQ(mode_of(dir / "kept") & 07777, 0644u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "target")));
}

TEST(Fio, ExclusiveWriterCreatesExactlyTheModeAndBytes)
{
    TempDir dir;
    const bytes data{0, 1, 0xFE, 0xFF};
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        Umask umask(mask);
        const std::string path = dir / ("c" + std::to_string(mask));
        std::error_code ec;
        ASSERT_TRUE(fio::write_exclusive(path, data, 0600, ec)) << ec.message();
        EXPECT_EQ(mode_of(path) & 07777, 0600u);
        bytes back;
        ASSERT_TRUE(fio::read(path, back, ec));
        EXPECT_EQ(back, data);
    }
    // No temporary name beside the file: it is created in place.
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

// A file-size limit makes the write fail after the name was created: only that
// file goes, the error is the write's.
TEST(Fio, ExclusiveWriterRemovesOnlyTheFileItCreatedOnFailure)
{
    TempDir dir;
    std::error_code ec;
    ASSERT_TRUE(fio::write(dir / "other", std::string("x"), 0600, ec));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = fio::write_exclusive(dir / "c", bytes(64, 7), 0600, ec);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(ec, std::errc::file_too_large) << ec.message();
    EXPECT_FALSE(std::filesystem::exists(dir / "c"));
    EXPECT_TRUE(std::filesystem::exists(dir / "other"));
}

}  // namespace
