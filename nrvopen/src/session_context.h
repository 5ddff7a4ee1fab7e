#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/dbus_client.h"
#include "crypto/crypto_factory.h"
#include "foundation/secret.h"

// The state of one opened session: built by the opener, kept for the whole
// life of the process and lent to the proxy's handlers through the server's
// store. Only the main loop's thread touches it once the proxy runs.
namespace nrvopen {

// Session types as GetType answers them; 0 for a reply naming neither.
namespace session_kind {
inline constexpr unsigned admin = 0xFF00;
inline constexpr unsigned user = 0xFF0F;
}  // namespace session_kind

struct ProcessContext {
    // The program that started nrvopen, taken before detaching; the proxy
    // stops once it is gone.
    std::int32_t parent_pid = 0;
    // The tray's vacancy flag: non-zero while no tray has claimed the
    // session.
    std::int32_t vacant = 1;
    // The unique bus name of the connection that holds the claim; empty
    // while the session is vacant. Only that connection may give it back,
    // and the claim goes when it leaves the bus.
    std::string claimer;
};

// A password kept as UTF-8 in storage that is wiped when it goes. Every
// mount needs it, so it lives as long as the session; the wide copies that
// the crypto calls take are made on demand and wiped by their holder.
class secret_password {
public:
    secret_password() = default;
    secret_password(const secret_password&) = delete;
    secret_password& operator=(const secret_password&) = delete;

    bool empty() const { return m_utf8.empty(); }
    const foundation::secret_bytes& utf8() const { return m_utf8; }
    // Takes the bytes; the source is wiped.
    void assign(std::string& utf8);
    void assign(const foundation::secret_bytes& utf8) { m_utf8 = utf8; }
    void clear() { m_utf8 = foundation::secret_bytes(); }

private:
    foundation::secret_bytes m_utf8;
};

// A wide copy of a secret that wipes itself: what transfer_client and the
// key manager take.
class wide_secret {
public:
    // Empty for bytes that are not UTF-8.
    explicit wide_secret(const foundation::secret_bytes& utf8);
    ~wide_secret();
    wide_secret(const wide_secret&) = delete;
    wide_secret& operator=(const wide_secret&) = delete;

    const std::wstring& get() const { return m_text; }
    bool empty() const { return m_text.empty(); }

private:
    std::wstring m_text;
};

struct Credential {
    unsigned type = 0;
    std::string login;
    // Empty in spawned mode until EstablishSafe supplies it.
    secret_password password;
};

// The web connector beside an administrator's proxy.
struct ConnectorContext {
    // 0 running (announced), 1 started by nrvopen -w but not announced,
    // 2 none.
    std::int32_t state = 2;
    std::string ip;
    std::int32_t port = 0;
};

struct SessionContext {
    std::shared_ptr<DbusClient> client;
    // The daemon's unique bus name, as it answered the opening: its
    // "Shutdown" is taken from that sender only.
    std::string daemon_name;
    crypto_factory factory;
    ProcessContext process;
    Credential credential;
    ConnectorContext connector;
};

}  // namespace nrvopen
