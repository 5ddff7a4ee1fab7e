#pragma once
#include <string>
#include <system_error>

#include "session/bytes.h"
#include "session/transfer_protocol.h"

// The client half of a transfer session: opening, the password-based
// handshake up to an encrypted session, and closing. Each step is one
// blocking call on the descriptor the caller set just before.
class transfer_client : public transfer_protocol {
public:
    transfer_client() = default;
    transfer_client(transfer_client&&) noexcept = default;
    transfer_client& operator=(transfer_client&&) noexcept = default;

    bool open(bool secured, std::error_code& ec);
    bool authenticate(const std::wstring& password, const bytes& container, std::error_code& ec);
    bool switch_context(std::error_code& ec);
    bool apply_token(std::error_code& ec);
    bool establish(std::error_code& ec);
    bool setup_complete(std::error_code& ec);
    bool close(bool wait, std::error_code& ec);

private:
    // One plain exchange: send the words (and data), require the reply words.
    bool plain_step(transfer_protocol_header header, transfer_protocol_phase phase, const bytes* data,
                    transfer_protocol_header want_header, transfer_protocol_phase want_phase, std::error_code& ec,
                    bytes* reply = nullptr);
    // The same as one encrypted frame each way.
    bool secure_step(transfer_protocol_header header, transfer_protocol_phase phase,
                     transfer_protocol_header want_header, transfer_protocol_phase want_phase, std::error_code& ec);
    bool check_reply(packet&& reply, transfer_protocol_header want_header, transfer_protocol_phase want_phase,
                     std::error_code& ec, bytes* payload);
};
