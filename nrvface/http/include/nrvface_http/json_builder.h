#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>
#include <string>
#include <vector>

// A chaining layer over json-glib's builder for the connector's replies:
// objects only at the top, members added in call order, compact text.
// Every call but generate returns the builder itself.
//
// A call that would put json-glib's builder into a wrong state (adding or
// ending when no object is open) does nothing, rather than leave a member
// name without its value.
class JSONBuilder {
public:
    JSONBuilder() = default;
    ~JSONBuilder();
    JSONBuilder(JSONBuilder&& other) noexcept;
    JSONBuilder& operator=(JSONBuilder&& other) noexcept;
    JSONBuilder(const JSONBuilder&) = delete;
    JSONBuilder& operator=(const JSONBuilder&) = delete;

    // Resets the builder (or makes one) and opens an object.
    JSONBuilder& begin();
    // Closes the innermost open object.
    JSONBuilder& end();

    JSONBuilder& add(const std::string& name, int32_t value);
    JSONBuilder& add(const std::string& name, int64_t value);
    // Written as the signed 64-bit integer of the same bits: JSON integers
    // are signed here, as the panel reads them.
    JSONBuilder& add(const std::string& name, uint64_t value);
    JSONBuilder& add(const std::string& name, const std::string& value);
    JSONBuilder& add(const std::string& name, const char* value);
    JSONBuilder& add(const std::string& name, bool value);
    // The other builder's finished root, copied; nothing when it has none.
    JSONBuilder& add(const std::string& name, const JSONBuilder& value);
    // Arrays, in list order; an empty list gives [].
    JSONBuilder& add(const std::string& name, const std::vector<JSONBuilder>& list);
    JSONBuilder& add(const std::string& name, const std::vector<std::string>& list);

    // The builder itself, for passing it on; transfers nothing.
    JSONBuilder& move() { return *this; }
    JsonBuilder* get_builder() const { return m_builder; }

    // The text of the finished root; empty when there is none.
    std::string generate(bool pretty, unsigned indent) const;

private:
    bool can_add() const { return m_builder != nullptr && m_depth > 0; }
    // A new reference to the finished root, or null.
    JsonNode* root() const;

    JsonBuilder* m_builder = nullptr;
    // Objects open; values go in only while one is.
    unsigned m_depth = 0;
};
