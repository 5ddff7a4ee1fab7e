/*
 * Implements the listing GET endpoints: the file-system types offered for images, the key
 * containers and the disk images in the configured directories, each answered as a JSON object.
 * The container list reads each ".cc" file through read_regular and keeps only the files from
 * which a creation time can be extracted. When the context's factory is seeded, it gives each
 * container an id made from the hex digest of the file's bytes. The disk list only cuts ".vd" off
 * the names and never opens the files.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/path_checks.h"
#include "crypto/container_time.h"
#include "crypto/hasher.h"
#include "database/datastore.h"
#include "foundation/fs_types.h"
#include "foundation/os.h"
#include "foundation/util.h"
#include "nrvface_http/envelope.h"
#include "reading_endpoints.h"

namespace nrvface::reading {

namespace {

constexpr const char* fs_directory = "/sbin";
const std::string container_extension = ".cc";
const std::string disk_extension = ".vd";

struct container_file {
    std::string path;
    std::string name;  // without the extension
};

// The whole file when it is a regular one of at most the limit. Opened
// without following a link and without blocking, so a FIFO or a device
// dropped into the directory cannot hold the connector, and the type is
// judged on what was opened.
bool read_regular(const std::string& path, std::vector<unsigned char>& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= container_read_limit;
    if (ok) {
        // One byte past the limit tells a file that grew since fstat.
        bytes.assign(container_read_limit + 1, 0);
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            // A read error discards everything read so far.
            if (n < 0) {
                ok = false;
                break;
            }
            // End of file ends the loop, so a file shorter than fstat reported is kept as read.
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ok = ok && got <= container_read_limit;
        bytes.resize(ok ? got : 0);
    }
    ::close(fd);
    return ok;
}

}  // namespace

std::vector<std::string> get_fs_list(const std::string& directory)
{
    // What the daemon formats, and nothing it would refuse.
    return fs_types::list(directory);
}

// Any failure, whether in unpacking or in extracting the time, returns 0. container_list treats 0
// as "not a container", so a container dated exactly at the epoch is skipped as well.
int64_t extract_time_from_container(const std::vector<unsigned char>& bytes)
{
    Container::Datastore store;
    if (!store.unpack(bytes))
        return 0;
    std::error_code ec;
    const std::time_t t = crypto::extract_container_time(store.service.key_container, ec);
    return ec ? 0 : static_cast<int64_t>(t);
}

std::string fs_list()
{
    JSONBuilder data;
    data.begin().add("fsList", get_fs_list(fs_directory)).end();
    return app::response::make_response(data);
}

std::string container_list(const endpoint_context& context)
{
    const std::string& directory = context.container_path;
    std::vector<JSONBuilder> entries;
    // A path that is not a directory, or that is missing, answers with an empty list rather than
    // an error.
    if (os::is_directory(directory)) {
        Hasher hasher;
        std::error_code ec;
        // Hashing is set up once per listing. An unseeded factory, or a hasher that fails to
        // start, leaves every id empty but still lists the containers.
        const bool hashing = context.factory.is_initialized() && hasher.initialize(context.factory, ec);

        const auto files = filter_by_extension<container_file>(
            os::ls(directory), container_extension, [&directory](const std::string& name, std::size_t at) {
                return container_file{directory + "/" + name, name.substr(0, at)};
            });
        for (const container_file& file : files) {
            std::vector<unsigned char> bytes;
            if (!read_regular(file.path, bytes))
                continue;
            const int64_t t = extract_time_from_container(bytes);
            if (t == 0)
                continue;
            std::string id;
            if (hashing) {
                // ec is cleared for each file, so a failed hash empties only that file's id.
                ec.clear();
                const std::vector<unsigned char> digest = hasher.hash(bytes, ec);
                if (!ec)
                    id = util::hexlify(digest);
            }
            JSONBuilder entry;
            entry.begin().add("id", id).add("filename", file.name).add("date", util::print_time_iso_8601(t)).end();
            entries.push_back(std::move(entry));
        }
    }
    JSONBuilder data;
    data.begin().add("containerList", entries).end();
    return app::response::make_response(data);
}

std::string disk_list(const endpoint_context& context)
{
    std::vector<std::string> names;
    // The entries are the names the extension filter passes, cut at the position it reports, so
    // "data.vd" is listed as "data".
    if (os::is_directory(context.virtual_disk_path))
        names = filter_by_extension<std::string>(
            os::ls(context.virtual_disk_path), disk_extension,
            [](const std::string& name, std::size_t at) { return name.substr(0, at); });
    JSONBuilder data;
    data.begin().add("diskList", names).end();
    return app::response::make_response(data);
}

}  // namespace nrvface::reading
