#pragma once

#include <string>

namespace foundation {

// The gettext domain of every translated text of the system.
inline constexpr char text_domain[] = "nrvlinux";

// The translation of msgid in the system's domain.
const char* tr(const char* msgid);

// "Unknown error: " and the value in decimal: the message every error
// category gives for a value outside its table.
std::string unknown_error_message(int value);

}  // namespace foundation
