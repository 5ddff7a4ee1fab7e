// Registering a user turns a container file, packed for the daemon's key
// pair by an administrator's tool, into a user entry, then gives the user a
// mount directory and the bus policy that lets the user's opener own its
// name, and saves. The daemon is root and the request names a name and a
// path: the name is checked before it becomes a path, a bus name or XML, and
// the container file is read and deleted through one descriptor of its
// directory, so a link, a FIFO or a path swapped meanwhile can neither hang
// the daemon nor make it delete another file. An administrator is an
// account like any other, not root: the file is read and deleted with his
// account's rights, so what his account could not read or delete, the
// daemon does not either, and whatever keeps the file from being read
// answers the same, telling him nothing of paths he cannot see. The file
// goes only once the saved database holds the user; whatever fails after
// the entry went in takes the entry out again.
#include "user_handler.h"

#include <sys/stat.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "crypto/asymmetric_encryptor.h"
#include "crypto/container_time.h"
#include "crypto/hasher.h"
#include "database/database.h"
#include "database/database_error.h"
#include "database/datastore.h"
#include "database/requests.h"
#include "disk_devices.h"
#include "foundation/cast.h"
#include "foundation/fio.h"
#include "foundation/logger.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "nrvctl_error.h"
#include "safe_files.h"
#include "session/bus_names.h"
#include "session/conf_generator.h"
#include "session/reply.h"

namespace user_handler {

namespace {

constexpr mode_t shared_directory_mode = 0755;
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
// directory. What exists already stays as it is, but for the write bits
// others must not have on "/nrv".
bool prepare_mount_directory(const std::string& user, std::error_code& ec)
{
    bool created = false;
    const safe_files::descriptor shared =
        safe_files::make_directory(nrvpath::vd_mount_dir, shared_directory_mode, created, ec);
    if (!shared) {
        refuse_shape(ec);
        return false;
    }
    struct stat st {};
    if (!safe_files::status(shared, st, ec))
        return false;
    if (st.st_uid != 0) {
        ec = nrvctl_error::invalid_request;
        return false;
    }
    if (!safe_files::clear_mode_bits(shared, S_IWGRP | S_IWOTH, ec))
        return false;
    const safe_files::descriptor own = safe_files::make_directory_at(shared, user, user_directory_mode, created, ec);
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
    if (!fio::write(std::string(nrvpath::dbus_policy_dir) + "/" + file_name, policy, fio::public_mode, ec))
        return false;
    // After a failed backup the save writes nothing: the last good file stays.
    database.backup(ec);
    return database.save(ec);
}

// Whether the disk is in use: mounted by this run, or its devices kept
// while something still holds them, or, as the kernel tells, mounted on its
// directory or its image attached to a loop device (an earlier run's stack
// not yet taken over). A kernel that cannot be read leaves its error and
// counts as in use.
bool disk_in_use(db::DiskEntry& disk, std::error_code& ec)
{
    if (disk.state().is_mounted() || !disk_devices::release_kept(disk))
        return true;
    struct stat image {};
    if (disk.get_path().empty() || ::lstat(disk.get_path().c_str(), &image) != 0 || !S_ISREG(image.st_mode))
        image = {};
    if (disk.get_mount_directory().empty() && image.st_ino == 0)
        return false;
    const disk_devices::in_use found = disk_devices::find_in_use(disk.get_mount_directory(), image, ec);
    return ec || found.mount.has_value() || (image.st_ino != 0 && !found.loops.empty());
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

// The container file at path, read with the caller's rights; `where` and
// `read_from` are kept for its deletion.
bool read_container(route::call& call, const std::string& path, safe_files::account_rights& caller,
                    safe_files::location& where, std::vector<unsigned char>& file, safe_files::identity& read_from,
                    std::error_code& ec)
{
    uid_t uid = static_cast<uid_t>(-1);
    std::error_code cause;
    if (!call.session().caller_uid(uid, cause) || !safe_files::rights_of(uid, caller, cause))
        return refuse_container(path, uid, cause, ec);
    const safe_files::acting_as as_caller(caller, cause);
    if (!as_caller.active())
        return refuse_container(path, uid, cause, ec);
    where = safe_files::locate(path, cause);
    if (cause ||
        !safe_files::read_regular_at(where.directory, where.name, container_file_limit, file, read_from, cause))
        return refuse_container(path, uid, cause, ec);
    return true;
}

// The file goes as the caller could delete it himself; one he may not
// delete stays.
void delete_container(const safe_files::account_rights& caller, const safe_files::location& where,
                      const safe_files::identity& read_from)
{
    std::error_code ignored;
    const safe_files::acting_as as_caller(caller, ignored);
    if (as_caller.active())
        safe_files::unlink_if_same_at(where.directory, where.name, read_from, ignored);
}

void roll_back(Database& database, const std::string& user)
{
    std::error_code ignored;
    if (database.is_user_entry(user) && database.delete_user_entry(user, ignored))
        database.save(ignored);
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
    std::error_code lookup;
    if (!os::is_user_exist(user, lookup)) {
        ec = nrvctl_error::user_not_exist;
        return {};
    }

    // The file is read from one descriptor and later deleted through the
    // same directory, only while its name still leads to what was read.
    safe_files::account_rights caller;
    safe_files::location where;
    std::vector<unsigned char> file;
    safe_files::identity read_from;
    if (!read_container(call, profile.path, caller, where, file, read_from, ec))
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
    delete_container(caller, where, read_from);
    return reply_builder::success();
}

bytes remove_by_name(Database& database, const std::string& name, std::error_code& ec)
{
    db::UserEntry* entry = database.select_user_entry(name);
    if (entry == nullptr) {
        ec = nrvctl_error::user_not_exist;
        return {};
    }
    if (disk_in_use(entry->disk(), ec)) {
        if (!ec)
            ec = nrvctl_error::disk_already_mounted;
        return {};
    }
    // A removal answered Success holds: saved as a registration is, and
    // until the save went through the user stays, in memory too.
    db::UserEntry kept = *entry;
    const std::uint64_t id = kept.get_id();
    if (!database.delete_user_entry(name, ec))
        return {};
    database.backup(ec);
    if (!database.save(ec)) {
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
