/*
 * Provides the error categories of the client. A fixed table category turns client_error values
 * into messages for the bus client. One shared category carries the message and category name of
 * the latest error received from a peer. The free functions wrap both into std::error_code and
 * std::error_condition.
 */
#include "client/client_error.h"

namespace {

constexpr foundation::error_entry client_messages[] = {
    {0x800, "Invalid client bus name"},
    {0x801, "Invalid connection"},
    {0x802, "Bus already in use"},
    {0x803, "Client not connected"},
};

}  // namespace

client_category::client_category() : table_category("DBus client", client_messages) {}

const std::error_category& make_client_category()
{
    // This function-local static is built once, and every code refers to this one object, so
    // comparing categories gives the right answer.
    static const client_category category;
    return category;
}

std::error_code make_error_code(client_error e)
{
    return {static_cast<int>(e), make_client_category()};
}
std::error_condition make_error_condition(client_error e)
{
    return {static_cast<int>(e), make_client_category()};
}

bool operator==(int value, client_error e)
{
    return value == static_cast<int>(e);
}

namespace {
err_category& remote_category()
{
    static err_category category;
    return category;
}
}  // namespace

const err_category& received_category()
{
    return remote_category();
}

// There is only one object, so each call overwrites its message and category. Codes made earlier
// then report the text of the latest error.
const err_category& make_err_category(err_code&& code)
{
    auto& category = remote_category();
    category.set_message(std::move(code.message()));
    category.set_category(std::move(code.category()));
    return category;
}

std::error_code make_error_code(err_code&& code)
{
    // The value is read before the code's message and category are moved out of it.
    const int value = code.value();
    return {value, make_err_category(std::move(code))};
}

std::error_condition make_error_condition(err_code&& code)
{
    const int value = code.value();
    return {value, make_err_category(std::move(code))};
}
