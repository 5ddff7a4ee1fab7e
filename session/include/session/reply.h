#pragma once
#include <cstdint>
#include <string>
#include <system_error>

#include "session/bytes.h"

// Status values of a reply envelope.
enum class reply_status_code : unsigned {
    success = 0,
    true_value = 1,
    false_value = 2,
    unrecognised = 3,
    failure = 255,
};

// Steps 0, 1, 2, 3, 255 and back to 0; any other value gives 255.
reply_status_code& operator++(reply_status_code& code);

class reply_status {
public:
    reply_status() = default;
    explicit reply_status(unsigned value) : m_value(value) {}
    reply_status(unsigned value, std::string&& info) : m_value(value), m_info(std::move(info)) {}

    bytes serialize() const;
    void deserialize(const bytes& record);

    unsigned value() const { return m_value; }
    reply_status_code code() const;
    const std::string& info() const { return m_info; }

    static bytes success();
    static bytes failure();
    static bytes true_value();
    static bytes false_value();

private:
    unsigned m_value = 0;
    std::string m_info;
};

class reply_error {
public:
    reply_error() = default;
    explicit reply_error(const std::error_code& ec) { load(ec); }

    void load(const std::error_code& ec);
    bytes serialize() const;
    void deserialize(const bytes& record);

    std::int32_t value() const { return m_value; }
    const std::string& message() const { return m_message; }
    const std::string& category() const { return m_category; }
    explicit operator bool() const { return m_value != 0; }

private:
    std::int32_t m_value = 0;
    std::string m_message;
    std::string m_category;
};

// The reply envelope: status, error and payload as item lists. An error
// crosses processes as its value, message and category name.
class reply_builder {
public:
    reply_builder() = default;
    explicit reply_builder(reply_status_code code);
    reply_builder(reply_status_code code, bytes&& payload);
    reply_builder(reply_status_code code, std::string&& info);
    explicit reply_builder(const std::error_code& ec);
    explicit reply_builder(const bytes& envelope);
    // The payload may be a key (a user's symmetric material, a disk key on
    // its way to the driver): it is wiped when the builder goes.
    ~reply_builder();
    reply_builder(const reply_builder&) = default;
    reply_builder(reply_builder&&) noexcept = default;
    reply_builder& operator=(const reply_builder&) = default;
    reply_builder& operator=(reply_builder&&) noexcept = default;

    bytes obtain() const;
    // Reads an envelope; never fails: what is missing or malformed reads as
    // 0 and empty texts.
    void pass(const bytes& envelope);

    reply_status& status() { return m_status; }
    reply_error& error() { return m_error; }
    bytes& buffer() { return m_payload; }

    static bytes success();
    static bytes failure();
    static bytes resp_true();
    static bytes resp_false();

private:
    static bytes serial_status(reply_status_code code);
    static bytes build_status(bytes&& status_record);

    reply_status m_status;
    reply_error m_error;
    bytes m_payload;
};
