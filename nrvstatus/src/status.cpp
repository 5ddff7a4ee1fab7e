/*
 * Talks to the proxy for nrvstatus and renders its answers. show_status asks GetType first, then
 * GetList for an administrator or GetInfo for a user, and prints tables built with printer from
 * EntryInfo records. get_connector_info asks GetConnectorState and reports the web connector's
 * state. A request with no reply at all (an error that isn't a remote error record) ends as
 * `other`; a refused or malformed answer ends as service_error.
 */
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "client/printing.h"
#include "client/program.h"
#include "client/session_iface.h"
#include "client/tool_outcome.h"
#include "foundation/cast.h"
#include "foundation/i18n.h"
#include "foundation/serializer.h"
#include "foundation/util.h"
#include "nrvstatus.h"
#include "nrvstatus/lists.h"
#include "printer/printer.h"
#include "session/transfer_error.h"

namespace nrvstatus {

namespace {

using foundation::tr;
namespace in = dbus_iface::session;

// One margin shared by all three tables, so they line up alike.
constexpr int margin = 1;

void print_table(const std::string& text)
{
    std::fputs(text.c_str(), stdout);
}

// A request that got no answer at all: the bus or the proxy failed.
retcode transport_failure(const std::error_code& ec)
{
    print_error(retcode_to_string(retcode::other), ec.message());
    return retcode::other;
}

bool is_transport_failure(const std::error_code& ec)
{
    // An empty ec, or a peer's error record, is not a transport failure; any other error means the
    // request got no reply.
    return ec && !remote::is_remote_error(ec);
}

}  // namespace

std::string stringify_size(std::uint64_t size)
{
    // E.g. 1610612736 bytes is 1536 MiB, whose whole part reaches 1024, so it prints "1.50 Gb";
    // 524288 bytes prints "0.50 Mb".
    const float mebibytes = static_cast<float>(size) / 1048576.0F;
    std::ostringstream out;
    out << std::fixed << std::setprecision(2);
    // The integer cut decides the unit, so 1023.999 MiB stays in Mb and prints as "1024.00 Mb".
    if (static_cast<std::uint64_t>(mebibytes) >= 1024)
        out << mebibytes / 1024.0F << ' ' << tr("Gb");
    else
        out << mebibytes << ' ' << tr("Mb");
    return out.str();
}

std::string status_to_str(int status)
{
    // Any unlisted value, negatives included, reads "Unknown status".
    switch (status) {
    case 0:
        return tr("null");
    case 1:
        return tr("Created");
    case 2:
        return tr("Mounted");
    case 3:
        return tr("Unmounted");
    default:
        return tr("Unknown status");
    }
}

entry_cells cells_of(const EntryInfo& entry)
{
    entry_cells cells;
    cells.name = entry.name;
    cells.date = util::print_time_iso_8601(entry.container_time);
    // An empty path means no disk was created, so a label takes its place.
    cells.path = entry.disk.path.empty() ? std::string(tr("Disk not created")) : entry.disk.path;
    // The state of a disk without a size is not shown: there is no disk yet.
    const bool sized = entry.disk.size != 0;
    cells.size = sized ? stringify_size(entry.disk.size) : "-";
    cells.status = sized ? status_to_str(static_cast<int>(entry.disk.status)) : "-";
    return cells;
}

std::string admin_list_text(const std::vector<EntryInfo>& admins)
{
    // The administrators' table keeps only the name and date cells; the disk cells computed for
    // each entry are dropped.
    printer<std::string, std::string> table({tr("Admin name"), tr("UCC creation date")}, margin);
    for (const EntryInfo& entry : admins) {
        entry_cells cells = cells_of(entry);
        table.add_row(std::move(cells.name), std::move(cells.date));
    }
    return table.print();
}

std::string user_list_text(const std::vector<EntryInfo>& users)
{
    // An empty users' list becomes one line of text instead of a table.
    if (users.empty())
        return std::string(tr("User's list is empty")) + "\n";
    printer<std::string, std::string, std::string, std::string, std::string> table(
        {tr("User name"), tr("UCC creation date"), tr("Disk path"), tr("Disk size"), tr("Disk status")}, margin);
    for (const EntryInfo& entry : users) {
        entry_cells cells = cells_of(entry);
        table.add_row(std::move(cells.name), std::move(cells.date), std::move(cells.path), std::move(cells.size),
                      std::move(cells.status));
    }
    return table.print();
}

std::string user_text(const EntryInfo& entry)
{
    // The user's own view is a users' row without the name column.
    printer<std::string, std::string, std::string, std::string> table(
        {tr("UCC creation date"), tr("Disk path"), tr("Disk size"), tr("Disk status")}, margin);
    entry_cells cells = cells_of(entry);
    table.add_row(std::move(cells.date), std::move(cells.path), std::move(cells.size), std::move(cells.status));
    return table.print();
}

bool parse_connector_status(const std::vector<unsigned char>& payload, connector_status& status)
{
    Serializer items;
    items.deserialize(payload);
    // The state item must be exactly four bytes; a different size, or no items at all, is
    // malformed.
    if (items.size() < 1 || items[0].size() != sizeof(std::int32_t))
        return false;
    status.state = cast::to_integer<std::int32_t>(items[0]);
    // A state other than 0 needs no more items, so anything after the first is ignored.
    if (status.state != 0)
        return true;
    // Only a connector that listens says where.
    if (items.size() < 3 || items[2].size() != sizeof(std::int32_t))
        return false;
    status.address = cast::to_string(items[1]);
    status.port = cast::to_integer<std::int32_t>(items[2]);
    return true;
}

retcode report_connector(const connector_status& status)
{
    // States 1 and 2 are reports too, so both exit with success: state 2 prints "nrvface is not
    // running" and returns success.
    switch (status.state) {
    case 0:
        print_message(std::string(tr("nrvface listening on")) + " " + status.address + " " + tr("port") + " " +
                      std::to_string(status.port));
        return retcode::success;
    case 1:
        print_message(tr("nrvface is running"));
        return retcode::success;
    case 2:
        print_message(tr("nrvface is not running"));
        return retcode::success;
    default:
        // A state the proxy never sends is a failure of the service, not a
        // report to pass off as success.
        print_error(tr("Response status is invalid"));
        return retcode::service_error;
    }
}

bool parse_response(const remote::reply& answer, const std::error_code& ec)
{
    // A reply counts only with no error and a non-empty payload; an error shows its own message.
    if (!ec && !answer.payload.empty())
        return true;
    // An answer without a payload and without an error record carries
    // nothing to show: a malformed reply.
    const std::error_code reported = ec ? ec : make_error_code(transfer_error::bad_data_format);
    print_error(retcode_to_string(retcode::service_error), reported.message());
    return false;
}

unsigned parse_type(const remote::reply& answer, const std::error_code& ec)
{
    // Here ec can only be a peer's error record, because show_status returns on transport failures
    // before calling this.
    if (ec) {
        print_error(retcode_to_string(retcode::service_error), ec.message());
        return 0;
    }
    // Any other type decodes to 0.
    const auto type = cast::to_integer<unsigned>(answer.payload);
    return type == session_type::admin || type == session_type::user ? type : 0;
}

retcode print_lists(const std::vector<unsigned char>& payload)
{
    // get_lists gives the users first; either half empty ends as `other` before anything is
    // printed.
    const auto [users, admins] = status_lists::get_lists(payload);
    if (users.empty() || admins.empty()) {
        print_error(retcode_to_string(retcode::other));
        return retcode::other;
    }
    // The administrators' table comes first, then a blank line, then the users'.
    print_table(admin_list_text(status_lists::read_entries(admins)));
    println();
    print_table(user_list_text(status_lists::read_entries(users)));
    return retcode::success;
}

retcode print_own_entry(const std::vector<unsigned char>& payload)
{
    EntryInfo entry;
    entry.deserialize(payload);
    // A banner and a blank line come before the user's one-row table.
    print_message(tr("User's session is open"));
    println();
    print_table(user_text(entry));
    return retcode::success;
}

retcode get_connector_info(transfer_protocol& protocol)
{
    std::error_code ec;
    const remote::reply answer = remote::call(protocol, in::service::get_connector_state(), ec);
    return report_connector_reply(answer, ec);
}

retcode report_connector_reply(const remote::reply& answer, const std::error_code& ec)
{
    // Only a success carries the state: any other answer without an error
    // record, like one whose items are missing, is a malformed reply and no
    // report of a connector.
    const tool_outcome::verdicts<retcode> verdicts{retcode::other, retcode::service_error, retcode::service_error,
                                                   retcode::service_error, retcode::success};
    // tool_outcome::read turns the answer and ec into one of the verdicts' codes; only success
    // goes on to the payload.
    const retcode code = tool_outcome::read(verdicts, answer, ec);
    connector_status status;
    // A success whose payload lacks the items its state needs falls through to the error path.
    if (code == retcode::success && parse_connector_status(answer.payload, status))
        return report_connector(status);
    // Without an error the message is "Bad data format", and a success that failed to parse is
    // reported as service_error. E.g. state 0 without a port item gives service_error.
    const std::error_code shown = ec ? ec : make_error_code(transfer_error::bad_data_format);
    return tool_outcome::reported(proxy_codes, code == retcode::success ? retcode::service_error : code, shown);
}

retcode show_status(transfer_protocol& protocol)
{
    std::error_code ec;
    // GetType must come first: it decides whether GetList or GetInfo is asked next.
    const remote::reply typed = remote::call(protocol, in::info::get_type(), ec);
    if (is_transport_failure(ec))
        return transport_failure(ec);
    const unsigned type = parse_type(typed, ec);
    // A 0 type, whether from an error reply already reported by parse_type or from an unknown
    // value, adds "Invalid response" and ends as service_error.
    if (type != session_type::admin && type != session_type::user) {
        print_error(tr("Invalid response"));
        return retcode::service_error;
    }

    const bool admin = type == session_type::admin;
    const remote::reply answer =
        admin ? remote::call(protocol, in::status::get_list(), ec) : remote::call(protocol, in::status::get_info(), ec);
    // The second request gets the same checks: no reply ends as `other`, and an error record or
    // empty payload ends as service_error.
    if (is_transport_failure(ec))
        return transport_failure(ec);
    if (!parse_response(answer, ec))
        return retcode::service_error;
    // Both printers give success, except print_lists when the payload doesn't hold two non-empty
    // lists.
    return admin ? print_lists(answer.payload) : print_own_entry(answer.payload);
}

}  // namespace nrvstatus
