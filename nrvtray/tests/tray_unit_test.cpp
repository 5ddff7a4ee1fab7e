#include <gtest/gtest.h>

#include <string>

#include "notification.h"

TEST(TrayMessage, TextsByNumber)
{
    struct row {
        int value;
        const char* text;
    };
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
