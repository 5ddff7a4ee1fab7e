// A process that reports one text the way the tray does before its loop
// runs, then ends at once, as the tray's main does after a failure:
//   notify_once TEXT     sends TEXT through send_notification and returns;
//   notify_once --hold   registers the tray's own unique notifier, prints
//                        "held", and keeps it until standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "notification.h"

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    if (std::strcmp(argv[1], "--hold") == 0) {
        nrvtray::Notification held;
        nrvtray::setup_notify(held);
        std::printf("held\n");
        std::fflush(stdout);
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
        return 0;
    }
    nrvtray::send_notification(argv[1]);
    return 0;
}
