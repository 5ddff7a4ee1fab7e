#include "client/transfer_client.h"

#include "session/transfer_error.h"
#include "session/transfer_words.h"

using namespace transfer_words;

bool transfer_client::check_reply(packet&& reply, unsigned want_header, unsigned want_phase, std::error_code& ec,
                                  bytes* payload)
{
    auto [accepted, data] = parse(std::move(reply));
    if (!accepted) {
        // Nothing usable came back; never let that read as success.
        if (!ec)
            ec = transfer_error::bad_header;
        return false;
    }
    if (!check_protocol_header(want_header, want_phase, ok, ec))
        return false;
    if (payload != nullptr)
        *payload = std::move(data);
    return true;
}

bool transfer_client::plain_step(unsigned header, unsigned phase, const bytes* data, unsigned want_header,
                                 unsigned want_phase, std::error_code& ec, bytes* reply)
{
    const bool sent =
        data != nullptr ? network().request(header, phase, *data, ec) : network().request(header, phase, ec);
    if (!sent)
        return false;
    return check_reply(packet(network().receive_total(ec)), want_header, want_phase, ec, reply);
}

bool transfer_client::secure_step(unsigned header, unsigned phase, unsigned want_header, unsigned want_phase,
                                  std::error_code& ec)
{
    return check_reply(request(header, phase, ec), want_header, want_phase, ec, nullptr);
}

bool transfer_client::open(bool secured, std::error_code& ec)
{
    if (is_session_established()) {
        ec = transfer_error::already_established;
        return false;
    }
    if (!secured) {
        if (!plain_step(h_open_plain, phase_confirm, nullptr, h_open_plain, phase_status, ec))
            return false;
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
    if (!plain_step(h_open_secured, phase_confirm, nullptr, h_open_secured, phase_status, ec))
        return false;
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
    if (!auth(password, container, ec))
        return false;
    return plain_step(h_authenticate, phase_confirm, nullptr, h_authenticate, phase_auth_reply, ec);
}

bool transfer_client::switch_context(std::error_code& ec)
{
    if (!is_session_established()) {
        ec = transfer_error::not_established;
        return false;
    }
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
    const bool switched = is_session_secured()
                              ? secure_step(h_switch_reset, phase_confirm, h_switch_reset, phase_status, ec)
                              : plain_step(h_switch_reset, phase_confirm, nullptr, h_switch_reset, phase_status, ec);
    if (!switched)
        return false;
    reset_context();
    if (!plain_step(h_switch_auth, phase_confirm, nullptr, h_switch_auth, phase_status, ec))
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
    return plain_step(h_setup, phase_confirm, nullptr, h_setup, phase_status, ec);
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
    bytes own = crypto().export_key_material();
    if (!plain_step(h_setup, phase_key_material, &own, h_setup, phase_status, ec))
        return false;
    bytes peer;
    if (!plain_step(h_setup, phase_request, nullptr, h_setup, phase_complete, ec, &peer))
        return false;
    if (!crypto().import_key_material(peer, ec))
        return false;
    own = crypto().export_key_material();
    if (!plain_step(h_setup, phase_key_material, &own, h_setup, phase_status, ec))
        return false;
    if (!crypto().create_encryptor(name(), ec))
        return false;
    bytes iv = crypto().random(crypto().get_iv_size(), ec);
    if (iv.empty())
        return false;
    if (!crypto().set_iv(iv, ec))
        return false;
    return plain_step(h_setup, phase_iv, &iv, h_setup, phase_status, ec);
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
    const unsigned header = is_session_authenticated() ? h_setup : h_setup_unauth;
    if (!plain_step(header, phase_complete, nullptr, header, phase_status, ec))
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
        closed = wait ? secure_step(h_close_secured, phase_confirm, h_close_secured, phase_status, ec)
                      : send(h_close_secured, phase_key_material, ec);
    } else {
        closed = wait ? plain_step(h_close_plain, phase_confirm, nullptr, h_close_plain, phase_status, ec)
                      : network().send(h_close_plain, phase_key_material, ec);
    }
    // The session ends here whatever the peer said.
    transfer_protocol::reset();
    return closed;
}
