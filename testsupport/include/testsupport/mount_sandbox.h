#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace nrvtest {

// A private mount namespace for a root test, and the mounts the test makes in
// it: tmpfs over a directory (a scratch area, or a fixed path of the programs
// such as "/etc/nrvctl") and bind mounts. Nothing mounted through it is ever
// seen by the machine's own namespace.
//
// A new namespace still shares propagation with the one it was copied from
// wherever a mount is shared, so the usual first step is to make "/" and all
// below it private. The kernel refuses that (EINVAL) where "/" is not a mount
// point, as in a chroot into a plain directory the way package builders run.
// There each mount is placed on a private subtree of its own: the nearest
// mount point above the target, when the chroot shows one, is made private;
// otherwise the target is bound onto itself and that bind is made private
// before anything is mounted on it. Such a self-bind is made under a parent
// that may be shared, so the machine's namespace sees an empty bind of the
// directory onto itself until teardown removes it; a test that dies without
// its destructors leaves that bind behind, and nothing else.
//
// Use one object per process, from its only thread: the kernel refuses to
// unshare the mount namespace of a process whose threads share its file
// system context. Each call reports failures through ec (errno values in the
// system category); ec is cleared on success.
class mount_sandbox {
public:
    mount_sandbox() = default;
    ~mount_sandbox();
    mount_sandbox(const mount_sandbox&) = delete;
    mount_sandbox& operator=(const mount_sandbox&) = delete;

    // Moves the calling process into a new mount namespace. Every other call
    // fails with operation_not_permitted until this one has succeeded, so a
    // forgotten enter() can never mount over the machine's own directories.
    bool enter(std::error_code& ec);

    // A fresh tmpfs over the existing directory path; options as tmpfs takes
    // them ("size=256k,mode=0700"). A fixed path that the machine lacks
    // ("/nrv" on most) has no mount point, and making one would write to the
    // machine's own disk: mount a tmpfs as a new root instead, bind the
    // host's folders into it, make the missing ones there, and chroot.
    bool mount_tmpfs(const std::string& path, const std::string& options, std::error_code& ec);

    // Binds the existing file or directory source over the existing target,
    // with what is mounted below source; read_only makes the top of the bind
    // read-only.
    bool bind(const std::string& source, const std::string& target, bool read_only, std::error_code& ec);

    // An overlay on the existing directory target: lower read through,
    // every change kept in upper, with work (an empty directory on the file
    // system of upper) for the overlay's own use. Nothing written to target
    // reaches lower; a tmpfs under upper and work makes a "/" or a folder of
    // the machine writable for the test alone.
    bool mount_overlay(const std::string& lower, const std::string& upper, const std::string& work,
                       const std::string& target, std::error_code& ec);

    // Removes everything mounted through this object, newest first. The
    // destructor does the same; call it where a test must remove the mount
    // points themselves afterwards.
    void unmount_all();

    // False where "/" could not be made private (it is not a mount point):
    // each mount then got a private subtree of its own.
    bool root_is_private() const { return m_root_private; }

private:
    bool make_private(const std::string& path, std::error_code& ec);

    bool m_entered = false;
    bool m_root_private = false;
    // Mount points in the order they were mounted on; a path appears once per
    // mount stacked on it.
    std::vector<std::string> m_mounts;
};

}  // namespace nrvtest
