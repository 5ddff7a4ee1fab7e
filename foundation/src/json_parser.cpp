#include "foundation/json_parser.h"

JSONParser::~JSONParser()
{
    if (m_reader != nullptr) {
        g_object_unref(m_reader);
    }
    if (m_parser != nullptr) {
        g_object_unref(m_parser);
    }
}

bool JSONParser::parse(const std::string& text, GError** error)
{
    // A failed load would drop the previous document the reader points
    // into; parse into a fresh parser and keep the old one until it works.
    JsonParser* fresh = json_parser_new();
    if (!json_parser_load_from_data(fresh, text.data(), static_cast<gssize>(text.size()), error)) {
        g_object_unref(fresh);
        return false;
    }
    // Blank text, or only a comment, loads "successfully" with no root, and
    // a reader over no root fails every later call with a critical.
    if (json_parser_get_root(fresh) == nullptr) {
        g_object_unref(fresh);
        g_set_error(error, JSON_PARSER_ERROR, JSON_PARSER_ERROR_PARSE, "The document holds no value");
        return false;
    }
    if (m_parser != nullptr) {
        g_object_unref(m_parser);
    }
    m_parser = fresh;
    JsonNode* root = json_parser_get_root(m_parser);
    if (m_reader == nullptr) {
        m_reader = json_reader_new(root);
    } else {
        json_reader_set_root(m_reader, root);
    }
    return true;
}

namespace {

// Positions reader on the member holding a plain value of type; on failure
// fills error and leaves the reader on the object it was on.
bool enter_value(JsonReader* reader, const char* name, GType type, GError** error)
{
    if (!json_reader_read_member(reader, name)) {
        g_propagate_error(error, g_error_copy(json_reader_get_error(reader)));
        json_reader_end_member(reader);
        return false;
    }
    // An object, an array or null holds no plain value. Asking json-glib for
    // the value of an object or array would leave the reader unable to step
    // back out, so the error is made here.
    if (!json_reader_is_value(reader) || json_node_is_null(json_reader_get_value(reader))) {
        g_set_error(error, JSON_READER_ERROR, JSON_READER_ERROR_NO_VALUE, "The member \"%s\" holds no plain value",
                    name);
        json_reader_end_member(reader);
        return false;
    }
    if (json_node_get_value_type(json_reader_get_value(reader)) != type) {
        g_set_error(error, JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE, "%s", name);
        json_reader_end_member(reader);
        return false;
    }
    return true;
}

template <typename T, typename Fetch>
std::pair<bool, T> read_value(JsonReader* reader, const char* name, GType type, GError** error, Fetch fetch)
{
    if (reader == nullptr || name == nullptr || !enter_value(reader, name, type, error)) {
        return {false, T{}};
    }
    T value = fetch(reader);
    json_reader_end_member(reader);
    return {true, std::move(value)};
}

}  // namespace

std::pair<bool, std::string> JSONParser::get_string(const char* name, GError** error)
{
    return read_value<std::string>(m_reader, name, G_TYPE_STRING, error, [](JsonReader* r) {
        const char* text = json_reader_get_string_value(r);
        return std::string(text != nullptr ? text : "");
    });
}

std::pair<bool, int64_t> JSONParser::get_integral(const char* name, GError** error)
{
    return read_value<int64_t>(m_reader, name, G_TYPE_INT64, error, json_reader_get_int_value);
}

std::pair<bool, double> JSONParser::get_double(const char* name, GError** error)
{
    return read_value<double>(m_reader, name, G_TYPE_DOUBLE, error, json_reader_get_double_value);
}

std::pair<bool, bool> JSONParser::get_boolean(const char* name, GError** error)
{
    return read_value<bool>(m_reader, name, G_TYPE_BOOLEAN, error,
                            [](JsonReader* r) { return json_reader_get_boolean_value(r) != FALSE; });
}

bool JSONParser::get_object(const char* name, GError** error)
{
    if (m_reader == nullptr || name == nullptr) {
        return false;
    }
    if (!json_reader_read_member(m_reader, name) || !json_reader_is_object(m_reader)) {
        if (const GError* why = json_reader_get_error(m_reader)) {
            g_propagate_error(error, g_error_copy(why));
        } else {
            g_set_error(error, JSON_READER_ERROR, JSON_READER_ERROR_NO_OBJECT, "%s", name);
        }
        json_reader_end_member(m_reader);
        return false;
    }
    return true;
}

bool JSONParser::end_object()
{
    // json-glib steps out of a member that is not there with a critical and
    // a reader that points nowhere. Every getter leaves its member before it
    // returns, so a member name here is always an object get_object entered.
    if (m_reader == nullptr || json_reader_get_member_name(m_reader) == nullptr) {
        return false;
    }
    json_reader_end_member(m_reader);
    return true;
}

JsonNode* JSONParser::get_root() const
{
    return m_parser != nullptr ? json_parser_get_root(m_parser) : nullptr;
}
