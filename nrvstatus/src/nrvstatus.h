#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "client/remote_call.h"
#include "client/tool_outcome.h"
#include "database/entry_info.h"
#include "session/transfer_protocol.h"

// The service's state for the owner of the session proxy: the tables of
// administrators and users (an administrator), the caller's own entry (a
// user), or whether the web connector runs (--check-web).
namespace nrvstatus {

enum class retcode : int {
    success = 0,
    invalid_option = 1,
    session_not_open = 2,
    service_error = 3,
    other = 4,
};

std::string retcode_to_string(retcode code);
retcode& operator++(retcode& code);
std::string print_all_codes();
// Which of the codes stands for which failure of a run through the proxy.
inline constexpr tool_outcome::codes<retcode> proxy_codes{retcode::success, retcode::session_not_open,
                                                          retcode::service_error, retcode::other, retcode_to_string};

struct AppContext {
    bool check_web = false;
};

// The options into the context; the exit status when the run ends there,
// -1 to go on.
int parse_args(int argc, char* argv[], AppContext& context);

// nrvstatus writes its messages to standard output.
void print_message(const std::string& text);
void println();

// Mebibytes, or gibibytes from 1024 Mb on, with 2 decimals.
std::string stringify_size(std::uint64_t size);
std::string status_to_str(int status);

// The cells of one entry as the tables show them.
struct entry_cells {
    std::string name;
    std::string date;
    std::string path;
    std::string size;
    std::string status;
};
entry_cells cells_of(const EntryInfo& entry);

// The three tables, rendered; the users' list without an element is the
// line "User's list is empty" instead.
std::string admin_list_text(const std::vector<EntryInfo>& admins);
std::string user_list_text(const std::vector<EntryInfo>& users);
std::string user_text(const EntryInfo& entry);

// GetConnectorState's payload: the state, and the address and the port
// where the state is 0 (running). False when an item the state needs is
// missing or not of its size.
struct connector_status {
    std::int32_t state = 0;
    std::string address;
    std::int32_t port = 0;
};
bool parse_connector_status(const std::vector<unsigned char>& payload, connector_status& status);
// Prints what the state says and gives the exit code.
retcode report_connector(const connector_status& status);
// GetConnectorState's reply and its code: the report and the exit code. A
// failed exchange gives `other` with its message; an error record, another
// status than success, or a payload without the items its state needs give
// the service error with the peer's message or "Bad data format".
retcode report_connector_reply(const remote::reply& answer, const std::error_code& ec);

// An answered request's payload; an error reply or an empty payload prints
// the service error and gives false.
bool parse_response(const remote::reply& answer, const std::error_code& ec);
// GetType's session type: 0xFF00, 0xFF0F, or 0 (after the service error
// line for an error reply).
unsigned parse_type(const remote::reply& answer, const std::error_code& ec);
// GetList's payload to the two tables on standard output.
retcode print_lists(const std::vector<unsigned char>& payload);
// GetInfo's payload to the user's view on standard output.
retcode print_own_entry(const std::vector<unsigned char>& payload);

// The steps after the proxy session is open.
retcode get_connector_info(transfer_protocol& protocol);
retcode show_status(transfer_protocol& protocol);

}  // namespace nrvstatus
