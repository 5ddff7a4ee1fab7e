/*
 * Writes diagnostics to stderr and build information to stdout, translating the fixed labels
 * through tr() while passing the caller's text through unchanged.
 */
#include "client/printing.h"

#include <cstdio>

#include "foundation/i18n.h"

using foundation::tr;

void print_error(const char* text)
{
    // Only the "Error: " prefix is translated; the text itself is printed as given.
    std::fprintf(stderr, "%s%s\n", tr("Error: "), text);
}

void print_error(const std::string& text)
{
    print_error(text.c_str());
}

void print_error(const std::string& first, const std::string& second)
{
    // Unlike the one-argument form, this has no translated prefix: the two parts are joined by a
    // colon.
    std::fprintf(stderr, "%s: %s\n", first.c_str(), second.c_str());
}

void print_message(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
}

void print_message(const std::string& text)
{
    print_message(text.c_str());
}

void print_config_error(const std::string& key, const std::string& value, const std::string& message)
{
    std::fprintf(stderr, "%s: \"%s\": %s\n", key.c_str(), value.c_str(), message.c_str());
}

void print_version(const char* program_name)
{
    std::fprintf(stdout, "%s\n", misc::get_version(program_name).c_str());
    // Flushed at once so that the text is written before the caller goes on.
    std::fflush(stdout);
}

namespace misc {

std::string get_version(const char* program_name)
{
    // A null program name falls back to a fixed default name.
    std::string text = program_name != nullptr ? program_name : "Norvale Linux";
    text += ": ";
    text += tr("Build info");
    text += "\n";
    text += tr("Package version: ");
    text += "1.2.0\n";
    text += tr("Build number: ");
    text += "181\n";
    text += tr("Build date: ");
    text += "2022-12-20 06:02:47";
    return text;
}

}  // namespace misc
