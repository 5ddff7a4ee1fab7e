#pragma once
#include <initializer_list>
#include <string>
#include <utility>

namespace session_detail {

// Translated text of one value of an error table: "Success" for 0, the
// table's message for a listed value, otherwise "Unknown error: " and the
// number, so a code from a newer peer still reads sensibly.
std::string error_text(int value, std::initializer_list<std::pair<int, const char*>> table);

}  // namespace session_detail
