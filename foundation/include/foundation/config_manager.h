#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/error_category.h"
#include "foundation/nrvconfig.h"

enum class config_manager_error : int {
    success = 0,
    too_many_arguments = 256,
    parameter_exists = 257,
    not_supported_symbol = 258,
    parse_error = 259,
    insertion_failure = 260,
};

class config_category : public foundation::table_category {
public:
    config_category();
};

const std::error_category& make_config_category();
std::error_code make_error_code(config_manager_error e);
std::error_condition make_error_condition(config_manager_error e);

template <>
struct std::is_error_code_enum<config_manager_error> : std::true_type {};

// Reader of the key = value configuration file. Errors of the file
// functions arrive as system error numbers; an absent key reads as empty
// text. Error codes are only ever set, never cleared. An empty file, and a
// null key or value, fail without one: read_all and write return false and
// leave the code as it was, so a caller tells "nothing configured" from a
// file it cannot read.
class config_manager {
public:
    config_manager() = default;
    explicit config_manager(const std::string& path) : m_path(path) {}
    explicit config_manager(std::string&& path) : m_path(std::move(path)) {}

    void set_config(const std::string& path) { m_path = path; }

    // The first entry of key: from the cache when it holds it, else from
    // the file. Never fills the cache.
    std::string read(const char* key, std::error_code& ec) const;

    // Loads every entry into the cache; an entry already cached wins.
    bool read_all(std::error_code& ec);

    // The cached value; never reads the file.
    std::string get(const char* key) const;

    std::vector<std::pair<std::string, std::string>> collect() const;

    // Replaces the first entry of key (or appends one) and rewrites the file
    // atomically with its mode kept. Refuses keys and values holding CR,
    // LF or "=", and keys that would read back as a comment
    // (config_manager_error::not_supported_symbol).
    bool write(const char* key, const char* value, std::error_code& ec);

private:
    std::string m_path;
    std::unordered_map<std::string, std::string> m_cache;
};
