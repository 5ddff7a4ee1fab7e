#pragma once

// What the user sees and does: the status icon's menu with the disk's state
// and Mount, Unmount, Open and Exit; the "Verification" window that asks the
// password the session does not hold yet; the "Virtual disk unmount" window
// that counts down to a forced unmount of a busy disk; and one desktop
// notification after every action. Every action is a request to the user's
// session proxy through the client in session_context.
//
// Handlers of menu items and buttons only queue closures (event_loop::attach);
// the closures send the requests, which block the loop until the proxy
// answers or the client's time-out passes. Everything runs on the GTK main
// thread.
//
// The program drives it, after gtk_init and with secured and the client set
// in session_context:
//
//   nrvtray::start_controller(app);   // menu, notifier, refresh, signals,
//                                     // "Tray application is started"
//   gtk_main();                       // until Exit, TerminateSession, ...
//
// or step by step: setup_tray_widget, setup_notify, update_disk_state (only
// when secured), setup_signal_handler, start_application.

#include <string>
#include <system_error>

#include "app_context.h"

namespace nrvtray {

// Builds the icon and its menu in the state "Status: Not mounted".
void setup_tray_widget(AppContext& app);
// The start-up refresh: asks GetStatus and shows Mounted or Not mounted;
// notifies only a failure.
void update_disk_state(AppContext& app);
// Subscribes to "UpdateDiskStatus" and "TerminateSession" on the client.
void setup_signal_handler(AppContext& app);
// Shows the menu and notifies "Tray application is started".
void start_application(AppContext& app);

// All of the above in their order, setup_notify included; the refresh only
// when session_context's secured is 1.
void start_controller(AppContext& app);

// Asks the main loop to end: what Exit and "TerminateSession" do, and what
// the program's own signal handlers may call. The program's end of the run
// (vacancy, Close) follows gtk_main's return.
void quit_main_loop();

// The URI under which the desktop opens a directory: "file://" and the path
// with its reserved characters escaped. Empty, with the error set, for a
// path that is not absolute.
std::string directory_uri(const std::string& path, std::error_code& ec);

}  // namespace nrvtray
