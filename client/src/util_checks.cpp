/*
 * Validates typed network input: a port as a number or as text, and an address that is either the
 * exact word localhost or four dot-separated decimal parts. Text ports go through
 * check_and_get_port, which returns -1 for every failure, so the string overload of is_port_valid
 * only tests for -1.
 */
#include "client/util_checks.h"

#include <cctype>
#include <stdexcept>

#include "foundation/util.h"

namespace util {

bool is_port_valid(int port)
{
    return port >= 0 && port <= 65535;
}

bool is_port_valid(const std::string& port)
{
    return check_and_get_port(port) != -1;
}

int check_and_get_port(const std::string& port)
{
    if (port.empty())
        return -1;
    int number = 0;
    try {
        // std::stoi skips leading spaces and stops at the first non-digit, so " 22" gives 22 and
        // "80abc" gives 80; it throws on no digits or on a value beyond int.
        number = std::stoi(port);
    } catch (const std::exception&) {
        return -1;
    }
    return is_port_valid(number) ? number : -1;
}

bool is_ip_address_valid(const std::string& address)
{
    if (address.empty())
        return false;
    if (address == "localhost")
        return true;
    const std::vector<std::string> parts = split(address, '.');
    if (parts.size() != 4)
        return false;
    for (const std::string& part : parts) {
        for (const char c : part) {
            // The digit check runs before stoi, so a sign or space is refused here rather than
            // accepted by stoi's leniency.
            if (std::isdigit(static_cast<unsigned char>(c)) == 0)
                return false;
        }
        try {
            const int number = std::stoi(part);
            if (number < 0 || number > 255)
                return false;
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

}  // namespace util
