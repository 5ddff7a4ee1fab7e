/*
 * Defines the reply envelope a handler sends back: a serialized list of a status record, an error
 * record and a payload. The status record is a number plus info text, and the error record is the
 * value, message and category name of a std::error_code. reply_builder assembles the envelope in
 * obtain and takes one apart in pass. Its static helpers produce lighter envelopes that hold only
 * a status record. The builder wipes payload bytes rather than simply dropping them whenever it
 * lets go of them.
 */
#include "session/reply.h"

#include "foundation/cast.h"
#include "foundation/secret.h"
#include "foundation/serializer.h"

namespace {

// These are the codes code() can return besides its fallback; it checks them in this order.
constexpr reply_status_code known_codes[] = {reply_status_code::success, reply_status_code::true_value,
                                             reply_status_code::false_value, reply_status_code::unrecognised,
                                             reply_status_code::failure};

}  // namespace

// Cycles through success, true_value, false_value, unrecognised and failure, then wraps from
// failure back to success; any other value becomes failure.
reply_status_code& operator++(reply_status_code& code)
{
    switch (code) {
    case reply_status_code::success:
        code = reply_status_code::true_value;
        break;
    case reply_status_code::true_value:
        code = reply_status_code::false_value;
        break;
    case reply_status_code::false_value:
        code = reply_status_code::unrecognised;
        break;
    case reply_status_code::unrecognised:
        code = reply_status_code::failure;
        break;
    case reply_status_code::failure:
        code = reply_status_code::success;
        break;
    default:
        code = reply_status_code::failure;
    }
    return code;
}

// ---- status ----

bytes reply_status::serialize() const
{
    Serializer list;
    // The value goes first and the info text second, and deserialize pops them in that same order.
    list.push_back(cast::to_vector<unsigned int>(m_value));
    list.push_back(cast::to_vector(m_info));
    return list.serialize();
}

void reply_status::deserialize(const bytes& record)
{
    Serializer list;
    list.deserialize(record);
    m_value = cast::to_integer<unsigned int>(list.pop_front());
    m_info = cast::to_string(list.pop_front());
}

reply_status_code reply_status::code() const
{
    // The stored number is compared with each known code's underlying value, so a number that
    // matches none reads as unrecognised.
    for (auto c : known_codes)
        if (static_cast<unsigned>(c) == m_value)
            return c;
    return reply_status_code::unrecognised;
}

// These four build a bare status record from a fixed number rather than from the enum. They are
// not list-wrapped envelopes like the reply_builder helpers of the same names.
bytes reply_status::success()
{
    return reply_status(0).serialize();
}
bytes reply_status::failure()
{
    return reply_status(255).serialize();
}
bytes reply_status::true_value()
{
    return reply_status(1).serialize();
}
bytes reply_status::false_value()
{
    return reply_status(2).serialize();
}

// ---- error ----

void reply_error::load(const std::error_code& ec)
{
    // Only the category's name is kept, so a deserialized error carries text, not the category
    // object.
    m_value = ec.value();
    m_message = ec.message();
    m_category = ec.category().name();
}

bytes reply_error::serialize() const
{
    Serializer list;
    // The order is value, message, category, matching the order deserialize pops them.
    list.push_back(cast::to_vector<int>(m_value));
    list.push_back(cast::to_vector(m_message));
    list.push_back(cast::to_vector(m_category));
    return list.serialize();
}

void reply_error::deserialize(const bytes& record)
{
    Serializer list;
    list.deserialize(record);
    m_value = cast::to_integer<int>(list.pop_front());
    m_message = cast::to_string(list.pop_front());
    m_category = cast::to_string(list.pop_front());
}

// ---- envelope ----

reply_builder::reply_builder(reply_status_code code) : m_status(static_cast<unsigned>(code)) {}

reply_builder::reply_builder(reply_status_code code, bytes&& payload)
    : m_status(static_cast<unsigned>(code)), m_payload(std::move(payload))
{}

reply_builder::reply_builder(reply_status_code code, std::string&& info)
    : m_status(static_cast<unsigned>(code), std::move(info))
{}

// An error reply always carries the failure status beside the error record.
reply_builder::reply_builder(const std::error_code& ec)
    : m_status(static_cast<unsigned>(reply_status_code::failure)), m_error(ec)
{}

reply_builder::reply_builder(const bytes& envelope)
{
    // Building from an envelope is the same as pass on a default-built reply.
    pass(envelope);
}

reply_builder::~reply_builder()
{
    foundation::wipe(m_payload);
}

// The list's copy of the payload is wiped with the list; the caller owns the
// envelope it gets.
bytes reply_builder::obtain() const
{
    Serializer list;
    // Envelope layout: status record, error record, payload, in the order pass pops them.
    list.push_back(m_status.serialize());
    list.push_back(m_error.serialize());
    list.push_back(m_payload);
    bytes envelope = list.serialize();
    foundation::wipe(list);
    return envelope;
}

void reply_builder::pass(const bytes& envelope)
{
    Serializer list;
    list.deserialize(envelope);
    // An empty status or error record leaves that member unchanged, while the payload is always
    // replaced.
    const bytes status = list.pop_front();
    const bytes error = list.pop_front();
    if (!status.empty())
        m_status.deserialize(status);
    if (!error.empty())
        m_error.deserialize(error);
    // The previous payload is wiped before the new one overwrites it.
    foundation::wipe(m_payload);
    m_payload = list.pop_front();
    foundation::wipe(list);
}

bytes reply_builder::serial_status(reply_status_code code)
{
    return reply_status(static_cast<unsigned>(code)).serialize();
}

// Only the status slot is pushed, so the resulting envelope has no error or payload entries.
bytes reply_builder::build_status(bytes&& status_record)
{
    Serializer list;
    list.push_back(std::move(status_record));
    return list.serialize();
}

bytes reply_builder::success()
{
    return build_status(serial_status(reply_status_code::success));
}
bytes reply_builder::failure()
{
    return build_status(serial_status(reply_status_code::failure));
}
bytes reply_builder::resp_true()
{
    return build_status(serial_status(reply_status_code::true_value));
}
bytes reply_builder::resp_false()
{
    return build_status(serial_status(reply_status_code::false_value));
}
