#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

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
    // The name of the bound entry: an identifier is reused once its entry is
    // removed, so a look-up by the bound id compares this name too. Empty
    // until GetContainer binds an entry.
    virtual const std::string& user_name() const = 0;
    // The Unix uid of the caller as the bus reports it for the sender of the
    // call being served. The session belongs to that one connection, so the
    // bus is asked once (a blocking call) and the answer kept. Fails with
    // "DBus server" 4096 without a connected connection, 4103 without a
    // call being served or when the bus will not tell (the sender has left);
    // the code is left as it was on success.
    virtual bool caller_uid(uid_t& uid, std::error_code& ec) = 0;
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
    const std::string& user_name() const override { return m_user_name; }

    // Binds the entry that GetContainer named: its database id and its name,
    // which stay together until the next binding.
    void bind_entry(std::uint64_t id, std::string name);
    // Binds an id alone; the name is cleared, so that a look-up comparing
    // names matches no entry.
    void user_id(std::uint64_t id);
    void set_role(bool admin) { m_admin = admin; }
    void set_access(bool accessed) { m_accessed = accessed; }
    void open() { m_opened = true; }
    void close() { m_opened = false; }
    // A new handshake stage: the session loses its opened and accessed flags
    // and takes a new id; the bound entry and its role stay.
    void switch_context();

    bool caller_uid(uid_t& uid, std::error_code& ec) override;

    // Expires when this object goes (or is moved from): what keeps the
    // session's address past a dispatch (a deferred_call) asks it first.
    std::weak_ptr<const void> lifetime() const { return m_alive; }

    // Process-wide source of session ids; each value is used once.
    static std::uint64_t id_counter;

private:
    static std::uint64_t next_id();

    transfer_server m_server;
    std::uint64_t m_id;
    std::uint64_t m_user_id = 0;
    std::string m_user_name;
    std::optional<uid_t> m_caller_uid;
    bool m_opened = false;
    bool m_accessed = false;
    bool m_admin = false;
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
