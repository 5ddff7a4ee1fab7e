#pragma once
// The transfer words as plain numbers, for the handshake steps of both
// halves, which compare and send them as D-Bus UINT32 values.
namespace transfer_words {

inline constexpr unsigned ok = 1;
inline constexpr unsigned refused = 2;

inline constexpr unsigned phase_confirm = 4;
inline constexpr unsigned phase_auth_reply = 5;
inline constexpr unsigned phase_key_material = 8;
inline constexpr unsigned phase_request = 16;
inline constexpr unsigned phase_iv = 32;
inline constexpr unsigned phase_status = 64;
inline constexpr unsigned phase_complete = 128;

inline constexpr unsigned h_open_plain = 4;
inline constexpr unsigned h_authenticate = 7;
inline constexpr unsigned h_open_secured = 8;
inline constexpr unsigned h_switch_auth = 16;
inline constexpr unsigned h_close_plain = 32;
inline constexpr unsigned h_close_secured = 64;
inline constexpr unsigned h_setup_unauth = 128;
inline constexpr unsigned h_setup = 256;
inline constexpr unsigned h_switch_reset = 512;

}  // namespace transfer_words
