#pragma once
// A FUSE file system whose server never answers a read or a poll: what a
// user can mount in a user namespace of her own to hold one of her
// processes in the kernel for as long as she likes, with whatever it holds
// there (its address space's lock while it faults in a page of a file of
// it, an epoll instance's lock while it adds a file of it). Served by a
// thread of the test over /dev/fuse, without libfuse.
//
// One file, "file" (four pages, mode 0444), in a root directory of mode
// 0755, both root's, mounted with allow_other so every account may read.
// Lookups, attributes, opens, flushes and releases are answered; reads and
// polls are taken and left unanswered until release(), which ends the
// connection: every request still waiting then fails (the processes held
// come free) and the mount is detached. With holds::opens_and_looks, the
// opens of its files and directories are taken and left unanswered too, and
// so is every look at attributes after the first, which is answered as
// valid for no time: what a user mounts over a directory of her own to hold
// whatever opens it, or looks at it past the kernel's cache.
#include <atomic>
#include <string>
#include <thread>

namespace nrvtest {

class stalled_fuse {
public:
    // Mounts on dir, an existing directory of this process's mount
    // namespace. Throws std::runtime_error when it cannot.
    enum class holds { reads, opens_and_looks };
    explicit stalled_fuse(const std::string& dir, holds what = holds::reads);
    ~stalled_fuse();
    stalled_fuse(const stalled_fuse&) = delete;
    stalled_fuse& operator=(const stalled_fuse&) = delete;

    std::string file() const { return m_dir + "/file"; }

    // How many reads and polls the server has taken and left waiting.
    int reads_held() const { return m_reads.load(); }
    int polls_held() const { return m_polls.load(); }
    // How many opens and looks at attributes it holds (opens_and_looks).
    int opens_and_looks_held() const { return m_opens_and_looks.load(); }

    // Ends the connection and detaches the mount; a second call does
    // nothing.
    void release();

private:
    void serve();
    void abort_connection();

    std::string m_dir;
    int m_device = -1;
    int m_stop = -1;
    int m_connection = -1;
    bool m_mounted = false;
    holds m_holds = holds::reads;
    std::thread m_server;
    std::atomic<int> m_reads{0};
    std::atomic<int> m_polls{0};
    std::atomic<int> m_opens_and_looks{0};
    bool m_looked = false;
};

}  // namespace nrvtest
