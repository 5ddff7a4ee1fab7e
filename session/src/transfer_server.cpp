/*
 * Drives the server side of the session handshake on top of `transfer_protocol`, one inbound
 * message per call. A session is opened plain or secured by `open`. `authenticate` (or
 * `refuse_authenticate`) and `switch_context` may follow. A secured session then runs the setup:
 * `apply_token` or `refuse_token`, `establish` for each key-material, request and IV step, then
 * `setup_complete`. Every step reads words with `read_words`, compares them through the operators
 * from `transfer_protocol`, and replies with a plain `answer` or an encrypted
 * `confirm`/`response`. Closing is split into `check_close` and `answer_close`, which share the
 * pending close in `m_close`.
 */
#include "session/transfer_server.h"

#include "session/transfer_error.h"

namespace {

using header_word = transfer_protocol_header;
using phase_word = transfer_protocol_phase;
using status_word = transfer_protocol_status;

}  // namespace

// Encrypted input is received as one frame and decrypted. Plain input is read whole with
// `receive_total` and wrapped as a packet. In both cases `parse` stores the words that the caller
// then inspects through `get_header`/`get_phase`.
bool transfer_server::read_words(bool encrypted, bytes* payload, std::error_code& ec)
{
    packet in;
    if (encrypted) {
        const bytes frame = network().receive(ec);
        // A receive that returns nothing without setting an error is still a failure, reported as
        // `bad_data_format`.
        if (frame.empty()) {
            if (!ec)
                ec = transfer_error::bad_data_format;
            return false;
        }
        in = unpack(frame, ec);
    } else {
        in = packet(network().receive_total(ec));
    }
    auto [accepted, data] = parse(std::move(in));
    // The payload is handed out only when the packet was accepted and the caller asked for it. A
    // null `payload` discards it.
    if (accepted && payload != nullptr)
        *payload = std::move(data);
    return accepted;
}

// Replies in plain words straight through the network, bypassing `pack`. These replies are never
// encrypted.
bool transfer_server::answer(unsigned header, transfer_protocol_phase phase, transfer_protocol_status status,
                             std::error_code& ec)
{
    return network().response(header, word(phase), word(status), ec);
}

bool transfer_server::answer(transfer_protocol_header header, transfer_protocol_phase phase,
                             transfer_protocol_status status, std::error_code& ec)
{
    return answer(word(header), phase, status, ec);
}

bool transfer_server::open(std::error_code& ec)
{
    if (is_session_established()) {
        ec = transfer_error::already_established;
        return false;
    }
    if (!read_words(false, nullptr, ec))
        return false;
    const unsigned header = get_header();
    const unsigned phase = get_phase();
    // Plain opening establishes the session at once, with no setup, and makes the authentication
    // step available again by clearing `m_auth_spent`.
    if (header == word(header_word::open_plain) && phase == phase_word::confirm_required) {
        if (!answer(header_word::open_plain, phase_word::status_reply, status_word::ok, ec))
            return false;
        set_established(true);
        set_unsafe_context();
        m_auth_spent = false;
        return true;
    }
    if (header == word(header_word::open_secured) && phase == phase_word::confirm_required) {
        // Both refusals send a plain `refused` reply first. The error from that send is then
        // overwritten by the reason for refusing.
        if (name().empty()) {
            answer(header_word::open_secured, phase_word::status_reply, status_word::refused, ec);
            ec = transfer_error::not_authorized;
            return false;
        }
        if (!crypto().initialized()) {
            answer(header_word::open_secured, phase_word::status_reply, status_word::refused, ec);
            ec = transfer_error::object_not_initialized;
            return false;
        }
        if (!answer(header_word::open_secured, phase_word::status_reply, status_word::ok, ec))
            return false;
        // A secured opening only marks the session secured, not established. `handshake_allowed`
        // then admits the setup steps, and `setup_complete` finally establishes it.
        set_secured(true);
        set_unsafe_context();
        return true;
    }
    ec = transfer_error::invalid_start_condition;
    return false;
}

// Authentication is only for an established session that is not secured and has not already spent
// its one attempt.
bool transfer_server::check_authenticate(std::error_code& ec) const
{
    if (!is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
    if (is_session_secured() || m_auth_spent) {
        ec = transfer_error::already_authenticated;
        return false;
    }
    return true;
}

// On a wrong header the refusal echoes the received header. On a wrong phase it names
// `authenticate`. The error code is set after the reply, so it reports the mismatch rather than
// the send result.
bool transfer_server::authenticate_words(std::error_code& ec)
{
    if (!read_words(false, nullptr, ec))
        return false;
    if (get_header() != header_word::authenticate) {
        answer(get_header(), phase_word::auth_reply, status_word::refused, ec);
        ec = transfer_error::bad_header;
        return false;
    }
    if (get_phase() != phase_word::confirm_required) {
        answer(header_word::authenticate, phase_word::auth_reply, status_word::refused, ec);
        ec = transfer_error::bad_metadata;
        return false;
    }
    return true;
}

// Order matters: the state check and the request are read before any crypto work. A request that
// fails to read does not spend the attempt.
bool transfer_server::authenticate(const std::wstring& name, const bytes& container, std::error_code& ec)
{
    if (!check_authenticate(ec))
        return false;
    if (!authenticate_words(ec))
        return false;
    // The derivation is paid from here on, whatever its outcome.
    m_auth_spent = true;
    // The refusal's own send error goes to a separate code so that `ec` keeps the reason `auth`
    // failed.
    if (!auth(name, container, ec)) {
        std::error_code ignored;
        answer(header_word::authenticate, phase_word::auth_reply, status_word::refused, ignored);
        return false;
    }
    return answer(header_word::authenticate, phase_word::auth_reply, status_word::ok, ec);
}

// Unlike `check_authenticate`, this ignores `m_auth_spent`, so a request can be refused even after
// an attempt was used.
bool transfer_server::refuse_authenticate(std::error_code& ec)
{
    if (!is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
    if (is_session_secured()) {
        ec = transfer_error::already_authenticated;
        return false;
    }
    std::error_code words;
    // A well-formed request gets an explicit refusal, and the result of sending it is returned.
    if (authenticate_words(words))
        return answer(header_word::authenticate, phase_word::auth_reply, status_word::refused, ec);
    // A malformed request was already refused inside `authenticate_words`. It counts as handled
    // when the network reports that a reply went out. Otherwise the read error is passed on.
    if (network().answered())
        return true;
    ec = words;
    return false;
}

// Requires a stored name and initialized crypto. A session already both secured and authenticated
// cannot switch again. The request is read encrypted exactly when the session is secured.
bool transfer_server::switch_context(std::error_code& ec)
{
    if (is_session_secured() && is_session_authenticated()) {
        ec = transfer_error::already_authenticated;
        return false;
    }
    if (name().empty()) {
        ec = transfer_error::not_authorized;
        return false;
    }
    if (!crypto().initialized()) {
        ec = transfer_error::object_not_initialized;
        return false;
    }
    const bool encrypted = is_session_secured();
    if (!read_words(encrypted, nullptr, ec))
        return false;
    const unsigned header = get_header();
    // The reset is confirmed through the same channel it arrived on: encrypted via `confirm` on a
    // secured session, plain otherwise. `reset_context` then drops the handshake flags while
    // keeping name and crypto.
    if (header == word(header_word::switch_reset)) {
        const bool sent = encrypted ? confirm(true, ec)
                                    : answer(header_word::switch_reset, phase_word::status_reply, status_word::ok, ec);
        if (!sent)
            return false;
        reset_context();
        return true;
    }
    // Switching to authenticated answers in plain words and marks the session both secured and
    // authenticated. `setup_complete` will then expect the `setup` header.
    if (header == word(header_word::switch_authenticated)) {
        if (!answer(header_word::switch_authenticated, phase_word::status_reply, status_word::ok, ec))
            return false;
        set_secured(true);
        set_authenticated(true);
        return true;
    }
    // An unknown header is answered only when the client asked for confirmation. Otherwise it just
    // fails with `bad_header`.
    if (get_phase() == phase_word::confirm_required)
        answer(header, phase_word::status_reply, status_word::refused, ec);
    ec = transfer_error::bad_header;
    return false;
}

// Setup steps run only between a secured `open` and `setup_complete`. Once established, none of
// them is accepted again.
bool transfer_server::handshake_allowed(std::error_code& ec) const
{
    if (is_session_established()) {
        ec = transfer_error::already_established;
        return false;
    }
    if (!is_session_secured()) {
        ec = transfer_error::establish_non_secured;
        return false;
    }
    return true;
}

// Shared front half of `apply_token` and `refuse_token`. It checks crypto and handshake state
// before reading, then validates a plain `setup` request needing confirmation, refusing it in
// plain words on mismatch.
bool transfer_server::token_words(std::error_code& ec)
{
    if (!crypto().initialized()) {
        ec = transfer_error::object_not_initialized;
        return false;
    }
    if (!handshake_allowed(ec))
        return false;
    if (!read_words(false, nullptr, ec))
        return false;
    if (get_header() != header_word::setup) {
        answer(get_header(), phase_word::status_reply, status_word::refused, ec);
        ec = transfer_error::bad_header;
        return false;
    }
    if (get_phase() != phase_word::confirm_required) {
        answer(header_word::setup, phase_word::status_reply, status_word::refused, ec);
        ec = transfer_error::bad_metadata;
        return false;
    }
    return true;
}

bool transfer_server::apply_token(const bytes& parameter, std::error_code& ec)
{
    if (!token_words(ec))
        return false;
    // A rejected parameter is refused with a separate error code so that `ec` keeps the crypto
    // error.
    if (!crypto().set_additional_private_parameter(parameter, ec)) {
        std::error_code ignored;
        answer(header_word::setup, phase_word::status_reply, status_word::refused, ignored);
        return false;
    }
    if (!answer(header_word::setup, phase_word::status_reply, status_word::ok, ec))
        return false;
    // Only a real parameter binds the agreed key to the entry.
    set_parameter_applied(!parameter.empty());
    return true;
}

// The flag is cleared before anything is read, so it stays false even when reading or answering
// fails below.
bool transfer_server::refuse_token(std::error_code& ec)
{
    // A parameter applied earlier in this handshake belonged to the entry
    // the session is now refused for; the key agreement must not finish on it.
    set_parameter_applied(false);
    std::error_code words;
    if (token_words(words))
        return answer(header_word::setup, phase_word::status_reply, status_word::refused, ec);
    if (network().answered())
        return true;
    ec = words;
    return false;
}

// Handles one setup step per call, chosen by the phase of the received `setup` message. The
// payload is read along with the words because two of the steps consume it.
bool transfer_server::establish(std::error_code& ec)
{
    if (!handshake_allowed(ec))
        return false;
    // Without the entry's private parameter the key agreement would finish
    // on the bare credentials; the session is not allowed to get that far.
    if (!parameter_applied()) {
        ec = transfer_error::invalid_setup_phase;
        return false;
    }
    bytes payload;
    if (!read_words(false, &payload, ec))
        return false;
    if (get_header() != header_word::setup) {
        answer(get_header(), phase_word::status_reply, status_word::refused, ec);
        ec = transfer_error::bad_header;
        return false;
    }
    std::error_code step;
    switch (get_phase()) {
    // Imports the client's key material. On failure the crypto error is kept in `step` and
    // replaces whatever the refusal send left in `ec`.
    case word(phase_word::key_material):
        if (!crypto().import_key_material(payload, step)) {
            answer(header_word::setup, phase_word::status_reply, status_word::refused, ec);
            ec = step;
            return false;
        }
        return answer(header_word::setup, phase_word::status_reply, status_word::ok, ec);
    // Replies with this side's exported key material as the payload of a plain `response`, so no
    // separate status reply is sent.
    case word(phase_word::request):
        return network().response(word(header_word::setup), word(phase_word::response), word(status_word::ok),
                                  crypto().export_key_material(), ec);
    case word(phase_word::set_iv):
        // The encryptor is created from the stored name only when crypto is not yet ready. The IV
        // is applied only if that creation succeeded or was not needed.
        if ((!crypto().ready() && !crypto().create_encryptor(name(), step)) || !crypto().set_iv(payload, step)) {
            answer(header_word::setup, phase_word::status_reply, status_word::refused, ec);
            ec = step;
            return false;
        }
        return answer(header_word::setup, phase_word::status_reply, status_word::ok, ec);
    default:
        answer(header_word::setup, phase_word::status_reply, status_word::refused, ec);
        return false;
    }
}

// Last setup step. It needs the same state as `establish` and a `response`-phase message, then
// establishes the session and installs the secure context.
bool transfer_server::setup_complete(std::error_code& ec)
{
    if (!handshake_allowed(ec))
        return false;
    if (!parameter_applied()) {
        ec = transfer_error::invalid_setup_phase;
        return false;
    }
    if (!read_words(false, nullptr, ec))
        return false;
    // A session switched to authenticated must finish with `setup`. Any other session must use
    // `setup_unauthenticated`.
    const header_word expected = is_session_authenticated() ? header_word::setup : header_word::setup_unauthenticated;
    if (get_header() != expected) {
        answer(get_header(), phase_word::status_reply, status_word::refused, ec);
        ec = transfer_error::bad_header;
        return false;
    }
    if (get_phase() != phase_word::response) {
        answer(expected, phase_word::status_reply, status_word::refused, ec);
        return false;
    }
    if (!answer(expected, phase_word::status_reply, status_word::ok, ec))
        return false;
    set_established(true);
    set_secure_context();
    return true;
}

// Records the outcome of reading a close request for `answer_close`: the pending words, whether
// they arrived decrypted, and any read error in `m_close_error`. `m_close_checked` tells
// `answer_close` that this ran.
bool transfer_server::check_close(std::error_code& ec)
{
    m_close.reset();
    m_close_checked = true;
    m_close_error.clear();
    if (!is_session_established()) {
        ec = m_close_error = transfer_error::not_established;
        return false;
    }
    const bool encrypted = is_session_secured();
    if (!read_words(encrypted, nullptr, m_close_error)) {
        // What cannot be read is no close at all: nothing will be answered.
        ec = m_close_error;
        return false;
    }
    // The words are kept even when the header is not a close, so that `answer_close` can refuse
    // them.
    m_close = pending_close{get_header(), get_phase(), encrypted};
    if (m_close->header == word(header_word::close_secured) || m_close->header == word(header_word::close_plain))
        return true;
    ec = transfer_error::bad_header;
    return false;
}

// True only for a `close_secured` header that was actually read through decryption.
bool transfer_server::is_secure_close() const
{
    return m_close && m_close->decrypted && m_close->header == word(header_word::close_secured);
}

// Consumes the pending close, or the recorded error, so each check is answered once. A call
// without a preceding `check_close` fails with `invalid_start_condition`.
bool transfer_server::answer_close(std::error_code& ec)
{
    if (!m_close) {
        if (m_close_checked)
            ec = m_close_error;
        else
            ec = transfer_error::invalid_start_condition;
        m_close_checked = false;
        return false;
    }
    const pending_close frame = *m_close;
    m_close.reset();
    m_close_checked = false;
    const bool wants_answer = frame.phase == phase_word::confirm_required;
    const unsigned status_reply = word(phase_word::status_reply);
    // A secured close is confirmed through `response`, which packs and encrypts the reply. A plain
    // close is answered in plain words. Either way the reply is sent only when requested, and a
    // full `reset` follows.
    if (frame.header == word(header_word::close_secured)) {
        if (wants_answer && !response(frame.header, status_reply, word(status_word::ok), ec))
            return false;
        return reset(ec);
    }
    if (frame.header == word(header_word::close_plain)) {
        if (wants_answer && !answer(header_word::close_plain, phase_word::status_reply, status_word::ok, ec))
            return false;
        return reset(ec);
    }
    if (wants_answer)
        answer(frame.header, phase_word::status_reply, status_word::refused, ec);
    ec = transfer_error::bad_header;
    return false;
}

// Runs both halves. The check's error is discarded because `answer_close` reports it from
// `m_close_error`.
bool transfer_server::close(std::error_code& ec)
{
    std::error_code checked;
    check_close(checked);
    return answer_close(ec);
}
