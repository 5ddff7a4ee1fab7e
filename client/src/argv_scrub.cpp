/*
 * Wipes in place, inside the argument vector, the value given to one secret option, finding it the
 * way the option parser reads words. The option table is searched by long name and by short
 * letter, and only options that take a value matter. The value can be written as "--name=value",
 * "--name value", "-n value" or "-nX". The walk over the words skips each value word so that it is
 * never read as an option, and it ends at "--".
 */
#include "client/argv_scrub.h"

#include <cstring>
#include <string_view>

#include "foundation/secret.h"

namespace {

const GOptionEntry* find_long(const GOptionEntry* entries, std::string_view name)
{
    // The table ends at its first entry without a long name, as option arrays in this library do.
    // A null table finds nothing.
    for (const GOptionEntry* e = entries; e != nullptr && e->long_name != nullptr; ++e) {
        if (name == e->long_name)
            return e;
    }
    return nullptr;
}

const GOptionEntry* find_short(const GOptionEntry* entries, char letter)
{
    for (const GOptionEntry* e = entries; e != nullptr && e->long_name != nullptr; ++e) {
        if (e->short_name != '\0' && e->short_name == letter)
            return e;
    }
    return nullptr;
}

bool takes_value(const GOptionEntry* entry)
{
    return entry->arg != G_OPTION_ARG_NONE && (entry->flags & G_OPTION_FLAG_NO_ARG) == 0;
}

void zero(char* text)
{
    // A null word, such as the next word after the last one, is left alone.
    if (text != nullptr)
        foundation::wipe(text, std::strlen(text));
}

}  // namespace

void scrub_secret_option(std::span<char* const> argv, const GOptionEntry* entries, const char* long_name)
{
    const GOptionEntry* secret = find_long(entries, long_name);
    if (secret == nullptr)
        return;
    // The walk starts at 1 so that the program name is passed over.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        char* word = argv[i];
        char* next = i + 1 < argv.size() ? argv[i + 1] : nullptr;
        // Words that are not options, and a lone "-", are skipped.
        if (word == nullptr || word[0] != '-' || word[1] == '\0')
            continue;
        // Every word after "--" is positional, so nothing there is wiped.
        if (std::strcmp(word, "--") == 0)
            return;
        if (word[1] == '-') {
            char* name = word + 2;
            char* equals = std::strchr(name, '=');
            const GOptionEntry* entry =
                find_long(entries, std::string_view(name, equals != nullptr ? equals - name : std::strlen(name)));
            if (entry == nullptr || !takes_value(entry))
                continue;
            // For "--name=abc" only "abc" is zeroed, and no word after it is consumed.
            if (equals != nullptr) {
                if (entry == secret)
                    zero(equals + 1);
                continue;
            }
            if (entry == secret)
                zero(next);
            // The value word is also skipped for options that are not secret, so that a value such
            // as "-p" is not read as options.
            ++i;  // the value word
            continue;
        }
        // A group of short options. The parser takes a value from the next
        // word when every letter is an option; "-pX" is not valid there, but
        // its X is what the user meant as the value and goes too.
        bool all_known = true;
        for (const char* c = word + 1; *c != '\0'; ++c)
            all_known = all_known && find_short(entries, *c) != nullptr;
        for (char* c = word + 1; *c != '\0'; ++c) {
            const GOptionEntry* entry = find_short(entries, *c);
            if (entry == nullptr || !takes_value(entry))
                continue;
            // For example, with p taking a value and v a flag: in "-vp" or "-pv" every letter is
            // known, so the value is the next word. In "-pX", where X is no option, the X is
            // zeroed.
            const bool value_in_word = !all_known && c[1] != '\0';
            if (entry == secret)
                zero(value_in_word ? c + 1 : next);
            if (!value_in_word)
                ++i;
            // Only the first letter that takes a value counts; whatever follows it in the group is
            // its value or is ignored.
            break;
        }
    }
}
