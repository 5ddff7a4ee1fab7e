#pragma once
// The values of the three transfer words. They travel as D-Bus UINT32
// arguments or as little-endian u32 fields of a frame, and every operation
// that sends or compares them takes a plain unsigned, since a peer may send
// any value; word() gives the number of a named value for those calls.

enum class transfer_protocol_header : unsigned {
    secure_data = 1,              // request or response of an established secured session
    unsafe_data = 2,              // request or response of an established unsecured session
    open_plain = 4,               // Open of an unsecured session
    authenticate = 7,             // SetAuthData
    open_secured = 8,             // Open of a secured session
    switch_authenticated = 16,    // second SwitchContext: secured and authenticated
    close_plain = 32,             // Close of an unsecured session
    close_secured = 64,           // Close of a secured session, encrypted
    setup_unauthenticated = 128,  // SetupComplete of a session that is not authenticated
    setup = 256,                  // SetPrivateParameter, SetupAuthenticatedSession, SetupComplete
    switch_reset = 512,           // first SwitchContext: clears the session flags
};

enum class transfer_protocol_phase : unsigned {
    data_confirm = 1,      // data whose receipt the sender wants confirmed
    data = 2,              // data without confirmation
    confirm_required = 4,  // a request that expects a status reply; a data acknowledgement
    auth_reply = 5,        // status reply to SetAuthData
    key_material = 8,      // key material; with a Close header: no reply wanted
    request = 16,          // request of an established session; a request for the peer's key material
    set_iv = 32,           // initialisation vector
    status_reply = 64,     // status reply of a handshake step
    response = 128,        // response that carries data; the SetupComplete request
};

enum class transfer_protocol_status : unsigned {
    ok = 1,
    refused = 2,
    unset = 4,  // written by every frame writer that is given no status
};

bool operator!=(unsigned int value, const transfer_protocol_header& header);
bool operator==(unsigned int value, const transfer_protocol_phase& phase);

constexpr unsigned word(transfer_protocol_header value)
{
    return static_cast<unsigned>(value);
}

constexpr unsigned word(transfer_protocol_phase value)
{
    return static_cast<unsigned>(value);
}

constexpr unsigned word(transfer_protocol_status value)
{
    return static_cast<unsigned>(value);
}
