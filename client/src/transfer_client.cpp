/*
 * Client side of the transfer protocol handshake: each step sends a header word and a phase word,
 * reads the reply and checks that it carries the expected header, phase and ok status. open()
 * starts either a plain or a secured session; a secured one is finished by later steps
 * (authentication, context switch, key exchange, completion), each of which needs certain session
 * flags. Each method checks those flags first and sets a transfer_error without sending anything
 * when they do not allow the step. close() ends either kind of session, optionally waiting for the
 * peer's confirmation.
 */
#include "client/transfer_client.h"

#include "session/transfer_error.h"

namespace {

using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;
using status_word = transfer_protocol_status;

}  // namespace

// The payload is handed out only when the reply parses and its header, phase and ok status all
// match; callers that pass null discard it.
bool transfer_client::check_reply(packet&& reply, transfer_protocol_header want_header,
                                  transfer_protocol_phase want_phase, std::error_code& ec, bytes* payload)
{
    auto [accepted, data] = parse(std::move(reply));
    if (!accepted) {
        // Nothing usable came back; never let that read as success.
        if (!ec)
            ec = transfer_error::bad_header;
        return false;
    }
    if (!check_protocol_header(word(want_header), word(want_phase), word(status_word::ok), ec))
        return false;
    if (payload != nullptr)
        *payload = std::move(data);
    return true;
}

bool transfer_client::plain_step(transfer_protocol_header header, transfer_protocol_phase phase, const bytes* data,
                                 transfer_protocol_header want_header, transfer_protocol_phase want_phase,
                                 std::error_code& ec, bytes* reply)
{
    // With data, the payload goes out along with the header and phase words; without it, only the
    // words are sent.
    const bool sent = data != nullptr ? network().request(word(header), word(phase), *data, ec)
                                      : network().request(word(header), word(phase), ec);
    if (!sent)
        return false;
    // A receive error left in ec is kept, because check_reply sets bad_header only when ec is
    // still clear.
    return check_reply(packet(network().receive_total(ec)), want_header, want_phase, ec, reply);
}

bool transfer_client::secure_step(transfer_protocol_header header, transfer_protocol_phase phase,
                                  transfer_protocol_header want_header, transfer_protocol_phase want_phase,
                                  std::error_code& ec)
{
    // The protocol's own request() sends and returns the reply in one call, instead of going
    // through the network layer as plain_step does.
    return check_reply(request(word(header), word(phase), ec), want_header, want_phase, ec, nullptr);
}

bool transfer_client::open(bool secured, std::error_code& ec)
{
    if (is_session_established()) {
        ec = transfer_error::already_established;
        return false;
    }
    if (!secured) {
        if (!plain_step(header_word::open_plain, phase_word::confirm_required, nullptr, header_word::open_plain,
                        phase_word::status_reply, ec))
            return false;
        // A plain session is established as soon as its open is confirmed, and it gets the unsafe
        // context.
        set_secured(false);
        set_established(true);
        set_unsafe_context();
        return true;
    }
    if (name().empty()) {
        ec = transfer_error::invalid_start_condition;
        return false;
    }
    if (!crypto().initialized()) {
        ec = transfer_error::object_not_initialized;
        return false;
    }
    if (!plain_step(header_word::open_secured, phase_word::confirm_required, nullptr, header_word::open_secured,
                    phase_word::status_reply, ec))
        return false;
    // A secured open is not yet established; it is only marked secured, and the later setup steps
    // complete it.
    set_secured(true);
    set_unsafe_context();
    return true;
}

bool transfer_client::authenticate(const std::wstring& password, const bytes& container, std::error_code& ec)
{
    if (!is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
    // If auth() fails, nothing is sent.
    if (!auth(password, container, ec))
        return false;
    return plain_step(header_word::authenticate, phase_word::confirm_required, nullptr, header_word::authenticate,
                      phase_word::auth_reply, ec);
}

bool transfer_client::switch_context(std::error_code& ec)
{
    if (!is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
    // This is refused only when the session is both secured and authenticated; a secured session
    // that is not yet authenticated can still switch.
    if (is_session_secured() && is_session_authenticated()) {
        ec = transfer_error::already_authenticated;
        return false;
    }
    if (name().empty()) {
        ec = transfer_error::invalid_start_condition;
        return false;
    }
    if (!crypto().initialized()) {
        ec = transfer_error::object_not_initialized;
        return false;
    }
    // The reset request goes over the channel the session uses at present: through the protocol's
    // request() when secured, and through the network layer when plain.
    const bool switched = is_session_secured()
                              ? secure_step(header_word::switch_reset, phase_word::confirm_required,
                                            header_word::switch_reset, phase_word::status_reply, ec)
                              : plain_step(header_word::switch_reset, phase_word::confirm_required, nullptr,
                                           header_word::switch_reset, phase_word::status_reply, ec);
    if (!switched)
        return false;
    // The context is reset only after the peer confirms the reset, and before the switch to
    // authenticated, which is then sent plain.
    reset_context();
    if (!plain_step(header_word::switch_authenticated, phase_word::confirm_required, nullptr,
                    header_word::switch_authenticated, phase_word::status_reply, ec))
        return false;
    set_secured(true);
    set_authenticated(true);
    return true;
}

bool transfer_client::apply_token(std::error_code& ec)
{
    if (!is_session_secured()) {
        ec = transfer_error::establish_non_secured;
        return false;
    }
    if (is_session_established()) {
        ec = transfer_error::already_established;
        return false;
    }
    return plain_step(header_word::setup, phase_word::confirm_required, nullptr, header_word::setup,
                      phase_word::status_reply, ec);
}

bool transfer_client::establish(std::error_code& ec)
{
    if (!is_session_secured()) {
        ec = transfer_error::establish_non_secured;
        return false;
    }
    if (!is_session_authenticated()) {
        ec = transfer_error::establish_non_authenticated;
        return false;
    }
    // A one-byte dummy exchange yields the own key material to send first.
    const bytes dummy(1, 0);
    if (!crypto().import_key_material(dummy, ec))
        return false;
    // Key material is exported again after every import, so each message carries the state left by
    // the latest import.
    bytes own = crypto().export_key_material();
    if (!plain_step(header_word::setup, phase_word::key_material, &own, header_word::setup, phase_word::status_reply,
                    ec))
        return false;
    bytes peer;
    // The peer's key material comes back as the reply payload of the request step.
    if (!plain_step(header_word::setup, phase_word::request, nullptr, header_word::setup, phase_word::response, ec,
                    &peer))
        return false;
    if (!crypto().import_key_material(peer, ec))
        return false;
    own = crypto().export_key_material();
    if (!plain_step(header_word::setup, phase_word::key_material, &own, header_word::setup, phase_word::status_reply,
                    ec))
        return false;
    if (!crypto().create_encryptor(name(), ec))
        return false;
    bytes iv = crypto().random(crypto().get_iv_size(), ec);
    // An empty IV means the random draw failed.
    if (iv.empty())
        return false;
    if (!crypto().set_iv(iv, ec))
        return false;
    return plain_step(header_word::setup, phase_word::set_iv, &iv, header_word::setup, phase_word::status_reply, ec);
}

bool transfer_client::setup_complete(std::error_code& ec)
{
    if (!is_session_secured()) {
        ec = transfer_error::establish_non_secured;
        return false;
    }
    if (is_session_established()) {
        ec = transfer_error::already_established;
        return false;
    }
    // The header tells the peer whether the session was authenticated.
    const header_word header = is_session_authenticated() ? header_word::setup : header_word::setup_unauthenticated;
    if (!plain_step(header, phase_word::response, nullptr, header, phase_word::status_reply, ec))
        return false;
    set_established(true);
    set_secure_context();
    return true;
}

bool transfer_client::close(bool wait, std::error_code& ec)
{
    if (!is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
    bool closed = false;
    if (is_session_secured()) {
        // Without wait, the close is only sent, with the key_material phase word, and no reply is
        // read.
        closed = wait ? secure_step(header_word::close_secured, phase_word::confirm_required,
                                    header_word::close_secured, phase_word::status_reply, ec)
                      : send(word(header_word::close_secured), word(phase_word::key_material), ec);
    } else {
        closed = wait ? plain_step(header_word::close_plain, phase_word::confirm_required, nullptr,
                                   header_word::close_plain, phase_word::status_reply, ec)
                      : network().send(word(header_word::close_plain), word(phase_word::key_material), ec);
    }
    // The session ends here whatever the peer said.
    transfer_protocol::reset();
    // This reports only whether the close exchange succeeded; the session state is reset either
    // way.
    return closed;
}
