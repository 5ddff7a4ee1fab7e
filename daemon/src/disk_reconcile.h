#pragma once

#include <string>
#include <system_error>

class Database;
class Uuid;
namespace db {
class UserEntry;
}

// The disks as the kernel has them, beside what the database says of them.
//
// The devices of a mounted disk outlive the daemon: a restart (an upgrade,
// a crash, SIGKILL) leaves the image on its loop device, the encrypting
// device over it and its file system on the user's directory, and a new
// daemon knows nothing of them but what the kernel shows. So the daemon
// reads the kernel when it starts and takes every such stack over as its
// own (adopt): the disk is mounted again in its run-time state, with the
// node names Unmount, ForceUnmount and the close of the owner's session
// release it by. At the machine's shutdown the same reading takes every
// stack down (release), so that no image stays attached while the file
// system holding it is unmounted.
//
// Only the daemon's own images count: a loop device is the disk's when its
// backing file is the disk's image, inode for inode; an encrypting device
// is over that loop device when the block layer records it so (its
// "slaves" in "/sys/block", disk_devices::sits_over), never by a likeness
// such as the size, which any two disks of one size share. What else the
// kernel holds (other loop devices, foreign mounts) is never touched.
namespace disk_reconcile {

// What was found of one disk, and done with it.
enum class found {
    // No device of the disk in use.
    nothing,
    // Its own stack: an encrypting device mounted on its directory over the
    // one loop device that holds its image; adopted.
    mounted,
    // Devices over its image without a mount (a stop between two steps of a
    // mount or an unmount), or an adopted stack taken down at shutdown;
    // released.
    released,
    // Its devices without a mount on its directory, its encrypting device
    // held elsewhere (a copy of its mount in another mount namespace, which
    // keeps its file system alive): kept in its run-time state, unmounted,
    // as an unmount leaves them, for its owner's requests to mount again or
    // release once nothing holds them (disk_devices::kept).
    kept,
    // In use in a way no request of the daemon leaves: a foreign mount on
    // its directory, two loop devices over its image, a held loop device
    // whose encrypting device cannot be told. Left alone.
    left,
};

const char* to_string(found what);

// At start-up: an own stack is adopted (run-time state mounted, stored
// status mounted, node names kept, its root given to its owner with mode
// 0700; a root that cannot be given takes it down as at shutdown),
// half-set-up devices are released, devices held elsewhere kept.
found adopt(db::UserEntry& entry, std::error_code& ec);

// At shutdown: an own stack is unmounted by force (the processes that use
// it ended first) and its devices released, as the close of the owner's
// session releases it; half-set-up devices are released too.
found release(db::UserEntry& entry, std::error_code& ec);

// Either over every user of the database, each disk logged with what was
// found. release_all is true when no disk stays mounted or attached.
void adopt_all(Database& database);
bool release_all(Database& database);

// A Create makes its image under a name only the daemon makes,
// ".nrvctld-create-<the disk's new identifier>", in the image's root-only
// directory, and links it at the image's own name just before it saves
// the entry; the made name goes once the entry is saved.
std::string unfinished_name(const Uuid& guid);

// What a daemon killed during a Create left, before adopt_all and
// release_all: every made name in the image directories (and in the
// directories of the entries' images) is looked at. One that a saved entry
// claims by its identifier is that entry's image: linked at the entry's
// name if that is free, and the made name removed. A name is only a text,
// though, and an image made before Create refused such names may bear one:
// a file that any saved entry's path leads to (by device and inode) is that
// disk's image, and neither it nor its devices are touched, but for the
// removal of a made name beside the claiming entry's own when that is not
// itself an entry's path. Any other is no disk's: the devices over its
// inode are released (an encrypting device only when it is proven to sit
// over the loop device, as for half-set-up devices), then the made name and
// any other name of that inode in the directory are removed. Each one
// logged; a leftover whose devices cannot be released is kept for a later
// start. True when nothing is left.
bool finish_creates(Database& database);

// At start-up: every saved disk's image that is not root's with mode 0600
// (as Create once left it: its user's) is made so (disk_paths::
// keep_image_for_root), mounted or not; each change and each failure
// logged. An image that is not where a mount would find it is left to the
// next Mount, which refuses it.
void keep_images_for_root(Database& database);

}  // namespace disk_reconcile
