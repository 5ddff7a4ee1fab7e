#include "testsupport/mount_sandbox.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>

namespace nrvtest {

namespace {

bool fail(std::error_code& ec, int error)
{
    ec.assign(error, std::system_category());
    return false;
}

bool fail(std::error_code& ec, std::errc error)
{
    ec = std::make_error_code(error);
    return false;
}

// The path as the kernel will walk it: the walk up to the enclosing mount
// point must follow real parents, not the parents of a symbolic link.
bool resolve(const std::string& path, std::string& real, std::error_code& ec)
{
    real = std::filesystem::canonical(path, ec).string();
    return !ec;
}

// A directory as one overlay option value: "," ends the option and ":"
// separates lower layers unless escaped.
std::string overlay_path(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == ',' || c == ':' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

mount_sandbox::~mount_sandbox()
{
    unmount_all();
}

bool mount_sandbox::enter(std::error_code& ec)
{
    ec.clear();
    if (m_entered)
        return fail(ec, std::errc::device_or_resource_busy);
    if (::unshare(CLONE_NEWNS) != 0)
        return fail(ec, errno);
    m_entered = true;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        m_root_private = true;
    else if (errno != EINVAL)
        return fail(ec, errno);
    return true;
}

bool mount_sandbox::make_private(const std::string& path, std::error_code& ec)
{
    if (m_root_private)
        return true;
    // The nearest mount point at or above path holds whatever is mounted on
    // path; making it private (with all below it) is enough when it is in
    // sight. The kernel answers EINVAL for a directory that is not one.
    for (std::filesystem::path dir = path;; dir = dir.parent_path()) {
        if (::mount(nullptr, dir.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            return true;
        if (errno != EINVAL)
            return fail(ec, errno);
        if (dir == dir.root_path())
            break;
    }
    // Only the chroot's hidden parent holds path: give it a mount of its own.
    if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(ec, errno);
    m_mounts.push_back(path);
    if (::mount(nullptr, path.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(ec, errno);
    return true;
}

bool mount_sandbox::mount_tmpfs(const std::string& path, const std::string& options, std::error_code& ec)
{
    ec.clear();
    if (!m_entered)
        return fail(ec, std::errc::operation_not_permitted);
    std::string real;
    if (!resolve(path, real, ec) || !make_private(real, ec))
        return false;
    if (::mount("tmpfs", real.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return fail(ec, errno);
    m_mounts.push_back(real);
    return true;
}

bool mount_sandbox::bind(const std::string& source, const std::string& target, bool read_only, std::error_code& ec)
{
    ec.clear();
    if (!m_entered)
        return fail(ec, std::errc::operation_not_permitted);
    std::string from;
    std::string to;
    if (!resolve(source, from, ec) || !resolve(target, to, ec) || !make_private(to, ec))
        return false;
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return fail(ec, errno);
    m_mounts.push_back(to);
    if (read_only && ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return fail(ec, errno);
    return true;
}

bool mount_sandbox::mount_overlay(const std::string& lower, const std::string& upper, const std::string& work,
                                  const std::string& target, std::error_code& ec)
{
    ec.clear();
    if (!m_entered)
        return fail(ec, std::errc::operation_not_permitted);
    std::string layers[4];
    const std::string* given[4] = {&lower, &upper, &work, &target};
    for (int i = 0; i < 4; ++i)
        if (!resolve(*given[i], layers[i], ec))
            return false;
    if (!make_private(layers[3], ec))
        return false;
    const std::string options = "lowerdir=" + overlay_path(layers[0]) + ",upperdir=" + overlay_path(layers[1]) +
                                ",workdir=" + overlay_path(layers[2]);
    if (::mount("overlay", layers[3].c_str(), "overlay", 0, options.c_str()) != 0)
        return fail(ec, errno);
    m_mounts.push_back(layers[3]);
    return true;
}

void mount_sandbox::unmount_all()
{
    // Each detach takes the newest mount on its path. A self-bind goes last
    // and, its parent being shared, takes the machine's copy of it along.
    while (!m_mounts.empty()) {
        ::umount2(m_mounts.back().c_str(), MNT_DETACH);
        m_mounts.pop_back();
    }
}

}  // namespace nrvtest
