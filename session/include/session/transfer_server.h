#pragma once
#include <string>
#include <system_error>

#include "session/bytes.h"
#include "session/transfer_protocol.h"

// The server half of a transfer session: one step per handshake method.
// Each step reads the words of the call being served, checks them against
// the session flags, answers with a status reply and then moves the flags.
// A step refused on a precondition answers nothing; the server binding then
// lets the bus library answer the caller at once.
class transfer_server : public transfer_protocol {
public:
    transfer_server() = default;
    transfer_server(transfer_server&&) noexcept = default;
    transfer_server& operator=(transfer_server&&) noexcept = default;

    bool open(std::error_code& ec);
    // Whether SetAuthData may run now: the session must be open and not yet
    // secured. Re-importing credentials into a secured session would drop
    // its live cipher, so the owner asks this before it resets the crypto
    // service for the step; `authenticate` asks it again.
    bool check_authenticate(std::error_code& ec) const;
    bool authenticate(const std::wstring& name, const bytes& container, std::error_code& ec);
    bool switch_context(std::error_code& ec);
    bool apply_token(const bytes& parameter, std::error_code& ec);
    bool establish(std::error_code& ec);
    bool setup_complete(std::error_code& ec);
    bool close(std::error_code& ec);

private:
    // Reads the call's words, as plain arguments or as an encrypted frame.
    bool read_words(bool encrypted, bytes* payload, std::error_code& ec);
    // A refusal echoes whatever header the peer sent; the other answers name theirs.
    bool answer(unsigned header, transfer_protocol_phase phase, transfer_protocol_status status, std::error_code& ec);
    bool answer(transfer_protocol_header header, transfer_protocol_phase phase, transfer_protocol_status status,
                std::error_code& ec);
    bool handshake_allowed(std::error_code& ec) const;
};
