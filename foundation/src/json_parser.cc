/*
 * Wraps a json-glib JsonParser that holds the current document and a JsonReader used as a cursor
 * over it. Until parse succeeds, m_reader is null and every getter returns false. Each typed
 * getter steps into a named member of the object the cursor is on, checks that it holds a plain
 * value of the wanted GType, reads it and steps back out, leaving the cursor where it started.
 * get_object instead leaves the cursor inside the named object; the caller reads its members, then
 * calls end_object to step back, so these calls must nest.
 */
#include "foundation/json_parser.h"

JSONParser::~JSONParser() {
    if (m_reader != nullptr) {
        g_object_unref(m_reader);
    }
    if (m_parser != nullptr) {
        g_object_unref(m_parser);
    }
}

bool JSONParser::parse(const std::string& text, GError** error) {
    // A failed load would drop the previous document the reader points
    // into; parse into a fresh parser and keep the old one until it works.
    JsonParser* fresh = json_parser_new();
    if (!json_parser_load_from_data(fresh, text.data(), static_cast<gssize>(text.size()), error)) {
        g_object_unref(fresh);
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
        // A reader that already exists is pointed at the new root, so later reads start from the
        // top of the new document.
        json_reader_set_root(m_reader, root);
    }
    return true;
}

bool JSONParser::enter_value(const char* name, GType type, GError** error) {
    // json-glib expects end_member after every read_member, whether or not it succeeded, to step
    // back to the enclosing object.
    if (!json_reader_read_member(m_reader, name)) {
        // The reader keeps ownership of its error, so a copy is handed to the caller.
        g_propagate_error(error, g_error_copy(json_reader_get_error(m_reader)));
        json_reader_end_member(m_reader);
        return false;
    }
    if (!json_reader_is_value(m_reader) || json_node_is_null(json_reader_get_value(m_reader))) {
        // Reading the value of an object, array or null makes the reader
        // record why it is not a value.
        json_reader_get_value(m_reader);
        const GError* why = json_reader_get_error(m_reader);
        if (why != nullptr) {
            g_propagate_error(error, g_error_copy(why));
        } else {
            g_set_error(error, JSON_READER_ERROR, JSON_READER_ERROR_NO_VALUE, "%s", name);
        }
        json_reader_end_member(m_reader);
        return false;
    }
    // json-glib stores whole numbers as int64 and numbers with a fraction or exponent as double.
    // For {"n": 3}, get_double("n") therefore fails with INVALID_TYPE, and a member holding 3.0
    // fails get_integral.
    if (json_node_get_value_type(json_reader_get_value(m_reader)) != type) {
        g_set_error(error, JSON_READER_ERROR, JSON_READER_ERROR_INVALID_TYPE, "%s", name);
        json_reader_end_member(m_reader);
        return false;
    }
    // On success the reader stays on the member; the caller reads the value and then calls
    // json_reader_end_member.
    return true;
}

std::pair<bool, std::string> JSONParser::get_string(const char* name, GError** error) {
    if (m_reader == nullptr || name == nullptr || !enter_value(name, G_TYPE_STRING, error)) {
        return {false, {}};
    }
    const char* value = json_reader_get_string_value(m_reader);
    std::string text = value != nullptr ? value : "";
    json_reader_end_member(m_reader);
    return {true, std::move(text)};
}

std::pair<bool, int64_t> JSONParser::get_integral(const char* name, GError** error) {
    if (m_reader == nullptr || name == nullptr || !enter_value(name, G_TYPE_INT64, error)) {
        return {false, 0};
    }
    int64_t value = json_reader_get_int_value(m_reader);
    json_reader_end_member(m_reader);
    return {true, value};
}

std::pair<bool, double> JSONParser::get_double(const char* name, GError** error) {
    if (m_reader == nullptr || name == nullptr || !enter_value(name, G_TYPE_DOUBLE, error)) {
        return {false, 0.0};
    }
    double value = json_reader_get_double_value(m_reader);
    json_reader_end_member(m_reader);
    return {true, value};
}

std::pair<bool, bool> JSONParser::get_boolean(const char* name, GError** error) {
    if (m_reader == nullptr || name == nullptr || !enter_value(name, G_TYPE_BOOLEAN, error)) {
        return {false, false};
    }
    bool value = json_reader_get_boolean_value(m_reader);
    json_reader_end_member(m_reader);
    return {true, value};
}

bool JSONParser::get_object(const char* name, GError** error) {
    if (m_reader == nullptr || name == nullptr) {
        return false;
    }
    // A missing member, or one that is not an object, fails; the reader's own error is copied when
    // it has one.
    if (!json_reader_read_member(m_reader, name) || !json_reader_is_object(m_reader)) {
        if (const GError* why = json_reader_get_error(m_reader)) {
            g_propagate_error(error, g_error_copy(why));
        } else {
            g_set_error(error, JSON_READER_ERROR, JSON_READER_ERROR_NO_OBJECT, "%s", name);
        }
        json_reader_end_member(m_reader);
        return false;
    }
    // The reader is left inside the object, so member lookups now resolve against it until
    // end_object.
    return true;
}

void JSONParser::end_object() {
    // Pairs with a successful get_object. A call without one steps out of whatever level the
    // reader is on.
    if (m_reader != nullptr) {
        json_reader_end_member(m_reader);
    }
}

JsonNode* JSONParser::get_root() const {
    // Returns null before a successful parse. The node belongs to m_parser and lives only until
    // the next successful parse or destruction.
    return m_parser != nullptr ? json_parser_get_root(m_parser) : nullptr;
}
