#pragma once

#include <functional>

// The objects the daemon lends its request handlers through the server's
// store, under these keys. The database, the service credentials, the
// crypto factory and the endings of processes on the main loop stay the
// daemon's; the two stop callbacks are shared.
namespace named {

inline constexpr char database[] = "database";          // Database
inline constexpr char pair[] = "pair";                  // Database::credentials
inline constexpr char factory[] = "factory";            // crypto_factory
inline constexpr char stop[] = "stop";                  // stop_callback: Daemon::stop
inline constexpr char stop_no_save[] = "stop_no_save";  // stop_callback: Daemon::stop_without_save
inline constexpr char endings[] = "endings";            // loop_endings

using stop_callback = std::function<void()>;

}  // namespace named
