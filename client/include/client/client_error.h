#pragma once
#include <string>
#include <system_error>

#include "foundation/error_category.h"

// Failures of the D-Bus client binding itself.
enum class client_error : int {
    invalid_bus_name = 0x800,
    invalid_connection = 0x801,
    bus_in_use = 0x802,
    not_connected = 0x803,
};

class client_category : public foundation::table_category {
public:
    client_category();
};

const std::error_category& make_client_category();
std::error_code make_error_code(client_error e);
std::error_condition make_error_condition(client_error e);
bool operator==(int value, client_error e);

namespace std {
template <>
struct is_error_code_enum<client_error> : true_type {};
}  // namespace std

// An error as a peer returned it inside a reply envelope.
class err_code {
public:
    err_code(int value, std::string&& message, std::string&& category)
        : m_value(value), m_message(std::move(message)), m_category(std::move(category))
    {}
    err_code(err_code&&) = default;
    err_code& operator=(err_code&&) = default;
    err_code(const err_code&) = delete;
    err_code& operator=(const err_code&) = delete;

    int value() const { return m_value; }
    std::string& message() { return m_message; }
    std::string& category() { return m_category; }

private:
    int m_value;
    std::string m_message;
    std::string m_category;
};

// The one category of every received error: it reports the name and the
// message of the last error converted, so codes are compared by number.
class err_category : public std::error_category {
public:
    const char* name() const noexcept override { return m_category.c_str(); }
    std::string message(int) const override { return m_message; }
    void set_message(std::string&& message) { m_message = std::move(message); }
    void set_category(std::string&& category) { m_category = std::move(category); }

private:
    std::string m_message;
    std::string m_category;
};

const err_category& make_err_category(err_code&& code);
// That one category, left as the last conversion set it.
const err_category& received_category();
std::error_code make_error_code(err_code&& code);
std::error_condition make_error_condition(err_code&& code);
