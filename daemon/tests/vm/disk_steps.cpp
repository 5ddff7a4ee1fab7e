/*
 * Helpers for the disk VM tests, in two groups. The first builds and sends the administrator's and
 * user's requests: registering a user, creating a disk, recovering the disk key and letting go of
 * a disk. The second reads what the kernel shows: block devices under /sys/block, loop status
 * through ioctl, and mounts from /proc/self/mountinfo. The cleanup steps build on the second
 * group. release_disk unmounts and detaches what belongs to one image, while release_everything
 * clears all krtcc mounts, devices and loops, but only after in_test_vm confirms the VM.
 */
#include "disk_steps.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/init_vector.h"
#include "crypto/key_manager.h"
#include "database/entry_info.h"
#include "database/requests.h"
#include "foundation/nrvpath.h"
#include "krtcc/krtcc_ioctl.h"
#include "session/system_iface.h"

namespace fs = std::filesystem;
namespace sys = dbus_iface::system;

namespace nrvtest::vm {

namespace {

// An unreadable file gives an empty string, since getline then leaves line untouched.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// A mount point as mountinfo writes it: blank, tab, line break and
// backslash as three octal digits after a backslash.
std::string unescape(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash needs three more characters after it to count as an escape, so "\040"
        // becomes a single blank; any other backslash is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

struct mountinfo_line {
    std::string point;
    std::string options;
    std::string source;
    std::string super_options;
};

// Each line reads as ID, parent, major:minor, root, mount point and per-mount options. Then come
// optional fields up to a lone "-", then the type, the source and the super-block options. Only
// the mount point is unescaped.
std::vector<mountinfo_line> mountinfo()
{
    std::vector<mountinfo_line> lines;
    std::ifstream table(nrvpath::proc_self_mountinfo);
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, word;
        fields >> id >> parent >> device >> root >> point >> options;
        // Optional fields up to the separator.
        while (fields >> word && word != "-") {
        }
        std::string type, source, super_options;
        fields >> type >> source >> super_options;
        lines.push_back({unescape(point), options, source, super_options});
    }
    return lines;
}

// A loop device's record of its backing file.
bool loop_status(const std::string& loop, loop_info64& info)
{
    // Opened read-only; LOOP_GET_STATUS64 only reads the device's state.
    const int fd = ::open(("/dev/" + loop).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The result is taken before close, so close cannot change the answer.
    const bool read = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
    ::close(fd);
    return read;
}

void detach(const std::string& loop)
{
    // A loop device that cannot be opened is skipped silently. The LOOP_CLR_FD result is ignored,
    // so a busy device stays attached.
    const int fd = ::open(("/dev/" + loop).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::ioctl(fd, LOOP_CLR_FD, 0);
    ::close(fd);
}

}  // namespace

client_answer register_user(daemon_sandbox& box, test_client& admin, const std::string& login, disk_user& user)
{
    // The image path joins the image directory and the login, for example "alice" gives
    // "<vd_image_dir>/alice.img". The container field is filled just below.
    user = {box.sandbox().add_account(login), login + "'s password",
            std::string(nrvpath::vd_image_dir) + "/" + login + ".img", ""};
    // The administrator's session runs as her account, and the daemon
    // reads and deletes the file with its rights: a file of hers.
    user.container =
        box.sandbox().write_own_file(box.admin(), login + ".container", box.data().make_user_container(user.password));
    return admin.call(sys::user_manage::admin::add(), Container::Profile(login, user.container).serialize());
}

client_answer create_disk(test_client& admin, const std::string& user, const std::string& path, const std::string& type,
                          std::uint64_t size)
{
    // Goes through call, not session.call, so Create gets call's default limit of 600000 ms (ten
    // minutes).
    return call(admin, sys::disk_manage::admin::create(), Container::Disk(user, path, type, size).serialize());
}

byte_vector recover_disk_key(test_client& session, const std::string& password, std::string& error)
{
    // A failed request stops here, so key extraction never sees a payload from a failed call.
    const client_answer material = session.call(sys::user_manage::user::get_material());
    if (!material.ok) {
        error = "GetSymmetricMaterial: " + material.describe();
        return {};
    }
    key_manager keys;
    if (!keys.initialize(util::get_init_vector())) {
        error = "no key manager";
        return {};
    }
    std::error_code ec;
    // Each char of the password is widened to one wchar_t, byte for byte.
    byte_vector key = keys.extract_raw_key(std::wstring(password.begin(), password.end()), material.payload, ec);
    // Any key other than 32 bytes is also a failure. The message then gives its size, for example
    // "the disk key: 16 bytes".
    if (ec || key.size() != 32) {
        error = "the disk key: " + (ec ? ec.message() : std::to_string(key.size()) + " bytes");
        return {};
    }
    return key;
}

std::string disk_uuid(test_client& session)
{
    const client_answer info = session.call(sys::status::get_info());
    EntryInfo entry;
    // The payload is deserialized even when the call failed. The ok check below keeps that result
    // out of the answer.
    entry.deserialize(info.payload);
    return info.ok && entry.is_extend() ? entry.disk.uuid : std::string();
}

client_answer call(test_client& client, const dbus_iface::iface& method, const byte_vector& payload, int timeout_ms)
{
    // The payload goes as lowercase hex, and an empty payload as "-".
    return client.ask({"call", method.path(), method.interface(), method.method(), hex(payload)}, timeout_ms);
}

const char* name_of(way how)
{
    switch (how) {
    case way::close:
        return "Close";
    case way::unmount:
        return "Unmount";
    case way::force:
        return "ForceUnmount";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

client_answer let_go(test_client& session, way how)
{
    switch (how) {
    case way::close:
        return session.close();
    case way::unmount:
        return session.call(dbus_iface::system::disk_manage::user::unmount());
    case way::force:
        return session.call(dbus_iface::system::disk_manage::user::force_unmount());
    }
    // Same fallback as name_of: a default-constructed answer.
    return {};
}

byte_vector disk_control(const std::string& uuid, const byte_vector& key)
{
    DiskControl record(uuid);
    record.data = key;
    return record.serialize();
}

std::vector<std::string> krtcc_devices()
{
    std::vector<std::string> names;
    std::error_code ec;
    // An unreadable /sys/block leaves ec set and the loop empty, so the list is empty rather than
    // an exception.
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("krtcc", 0) == 0)
            names.push_back(name);
    }
    // Sorted by name as text, so "krtcc10" comes before "krtcc2".
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::pair<std::string, std::string>> attached_loops()
{
    std::vector<std::pair<std::string, std::string>> loops;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
        const std::string name = entry.path().filename().string();
        // The "loop" attributes exist while a file is attached.
        const fs::path backing = entry.path() / "loop" / "backing_file";
        // Only the first line of backing_file is kept, as the path of the backing file.
        if (name.rfind("loop", 0) == 0 && fs::exists(backing, ec))
            loops.emplace_back(name, first_line(backing.string()));
    }
    return loops;
}

std::vector<std::string> loops_over(const std::string& path)
{
    std::vector<std::string> found;
    for (const auto& [loop, backing] : attached_loops())
        if (backing == path)
            found.push_back(loop);
    return found;
}

mount_entry mount_at(const std::string& directory)
{
    mount_entry found;
    // The last mount on a directory is the one seen there.
    for (const auto& line : mountinfo())
        if (line.point == directory)
            found = {line.source, line.options + "," + line.super_options};
    return found;
}

std::vector<std::string> loops_holding(const std::string& image)
{
    std::vector<std::string> found;
    struct stat st {};
    // A missing image matches nothing, so no loop is released for it.
    if (::stat(image.c_str(), &st) != 0)
        return found;
    for (const auto& [loop, backing] : attached_loops()) {
        loop_info64 info{};
        // Matching both st_dev and st_ino ties the loop to this very file even when another path
        // names the same place.
        if (loop_status(loop, info) && info.lo_device == st.st_dev && info.lo_inode == st.st_ino)
            found.push_back(loop);
    }
    return found;
}

int mounts_on(const std::string& directory)
{
    int count = 0;
    for (const auto& line : mountinfo())
        if (line.point == directory)
            ++count;
    return count;
}

void release_disk(const std::string& directory, const std::string& image)
{
    // Repeats until the directory is bare. It stops at the first failed umount2, so a refusal
    // cannot loop forever.
    while (mounts_on(directory) > 0 && ::umount2(directory.c_str(), MNT_DETACH) == 0) {
    }
    // The devices over the image's own loop devices first: the driver's
    // stand-in puts a second loop device over the first.
    const std::vector<std::string> own = loops_holding(image);
    // A loop whose backing_file is "/dev/loopN", with loopN one of own, sits above it and is
    // detached before own.
    for (const auto& [loop, backing] : attached_loops()) {
        for (const std::string& below : own)
            if (backing == "/dev/" + below)
                detach(loop);
    }
    for (const std::string& loop : own)
        detach(loop);
}

bool in_test_vm()
{
    // The kernel's own record of how it was booted: no file or mount of a
    // host's can put the harness's word there.
    std::ifstream line("/proc/cmdline");
    for (std::string word; line >> word;)
        if (word == "hk_mode=hostroot")
            return true;
    return false;
}

bool release_everything(const std::vector<std::string>& keep)
{
    // Outside the test VM nothing is touched and false is the answer.
    if (!in_test_vm())
        return false;
    auto lines = mountinfo();
    // Reversed so the mounts listed last, which sit on top, come off before those beneath them.
    std::reverse(lines.begin(), lines.end());
    for (const auto& line : lines)
        if (line.source.rfind("/dev/krtcc", 0) == 0)
            ::umount2(line.point.c_str(), MNT_DETACH);
    const int control = ::open(KRTCC_CONTROL_PATH, O_RDWR | O_CLOEXEC);
    if (control >= 0) {
        for (const auto& device : krtcc_devices())
            ::ioctl(control, KRTCC_CTL_REMOVE, std::stol(device.substr(5)));
        ::close(control);
    }
    for (const auto& [loop, backing] : attached_loops()) {
        // Loops named in keep, normally those attached before the test, stay attached.
        if (std::find(keep.begin(), keep.end(), loop) != keep.end())
            continue;
        const int fd = ::open(("/dev/" + loop).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, LOOP_CLR_FD, 0);
            ::close(fd);
        }
    }
    return true;
}

std::string hex(const byte_vector& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    // An empty input gives "-" rather than an empty string. Each byte gives two digits, so {0x1f,
    // 0xa0} gives "1fa0".
    return out.empty() ? "-" : out;
}

byte_vector bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

bool put_bytes(const std::string& path, const byte_vector& bytes)
{
    // In place, not truncated first: a loop device may only ever see the
    // old bytes or the new ones.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    // Partial writes continue from where they stopped. Any error or zero-length write ends the
    // loop, and done then falls short.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    const bool written = done == bytes.size() && ::fsync(fd) == 0;
    // close runs before written is checked, so the descriptor is closed on every path.
    return ::close(fd) == 0 && written;
}

std::string mount_dir(const std::string& login)
{
    return std::string(nrvpath::vd_mount_dir) + "/" + login;
}

}  // namespace nrvtest::vm
