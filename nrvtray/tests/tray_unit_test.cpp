#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "notification.h"
#include "tray_controller.h"

TEST(TrayMessage, TextsByNumber)
{
    struct row {
        int value;
        const char* text;
    };
    // 7, -1 and 255 lie outside the named texts; the cast lets such numbers reach
    // message_to_string.
    const row rows[] = {
        {0, "Virtual disk is mounted successfully"},
        {1, "Virtual disk isn't mounted"},
        {2, "Virtual disk is unmounted successfully"},
        {3, "Virtual disk isn't unmounted"},
        {4, "Tray application is started"},
        {5, "Unable to open mounted directory"},
        {6, "Unable to get disk status"},
        {7, "Unknown message"},
        {-1, "Unknown message"},
        {255, "Unknown message"},
    };
    for (const row& r : rows)
        EXPECT_EQ(nrvtray::message_to_string(static_cast<nrvtray::tray_message>(r.value)), r.text) << r.value;
}

// The desktop opens what the URI names: a path joined to "file://" as text
// would send a name with a space, "#" or "%" somewhere else.
TEST(DirectoryUri, EscapesWhatAUriReserves)
{
    struct row {
        const char* path;
        const char* uri;
    };
    // Each non-ASCII byte is escaped on its own in upper-case hex, so 0xd0 becomes %D0.
    const row rows[] = {
        {"/nrv/alice", "file:///nrv/alice"}, {"/nrv/a b", "file:///nrv/a%20b"}, {"/nrv/a#b", "file:///nrv/a%23b"},
        {"/nrv/100%", "file:///nrv/100%25"}, {"/nrv/a?b", "file:///nrv/a%3Fb"}, {"/nrv/\xd0\xb8", "file:///nrv/%D0%B8"},
    };
    for (const row& r : rows) {
        // A fresh error code for each row, so one row's error cannot pass the next row's
        // EXPECT_FALSE.
        std::error_code ec;
        EXPECT_EQ(nrvtray::directory_uri(r.path, ec), r.uri) << r.path;
        EXPECT_FALSE(ec) << r.path;
    }
}

TEST(DirectoryUri, RelativePathIsRefused)
{
    // An empty path counts as relative too.
    for (const char* path : {"nrv/alice", ""}) {
        std::error_code ec;
        EXPECT_EQ(nrvtray::directory_uri(path, ec), "") << path;
        EXPECT_TRUE(ec) << path;
    }
}
