#pragma once

#include <string>
#include <system_error>

#include "crypto/crypto_factory.h"
#include "database/database.h"
#include "handshake_budget.h"
#include "loop_endings.h"
#include "session/dbus_server.h"

// The root service: the system-bus server under "ru.corvane.server", the
// encrypted database and the service credentials that open it. One per
// process; every request runs on the thread of its main loop.
//
// Start-up (initialize) reads the configuration, the service file and the
// database, then takes the bus name and registers the routes; only then
// does start run the loop. Serving ends by stop (Stop, SIGTERM: the
// database is saved), by stop_without_save (Deinit: the files are gone and
// stay gone), or by the loss of the bus connection (lost_bus).
class Daemon {
public:
    Daemon();
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The start-up sequence; each failure is logged at the error level.
    bool initialize();
    // The machine's shutdown, without the bus: the configuration, the
    // service file and the database read as at start-up, then every disk
    // still mounted or attached taken down. True when none is left.
    bool release_disks();
    // Runs the main loop until it is quit.
    void start();
    // Shutdown to the callers (when any ever called), the bus released, the
    // database saved. Only the first stop of either kind runs.
    void stop();
    void stop_without_save();

    bool load_database(const std::string& path, std::error_code& ec);
    bool register_handler(std::error_code& ec);

    // After start returned: the bus connection dropped, or the loop ended
    // without a stop (nothing else quits it).
    bool lost_bus() const;
    // What follows the loss: the database saved and the loss logged as
    // critical; the process then ends with status 1 and is restarted.
    void after_lost_bus();

private:
    // Steps of the start-up up to the database, each failure logged.
    bool open_database();
    // The directories it keeps its own files in (the database's, "/nrv")
    // made so that no other account may list them.
    void keep_directories_private();
    void shut_down(bool save);
    void save();

    DbusServer m_server;
    Database m_database;
    Database::credentials m_credentials;
    handshake_budget m_budget;
    // Gone before the database, which its waiting requests refer to.
    loop_endings m_endings;
    bool m_stopped = false;
};

// The service file's credentials: the database password (the first 32
// bytes as 64 lower-case hexadecimal digits, widened) and the service key
// container (the rest). An empty pair with the error for a file that is
// missing or unreadable, without one for a file of 32 bytes or fewer.
Database::credentials load_credentials(const std::string& path, std::error_code& ec);

// The database's crypto factory, seeded with the fixed vector and then with
// a checked random one. A factory that cannot be seeded comes back not
// ready, with "crypto" 532.
crypto_factory init_factory(std::error_code& ec);
