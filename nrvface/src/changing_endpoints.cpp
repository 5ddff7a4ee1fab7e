/*
 * Implements the POST handlers. Each one reads its members from the body through the body readers
 * and answers "invalid request" when they refuse it. It then builds a path or a serialized request
 * and sends it through ask on the administrator's session, and changed turns the reply into the
 * HTTP response. make_key also works on local files: it fetches the service's public key, builds a
 * key container from the password and writes it to the container directory. make_disk lends the
 * shared client a longer reply time for its one request only.
 */
#include "changing_endpoints.h"

#include <sys/stat.h>

#include "body_fields.h"
#include "client/key_helper.h"
#include "client/session_iface.h"
#include "database/requests.h"
#include "foundation/cast.h"
#include "foundation/fio.h"
#include "foundation/fs_types.h"
#include "foundation/nrvpath.h"
#include "foundation/os.h"
#include "foundation/secret.h"
#include "nrvface_http/envelope.h"
#include "proxy_request.h"

namespace nrvface::changing {

namespace {

namespace in = dbus_iface::session;
using app::response::code;

std::string invalid()
{
    return app::response::make_response(code::invalid_request);
}

// For a container_path of "/home/a/keys" and a filename of "work", this gives
// "/home/a/keys/work.cc".
std::string container_path(const endpoint_context& context, const std::string& filename)
{
    return context.container_path + "/" + filename + ".cc";
}

// The client's reply time, lent out for one request and put back whatever
// its outcome.
class longer_wait {
public:
    // A null client leaves nothing to save. The destructor tests the same pointer, so the save and
    // the restore are both skipped together.
    longer_wait(DbusClient* client, int milliseconds) : m_client(client)
    {
        if (m_client == nullptr)
            return;
        // The earlier time is saved before it is changed, so the destructor restores exactly that
        // value, even when the request in between throws.
        m_saved = m_client->protocol().network().get_timeout();
        m_client->protocol().network().set_timeout(milliseconds);
    }
    ~longer_wait()
    {
        if (m_client != nullptr)
            m_client->protocol().network().set_timeout(m_saved);
    }
    // Copying is disabled because each copy would restore the saved time again when it is
    // destroyed.
    longer_wait(const longer_wait&) = delete;
    longer_wait& operator=(const longer_wait&) = delete;

private:
    DbusClient* m_client;
    int m_saved = 0;
};

}  // namespace

std::string make_key(endpoint_context& context, const std::string& body)
{
    // fields is filled in place, and its destructor wipes the password on every return below.
    body::pass_and_name fields;
    if (!body::get_pass_and_name(body, fields))
        return invalid();
    const std::string path = container_path(context, fields.filename);
    // Asked before the key is made: an existing file keeps its answer even
    // though the exclusive creation below would refuse it too.
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at the path also counts as existing.
    if (::lstat(path.c_str(), &st) == 0)
        return app::response::make_error_response(code::internal_error, std::make_error_code(std::errc::file_exists));

    std::error_code ec;
    const remote::reply answer = ask(context.client, in::service::get_public_key(), ec);
    // A failure on the local side is an internal error. An error that the daemon answered, or an
    // empty key with no error, is a service error.
    if (ec && !remote::is_remote_error(ec))
        return app::response::make_error_response(code::internal_error, ec);
    if (ec || answer.payload.empty())
        return app::response::make_error_response(code::service_error, ec);

    std::wstring password = cast::to_wstring(fields.password);
    std::vector<unsigned char> container = key_helper::make_container(password, answer.payload, ec);
    // The wide copy of the password is wiped as soon as the container is built, whether or not the
    // build succeeded.
    foundation::wipe(password);
    if (container.empty())
        return app::response::make_error_response(code::internal_error, ec);
    // The exclusive write refuses a file that appeared after the lstat check, so nothing is ever
    // overwritten. The container bytes are wiped right after the write, whether or not it
    // succeeded.
    const bool written = fio::write_exclusive(path, container, fio::secret_mode, ec);
    foundation::wipe(container);
    if (!written)
        return app::response::make_error_response(code::internal_error, ec);
    return app::response::make_response(code::success);
}

std::string make_user(endpoint_context& context, const std::string& body)
{
    const std::optional<body::user_and_name> fields = body::get_user_and_name(body);
    if (!fields)
        return invalid();
    const std::string path = container_path(context, fields->filename);
    std::error_code ec;
    // The container file must already exist, because the profile sent to the daemon names its full
    // path. A missing file answers with an internal error.
    if (!os::exists(path, ec))
        return app::response::make_error_response(code::internal_error, ec);

    const remote::reply answer =
        ask(context.client, in::user_manage::admin::add(), Container::Profile(fields->username, path).serialize(), ec);
    return changed(answer, ec);
}

std::string make_disk(endpoint_context& context, const std::string& body)
{
    const std::optional<body::disk_params> fields = body::get_disk_params(body);
    // A type the list does not offer is no sound request either.
    if (!fields || !fs_types::offered(nrvpath::sbin_dir, fields->fs))
        return invalid();
    // The image path is the disk directory, "/", the name and ".vd". For example, "/srv/vd" and
    // "data" give "/srv/vd/data.vd".
    const Container::Disk disk(fields->username, context.virtual_disk_path + "/" + fields->filename + ".vd", fields->fs,
                               fields->size);
    std::error_code ec;
    remote::reply answer;
    {
        // The inner block ends the longer wait right after the create request, so later requests
        // on the shared client get the earlier reply time back.
        const longer_wait wait(context.client, create_timeout_ms);
        answer = ask(context.client, in::disk_manage::admin::create(), disk.serialize(), ec);
    }
    return changed(answer, ec);
}

std::string remove_user(endpoint_context& context, const std::string& body)
{
    const std::optional<std::string> username = body::get_user(body);
    if (!username)
        return invalid();
    std::error_code ec;
    // The profile names only the user; its container path is sent empty.
    const remote::reply answer =
        ask(context.client, in::user_manage::admin::remove(), Container::Profile(*username, "").serialize(), ec);
    return changed(answer, ec);
}

std::string mount(endpoint_context& context, const std::string& body)
{
    const std::optional<std::string> uuid = body::get_mount_uuid(body);
    if (!uuid)
        return invalid();
    std::error_code ec;
    const remote::reply answer =
        ask(context.client, in::disk_manage::user::mount_uuid(), DiskControl(*uuid).serialize(), ec);
    return changed(answer, ec);
}

std::string unmount(endpoint_context& context, const std::string& body)
{
    const std::optional<body::unmount_option> fields = body::get_unmount_option(body);
    if (!fields)
        return invalid();
    std::error_code ec;
    const bytes control = DiskControl(fields->uuid).serialize();
    // force chooses the daemon's forced unmount. Both branches send the same serialized control,
    // whose uuid may be empty.
    const remote::reply answer = fields->force
                                     ? ask(context.client, in::disk_manage::user::force_unmount_uuid(), control, ec)
                                     : ask(context.client, in::disk_manage::user::unmount_uuid(), control, ec);
    return changed(answer, ec);
}

}  // namespace nrvface::changing
