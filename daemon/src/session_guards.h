#pragma once

#include <sys/types.h>

#include <optional>
#include <system_error>

#include "session/transfer_session.h"

// Who may ask what. A guard gives an empty code to let a call through and
// the code to answer otherwise. Access is granted at SetupComplete to an
// administrator's session only, so "administrator" needs no look-up.
namespace guard {

// is_opened, else "nrvctl" 8192.
std::error_code open(transfer_session& session);
// is_opened and is_accessed, else 8192.
std::error_code administrator(transfer_session& session);
// open, then a secured protocol, else 8195.
std::error_code open_secured(transfer_session& session);
// Not opened, else 8193: GetContainer's own test, which runs after its
// name look-up.
std::error_code not_opened(const transfer_session_safe& session);

}  // namespace guard

// The Unix uid of the caller of the call being served, as the bus reports
// it; empty when the bus cannot tell (the caller has left). The session
// asks the bus once and keeps the answer.
std::optional<uid_t> caller_uid(transfer_session_safe& session);
