#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include <cstdint>
#include <string>
#include <utility>

// Reader of JSON request bodies over json-glib. The getters read a member
// of the current object (the root after parse) and return (found, value);
// the value is empty, 0, 0.0 or false when found is false.
class JSONParser {
public:
    JSONParser() = default;
    ~JSONParser();
    JSONParser(const JSONParser&) = delete;
    JSONParser& operator=(const JSONParser&) = delete;

    // On failure the reader stays on the previous document. A text with no
    // value in it (blank, or only a comment) is a failure.
    bool parse(const std::string& text, GError** error);

    std::pair<bool, std::string> get_string(const char* name, GError** error);
    // The member must hold a JSON integer.
    std::pair<bool, int64_t> get_integral(const char* name, GError** error);
    // The member must hold a number with a fraction or exponent.
    std::pair<bool, double> get_double(const char* name, GError** error);
    std::pair<bool, bool> get_boolean(const char* name, GError** error);

    // Enters the named member object until end_object.
    bool get_object(const char* name, GError** error);
    // Steps back out of the object get_object entered; false, and nothing
    // moves, when no such object is open.
    bool end_object();

    // The root of the last document parsed (owned by the parser).
    JsonNode* get_root() const;

private:
    JsonParser* m_parser = nullptr;
    JsonReader* m_reader = nullptr;
};
