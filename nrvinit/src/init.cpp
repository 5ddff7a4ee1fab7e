// Init, in the order the checks run: the base directory must be the
// caller's, a directory, and empty (or --force); an admin container path
// must resolve to a regular file of a container's size; existing system
// files are removed only under --force and only while no daemon answers.
// Then the files are made from one crypto factory: the seed (keyboard or
// system), the service file (32 random bytes, the container of a fresh key
// pair under the password they make), the database keyed by that
// container, the administrator entry, the policy file. A run that ends
// before the last of them is written, on an error or on an ending signal,
// removes every file it wrote itself and nothing else: a half-made pair
// would read as "already initialized" to the next init and as "not
// initialized" to status.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "client/dbus_client.h"
#include "client/path_checks.h"
#include "client/printing.h"
#include "client/tio.h"
#include "crypto/container_time.h"
#include "crypto/crypto_factory.h"
#include "crypto/crypto_service.h"
#include "crypto/hasher.h"
#include "crypto/init_vector.h"
#include "crypto/random_vector.h"
#include "crypto/randomizer.h"
#include "database/database.h"
#include "database/datastore.h"
#include "database/service_file.h"
#include "foundation/cast.h"
#include "foundation/defer.h"
#include "foundation/fio.h"
#include "foundation/i18n.h"
#include "foundation/interrupt.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "nrvinit.h"
#include "nrvinit/file_helpers.h"
#include "session/bus_names.h"
#include "session/conf_generator.h"
#include "session/network_error.h"
#include "session/system_iface.h"

namespace nrvinit {

namespace {

using foundation::tr;

constexpr mode_t base_directory_mode = 0711;
constexpr int reply_timeout_ms = 60000;

void report(retcode code)
{
    print_error(retcode_to_string(code));
}

void report(retcode code, const std::error_code& ec)
{
    print_error(retcode_to_string(code), ec.message());
}

enum class probe_result { running, not_running, error };

// Whether a daemon answers on the system bus. The helper name is held by at
// most one client: when another holds it, something is looking at the daemon
// now, and a forced re-initialisation is refused as if it ran.
probe_result is_service_run(std::error_code& ec)
{
    DbusClient client(dbus::bus::helper);
    client.protocol().network().set_destination(dbus::bus::server);
    client.protocol().network().set_timeout(reply_timeout_ms);
    if (!client.connect(DBUS_BUS_SYSTEM, ec)) {
        if (ec.value() == 0x802) {
            ec.clear();
            return probe_result::running;
        }
        return probe_result::error;
    }
    client.protocol().network().set_interface(dbus_iface::system::session::open());
    if (!client.protocol().open(false, ec)) {
        client.disconnect();
        if (ec == network_error::not_processed) {
            ec.clear();
            return probe_result::not_running;
        }
        return probe_result::error;
    }
    std::error_code ignored;
    client.protocol().network().set_interface(dbus_iface::system::session::close());
    client.protocol().close(false, ignored);
    client.disconnect();
    return probe_result::running;
}

std::vector<unsigned char> get_sys_random(std::error_code& ec)
{
    crypto_factory factory;
    if (!factory.initialize(util::get_init_vector()))
        return {};
    return misc::get_random_vector(factory, ec);
}

// The system's own files; nothing else in the directory is touched.
bool remove_system_files(const AppContext& context, std::error_code& ec)
{
    for (const std::string& path :
         {context.service_file, context.database_file, context.database_file + nrvpath::backup_suffix}) {
        if (os::exists(path) && !os::remove(path, ec))
            return false;
    }
    return true;
}

struct init_error {
    retcode code = retcode::success;
    std::error_code ec;

    bool fail(retcode c)
    {
        code = c;
        return false;
    }
};

// The files this run has written, removed again unless the run completes:
// on a failure, on a signal, and on an exception that leaves the run. A
// path that already existed when the run came to write it is not the run's
// own (an administrator's policy from an earlier init) and is never
// removed.
class own_files {
public:
    own_files() = default;
    ~own_files()
    {
        if (m_kept)
            return;
        // In the reverse order of writing: never a database without the
        // service file whose keys open it.
        for (auto path = m_paths.rbegin(); path != m_paths.rend(); ++path)
            os::remove(*path);
    }
    own_files(const own_files&) = delete;
    own_files& operator=(const own_files&) = delete;

    // Called before the write: whatever the write leaves at a path that
    // was free is the run's. A path that cannot be looked at is not claimed.
    void writing(const std::string& path)
    {
        std::error_code ec;
        if (!os::exists(path, ec) && (!ec || ec == std::errc::no_such_file_or_directory))
            m_paths.push_back(path);
    }
    void keep() { m_kept = true; }

private:
    std::vector<std::string> m_paths;
    bool m_kept = false;
};

// A signal that ends the run stops it at the next step.
bool interrupted(init_error& out)
{
    if (interrupt::pending() == 0)
        return false;
    out.code = retcode::other;
    return true;
}

// The administrator's password asked twice, as tio::wgetpassconfirm asks
// it, but with a look at the signals between the two questions: Ctrl-C is
// held until the first answer is in and must not lead to the second.
std::wstring ask_admin_password(init_error& out)
{
    std::wstring first = tio::wgetpass(std::string(tr("Enter admin password: ")));
    if (interrupted(out)) {
        foundation::wipe(first);
        return {};
    }
    std::wstring second = tio::wgetpass(std::string(tr("Confirm password: ")));
    const bool same = first == second;
    foundation::wipe(second);
    if (!same)
        foundation::wipe(first);
    return same ? first : std::wstring();
}

// A container is a regular file of a few kilobytes. The run is root's, and
// an open has effects of its own ("/dev/zero" never ends, a FIFO waits for
// a writer): only a regular file of a container's size is opened, known as
// such before (fio::read_regular_at). A link fails with ELOOP, another kind
// or an empty file with EINVAL, a larger one with EFBIG.
bool read_container_file(const std::string& path, foundation::secret_bytes& data, std::error_code& ec)
{
    struct stat st {};
    if (!fio::read_regular_at(AT_FDCWD, path, admin_container_limit, data, st, ec))
        return false;
    if (data.empty()) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    return true;
}

// Whether the entry at path is a regular file of a container's size, looked
// at without opening it.
bool is_container_file(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
           static_cast<std::uint64_t>(st.st_size) <= admin_container_limit;
}

}  // namespace

// The umask would narrow the mode; every user's nrvopen must be able to
// look the files inside up, and no account but root to list them: a
// listing into a page that never comes would hold the directory's lock,
// which every save of the daemon's database takes.
bool create_base_directory(const std::string& path, std::error_code& ec)
{
    return os::mkdir(path, base_directory_mode, ec) && os::set_mode(path, base_directory_mode, ec);
}

std::vector<unsigned char> read_admin_container(const std::string& path, std::error_code& ec)
{
    foundation::secret_bytes file;
    if (!read_container_file(path, file, ec))
        return {};
    std::vector<unsigned char> bytes(file.begin(), file.end());
    // A packed container (nrvkey's file) carries the key pair's container
    // under the owner's password as its second item; anything else is taken
    // as a bare key container.
    Container::Datastore packed;
    if (packed.unpack(bytes)) {
        foundation::wipe(bytes);
        return std::move(packed.service.key_container);
    }
    return bytes;
}

namespace {

db::AdminEntry make_admin_entry(crypto_service& service, const AppContext& context, const std::string& name,
                                const std::wstring& password, std::error_code& ec)
{
    if (context.admin_container_path.empty()) {
        if (!service.reset(ec))
            return {};
    } else {
        std::vector<unsigned char> container = read_admin_container(context.admin_container_path, ec);
        const bool imported = !container.empty() && service.import_container(password, container, ec);
        foundation::wipe(container);
        if (!imported)
            return {};
    }
    std::vector<unsigned char> container = service.export_container(password, ec);
    if (ec || container.empty())
        return {};
    const std::time_t created = crypto::extract_container_time(container, ec);
    Hasher hasher;
    if (ec || !hasher.initialize(util::get_init_vector(), ec))
        return {};

    db::AdminEntry entry(0);
    entry.set_name(name);
    entry.set_container(
        std::move(container), [&](const std::vector<unsigned char>& c) { return hasher.hash(c, ec); }, created);
    entry.set_public_key(service.get_public_key(ec));
    entry.set_parameter(service.get_additional_private_parameter());
    entry.set_symmetric_material(service.get_symmetric_key_container(password));
    if (ec || entry.get_symmetric_material().empty())
        return {};
    return entry;
}

bool create_files(const AppContext& context, const seed_input& input, own_files& written, init_error& out)
{
    // 1. One factory for every crypto object, seeded by the chosen source on
    // top of the operating system's entropy.
    std::vector<unsigned char> seed = context.system_random ? get_sys_random(out.ec) : get_bio_random(input);
    if (interrupted(out))
        return false;
    if (seed.empty())
        return out.fail(retcode::random_failure);
    crypto_factory factory;
    if (!factory.initialize(std::move(seed)))
        return out.fail(retcode::crypto_init_failure);

    auto service = std::make_shared<crypto_service>();
    if (!service->initialize(factory, out.ec))
        return out.fail(retcode::crypto_init_failure);

    // 2. The service file.
    foundation::secret_bytes raw(service_file::seed_size);
    Randomizer randomizer;
    if (!randomizer.initialize(factory, out.ec) || !randomizer.random(raw.data(), raw.size(), out.ec))
        return out.fail(retcode::random_failure);
    std::vector<unsigned char> password_seed(raw.begin(), raw.end());
    std::wstring service_password = service_file::password(password_seed);
    auto wipe_service = foundation::make_deferred([&] {
        foundation::wipe(password_seed);
        foundation::wipe(service_password);
    });
    const std::vector<unsigned char> service_container = service->export_container(service_password, out.ec);
    if (out.ec || service_container.empty())
        return out.fail(retcode::other);
    if (interrupted(out))
        return false;
    written.writing(context.service_file);
    if (!service_file::write(context.service_file, password_seed, service_container, out.ec))
        return out.fail(retcode::system_error);

    // 3. The database, keyed by the service container and password.
    Database database(context.database_file);
    if (!database.crypto_service().initialize(factory, out.ec))
        return out.fail(retcode::crypto_init_failure);
    if (!database.crypto_service().import_container(service_password, service_container, out.ec) ||
        !database.create_encryptor(service_password, out.ec))
        return out.fail(retcode::crypto_failure);

    // 4. Who the first administrator is.
    std::string name =
        context.admin_name.empty() ? tio::getusername(tr("Enter added admin name: ")) : context.admin_name;
    if (interrupted(out))
        return false;
    std::error_code lookup;
    const bool exists = os::is_user_exist(name, lookup);
    if (lookup) {
        out.ec = lookup;
        return out.fail(retcode::other);
    }
    if (!exists)
        return out.fail(retcode::admin_not_exist);
    std::wstring password;
    if (!context.admin_password.empty()) {
        try {
            password = cast::to_wstring(context.admin_password);
        } catch (const std::exception&) {
            password.clear();
        }
    } else {
        password = ask_admin_password(out);
    }
    auto wipe_password = foundation::make_deferred([&] { foundation::wipe(password); });
    if (interrupted(out))
        return false;
    if (password.empty())
        return out.fail(retcode::password_mismatch);

    // 5. The administrator's entry, saved.
    db::AdminEntry entry = make_admin_entry(*service, context, name, password, out.ec);
    if (!entry)
        return out.fail(retcode::crypto_failure);
    if (!database.insert_admin_entry(std::move(entry), out.ec))
        return out.fail(retcode::other);
    if (interrupted(out))
        return false;
    written.writing(context.database_file);
    if (!database.save(out.ec))
        return out.fail(retcode::system_error);

    // 6. The administrator's bus policy. The generator refuses a login that
    // cannot be a bus-name element and the system's own names.
    const auto [text, file_name] = conf_generator::generate(misc::get_server_bus_name(name), out.ec);
    if (out.ec || text.empty())
        return out.fail(retcode::system_error);
    if (interrupted(out))
        return false;
    const std::string policy = std::string(nrvpath::dbus_policy_dir) + "/" + file_name;
    written.writing(policy);
    if (!fio::write(policy, text, fio::public_mode, out.ec))
        return out.fail(retcode::system_error);
    return true;
}

void report_failure(const init_error& failure)
{
    switch (failure.code) {
    case retcode::password_mismatch:
    case retcode::random_failure:
    case retcode::crypto_init_failure:
    case retcode::admin_not_exist:
        report(failure.code);
        break;
    case retcode::crypto_failure:
    case retcode::system_error:
    case retcode::other:
        report(failure.code, failure.ec);
        break;
    default:
        if (failure.ec)
            report(failure.code, failure.ec);
        else
            report(failure.code);
    }
}

}  // namespace

std::vector<unsigned char> get_bio_random(const seed_input& input)
{
    print_message(tr("To initialize the random number generator, enter the characters that appear on the screen:"));
    std::fflush(stdout);
    std::vector<unsigned char> samples;
    const bool collected =
        input.keys != nullptr ? randgen::biological(samples, *input.keys, input.now) : randgen::biological(samples);
    // A signal ended the collection: no failure of the source to report.
    if (interrupt::pending() != 0)
        return {};
    if (!collected) {
        report(retcode::biological_failure);
        return {};
    }
    Hasher hasher;
    std::error_code ec;
    if (!hasher.initialize(util::get_init_vector(), ec))
        return {};
    return hasher.hash(std::move(samples), ec);
}

retcode daemon_init(AppContext& context, const seed_input& input)
{
    const std::string& base = context.base_directory;
    // 1. The directory must be the caller's.
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0) {
        report(retcode::system_error, std::error_code(errno, std::generic_category()));
        return retcode::system_error;
    }
    if (st.st_uid != ::geteuid()) {
        report(retcode::access_denied);
        return retcode::access_denied;
    }

    // 2. A directory, empty unless --force.
    std::error_code ec;
    if (!os::exists(base, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            report(retcode::system_error, ec);
            return retcode::system_error;
        }
        ec.clear();
        if (!create_base_directory(base, ec)) {
            report(retcode::system_error, ec);
            return retcode::system_error;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        print_error(retcode_to_string(retcode::not_directory), base);
        return retcode::not_directory;
    } else {
        std::error_code list_ec;
        if (!os::is_dir_empty(base, list_ec) && !context.force) {
            report(retcode::already_initialized);
            return retcode::already_initialized;
        }
    }

    // 3. The administrator's container file, if any, with the tools' home
    // shorthand: "~bob/x" is a relative path, never the caller's home with
    // "bob/x" glued on. Links are resolved here, by the path root gave;
    // what is then read must be a regular file of a container's size, known
    // as such before anything is opened.
    if (!context.admin_container_path.empty()) {
        std::string& path = context.admin_container_path;
        path = os::get_realpath(expand_home(path));
        if (path.empty() || !is_container_file(path)) {
            report(retcode::bad_container_path);
            return retcode::bad_container_path;
        }
    }

    // 4. Files of an earlier init.
    if (os::exists(context.service_file) || os::exists(context.database_file)) {
        if (!context.force) {
            report(retcode::already_initialized);
            return retcode::already_initialized;
        }
        switch (is_service_run(ec)) {
        case probe_result::running:
            report(retcode::service_running);
            return retcode::service_running;
        case probe_result::error:
            report(retcode::other, ec);
            return retcode::other;
        case probe_result::not_running:
            break;
        }
        if (!remove_system_files(context, ec)) {
            report(retcode::system_error, ec);
            return retcode::system_error;
        }
    }

    // 5. The files. From here to the last of them, an ending signal is
    // taken at the next step, after the files so far are removed; the
    // terminal's modes are given back by whichever question it ended.
    init_error failure;
    bool made = false;
    {
        const interrupt::guard signals;
        own_files written;
        made = create_files(context, input, written, failure);
        if (made)
            written.keep();
    }
    if (made) {
        print_message(tr("Initialization successful"));
        print_message(tr("To continue working with NRVLinux, you need to restart the system"));
    }
    interrupt::end_if_signalled();
    if (made)
        return retcode::success;
    report_failure(failure);
    return failure.code;
}

retcode get_status(const AppContext& context)
{
    const struct {
        const std::string& path;
        retcode missing;
    } files[] = {{context.service_file, retcode::no_service_file}, {context.database_file, retcode::no_database_file}};
    for (const auto& file : files) {
        std::error_code ec;
        if (!os::exists(file.path, ec)) {
            if (!ec || ec == std::errc::no_such_file_or_directory) {
                report(file.missing);
                return file.missing;
            }
            report(retcode::other, ec);
            return retcode::other;
        }
    }
    std::error_code ec;
    print_message(tr("Service base directory: ") + context.base_directory);
    print_message(tr("Service filepath: ") + context.service_file);
    print_message(tr("Database filepath: ") + context.database_file);
    print_message(tr("Service file size: ") + std::to_string(os::get_size(context.service_file, ec)));
    print_message(tr("Database file size: ") + std::to_string(os::get_size(context.database_file, ec)));
    return retcode::success;
}

}  // namespace nrvinit
