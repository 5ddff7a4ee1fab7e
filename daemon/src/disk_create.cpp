// Creating a user's disk. The administrator names the user, the image path,
// the file-system type and the size; the user's disk key rests in the
// packed container the user was registered with, readable only with the
// daemon's key pair. The daemon makes the image, puts it on a loop device
// and the encrypting device over that under the disk key, formats the
// encrypting device, takes both devices down again, and records the disk,
// whose key from then on only the user's password opens (the container's
// symmetric part replaces the packed one).
//
// The image stays root's, 0600: the user never opens it (the daemon mounts
// it for her), and a user who could write it would change the bytes under
// her own mounted file system, which the kernel parses as they come.
//
// Nothing half made is left behind: a request refused for its path or size
// makes nothing; once the image exists, any failure removes it, after the
// devices over it went; and when the database cannot be saved, the entry
// goes back to what it was, so the entry, "database.bin" (whose save
// replaces the file whole or not at all) and the images agree.
//
// Nor does a daemon killed half way (a restart during a long format): the
// image is made and formatted under a name only the daemon makes, linked
// at its own name just before the entry is saved, and its made name goes
// once the entry is saved. So a saved entry always finds its image, and
// whatever a kill leaves under a made name, the next start releases and
// removes unless a saved entry claims it (disk_reconcile::finish_creates);
// the same Create then works again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "account_lookup.h"
#include "crypto/asymmetric_encryptor.h"
#include "crypto/secret_key.h"
#include "database/database.h"
#include "database/database_error.h"
#include "database/datastore.h"
#include "database/requests.h"
#include "directory_steps.h"
#include "disk_devices.h"
#include "disk_handler.h"
#include "disk_paths.h"
#include "disk_reconcile.h"
#include "foundation/defer.h"
#include "foundation/logger.h"
#include "foundation/secret.h"
#include "foundation/uuid.h"
#include "misc.h"
#include "mount_ops.h"
#include "nrvctl_error.h"
#include "request_decode.h"
#include "session/reply.h"

namespace disk_handler {

namespace {

// What the packed container gives up: the disk key, and the symmetric
// container that becomes the user's material.
struct disk_material {
    secret_key key;
    bytes symmetric;

    disk_material() = default;
    disk_material(const disk_material&) = delete;
    disk_material& operator=(const disk_material&) = delete;
    ~disk_material() { foundation::wipe(symmetric); }
};

bool extract_key(Database& database, const bytes& packed, disk_material& material, std::error_code& ec)
{
    DatabaseCryptoManager& crypto = database.crypto_service();
    asymmetric_encryptor cipher = crypto.get_cipher();
    if (!cipher.initialize(crypto.get_factory(), ec))
        return false;
    Container::Datastore store;
    if (!store.unpack(cipher, packed, ec))
        return false;
    material.key = secret_key(std::move(store.keystore.key_material));
    material.symmetric = std::move(store.service.symmetric_container);
    if (material.key.empty() || material.symmetric.empty()) {
        // A container that opened but holds nothing to make a disk with.
        ec = nrvctl_error::invalid_request;
        return false;
    }
    return true;
}

// The disk's user is an account of the machine, to whom each mount gives
// the file system's root: a disk for none is no disk, and fails the
// request with ENOENT (generic).
bool has_account(const std::string& user, std::error_code& ec)
{
    uid_t uid = 0;
    gid_t gid = 0;
    return account_lookup::id_of(user, uid, gid, ec);
}

// Formats the image through the encrypting device under the key, then
// takes both devices down. The format's own error wins over nothing; a
// device that would not go is an error too, since the image is then not
// free to be mounted, and `left` says so: the image stays under its
// unfinished name for the next start, which takes down what holds it.
bool format(const std::string& path, const struct stat& image, const secret_key& key, const std::string& type,
            bool& left, std::error_code& ec)
{
    left = false;
    disk_devices::stack devices;
    if (!devices.attach(path, image, ec) || !devices.add(key, ec))
        return false;
    std::error_code formatted;
    sys::mkfs(devices.krtcc_name(), type, formatted);
    if (!devices.release(ec)) {
        // A program given up on may hold the device still.
        left = true;
        nrvl::Logger::warning("The devices over %s did not go (%s): they are left for the next start", path,
                              ec.message());
        return false;
    }
    if (formatted) {
        ec = formatted;
        return false;
    }
    return true;
}

}  // namespace

bytes create(route::call& call, Database& database, std::error_code& ec)
{
    if (!disk_devices::driver_loaded(ec))
        return {};
    const bytes& payload = call.payload(ec);
    if (ec)
        return {};
    Container::Disk request;
    if (!request_decode::disk(payload, request, ec))
        return {};
    db::UserEntry* entry = database.select_user_entry(request.user);
    if (entry == nullptr) {
        ec = database_error::user_not_found;
        return {};
    }
    db::DiskEntry& disk = entry->disk();
    if (!disk.guid().is_null()) {
        ec = nrvctl_error::disk_already_created;
        return {};
    }
    if (!sys::check_support_fs(request.fs, ec)) {
        if (!ec)
            ec = nrvctl_error::filesystem_not_supported;
        return {};
    }
    disk_paths::new_image image;
    const std::vector<std::string> directories = disk_paths::image_directories(ec);
    if (ec || !disk_paths::check_new_image(request.path, request.size, directories, image, ec))
        return {};
    // The image's names are made, linked and removed in bounded steps: the
    // directory is every account's to list. None is looked up there while
    // one given up on still waits for its lock.
    if (!directory_steps::free_to_look_in(image.directory, ec) || !sys::formats_free(ec) ||
        !has_account(entry->get_name(), ec))
        return {};
    // The image's own name is taken only at the end; a name already taken
    // (a symbolic link included) is refused before anything is made, in the
    // step that makes it: a name never looked up waits, there, for the
    // directory's lock.
    const std::string final_name = image.name;
    Uuid guid;
    guid.generate();
    image.name = disk_reconcile::unfinished_name(guid);
    image.free_name = final_name;
    if (!disk_paths::make_image(image, request.size, ec))
        return {};
    bool linked = false;
    bool kept = false;
    const auto remover = foundation::make_deferred([&image, &final_name, &linked, &kept] {
        if (kept)
            return;
        if (linked) {
            std::error_code ignored;
            directory_steps::unlink_if_same_at(image.directory, final_name, image.made, ignored);
        }
        disk_paths::remove_image(image);
    });
    const std::string made_path = disk_paths::parent_of(request.path) + "/" + image.name;

    disk_material material;
    if (!extract_key(database, entry->get_symmetric_material(), material, ec))
        return {};
    struct stat made {};
    if (::fstat(image.file.get(), &made) != 0) {
        ec.assign(errno, std::system_category());
        return {};
    }
    bool left = false;
    if (!format(made_path, made, material.key, request.fs, left, ec)) {
        kept = left;
        return {};
    }
    material.key.clear();
    // A link never replaces: a name taken since the check stays as it is.
    std::error_code unlinked;
    if (!directory_steps::link_at(image.directory, image.name, final_name, unlinked)) {
        ec = unlinked.category() == std::generic_category() ? std::error_code(unlinked.value(), std::system_category())
                                                            : unlinked;
        return {};
    }
    linked = true;

    // What the entry held, for the way back should the save fail.
    const db::DiskEntry previous = disk;
    bytes previous_material = entry->get_symmetric_material();
    const auto forget_previous =
        foundation::make_deferred([&previous_material] { foundation::wipe(previous_material); });

    disk.set_status(DiskStateInfo::created);
    disk.guid() = guid;
    disk.set_size(request.size);
    disk.set_path(request.path);
    disk.set_fs(request.fs);
    disk.set_mount_directory(misc::build_mount_dir(entry->get_name()));
    disk.set_creation_time(std::time(nullptr));
    entry->set_symmetric_material(std::move(material.symmetric));
    // A failed backup stops the save before it writes: the last good file
    // stays in place.
    if (!directory_steps::save_database(database, true, ec)) {
        bytes made_material = std::move(entry->get_symmetric_material());
        foundation::wipe(made_material);
        disk = previous;
        entry->set_symmetric_material(std::move(previous_material));
        return {};
    }
    kept = true;
    // The entry holds the image by its own name now; a made name left by a
    // failure here goes at the next start.
    disk_paths::remove_image(image);
    return reply_builder::success();
}

}  // namespace disk_handler
