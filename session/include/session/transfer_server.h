#pragma once
#include <optional>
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
    // Whether SetAuthData may run now: the session must be open, not yet
    // secured, and must not have spent its one SetAuthData of this Open.
    // Re-importing credentials into a secured session would drop its live
    // cipher, and every import costs a password derivation, so the owner
    // asks this before it resets the crypto service for the step;
    // `authenticate` asks it again. Fails with 0x20007 before Open, 0x20009
    // on a secured session or after this Open's SetAuthData; answers nothing.
    bool check_authenticate(std::error_code& ec) const;
    bool authenticate(const std::wstring& name, const bytes& container, std::error_code& ec);
    // True from the SetAuthData of this Open that got past its words to the
    // derivation (whether or not the import succeeded) until the next Open.
    bool is_auth_spent() const { return m_auth_spent; }
    // Answers the SetAuthData call being served with a refusal in plain
    // words, (7, 5, 2), or (header, 5, 2) for a header other than 7, without
    // touching the crypto service or the flags: for a repeat within one
    // Open, or a caller the owner will not pay a derivation for. Answers
    // only where SetAuthData is answered at all: on an open session not yet
    // secured. True once the refusal has been sent, the code left as it
    // was; false with nothing sent on a session not open (0x20007) or
    // secured (0x20009), or a call without usable words (the read's code).
    bool refuse_authenticate(std::error_code& ec);
    bool switch_context(std::error_code& ec);
    bool apply_token(const bytes& parameter, std::error_code& ec);
    // Answers the SetPrivateParameter call being served with a refusal in
    // plain words, (256, 64, 2), without touching the crypto service: for a
    // session bound to no entry, or to one without a parameter. The
    // encrypted answer of the context cannot serve here: there is no cipher
    // yet. It reads and checks the call as `apply_token` does, so a wrong
    // header is refused as (header, 64, 2); where `apply_token` would send
    // nothing (its preconditions, a call without usable words), this sends
    // nothing and fails with the same code. A parameter applied earlier in
    // the handshake no longer counts, so it cannot be completed. True once
    // the refusal has been sent, the code left as it was.
    bool refuse_token(std::error_code& ec);
    bool establish(std::error_code& ec);
    bool setup_complete(std::error_code& ec);

    // Close in one call: `check_close` and then `answer_close`.
    bool close(std::error_code& ec);
    // Close in two halves, so that the owner can act on a checked close
    // frame before the peer learns that the session is gone:
    //   check_close   reads the close frame (decrypted in a secured session,
    //                 plain words otherwise) and judges it; it answers
    //                 nothing and changes no flag. True for a close that
    //                 `answer_close` will honour, header 64 or 32. Fails with
    //                 0x20007 before Open, with the read's code for a frame
    //                 that cannot be read or decrypted, and with 0x2000b for
    //                 another header.
    //   answer_close  answers what check_close read when its phase is 4
    //                 ((64, 64, 1) encrypted for 64, (32, 64, 1) plain for 32,
    //                 (header, 64, 2) plain for another header; nothing for
    //                 another phase, the client's 8 asking for no answer)
    //                 and then does the full reset for 64 and 32. Without a
    //                 frame read by check_close it sends nothing and fails
    //                 with check_close's code (empty for a call whose words
    //                 are all zero, as in the other steps), or 0x20011 when
    //                 check_close did not run. A checked close is answered
    //                 once.
    // Both run within the dispatch of the one Close call.
    bool check_close(std::error_code& ec);
    bool answer_close(std::error_code& ec);
    // Whether the frame check_close accepted is a secure close: header 64,
    // read from a frame that decrypted under the session cipher. The only
    // close that proves the peer holds the session key.
    bool is_secure_close() const;

private:
    // Reads the call's words, as plain arguments or as an encrypted frame.
    bool read_words(bool encrypted, bytes* payload, std::error_code& ec);
    // A refusal echoes whatever header the peer sent; the other answers name theirs.
    bool answer(unsigned header, transfer_protocol_phase phase, transfer_protocol_status status, std::error_code& ec);
    bool answer(transfer_protocol_header header, transfer_protocol_phase phase, transfer_protocol_status status,
                std::error_code& ec);
    bool handshake_allowed(std::error_code& ec) const;
    // Preconditions and words of SetAuthData and SetPrivateParameter, up to
    // the verdict; a wrong header or phase is answered with the refusal.
    bool authenticate_words(std::error_code& ec);
    bool token_words(std::error_code& ec);

    // The close frame that check_close read, until answer_close answers it.
    struct pending_close {
        unsigned header = 0;
        unsigned phase = 0;
        bool decrypted = false;
    };
    std::optional<pending_close> m_close;
    std::error_code m_close_error;
    bool m_close_checked = false;
    bool m_auth_spent = false;
};
