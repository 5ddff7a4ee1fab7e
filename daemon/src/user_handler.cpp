// Registering a user turns a container file, packed for the daemon's key
// pair by an administrator's tool, into a user entry, then gives the user a
// mount directory and the bus policy that lets the user's opener own its
// name, and saves. The daemon is root and the request names a name and a
// path: the name is checked before it becomes a path, a bus name or XML, and
// the container file is read through one descriptor of its directory and
// deleted only while its name still leads to the inode read, so a link, a
// FIFO or a path swapped meanwhile can neither hang the daemon nor make it
// delete another file. An administrator is an account like any other, not
// root: the file is read and deleted with his account's rights, so what his
// account could not read or delete, the daemon does not either, and
// whatever keeps the file from being read answers the same, telling him
// nothing of paths he cannot see. The path and its directories are his to
// choose, his own FUSE file system's among them, whose server need never
// answer: each of the two is a bounded step (bounded_step.h), and so is
// every change of a directory that others may list. The file goes only
// once the saved database holds the user; whatever fails after the entry
// went in takes the entry out again.
#include "user_handler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "account_lookup.h"
#include "bounded_step.h"
#include "crypto/asymmetric_encryptor.h"
#include "crypto/container_time.h"
#include "crypto/hasher.h"
#include "database/database.h"
#include "database/database_error.h"
#include "database/datastore.h"
#include "database/requests.h"
#include "directory_steps.h"
#include "disk_devices.h"
#include "disk_paths.h"
#include "foundation/cast.h"
#include "foundation/fio.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "name_cache.h"
#include "nrvctl_error.h"
#include "safe_files.h"
#include "session/bus_names.h"
#include "session/conf_generator.h"
#include "session/reply.h"

namespace user_handler {

namespace {

// Others may search "/nrv" for their own directories, never list it: a
// listing of it into a page that never comes would hold its lock, and with
// it every Add.
constexpr mode_t shared_directory_mode = 0711;
constexpr mode_t user_directory_mode = 0700;

// The request's Container::Profile; 8196 for bytes that are not one.
bool decode_profile(route::call& call, Container::Profile& profile, std::error_code& ec)
{
    const bytes& payload = call.payload(ec);
    if (ec)
        return false;
    try {
        profile.deserialize(payload);
    } catch (const std::exception&) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    return true;
}

// A link or another kind where a directory must be is a request we refuse,
// not a fault of the machine.
void refuse_shape(std::error_code& ec)
{
    if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::not_a_directory)
        ec = nrvctl_error::invalid_request;
}

// "/nrv" belongs to root and only root writes in it, or any account could
// put a link where another user's disk is mounted; "/nrv/<user>" is a real
// directory. What exists already stays as it is, but for the bits others
// must not have on "/nrv" (directory_steps::keep_private). "/nrv" is made
// in "/", which every account may list, only where it is missing, and held
// from then on (name_cache.h): a listing of "/" holds no Add of a machine
// that has it. "/nrv/<user>" is made in "/nrv", which one that opened it
// before its mode was narrowed may list still: both makings are bounded
// steps.
bool prepare_mount_directory(const std::string& user, std::error_code& ec)
{
    std::error_code unreached;
    if (!name_cache::reach(nrvpath::vd_mount_dir, O_DIRECTORY | O_NOFOLLOW, RESOLVE_NO_SYMLINKS, unreached)) {
        if (unreached != std::errc::no_such_file_or_directory) {
            ec = unreached;
            refuse_shape(ec);
            return false;
        }
        std::error_code unopened;
        const safe_files::descriptor root = safe_files::open_directory("/", unopened);
        if (!root) {
            ec = unopened;
            return false;
        }
        bool made = false;
        if (!directory_steps::make_directory_at(root, disk_paths::name_of(nrvpath::vd_mount_dir), shared_directory_mode,
                                                made, ec)) {
            refuse_shape(ec);
            return false;
        }
    }
    // Held now: its name is in the cache.
    if (!directory_steps::keep_private(nrvpath::vd_mount_dir, ec))
        return false;
    const safe_files::descriptor shared = safe_files::open_directory(nrvpath::vd_mount_dir, ec);
    if (!shared) {
        refuse_shape(ec);
        return false;
    }
    bool created = false;
    const safe_files::descriptor own =
        directory_steps::make_directory_at(shared, user, user_directory_mode, created, ec);
    if (!own) {
        refuse_shape(ec);
        return false;
    }
    return true;
}

// The steps after the entry went into the database; false leaves the
// error in ec and the roll-back to the caller.
bool install_user(Database& database, const std::string& user, std::error_code& ec)
{
    // A name the generator refuses is refused before anything is written.
    std::error_code refused;
    const auto [policy, file_name] = conf_generator::generate(misc::get_server_bus_name(user), refused);
    if (refused) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    if (!prepare_mount_directory(user, ec))
        return false;
    // The bus's own directory, which every account may list: held from its
    // first look-up on, so that the names on its way stay in the cache.
    if (!name_cache::reach(nrvpath::dbus_policy_dir, O_DIRECTORY, 0, ec))
        return false;
    const safe_files::descriptor policies = safe_files::open_directory(nrvpath::dbus_policy_dir, ec);
    if (!policies ||
        !directory_steps::write_file_at(
            policies, file_name,
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(policy.data()), policy.size()),
            fio::public_mode, ec))
        return false;
    // After a failed backup the save writes nothing: the last good file stays.
    return directory_steps::save_database(database, true, ec);
}

// Whether the disk is in use, with the answer that says how: mounted by
// this run, or, as the kernel tells, mounted on its directory or its image
// attached to a loop device (an earlier run's stack not yet taken over):
// 8200; off its directory but its devices kept while another process holds
// them (a copy of its mount in another namespace, a descriptor): 8213, and
// the processes seen holding them are logged. A kernel that cannot be read
// leaves its error and counts as in use.
bool disk_in_use(db::DiskEntry& disk, std::error_code& ec)
{
    disk_devices::mend_from_table(disk);
    if (disk.state().is_mounted()) {
        ec = nrvctl_error::disk_already_mounted;
        return true;
    }
    if (!disk_devices::release_kept(disk) && !disk_devices::forget_foreign(disk)) {
        const std::string& device = disk.state().get_krtcc_device_name();
        const std::string holders = disk_devices::holders_of(device);
        nrvl::Logger::warning("The devices of the disk on %s are held by another process%s%s",
                              disk.get_mount_directory(), holders.empty() ? "" : ": ", holders);
        ec = nrvctl_error::devices_held;
        return true;
    }
    struct stat image {};
    std::error_code unreached;
    if (!disk.get_path().empty() && !name_cache::status(disk.get_path(), O_NOFOLLOW, 0, image, unreached) &&
        unreached == bounded::held_elsewhere()) {
        ec = unreached;
        return true;
    }
    if (disk.get_path().empty() || unreached || !S_ISREG(image.st_mode))
        image = {};
    if (disk.get_mount_directory().empty() && image.st_ino == 0)
        return false;
    const disk_devices::in_use found =
        disk_devices::find_in_use(disk.get_mount_directory(), disk.get_path(), image, ec);
    if (ec)
        return true;
    if (found.mount.has_value() || (image.st_ino != 0 && !found.loops.empty())) {
        ec = nrvctl_error::disk_already_mounted;
        return true;
    }
    return false;
}

// A container file that cannot be found or read is one answer, "nrvctl"
// 8196, as for a path that is no container file: a missing file, another
// account's or a device must not read differently. The cause is for the
// machine's administrator, in the log.
bool refuse_container(const std::string& path, uid_t uid, const std::error_code& cause, std::error_code& ec)
{
    // The helpers' own refusal says no more than "invalid request".
    const std::string why =
        cause == nrvctl_error::invalid_request ? "not a regular file of a container's size" : cause.message();
    nrvl::Logger::warning("Unable to read the container file \"%s\" as uid %u: %s", path, uid, why);
    ec = nrvctl_error::invalid_request;
    return false;
}

// What the step that reads the container file hands back: the inode it
// read, then the file's bytes.
struct read_from_header {
    std::uint64_t device;
    std::uint64_t inode;
};

// A failure of a step as the caller's: an errno, or the daemon's own value
// (8196) for what is no regular file of a container's size.
int step_error(const std::error_code& ec)
{
    if (ec == nrvctl_error::invalid_request)
        return static_cast<int>(nrvctl_error::invalid_request);
    return ec.category() == std::generic_category() && ec.value() != 0 ? ec.value() : EIO;
}

std::error_code step_cause(int error)
{
    if (error == static_cast<int>(nrvctl_error::invalid_request))
        return nrvctl_error::invalid_request;
    return {error, std::generic_category()};
}

// The container file at path, read with the caller's rights; `read_from`
// tells which inode it was, for its deletion. The caller chose the path:
// its directories and the file may be his own FUSE file system's, whose
// server need never answer, and reading waits for them. So the reading is a
// bounded step, with his rights alone, one at a time for him; the bytes
// come back through a file in memory, which the daemon reads without a
// wait.
bool read_container(route::call& call, const std::string& path, safe_files::account_rights& caller,
                    std::vector<unsigned char>& file, safe_files::identity& read_from, std::error_code& ec)
{
    uid_t uid = static_cast<uid_t>(-1);
    std::error_code cause;
    if (!call.session().caller_uid(uid, cause))
        return refuse_container(path, uid, cause, ec);
    if (!account_lookup::rights_of(uid, caller, cause)) {
        if (cause != bounded::held_elsewhere())
            return refuse_container(path, uid, cause, ec);
        ec = cause;
        return false;
    }
    const safe_files::account_rights& who = caller;
    const bounded::result r = bounded::run(bounded::account(uid), [&who, &path](int& handed) {
        std::error_code why;
        const safe_files::acting_as as_caller(who, why);
        if (!as_caller.active())
            return step_error(why);
        const safe_files::location where = safe_files::locate(path, why);
        std::vector<unsigned char> bytes;
        safe_files::identity identity;
        if (why ||
            !safe_files::read_regular_at(where.directory, where.name, container_file_limit, bytes, identity, why))
            return step_error(why);
        const read_from_header header{identity.device, identity.inode};
        handed = ::memfd_create("container", MFD_CLOEXEC);
        if (handed < 0 || ::write(handed, &header, sizeof(header)) != static_cast<ssize_t>(sizeof(header)) ||
            ::write(handed, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return EIO;
        foundation::wipe(bytes);
        return 0;
    });
    if (r.how != bounded::outcome::done) {
        // Held, not refused: the answer says to try again.
        nrvl::Logger::warning("Unable to read the container file \"%s\" as uid %u in time: %s", path, uid,
                              bounded::error_of(r).message());
        ec = bounded::error_of(r);
        return false;
    }
    if (r.error != 0 || !r.handed)
        return refuse_container(path, uid, step_cause(r.error != 0 ? r.error : EIO), ec);
    struct stat st {};
    read_from_header header{};
    if (::fstat(r.handed.get(), &st) != 0 || st.st_size < static_cast<off_t>(sizeof(header)) ||
        ::pread(r.handed.get(), &header, sizeof(header), 0) != static_cast<ssize_t>(sizeof(header)))
        return refuse_container(path, uid, std::error_code(EIO, std::generic_category()), ec);
    file.resize(static_cast<std::size_t>(st.st_size) - sizeof(header));
    if (::pread(r.handed.get(), file.data(), file.size(), sizeof(header)) != static_cast<ssize_t>(file.size()))
        return refuse_container(path, uid, std::error_code(EIO, std::generic_category()), ec);
    read_from = {static_cast<dev_t>(header.device), static_cast<ino_t>(header.inode)};
    return true;
}

// The file goes as the caller could delete it himself; one he may not
// delete stays. Its directory is his to hold: a bounded step, whose answer
// nothing waits on but the bound.
void delete_container(const safe_files::account_rights& caller, const std::string& path,
                      const safe_files::identity& read_from)
{
    const bounded::result r = bounded::run(bounded::account(caller.uid), [&caller, &path, &read_from](int&) {
        std::error_code ignored;
        const safe_files::acting_as as_caller(caller, ignored);
        if (!as_caller.active())
            return EPERM;
        const safe_files::location where = safe_files::locate(path, ignored);
        if (ignored || !safe_files::unlink_if_same_at(where.directory, where.name, read_from, ignored))
            return step_error(ignored);
        return 0;
    });
    if (r.how != bounded::outcome::done)
        nrvl::Logger::warning("The container file \"%s\" was not deleted in time: %s", path,
                              bounded::error_of(r).message());
}

void roll_back(Database& database, const std::string& user)
{
    std::error_code ignored;
    if (database.is_user_entry(user) && database.delete_user_entry(user, ignored))
        directory_steps::save_database(database, false, ignored);
}

}  // namespace

bytes insert_user(route::call& call, Database& database, std::error_code& ec)
{
    Container::Profile profile;
    if (!decode_profile(call, profile, ec))
        return {};
    const std::string& user = profile.user;
    // The name becomes a path under "/nrv", a bus name and a word of the
    // bus policy's XML.
    if (!misc::is_login_name(user)) {
        ec = nrvctl_error::invalid_request;
        return {};
    }
    uid_t uid = 0;
    gid_t gid = 0;
    std::error_code lookup;
    if (!account_lookup::id_of(user, uid, gid, lookup)) {
        ec = lookup == bounded::held_elsewhere() ? lookup : make_error_code(nrvctl_error::user_not_exist);
        return {};
    }

    // The file is read, and later deleted only while its name still leads
    // to what was read.
    safe_files::account_rights caller;
    std::vector<unsigned char> file;
    safe_files::identity read_from;
    if (!read_container(call, profile.path, caller, file, read_from, ec))
        return {};

    DatabaseCryptoManager& crypto = database.crypto_service();
    const crypto_factory& factory = crypto.get_factory();
    asymmetric_encryptor cipher = crypto.get_cipher();
    if (!cipher.initialize(factory, ec))
        return {};
    Container::Datastore store;
    if (!store.unpack(cipher, file, ec))
        return {};
    const std::time_t created = crypto::extract_container_time(store.service.key_container, ec);
    if (ec)
        return {};

    db::UserEntry entry(database.id_manager().obtain_id());
    entry.set_name(user);
    entry.set_container(
        std::move(store.service.key_container),
        [&factory, &ec](const std::vector<unsigned char>& container) {
            Hasher hasher;
            if (!hasher.initialize(factory, ec))
                return std::vector<unsigned char>();
            return hasher.hash(container, ec);
        },
        created);
    if (ec)
        return {};
    entry.set_parameter(std::move(store.keystore.parameter));
    entry.set_symmetric_material(std::move(file));
    if (database.is_admin_entry(user)) {
        ec = nrvctl_error::user_exists;
        return {};
    }
    if (!database.insert_user_entry(std::move(entry), ec))
        return {};

    if (!install_user(database, user, ec)) {
        roll_back(database, user);
        return {};
    }
    delete_container(caller, profile.path, read_from);
    return reply_builder::success();
}

bytes remove_by_name(Database& database, const std::string& name, std::error_code& ec)
{
    db::UserEntry* entry = database.select_user_entry(name);
    if (entry == nullptr) {
        ec = nrvctl_error::user_not_exist;
        return {};
    }
    if (disk_in_use(entry->disk(), ec))
        return {};
    // A removal answered Success holds: saved as a registration is, and
    // until the save went through the user stays, in memory too.
    db::UserEntry kept = *entry;
    const std::uint64_t id = kept.get_id();
    if (!database.delete_user_entry(name, ec))
        return {};
    if (!directory_steps::save_database(database, true, ec)) {
        std::error_code ignored;
        database.insert_user_entry(std::move(kept), ignored);
        return {};
    }
    database.id_manager().release_id(id);
    return reply_builder::success();
}

bytes delete_user(route::call& call, Database& database, std::error_code& ec)
{
    Container::Profile profile;
    if (!decode_profile(call, profile, ec))
        return {};
    return remove_by_name(database, profile.user, ec);
}

bytes is_user_registered(route::call& call, Database& database, std::error_code& ec)
{
    const bytes& payload = call.payload(ec);
    if (ec)
        return {};
    const auto status = database.is_user_entry(cast::to_string(payload)) ? reply_status_code::true_value
                                                                         : reply_status_code::false_value;
    return reply_builder(status).obtain();
}

}  // namespace user_handler
