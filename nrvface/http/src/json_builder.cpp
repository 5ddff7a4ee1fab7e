/*
 * Builds one JSON object at a time on top of a json-glib JsonBuilder. begin() opens the object,
 * the add() overloads append named members while can_add() holds, and end() closes it. Only once
 * the depth is back at zero does root() hand out the finished tree. generate() turns that tree
 * into text, and another builder can take it in as a member or an array item. The builder owns its
 * GObject reference, passes it on when moved, and can be reused because begin() resets it.
 */
#include "nrvface_http/json_builder.h"

#include <utility>

JSONBuilder::~JSONBuilder()
{
    // m_builder is null for a builder never begun or one moved from, so there is no reference to
    // drop.
    if (m_builder != nullptr)
        g_object_unref(m_builder);
}

// Exchanging leaves the source with no builder and depth 0, so its destructor drops nothing and
// its root() returns null.
JSONBuilder::JSONBuilder(JSONBuilder&& other) noexcept
    : m_builder(std::exchange(other.m_builder, nullptr)), m_depth(std::exchange(other.m_depth, 0))
{}

JSONBuilder& JSONBuilder::operator=(JSONBuilder&& other) noexcept
{
    if (this != &other) {
        // The reference held so far is dropped before the source's is taken, or it would never be
        // released.
        if (m_builder != nullptr)
            g_object_unref(m_builder);
        m_builder = std::exchange(other.m_builder, nullptr);
        m_depth = std::exchange(other.m_depth, 0);
    }
    return *this;
}

JSONBuilder& JSONBuilder::begin()
{
    // A second begin() reuses the GObject: reset discards whatever was built, members and all,
    // before a fresh object is opened.
    if (m_builder != nullptr)
        json_builder_reset(m_builder);
    else
        m_builder = json_builder_new();
    json_builder_begin_object(m_builder);
    // Depth 1 counts the one open object; end() brings it to 0, the only depth at which root()
    // answers.
    m_depth = 1;
    return *this;
}

JSONBuilder& JSONBuilder::end()
{
    if (can_add()) {
        json_builder_end_object(m_builder);
        --m_depth;
    }
    return *this;
}

JSONBuilder& JSONBuilder::add(const std::string& name, int32_t value)
{
    // Every int32_t fits in int64_t, so the value passes through the 64-bit overload unchanged.
    return add(name, static_cast<int64_t>(value));
}

JSONBuilder& JSONBuilder::add(const std::string& name, int64_t value)
{
    if (can_add()) {
        json_builder_set_member_name(m_builder, name.c_str());
        json_builder_add_int_value(m_builder, value);
    }
    return *this;
}

JSONBuilder& JSONBuilder::add(const std::string& name, uint64_t value)
{
    return add(name, static_cast<int64_t>(value));
}

JSONBuilder& JSONBuilder::add(const std::string& name, const std::string& value)
{
    if (can_add()) {
        json_builder_set_member_name(m_builder, name.c_str());
        json_builder_add_string_value(m_builder, value.c_str());
    }
    return *this;
}

JSONBuilder& JSONBuilder::add(const std::string& name, const char* value)
{
    // A null pointer becomes an empty string member instead of reaching the std::string
    // constructor, where null is undefined.
    return add(name, std::string(value != nullptr ? value : ""));
}

JSONBuilder& JSONBuilder::add(const std::string& name, bool value)
{
    if (can_add()) {
        json_builder_set_member_name(m_builder, name.c_str());
        json_builder_add_boolean_value(m_builder, value);
    }
    return *this;
}

JSONBuilder& JSONBuilder::add(const std::string& name, const JSONBuilder& value)
{
    if (!can_add())
        return *this;
    // A value not yet ended, or never begun, yields null, and the member is left out whole, its
    // name included.
    JsonNode* node = value.root();
    if (node == nullptr)
        return *this;
    // The name is set only once the value is known to exist, so no member name is left waiting
    // without a value.
    json_builder_set_member_name(m_builder, name.c_str());
    // The builder takes the node's reference.
    json_builder_add_value(m_builder, node);
    return *this;
}

JSONBuilder& JSONBuilder::add(const std::string& name, const std::vector<JSONBuilder>& list)
{
    if (!can_add())
        return *this;
    json_builder_set_member_name(m_builder, name.c_str());
    json_builder_begin_array(m_builder);
    for (const JSONBuilder& item : list) {
        // Items not yet ended are skipped, so the array can be shorter than the list; an empty
        // list still writes [].
        if (JsonNode* node = item.root())
            json_builder_add_value(m_builder, node);
    }
    json_builder_end_array(m_builder);
    return *this;
}

JSONBuilder& JSONBuilder::add(const std::string& name, const std::vector<std::string>& list)
{
    if (!can_add())
        return *this;
    json_builder_set_member_name(m_builder, name.c_str());
    json_builder_begin_array(m_builder);
    for (const std::string& item : list)
        json_builder_add_string_value(m_builder, item.c_str());
    json_builder_end_array(m_builder);
    return *this;
}

JsonNode* JSONBuilder::root() const
{
    // A nonzero depth means an object is still open, so there is no finished tree to hand out.
    if (m_builder == nullptr || m_depth != 0)
        return nullptr;
    // json-glib returns a new reference here, owned by the caller: add() passes it on to this
    // builder, and generate() drops it itself.
    return json_builder_get_root(m_builder);
}

std::string JSONBuilder::generate(bool pretty, unsigned indent) const
{
    JsonNode* node = root();
    if (node == nullptr)
        return {};
    JsonGenerator* generator = json_generator_new();
    json_generator_set_root(generator, node);
    json_generator_set_pretty(generator, pretty);
    json_generator_set_indent(generator, indent);
    // The text comes from GLib's allocator, so it is copied into a std::string and then freed with
    // g_free.
    gchar* text = json_generator_to_data(generator, nullptr);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(generator);
    // Drops the reference that root() handed out above.
    json_node_unref(node);
    return out;
}
