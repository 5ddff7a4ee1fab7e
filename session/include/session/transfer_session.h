#pragma once
#include <cstdint>

#include "session/transfer_server.h"

// Read-only view of a peer's session that most request handlers receive.
class transfer_session_safe {
public:
    virtual transfer_server& protocol() = 0;
    virtual bool is_opened() const = 0;
    virtual bool is_accessed() const = 0;
    virtual std::uint64_t id() const = 0;
    virtual std::uint64_t user_id() const = 0;
    virtual bool is_admin() const = 0;
    virtual bool is_user() const = 0;
    virtual ~transfer_session_safe() = default;

protected:
    transfer_session_safe() = default;
    transfer_session_safe(const transfer_session_safe&) = default;
    transfer_session_safe& operator=(const transfer_session_safe&) = default;
};

// The record the server binding keeps for each calling connection: its
// transfer_server, a session id, the database entry it bound itself to and
// the flags that guard the daemon's handlers.
class transfer_session final : public transfer_session_safe {
public:
    transfer_session();
    transfer_session(transfer_session&& other) noexcept;
    transfer_session& operator=(transfer_session&&) = delete;
    transfer_session(const transfer_session&) = delete;
    transfer_session& operator=(const transfer_session&) = delete;
    ~transfer_session() override = default;

    transfer_server& protocol() override { return m_server; }
    bool is_opened() const override { return m_opened; }
    bool is_accessed() const override { return m_accessed; }
    std::uint64_t id() const override { return m_id; }
    std::uint64_t user_id() const override { return m_user_id; }
    bool is_admin() const override { return m_admin; }
    bool is_user() const override { return !m_admin; }

    void user_id(std::uint64_t id) { m_user_id = id; }
    void set_role(bool admin) { m_admin = admin; }
    void set_access(bool accessed) { m_accessed = accessed; }
    void open() { m_opened = true; }
    void close() { m_opened = false; }
    // A new handshake stage: the session loses its opened and accessed flags
    // and takes a new id; the bound entry and its role stay.
    void switch_context();

    // Process-wide source of session ids; each value is used once.
    static std::uint64_t id_counter;

private:
    static std::uint64_t next_id();

    transfer_server m_server;
    std::uint64_t m_id;
    std::uint64_t m_user_id = 0;
    bool m_opened = false;
    bool m_accessed = false;
    bool m_admin = false;
};
