/*
 * Holds one peer's side of the transfer protocol: the crypto service, the network_protocol message
 * layer, the header, phase and status words of the last packet, the session flags and the active
 * transfer_context. The derived transfer_server drives the flags during the handshake through
 * protected setters. An established session talks through the context, which reaches the flags and
 * words through a raw back-pointer to this protocol. The class is move-only, and because the
 * context points back at its owner, a move has to re-point it.
 */
#pragma once
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "crypto/crypto_service.h"
#include "session/bytes.h"
#include "session/iface.h"
#include "session/network_protocol.h"
#include "session/packet.h"
#include "session/transfer_words.h"

// Per-peer protocol state shared by the server half (transfer_server) and
// the client half (transfer_client): the crypto service, the message layer,
// the words of the last good packet, the password, the current context and
// the session flags.
class transfer_protocol {
public:
    // Declared here and defined below; the protocol owns at most one of them at a time through
    // m_context.
    class transfer_context;
    class secure_context;
    class unsafe_context;

    transfer_protocol();
    // The context keeps a raw pointer to its protocol, so a move must re-point it at the new
    // object.
    transfer_protocol(transfer_protocol&& other) noexcept;
    transfer_protocol& operator=(transfer_protocol&& other) noexcept;
    transfer_protocol(const transfer_protocol&) = delete;
    transfer_protocol& operator=(const transfer_protocol&) = delete;
    virtual ~transfer_protocol();

    // Two ways to set up the crypto service, from a factory or from a seed; both report failure
    // through the bool and ec.
    bool init_crypto(crypto_factory& factory, std::error_code& ec);
    bool init_crypto(const bytes& seed, std::error_code& ec);

    network_protocol& network() { return m_network; }
    const network_protocol& network() const { return m_network; }
    crypto_service& crypto() { return m_crypto; }
    // Null until a context is installed; the protocol keeps ownership, so callers must not hold
    // this pointer across a context change.
    transfer_context* context() { return m_context.get(); }

    bool auth(const std::wstring& name, const bytes& container, std::error_code& ec);
    std::pair<bool, bytes> parse(packet&& p);
    bool check_protocol_header(unsigned header, unsigned phase, std::error_code& ec) const;
    // Same check with the status word compared as well; both are const and report a mismatch only
    // through the bool and ec.
    bool check_protocol_header(unsigned header, unsigned phase, unsigned status, std::error_code& ec) const;

    bool is_request() const { return m_phase == transfer_protocol_phase::request; }
    bool is_confirm_required() const { return m_phase == transfer_protocol_phase::confirm_required; }
    // True for phase 16 or 4, the two phases after which the peer waits for an answer.
    bool is_response_required() const { return is_request() || is_confirm_required(); }
    // The status word doubles as the request code only in the request phase (16). Phase 16 with
    // status 5 gives 5; phase 64 with status 5 gives 0.
    unsigned get_request() const { return is_request() ? m_status : 0; }
    unsigned get_status() const { return m_status; }
    unsigned get_header() const { return m_header; }
    unsigned get_phase() const { return m_phase; }

    bool is_session_established() const { return m_established; }
    bool is_session_secured() const { return m_secured; }
    bool is_session_authenticated() const { return m_authenticated; }
    bool prepared(std::error_code& ec) const;

    // Frames through the session cipher.
    bytes pack(unsigned header, unsigned phase, std::error_code& ec);
    // Overloads given no status write unset (4) in its place.
    bytes pack(unsigned header, unsigned phase, unsigned status, std::error_code& ec);
    bytes pack(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec);
    bytes pack(unsigned header, unsigned phase, unsigned status, const bytes& payload, std::error_code& ec);
    // Turns received bytes back into a packet; a failure comes back through ec.
    packet unpack(const bytes& data, std::error_code& ec);

    // Unlike pack these return a packet rather than frame bytes; send, response and confirm return
    // only success.
    packet request(unsigned header, unsigned phase, std::error_code& ec);
    packet request(unsigned header, unsigned phase, unsigned status, std::error_code& ec);
    packet request(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec);
    packet request(unsigned header, unsigned phase, unsigned status, const bytes& payload, std::error_code& ec);
    bool send(unsigned header, unsigned phase, std::error_code& ec);
    bool send(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec);
    bool response(unsigned header, unsigned phase, unsigned status, std::error_code& ec);
    bool response(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec);
    bool response(unsigned header, unsigned phase, unsigned status, const bytes& payload, std::error_code& ec);
    bool confirm(bool ok, std::error_code& ec);

    void set_secure_context();
    void set_unsafe_context();
    void reset_transfer_context();

    // Two resets, one reporting failure through ec and one with no way to report it.
    bool reset(std::error_code& ec);
    void reset();
    void reset_context();

protected:
    // Protected so that only member code and derived handshake code such as transfer_server move
    // the flags; others read them through the is_session_* getters.
    void set_established(bool on) { m_established = on; }
    void set_secured(bool on) { m_secured = on; }
    void set_authenticated(bool on) { m_authenticated = on; }
    const std::wstring& name() const { return m_name; }

    // Whether a non-empty private parameter was applied during the current
    // handshake. Without it the agreed key is not bound to the entry, so
    // the server refuses to finish; the flag goes whenever the key agreement
    // is reset or replaced.
    bool parameter_applied() const { return m_parameter_applied; }
    void set_parameter_applied(bool on) { m_parameter_applied = on; }

private:
    // Takes the frame by rvalue, so the plaintext buffer is consumed by the call.
    bytes encrypt_frame(bytes&& frame, std::error_code& ec);
    packet exchange(const bytes& frame, std::error_code& ec);
    bool answer(const bytes& frame, std::error_code& ec);
    // Zeroes all three words at once. Afterwards get_request returns 0 and is_response_required is
    // false, since phase 0 is neither 16 nor 4.
    void clear_words() { m_header = m_phase = m_status = 0; }
    void clear_name();
    // Points the owned context back at this object after a move; without it the context would
    // reach the moved-from protocol.
    void rebind_context();

    crypto_service m_crypto;
    network_protocol m_network;
    // Words of the last good packet; all zero until one arrives and again after clear_words.
    unsigned m_header = 0;
    unsigned m_phase = 0;
    unsigned m_status = 0;
    std::wstring m_name;
    // Owner of the active context, which in turn points back at this object.
    std::unique_ptr<transfer_context> m_context;
    // All four flags start false; being private, only this class's own methods and the protected
    // setters change them.
    bool m_secured = false;
    bool m_authenticated = false;
    bool m_established = false;
    bool m_parameter_applied = false;
};

// The channel through which an established session exchanges requests and
// responses. A context reads the flags and words of its protocol at each
// call and keeps no state of its own.
class transfer_protocol::transfer_context {
public:
    // Stores the protocol's address. The protocol owns the context, so the address stays valid
    // until the protocol moves, which rebind covers.
    explicit transfer_context(transfer_protocol& protocol) : m_protocol(&protocol) {}
    virtual ~transfer_context() = default;
    transfer_context(const transfer_context&) = delete;
    transfer_context& operator=(const transfer_context&) = delete;

    virtual bool send(const bytes& data, bool confirm, std::error_code& ec) = 0;
    virtual bytes request(dbus_iface::iface&& method, std::error_code& ec) = 0;
    virtual bytes request(dbus_iface::iface&& method, const bytes& data, std::error_code& ec) = 0;
    virtual bool emit_signal(dbus_iface::iface&& signal, std::error_code& ec) = 0;
    virtual bool confirm(bool ok, std::error_code& ec) = 0;
    virtual bool response(unsigned status, std::error_code& ec) = 0;
    virtual bool response(const bytes& data, std::error_code& ec) = 0;
    virtual bool response(unsigned status, const bytes& data, std::error_code& ec) = 0;
    virtual bytes receive(std::error_code& ec) = 0;
    virtual bytes recv(std::error_code& ec) = 0;

    // A moved protocol takes its context along; the context follows it.
    void rebind(transfer_protocol& protocol) { m_protocol = &protocol; }
    // Lets callers tell the two contexts apart without a cast: secure_context returns true,
    // unsafe_context false.
    virtual bool is_secure() const = 0;

protected:
    // Dereferences the back-pointer at each call, so a context always sees the protocol's current
    // flags and words.
    transfer_protocol& protocol() const { return *m_protocol; }
    // Protected helpers that either derived context can use.
    bool emit(dbus_iface::iface&& signal, std::error_code& ec);
    bytes recv_plain(std::error_code& ec);

private:
    // Non-owning and never null, since the constructor and rebind both take a reference.
    transfer_protocol* m_protocol;
};

// Every call and answer is one encrypted frame with header secure_data.
class transfer_protocol::secure_context final : public transfer_protocol::transfer_context {
public:
    using transfer_context::transfer_context;
    bool send(const bytes& data, bool confirm, std::error_code& ec) override;
    bytes request(dbus_iface::iface&& method, std::error_code& ec) override;
    bytes request(dbus_iface::iface&& method, const bytes& data, std::error_code& ec) override;
    bool emit_signal(dbus_iface::iface&& signal, std::error_code& ec) override;
    bool confirm(bool ok, std::error_code& ec) override;
    bool response(unsigned status, std::error_code& ec) override;
    bool response(const bytes& data, std::error_code& ec) override;
    bool response(unsigned status, const bytes& data, std::error_code& ec) override;
    bytes receive(std::error_code& ec) override;
    bytes recv(std::error_code& ec) override;
    bool is_secure() const override { return true; }

private:
    // The payload comes by pointer, so one routine can stand for calls both with and without data.
    bytes call(dbus_iface::iface&& method, const bytes* data, std::error_code& ec);
};

// Words and payload travel as plain D-Bus arguments with header unsafe_data.
class transfer_protocol::unsafe_context final : public transfer_protocol::transfer_context {
public:
    using transfer_context::transfer_context;
    bool send(const bytes& data, bool confirm, std::error_code& ec) override;
    bytes request(dbus_iface::iface&& method, std::error_code& ec) override;
    bytes request(dbus_iface::iface&& method, const bytes& data, std::error_code& ec) override;
    bool emit_signal(dbus_iface::iface&& signal, std::error_code& ec) override;
    bool confirm(bool ok, std::error_code& ec) override;
    bool response(unsigned status, std::error_code& ec) override;
    bool response(const bytes& data, std::error_code& ec) override;
    bool response(unsigned status, const bytes& data, std::error_code& ec) override;
    bytes receive(std::error_code& ec) override;
    bytes recv(std::error_code& ec) override;
    bool is_secure() const override { return false; }

private:
    // Same shape as secure_context::call, with the payload passed by pointer.
    bytes call(dbus_iface::iface&& method, const bytes* data, std::error_code& ec);
    bool established(std::error_code& ec) const;
};
