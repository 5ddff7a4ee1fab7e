/*
 * Defines the transfer, network and DBus server error categories, each named and backed by its own
 * table of code and text pairs. It also defines the make_error_code and make_error_condition hooks
 * that bind each enumeration to its category. The three tables use separate ranges (hex 0x20000
 * up, hex 0x10000 up and decimal 4096 up), so the numbers alone do not collide.
 */
#include "session/network_error.h"
#include "session/server_error.h"
#include "session/transfer_error.h"

namespace {

constexpr foundation::error_entry transfer_messages[] = {
    {0x20000, "Initialize failure"},
    {0x20001, "Object not initialized"},
    {0x20002, "Current session not authorized"},
    {0x20003, "Session already established"},
    {0x20004, "Try establish non secured transfer_session"},
    {0x20005, "Try establish non authenticated transfer_session"},
    {0x20006, "Try establish authenticated transfer_session"},
    {0x20007, "Session not established"},
    {0x20008, "Session not secured"},
    {0x20009, "Session is already authenticated"},
    {0x2000a, "Protocol id has invalid type"},
    {0x2000b, "Bad header"},
    {0x2000c, "Bad metadata"},
    {0x2000d, "Bad status"},
    {0x2000e, "Method not confirmed"},
    {0x2000f, "Bad data format"},
    {0x20010, "Invalid argument"},
    {0x20011, "Invalid start condition"},
    {0x20012, "Invalid setup phase"},
    {0x20013, "Crypto service isn't ready"},
    {0x20014, "Data corrupted"},
};

constexpr foundation::error_entry network_messages[] = {
    {0x10000, "Disconnected"},
    {0x10001, "Message not received"},
    {0x10002, "Message not processed due to no handler or service not running or timeout"},
    {0x10003, "Invalid argument"},
};

constexpr foundation::error_entry server_messages[] = {
    {4096, "Client not connected"},
    {4097, "Invalid connection"},
    {4098, "Listening path not set"},
    {4099, "Object path already in use"},
    {4100, "Interface already in use"},
    {4101, "Bus already in use"},
    {4102, "Invalid name"},
    {4103, "Invalid sender id"},
    {4104, "Client register failure"},
    {4105, "Client isn't registered"},
    {4106, "Internal error"},
};

}  // namespace

transfer_category::transfer_category() : table_category("transfer", transfer_messages) {}

const std::error_category& make_transfer_category()
{
    // A function-local static is built once, thread-safely, and every code of this kind points at
    // this one object. std::error_category compares by address, so a second instance would make
    // equal codes compare unequal.
    static const transfer_category category;
    return category;
}

// Found by argument-dependent lookup when a transfer_error is assigned to a std::error_code, as
// frame.cpp does with ec = transfer_error::bad_data_format.
std::error_code make_error_code(transfer_error e)
{
    return {static_cast<int>(e), make_transfer_category()};
}
std::error_condition make_error_condition(transfer_error e)
{
    return {static_cast<int>(e), make_transfer_category()};
}

network_category::network_category() : table_category("network", network_messages) {}

const std::error_category& make_network_category()
{
    static const network_category category;
    return category;
}

std::error_code make_error_code(network_error e)
{
    return {static_cast<int>(e), make_network_category()};
}
std::error_condition make_error_condition(network_error e)
{
    return {static_cast<int>(e), make_network_category()};
}

// This name is what category().name() reports for server errors.
server_category::server_category() : table_category("DBus server", server_messages) {}

const std::error_category& make_server_category()
{
    static const server_category category;
    return category;
}

std::error_code make_error_code(server_error e)
{
    return {static_cast<int>(e), make_server_category()};
}
std::error_condition make_error_condition(server_error e)
{
    return {static_cast<int>(e), make_server_category()};
}
