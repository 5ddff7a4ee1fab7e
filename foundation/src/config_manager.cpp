/*
 * Reads and writes a line-based "key = value" configuration file and maps its error codes into
 * std::error_code. parse_entry splits entry lines at "=" and trims them, and treats lines starting
 * with "#" as comments. read checks the in-memory m_cache first and falls back to scanning the
 * file, and read_all fills the cache from the file. get and collect use only the cache. write
 * rewrites the whole file through fio::write and only then updates the cache.
 */
#include "foundation/config_manager.h"

#include <sys/stat.h>

#include <cstring>

#include "foundation/fio.h"
#include "foundation/util.h"

namespace {

// Messages for config_manager_error values, which start at 256; any value not listed is reported
// as unknown by table_category::message.
constexpr foundation::error_entry config_messages[] = {
    {256, "Too many arguments"},      {257, "Parameter already exists"}, {258, "Not supported symbol"},
    {259, "Config file parse error"}, {260, "Insertion failure"},
};

}  // namespace

config_category::config_category() : table_category("config manager", config_messages) {}

const std::error_category& make_config_category()
{
    // A single function-local instance, so every error code made here shares one category and
    // compares equal by category identity.
    static const config_category category;
    return category;
}

std::error_code make_error_code(config_manager_error e)
{
    return {static_cast<int>(e), make_config_category()};
}

std::error_condition make_error_condition(config_manager_error e)
{
    return {static_cast<int>(e), make_config_category()};
}

namespace {

// True when the first non-whitespace character is "#"; a line of only whitespace is not a comment.
bool is_comment(const std::string& line)
{
    std::size_t first = line.find_first_not_of(" \n\r\t\v\f");
    return first != std::string::npos && line[first] == '#';
}

void try_remove_trailing_slash(std::string& value)
{
    // Removes every trailing slash, so "/var/lib//" becomes "/var/lib" and a value of only slashes
    // becomes empty.
    while (!value.empty() && value.back() == '/') {
        value.pop_back();
    }
}

std::string build_config_line(const char* key, const char* value)
{
    return std::string(key) + " = " + value;
}

// The key and value of an entry line; false for comments, empty lines and
// lines that do not split at "=" into exactly two pieces.
bool parse_entry(const std::string& line, std::string& key, std::string& value)
{
    if (line.empty() || is_comment(line)) {
        return false;
    }
    auto pieces = util::split(line, '=');
    if (pieces.size() != 2) {
        return false;
    }
    key = std::move(pieces[0]);
    value = std::move(pieces[1]);
    util::remove_spaces(key);
    util::remove_spaces(value);
    try_remove_trailing_slash(value);
    return true;
}

// A key or value that would not read back as written: a line break would
// split the line, "=" would make it a non-entry.
bool writable(const char* text)
{
    return std::strpbrk(text, "\r\n=") == nullptr;
}

}  // namespace

std::string config_manager::read(const char* key, std::error_code& ec) const
{
    if (key == nullptr) {
        return {};
    }
    // A cache hit answers without touching the file. A miss, or an empty cache, falls back to
    // scanning the file, where the first matching entry wins.
    if (!m_cache.empty()) {
        if (auto it = m_cache.find(key); it != m_cache.end()) {
            return it->second;
        }
    }
    std::error_code local;
    const std::string text = fio::read(m_path, local);
    if (local) {
        ec = local;
        return {};
    }
    std::string k;
    std::string v;
    for (const std::string& line : util::split(text, '\n')) {
        if (parse_entry(line, k, v) && k == key) {
            return v;
        }
    }
    return {};
}

bool config_manager::read_all(std::error_code& ec)
{
    std::error_code local;
    const std::string text = fio::read(m_path, local);
    if (local) {
        ec = local;
        return false;
    }
    const auto lines = util::split(text, '\n');
    if (lines.empty()) {
        return false;
    }
    std::string k;
    std::string v;
    for (const std::string& line : lines) {
        if (parse_entry(line, k, v)) {
            // try_emplace keeps the first value for a key, both within the file and against values
            // already cached, so a later duplicate line or a repeated read_all does not overwrite
            // it.
            m_cache.try_emplace(std::move(k), std::move(v));
        }
    }
    return true;
}

std::string config_manager::get(const char* key) const
{
    if (key == nullptr) {
        return {};
    }
    auto it = m_cache.find(key);
    return it == m_cache.end() ? std::string() : it->second;
}

std::vector<std::pair<std::string, std::string>> config_manager::collect() const
{
    return {m_cache.begin(), m_cache.end()};
}

bool config_manager::write(const char* key, const char* value, std::error_code& ec)
{
    if (key == nullptr || value == nullptr) {
        return false;
    }
    std::string probe(key);
    // Rejects keys or values containing "=", CR or LF, and keys that would read back as comments,
    // since the written line would not parse to the same entry.
    if (!writable(key) || !writable(value) || is_comment(probe)) {
        ec = make_error_code(config_manager_error::not_supported_symbol);
        return false;
    }
    std::error_code local;
    const std::string text = fio::read(m_path, local);
    if (local) {
        ec = local;
        return false;
    }
    auto lines = util::split(text, '\n');
    if (lines.empty()) {
        return false;
    }
    bool replaced = false;
    for (std::string& line : lines) {
        if (is_comment(line)) {
            continue;
        }
        auto pieces = util::split(line, '=');
        if (pieces.size() != 2) {
            continue;
        }
        util::remove_spaces(pieces[0]);
        // Only the first entry whose trimmed key matches is replaced; later duplicates stay in the
        // file unchanged.
        if (pieces[0] == key) {
            line = build_config_line(key, value);
            replaced = true;
            break;
        }
    }
    // A key that was not found is appended as a new last line.
    if (!replaced) {
        lines.push_back(build_config_line(key, value));
    }

    struct stat st {};
    // Keeps the file's current permission bits across the rewrite; fio::public_mode is used only
    // when stat fails.
    const mode_t mode = ::stat(m_path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fio::public_mode;
    if (!fio::write(m_path, util::join(lines, '\n'), mode, local)) {
        ec = local;
        return false;
    }
    // The cache changes only after the file write succeeded, so a failed write leaves cache and
    // file in agreement.
    m_cache.insert_or_assign(key, value);
    return true;
}
