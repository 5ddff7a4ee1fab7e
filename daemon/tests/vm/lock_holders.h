#pragma once
// Processes of other accounts asleep in the kernel with a lock the daemon's
// own steps take too, for the tests of what the daemon answers meanwhile.
// Each passes a page of the file of a FUSE server that never answers a read
// (testsupport/stalled_fuse.h) as a system call's buffer, and sleeps in the
// call, lock held, until the server lets go: nrvtest_stall's list (a
// directory's lock, for reading), quota (a file system's super-block
// lock, for reading, taken by naming its device) and quota-off (the same,
// with a change of its quotas queued behind for writing, which every later
// reader of the lock waits behind). SIGKILL does not end such a process:
// the server letting go does, and then the kill.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/stalled_fuse.h"
#include "testsupport/system_sandbox.h"

namespace nrvtest::vm {

// How long anything here may take: far beyond what any answer of the daemon
// takes on a busy machine.
constexpr int answered_within_ms = 30000;

class lock_holders {
public:
    // The server on a directory of the sandbox's own "/run", and the holder
    // program (nrvtest_stall, at program) copied where every account may run
    // it. Throws std::runtime_error when it cannot.
    lock_holders(system_sandbox& box, const std::string& program);
    // Lets go.
    ~lock_holders();
    lock_holders(const lock_holders&) = delete;
    lock_holders& operator=(const lock_holders&) = delete;

    enum class outcome {
        held,     // "stalled": asleep in the call with the lock
        refused,  // the account may not list the directory at all
        failed,   // anything else; the holder's own words in `why`
    };
    // Starts `nrvtest_stall MODE FILE TARGET` as the account and waits until
    // it is held, refused or has ended.
    outcome hold(const std::string& mode, const std::string& target, const account& as, std::string& why);

    // The directory listed as the account, as hold("list") lists it, and a
    // second process of the account's then asks to make an entry there
    // (mkdir): the kernel takes the directory's lock for writing before it
    // checks the right, so the call queues behind the listing, and every
    // later look-up there that misses the kernel's name cache queues behind
    // it. Held once the second process sleeps so.
    outcome hold_with_change(const std::string& directory, const account& as, std::string& why);

    // The server lets go, so that every holder comes free; each is then
    // killed and reaped. False when one did not end within the bound.
    bool let_go();

    // The server's file, which every account may read and whose reads wait
    // until the server lets go.
    std::string stalled_file() const { return m_fuse->file(); }

private:
    system_sandbox& m_box;
    std::string m_program;
    std::unique_ptr<stalled_fuse> m_fuse;
    std::vector<sandbox_process*> m_holders;
};

// The state of the process, as its "stat" shows it ('D': asleep in the
// kernel, no signal heard); '?' for one that is gone.
char state_of(pid_t pid);

// Whether this kernel takes the quota-state query (quotactl Q_XGETQSTATV),
// which any account may send, for the file system mounted from node, and
// reads its buffer with the super-block's lock held: ext2, ext3 and ext4 do,
// xfs where the kernel was built with its quota support, btrfs never (its
// file systems are not found by their device). The kernel's refusal in
// `why`.
bool quota_query_taken(const std::string& node, std::string& why);

// Whether something holds the block device (a file system on it): an
// exclusive open is refused.
bool device_held(const std::string& node);

// What the owner writes last before she lets go of her disk, for a check
// that it reached the device: 192 kB (what the kernel was once seen to
// keep in memory alone, behind a file system's end that waited), every
// sector of it bearing its number, so that a read of the device finds each
// wherever the file system put it.
constexpr std::size_t last_words_sectors = 384;
std::string last_words();
// Writes last_words() to a new file at path; false when it cannot.
bool write_last_words(const std::string& path);
// How many of the sectors of last_words() the block device holds, read past
// every cache (O_DIRECT): what a crash would leave of them. None when the
// device cannot be read.
std::optional<std::size_t> last_words_on(const std::string& device);

}  // namespace nrvtest::vm
