/*
 * Extracts typed, validated fields from JSON request bodies. Each get_ function builds a reader,
 * which parses the body once, looks members up by name, and on destruction clears every string in
 * the parsed tree so that no password lingers in freed memory. A missing, mistyped or invalid
 * field makes the function return nothing or false rather than a partial value. Passwords are
 * copied through secret_text, and pass_and_name's destructor wipes them again.
 */
#include "body_fields.h"

#include <json-glib/json-glib.h>

#include <cstring>

#include "client/path_checks.h"
#include "foundation/json_parser.h"
#include "foundation/secret.h"
#include "session/bus_names.h"

namespace nrvface::body {

namespace {

// Every string value of the document, wiped in place: the body may carry a
// password, and json-glib frees its copies without clearing them.
void wipe_strings(JsonNode* node)
{
    // The root is null when nothing was parsed.
    if (node == nullptr)
        return;
    // Objects and arrays are walked recursively, so strings nested at any depth are cleared.
    switch (json_node_get_node_type(node)) {
    case JSON_NODE_OBJECT: {
        JsonObjectIter it;
        const gchar* name = nullptr;
        JsonNode* member = nullptr;
        json_object_iter_init(&it, json_node_get_object(node));
        while (json_object_iter_next(&it, &name, &member))
            wipe_strings(member);
        break;
    }
    case JSON_NODE_ARRAY: {
        JsonArray* array = json_node_get_array(node);
        for (guint i = 0; i < json_array_get_length(array); ++i)
            wipe_strings(json_array_get_element(array, i));
        break;
    }
    case JSON_NODE_VALUE:
        if (json_node_get_value_type(node) == G_TYPE_STRING) {
            // The node owns its copy of the text; it is only cleared here,
            // its length kept, and freed with the document.
            const gchar* text = json_node_get_string(node);
            // The text is checked for null before it is cleared.
            if (text != nullptr)
                foundation::wipe(const_cast<gchar*>(text), std::strlen(text));
        }
        break;
    case JSON_NODE_NULL:
        break;
    }
}

// One parsed body; the document is wiped as the reader goes.
class reader {
public:
    // m_parsed gates every lookup: after a failed parse each getter answers empty and the
    // destructor wipes nothing.
    explicit reader(const std::string& body) { m_parsed = m_parser.parse(body, nullptr); }
    ~reader()
    {
        if (m_parsed)
            wipe_strings(m_parser.get_root());
    }
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // The member's text when it is a string; nothing otherwise.
    std::optional<std::string> text(const char* name)
    {
        if (!m_parsed)
            return std::nullopt;
        // found is set only when the member is present and read as a string.
        auto [found, value] = m_parser.get_string(name, nullptr);
        if (!found)
            return std::nullopt;
        return std::move(value);
    }
    std::optional<int64_t> integer(const char* name)
    {
        if (!m_parsed)
            return std::nullopt;
        const auto [found, value] = m_parser.get_integral(name, nullptr);
        if (!found)
            return std::nullopt;
        return value;
    }
    // The same into a text of the caller's: copied, and the reader's own
    // copy wiped, for a text that must not be left behind.
    bool secret_text(const char* name, std::string& into)
    {
        if (!m_parsed)
            return false;
        auto [found, value] = m_parser.get_string(name, nullptr);
        if (found)
            into.assign(value);
        // The parser's copy is wiped whether or not the member was found.
        foundation::wipe(value);
        return found;
    }
    std::optional<bool> boolean(const char* name)
    {
        if (!m_parsed)
            return std::nullopt;
        const auto [found, value] = m_parser.get_boolean(name, nullptr);
        if (!found)
            return std::nullopt;
        return value;
    }

private:
    JSONParser m_parser;
    bool m_parsed = false;
};

}  // namespace

// Clears the password when the holder goes away, on success and on failure alike.
pass_and_name::~pass_and_name()
{
    foundation::wipe(password);
}

// Accepts only a non-empty run of ASCII letters and digits: "ext4" passes, while "ext-4" and ""
// fail.
bool is_fs_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit)
            return false;
    }
    return true;
}

bool get_pass_and_name(const std::string& body, pass_and_name& out)
{
    reader in(body);
    // The password is read first through the wiping path, not through text().
    const bool found = in.secret_text("password", out.password);
    std::optional<std::string> filename = in.text("filename");
    // An empty password is rejected even when it is present, and on any failure the copied
    // password is wiped so the caller is not left holding it.
    if (!found || !filename || out.password.empty() || !is_plain_file_name(*filename)) {
        foundation::wipe(out.password);
        return false;
    }
    out.filename = std::move(*filename);
    return true;
}

std::optional<user_and_name> get_user_and_name(const std::string& body)
{
    reader in(body);
    std::optional<std::string> username = in.text("username");
    std::optional<std::string> filename = in.text("filename");
    // Both names must pass their checks, or nothing is returned.
    if (!username || !filename || !misc::is_login_name(*username) || !is_plain_file_name(*filename))
        return std::nullopt;
    return user_and_name{std::move(*username), std::move(*filename)};
}

std::optional<disk_params> get_disk_params(const std::string& body)
{
    reader in(body);
    std::optional<std::string> username = in.text("username");
    std::optional<std::string> filename = in.text("filename");
    std::optional<std::string> fs = in.text("fs");
    const std::optional<int64_t> size = in.integer("size");
    // json-glib reads -1 as an integer; it must not travel as 2^64 - 1.
    if (!username || !filename || !fs || !size || !misc::is_login_name(*username) || !is_image_file_name(*filename) ||
        !is_fs_name(*fs) || *size <= 0)
        return std::nullopt;
    // The size is converted only after the check above, so only positive values arrive: 1048576
    // stays 1048576.
    return disk_params{std::move(*username), std::move(*filename), std::move(*fs), static_cast<uint64_t>(*size)};
}

std::optional<std::string> get_user(const std::string& body)
{
    reader in(body);
    std::optional<std::string> username = in.text("username");
    if (!username || !misc::is_login_name(*username))
        return std::nullopt;
    return username;
}

std::optional<std::string> get_mount_uuid(const std::string& body)
{
    reader in(body);
    std::optional<std::string> uuid = in.text("uuid");
    // An empty uuid counts as absent.
    if (!uuid || uuid->empty())
        return std::nullopt;
    return uuid;
}

std::optional<unmount_option> get_unmount_option(const std::string& body)
{
    reader in(body);
    std::optional<std::string> uuid = in.text("uuid");
    const std::optional<bool> force = in.boolean("force");
    // Both members are required: a force member that the parser does not read as a boolean gives
    // nothing.
    if (!uuid || !force)
        return std::nullopt;
    return unmount_option{std::move(*uuid), *force};
}

}  // namespace nrvface::body
