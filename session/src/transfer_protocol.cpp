/*
 * Wraps a crypto object and a network object into one framed, encrypted request/response protocol,
 * and keeps the header, phase and status words of the last packet parsed. Outgoing messages are
 * serialized, encrypted and then wiped in plain form by `pack`. They are sent with `request` (send
 * and wait for a reply), `send` (no reply) or `answer`/`response` (reply to a request). Incoming
 * data goes through `unpack` and then `parse`, which records the words that
 * `check_protocol_header` and `confirm` later compare against or echo. A heap-held transfer
 * context keeps a reference back to this object, so every move rebinds it. The `m_secured`,
 * `m_established` and `m_parameter_applied` flags track handshake progress, and the reset methods
 * clear them.
 */
#include "session/transfer_protocol.h"

#include "foundation/secret.h"
#include "session/frame.h"
#include "session/transfer_error.h"

// Lets the unsigned words stored from a packet be compared directly with the header and phase
// enums by converting the enum to its unsigned value. The server relies on this in checks such as
// `get_header() != header_word::authenticate` and `phase == phase_word::confirm_required`.
bool operator!=(unsigned int value, const transfer_protocol_header& header)
{
    return value != static_cast<unsigned>(header);
}

bool operator==(unsigned int value, const transfer_protocol_phase& phase)
{
    return value == static_cast<unsigned>(phase);
}

transfer_protocol::transfer_protocol() = default;

// Takes over crypto, network, name and context, and leaves the source with zero words and all
// flags false.
transfer_protocol::transfer_protocol(transfer_protocol&& other) noexcept
    : m_crypto(std::move(other.m_crypto)),
      m_network(std::move(other.m_network)),
      m_header(std::exchange(other.m_header, 0u)),
      m_phase(std::exchange(other.m_phase, 0u)),
      m_status(std::exchange(other.m_status, 0u)),
      m_name(std::move(other.m_name)),
      m_context(std::move(other.m_context)),
      m_secured(std::exchange(other.m_secured, false)),
      m_authenticated(std::exchange(other.m_authenticated, false)),
      m_established(std::exchange(other.m_established, false)),
      m_parameter_applied(std::exchange(other.m_parameter_applied, false))
{
    // A moved-from string has an unspecified value, so it is cleared explicitly. The source's
    // destructor then wipes an empty name.
    other.m_name.clear();
    // The context was constructed with a reference to the source object and must now refer to this
    // one.
    rebind_context();
}

transfer_protocol& transfer_protocol::operator=(transfer_protocol&& other) noexcept
{
    if (this != &other) {
        // Wipes this object's current name before it is overwritten, so the old value is not left
        // behind in released memory.
        clear_name();
        m_crypto = std::move(other.m_crypto);
        m_network = std::move(other.m_network);
        m_header = std::exchange(other.m_header, 0u);
        m_phase = std::exchange(other.m_phase, 0u);
        m_status = std::exchange(other.m_status, 0u);
        m_name = std::move(other.m_name);
        other.m_name.clear();
        m_context = std::move(other.m_context);
        m_secured = std::exchange(other.m_secured, false);
        m_authenticated = std::exchange(other.m_authenticated, false);
        m_established = std::exchange(other.m_established, false);
        m_parameter_applied = std::exchange(other.m_parameter_applied, false);
        // As in the move constructor, the adopted context still points at `other` until it is
        // rebound.
        rebind_context();
    }
    return *this;
}

transfer_protocol::~transfer_protocol()
{
    clear_name();
}

// Nothing to do when no context was set. `reset` and `reset_transfer_context` both leave it null.
void transfer_protocol::rebind_context()
{
    if (m_context)
        m_context->rebind(*this);
}

void transfer_protocol::clear_name()
{
    foundation::wipe(m_name);
}

// Fresh crypto state invalidates any additional private parameter applied before. Clearing the
// flag forces the server's `apply_token` to run again before `establish` or `setup_complete` will
// proceed.
bool transfer_protocol::init_crypto(crypto_factory& factory, std::error_code& ec)
{
    if (!m_crypto.initialize(factory, ec))
        return false;
    m_parameter_applied = false;
    return true;
}

bool transfer_protocol::init_crypto(const bytes& seed, std::error_code& ec)
{
    if (!m_crypto.initialize(seed, ec))
        return false;
    m_parameter_applied = false;
    return true;
}

// Fails with `invalid_argument` on an empty name or an empty container before touching crypto. The
// name is stored only after the container imported successfully, so a failed import keeps the
// previous name.
bool transfer_protocol::auth(const std::wstring& name, const bytes& container, std::error_code& ec)
{
    if (name.empty() || container.empty()) {
        ec = transfer_error::invalid_argument;
        return false;
    }
    if (!m_crypto.import_container(name, container, ec))
        return false;
    clear_name();
    m_name = name;
    return true;
}

// An empty or invalid packet leaves the stored header, phase and status unchanged, so later checks
// still see the words of the last accepted packet. On success the payload is moved out to the
// caller.
std::pair<bool, bytes> transfer_protocol::parse(packet&& p)
{
    if (!p)
        return {false, {}};
    m_header = p.header();
    m_phase = p.phase();
    m_status = p.status();
    return {true, std::move(p.payload())};
}

// Checks header first, then phase, and reports the first mismatch. A wrong header with a wrong
// phase therefore yields `bad_header`, not `bad_metadata`.
bool transfer_protocol::check_protocol_header(unsigned header, unsigned phase, std::error_code& ec) const
{
    if (m_header != header) {
        ec = transfer_error::bad_header;
        return false;
    }
    if (m_phase != phase) {
        ec = transfer_error::bad_metadata;
        return false;
    }
    return true;
}

// Status is compared only after header and phase both matched.
bool transfer_protocol::check_protocol_header(unsigned header, unsigned phase, unsigned status,
                                              std::error_code& ec) const
{
    if (!check_protocol_header(header, phase, ec))
        return false;
    if (m_status != status) {
        ec = transfer_error::bad_status;
        return false;
    }
    return true;
}

// Checked in a fixed order (secured, crypto ready, established), so the error names the earliest
// missing step.
bool transfer_protocol::prepared(std::error_code& ec) const
{
    if (!m_secured) {
        ec = transfer_error::not_secured;
        return false;
    }
    if (!m_crypto.ready()) {
        ec = transfer_error::crypto_not_ready;
        return false;
    }
    if (!m_established) {
        ec = transfer_error::not_established;
        return false;
    }
    return true;
}

// The frame is taken by rvalue and wiped whether or not encryption succeeded. An empty result
// tells callers that packing failed, with the reason in `ec`.
bytes transfer_protocol::encrypt_frame(bytes&& frame, std::error_code& ec)
{
    bytes out = m_crypto.encrypt(frame, ec);
    // The plain frame may carry key material (a disk key on Mount).
    foundation::wipe(frame);
    return out;
}

// Each `pack` overload differs only in which words and payload are serialized. All of them share
// `encrypt_frame`, and so its wipe.
bytes transfer_protocol::pack(unsigned header, unsigned phase, std::error_code& ec)
{
    return encrypt_frame(serialize(header, phase), ec);
}

bytes transfer_protocol::pack(unsigned header, unsigned phase, unsigned status, std::error_code& ec)
{
    return encrypt_frame(serialize(header, phase, status), ec);
}

bytes transfer_protocol::pack(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec)
{
    return encrypt_frame(serialize(header, phase, payload), ec);
}

bytes transfer_protocol::pack(unsigned header, unsigned phase, unsigned status, const bytes& payload,
                              std::error_code& ec)
{
    return encrypt_frame(serialize(header, phase, status, payload), ec);
}

// An empty decrypt result stops before deserializing and returns an empty packet, which `parse`
// rejects. The decrypted copy is wiped once the packet has been built from it.
packet transfer_protocol::unpack(const bytes& data, std::error_code& ec)
{
    bytes plain = m_crypto.decrypt(data, ec);
    if (plain.empty())
        return {};
    packet out = deserialize(plain, ec);
    foundation::wipe(plain);
    return out;
}

// A failed `pack` arrives here as an empty frame. Because the same `ec` is threaded through, the
// packing error is preserved and nothing goes to the network.
packet transfer_protocol::exchange(const bytes& frame, std::error_code& ec)
{
    if (frame.empty() || !m_network.request(frame, ec))
        return {};
    bytes reply = m_network.receive(ec);
    if (reply.empty())
        return {};
    return unpack(reply, ec);
}

packet transfer_protocol::request(unsigned header, unsigned phase, std::error_code& ec)
{
    return exchange(pack(header, phase, ec), ec);
}

packet transfer_protocol::request(unsigned header, unsigned phase, unsigned status, std::error_code& ec)
{
    return exchange(pack(header, phase, status, ec), ec);
}

packet transfer_protocol::request(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec)
{
    return exchange(pack(header, phase, payload, ec), ec);
}

packet transfer_protocol::request(unsigned header, unsigned phase, unsigned status, const bytes& payload,
                                  std::error_code& ec)
{
    return exchange(pack(header, phase, status, payload, ec), ec);
}

// Same short-circuit as `exchange`: an empty frame is never handed to the network.
bool transfer_protocol::send(unsigned header, unsigned phase, std::error_code& ec)
{
    const bytes frame = pack(header, phase, ec);
    return !frame.empty() && m_network.send(frame, ec);
}

bool transfer_protocol::send(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec)
{
    const bytes frame = pack(header, phase, payload, ec);
    return !frame.empty() && m_network.send(frame, ec);
}

// Sends an already packed, encrypted frame as the reply to the request in progress.
bool transfer_protocol::answer(const bytes& frame, std::error_code& ec)
{
    return !frame.empty() && m_network.response(frame, ec);
}

bool transfer_protocol::response(unsigned header, unsigned phase, unsigned status, std::error_code& ec)
{
    return answer(pack(header, phase, status, ec), ec);
}

bool transfer_protocol::response(unsigned header, unsigned phase, const bytes& payload, std::error_code& ec)
{
    return answer(pack(header, phase, payload, ec), ec);
}

bool transfer_protocol::response(unsigned header, unsigned phase, unsigned status, const bytes& payload,
                                 std::error_code& ec)
{
    return answer(pack(header, phase, status, payload, ec), ec);
}

// Echoes the header of the last parsed packet with a `status_reply` phase. It must be called after
// a `parse` of the request being answered. The reply goes out encrypted through `response`.
bool transfer_protocol::confirm(bool ok, std::error_code& ec)
{
    return response(m_header, word(transfer_protocol_phase::status_reply),
                    word(ok ? transfer_protocol_status::ok : transfer_protocol_status::refused), ec);
}

void transfer_protocol::set_secure_context()
{
    m_context = std::make_unique<secure_context>(*this);
}

void transfer_protocol::set_unsafe_context()
{
    m_context = std::make_unique<unsafe_context>(*this);
}

void transfer_protocol::reset_transfer_context()
{
    m_context.reset();
}

// If the crypto reset fails, the method returns at once and every flag, the name and the context
// stay as they were.
bool transfer_protocol::reset(std::error_code& ec)
{
    if (!m_crypto.reset(ec))
        return false;
    m_established = false;
    m_secured = false;
    m_parameter_applied = false;
    clear_words();
    clear_name();
    m_context.reset();
    return true;
}

// Clears the session state unconditionally first, then resets crypto, falling back to a forced
// reset when the normal one fails.
void transfer_protocol::reset()
{
    m_established = false;
    m_secured = false;
    m_parameter_applied = false;
    clear_words();
    clear_name();
    m_context.reset();
    if (!m_crypto.reset())
        m_crypto.force_reset();
}

// Drops handshake progress and the stored words but keeps the name, crypto state and context. The
// server uses this for a `switch_reset`.
void transfer_protocol::reset_context()
{
    m_established = false;
    m_secured = false;
    m_parameter_applied = false;
    clear_words();
}
