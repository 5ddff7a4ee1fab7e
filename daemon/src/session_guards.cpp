/*
 * Each guard returns an empty code to let a call through, or the nrvctl code the refusal is
 * answered with; caller_uid wraps the session's bus query of the caller's uid in an optional.
 */
#include "session_guards.h"

#include <string>

#include "nrvctl_error.h"

namespace guard {

std::error_code open(transfer_session& session)
{
    return session.is_opened() ? std::error_code() : make_error_code(nrvctl_error::session_not_open);
}

std::error_code administrator(transfer_session& session)
{
    return session.is_opened() && session.is_accessed() ? std::error_code()
                                                        : make_error_code(nrvctl_error::session_not_open);
}

std::error_code open_secured(transfer_session& session)
{
    // An unopened session is answered as not open, before the protocol is asked whether it is
    // secured.
    if (auto refused = open(session))
        return refused;
    return session.protocol().is_session_secured() ? std::error_code()
                                                   : make_error_code(nrvctl_error::session_not_secured);
}

std::error_code not_opened(const transfer_session_safe& session)
{
    // The inverse test: only a session not yet opened passes.
    return session.is_opened() ? make_error_code(nrvctl_error::session_already_open) : std::error_code();
}

}  // namespace guard

std::optional<uid_t> caller_uid(transfer_session_safe& session)
{
    uid_t uid = 0;
    std::error_code ec;
    // Any failed query becomes an empty result, and its error is dropped.
    if (!session.caller_uid(uid, ec))
        return std::nullopt;
    return uid;
}
