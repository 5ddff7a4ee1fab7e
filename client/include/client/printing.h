#pragma once

#include <string>

// The lines every command-line program prints. Errors and nrvopen's
// messages go to standard error; the translated parts use the system's
// text domain.

// "Error: ", the text, a newline.
void print_error(const char* text);
void print_error(const std::string& text);
// The first text, ": ", the second, a newline (a code's text and the
// error's message).
void print_error(const std::string& first, const std::string& second);
// The text and a newline, on standard error.
void print_message(const char* text);
void print_message(const std::string& text);
// key: "value": message
void print_config_error(const std::string& key, const std::string& value, const std::string& message);
// misc::get_version of the name, a newline, on standard output.
void print_version(const char* program_name);

namespace misc {

// The name ("Norvale Linux" for null), ": " and the build lines, without a
// final line break.
std::string get_version(const char* program_name);

}  // namespace misc
