#include "daemon.h"

#include <memory>
#include <utility>

#include "bounded_step.h"
#include "crypto/crypto_error.h"
#include "crypto/init_vector.h"
#include "crypto/random_vector.h"
#include "daemon/service_paths.h"
#include "database/service_file.h"
#include "directory_steps.h"
#include "disk_paths.h"
#include "disk_reconcile.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "foundation/secret.h"
#include "name_cache.h"
#include "named_objects.h"
#include "nrvctl_error.h"
#include "service_config.h"
#include "service_handler.h"
#include "session/bus_names.h"
#include "session/system_iface.h"

Daemon::Daemon()
{
    m_server.set_name(dbus::bus::server);
}

Daemon::~Daemon()
{
    m_server.stop();
    foundation::wipe(m_credentials.first);
    foundation::wipe(m_credentials.second);
}

bool Daemon::initialize()
{
    nrvl::Logger::init("nrvctld");
    nrvl::Logger::set_journald();

    if (!open_database())
        return false;
    // Before the first request: the directories the daemon keeps files in
    // are its own to list, what an earlier run left mounted is this run's
    // to report and to release, what a Create it did not finish left is
    // finished or taken away, and no image is left to its user, as an
    // earlier version's Create left it.
    keep_directories_private();
    disk_reconcile::finish_creates(m_database);
    disk_reconcile::keep_images_for_root(m_database);
    disk_reconcile::adopt_all(m_database);

    std::error_code ec;
    if (!register_handler(ec)) {
        nrvl::Logger::error("System failure: %s", ec.message());
        return false;
    }
    nrvl::Logger::info("%s", "Initialization succeeded");
    return true;
}

bool Daemon::release_disks()
{
    nrvl::Logger::init("nrvctld");
    nrvl::Logger::set_journald();
    if (!open_database())
        return false;
    keep_directories_private();
    const bool finished = disk_reconcile::finish_creates(m_database);
    return disk_reconcile::release_all(m_database) && finished;
}

bool Daemon::open_database()
{
    std::error_code ec;
    const std::string service_path = read_service_path(ec);
    if (service_path.empty()) {
        nrvl::Logger::error("Unable to read config file: %s", ec.message());
        return false;
    }
    nrvl::Logger::info("%s", "The configuration file was successfully read");
    // The daemon's own files are looked up in a bounded step where their
    // names are not in the kernel's cache, and held from then on: each
    // later save finds them there (name_cache.h).
    for (const std::string& file :
         {name::service::make_service_path(service_path), name::service::make_database_path(service_path)}) {
        if (!name_cache::reach(file, 0, 0, ec) && ec == bounded::held_elsewhere()) {
            nrvl::Logger::error("Unable to look up %s in time", file);
            return false;
        }
        ec.clear();
    }

    m_credentials = load_credentials(name::service::make_service_path(service_path), ec);
    if (!ec && m_credentials.second.empty())
        ec = nrvctl_error::service_file_not_found;
    if (ec) {
        nrvl::Logger::error("Unable to load the service file: %s", ec.message());
        return false;
    }
    nrvl::Logger::info("%s", "The service file was successfully read");

    if (!load_database(name::service::make_database_path(service_path), ec)) {
        nrvl::Logger::error("Unable to load the database file: %s", ec.message());
        return false;
    }
    nrvl::Logger::info("%s", "The database file was successfully read");
    return true;
}

void Daemon::start()
{
    nrvl::Logger::info("%s", "Starting the demon");
    m_server.start();
}

void Daemon::stop()
{
    shut_down(true);
}

void Daemon::stop_without_save()
{
    shut_down(false);
}

void Daemon::shut_down(bool save_database)
{
    if (m_stopped)
        return;
    m_stopped = true;
    nrvl::Logger::info("%s", "Stopping the daemon");
    if (m_server.connection_count() > 0) {
        std::error_code ec;
        if (!m_server.emit_signal(dbus_iface::signal::shutdown(), ec))
            nrvl::Logger::warning("Unable to emit a \"shutdown\" signal: %s", ec.message());
    }
    m_server.stop();
    if (save_database)
        save();
}

void Daemon::save()
{
    std::error_code ec;
    if (!directory_steps::save_database(m_database, false, ec))
        nrvl::Logger::critical("Unable to save the database: %s", ec.message());
}

void Daemon::keep_directories_private()
{
    // Each narrowing is a bounded step: one that another process holds is
    // logged, and tried again by the next request that needs it or the
    // next start. The image directories stay as they are: the web
    // connector lists them for the administrator.
    for (const std::string& directory :
         {disk_paths::parent_of(m_database.path()), std::string(nrvpath::vd_mount_dir)}) {
        std::error_code ec;
        if (!directory_steps::keep_private(directory, ec) && ec != std::errc::no_such_file_or_directory)
            nrvl::Logger::warning("The directory %s is not kept from others' listing: %s", directory, ec.message());
    }
}

bool Daemon::lost_bus() const
{
    return !m_stopped || m_server.disconnected();
}

void Daemon::after_lost_bus()
{
    m_stopped = true;
    m_server.stop();
    save();
    nrvl::Logger::critical("%s", "The connection to the system bus was lost");
}

bool Daemon::load_database(const std::string& path, std::error_code& ec)
{
    crypto_factory factory = init_factory(ec);
    if (!factory) {
        if (!ec)
            ec = crypto_error::factory_not_initialized;
        return false;
    }
    if (!m_database.crypto_service().initialize(factory, ec))
        return false;
    return m_database.load(path, m_credentials, ec);
}

bool Daemon::register_handler(std::error_code& ec)
{
    if (!m_server.connect(DBUS_BUS_SYSTEM, ec))
        return false;
    m_server.create_loop();
    nrvl::StoreManager& store = m_server.manager();
    store.add(named::database, m_database);
    store.add(named::pair, m_credentials);
    store.add(named::factory, m_database.crypto_service().get_factory());
    store.add(named::endings, m_endings);
    store.add(named::stop, std::make_shared<named::stop_callback>([this] { stop(); }));
    store.add(named::stop_no_save, std::make_shared<named::stop_callback>([this] { stop_without_save(); }));
    if (!service_handler::register_routes(m_server, m_budget, ec))
        return false;
    m_server.setup_connection();
    return true;
}

Database::credentials load_credentials(const std::string& path, std::error_code& ec)
{
    return service_file::read(path, ec);
}

crypto_factory init_factory(std::error_code& ec)
{
    crypto_factory factory;
    if (!factory.initialize(util::get_init_vector())) {
        ec = crypto_error::factory_not_initialized;
        return factory;
    }
    // A seed that fails the check only leaves the fixed one: the factory's
    // generator draws its entropy from the system in any case.
    std::error_code unchecked;
    std::vector<unsigned char> seed = misc::get_random_vector(factory, unchecked);
    if (!seed.empty() && !factory.initialize(std::move(seed)))
        ec = crypto_error::factory_not_initialized;
    return factory;
}
