#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "client/printing.h"
#include "client/proxy_session.h"
#include "client/remote_call.h"

// How the command-line tools that work through the caller's session proxy
// end a step: the plain session opened or the reason it was not, a reply
// read into one of the tool's return codes, and the line that reports a
// failed step. The ways are the same for every tool; what differs is data:
// each tool names which of its codes stands for which failure, and, per
// request, which code each kind of reply gets.
namespace tool_outcome {

// A tool's codes for the failures any run through the proxy may meet, and
// the text of each of its codes (the tool's retcode_to_string).
template <typename Code>
struct codes {
    Code success;
    Code session_not_open;  // nobody serves the caller's proxy name
    Code service_error;     // the answer carries the peer's error record
    Code other;             // the connection, Start or an exchange failed
    std::string (*text)(Code);
};

// The code a request gives for each verdict of remote::classify.
template <typename Code>
struct verdicts {
    Code exchange_failed;
    Code refused;
    Code bare_failure;
    Code other_status;
    Code done;
};

// A request whose answer is a yes or no is done by any answer but an error
// or a bare failure (GetReady answers true).
template <typename Code>
constexpr verdicts<Code> done_unless_refused(const codes<Code>& tool)
{
    return {tool.other, tool.service_error, tool.service_error, tool.success, tool.success};
}

// A request that makes something (a user, a disk) is done only by success:
// a bare failure, which carries no message, made nothing.
template <typename Code>
constexpr verdicts<Code> done_only(const codes<Code>& tool)
{
    return {tool.other, tool.service_error, tool.other, tool.other, tool.success};
}

// A request whose payload the tool judges itself: every answer without an
// error goes on to that judgement, a refusal gives `refused`.
template <typename Code>
constexpr verdicts<Code> payload_judged(const codes<Code>& tool, Code refused)
{
    return {tool.other, refused, tool.success, tool.success, tool.success};
}

template <typename Code>
Code read(const verdicts<Code>& map, const remote::reply& answer, const std::error_code& ec)
{
    switch (remote::classify(answer, ec)) {
    case remote::verdict::exchange_failed:
        return map.exchange_failed;
    case remote::verdict::refused:
        return map.refused;
    case remote::verdict::bare_failure:
        return map.bare_failure;
    case remote::verdict::other_status:
        return map.other_status;
    case remote::verdict::done:
        break;
    }
    return map.done;
}

// The report of a failed step on standard error: the code's text and ": "
// and the error's message for `other` and `service_error` when there is an
// error to show, else "Error: " and the code's text. A refusal without an
// error record has no message to show.
template <typename Code>
void report(const codes<Code>& tool, Code code, const std::error_code& ec)
{
    if (ec && (code == tool.other || code == tool.service_error))
        print_error(tool.text(code), ec.message());
    else
        print_error(tool.text(code));
}

// The code as a step ends with it: a failure reported, the code returned.
template <typename Code>
Code reported(const codes<Code>& tool, Code code, const std::error_code& ec)
{
    if (code != tool.success)
        report(tool, code, ec);
    return code;
}

// What a tool makes of one request's reply and its code.
template <typename Code>
using judge = Code (*)(const remote::reply& answer, const std::error_code& ec);

// One request of the open session, without or with a payload, its reply
// judged by the tool and a failure reported: success or the failure's code.
template <typename Code>
Code ask(transfer_protocol& protocol, dbus_iface::iface&& method, judge<Code> outcome, const codes<Code>& tool)
{
    std::error_code ec;
    const remote::reply answer = remote::call(protocol, std::move(method), ec);
    return reported(tool, outcome(answer, ec), ec);
}

template <typename Code>
Code ask(transfer_protocol& protocol, dbus_iface::iface&& method, const bytes& payload, judge<Code> outcome,
         const codes<Code>& tool)
{
    std::error_code ec;
    const remote::reply answer = remote::call(protocol, std::move(method), payload, ec);
    return reported(tool, outcome(answer, ec), ec);
}

// Connects and sends Start: `success` when the session stands, else the
// tool's code for the failure (ec holds its error), unreported.
template <typename Code>
Code open(proxy_session& session, const codes<Code>& tool, std::error_code& ec)
{
    switch (session.open(ec)) {
    case proxy_session::outcome::open:
        return tool.success;
    case proxy_session::outcome::no_proxy:
        return tool.session_not_open;
    case proxy_session::outcome::failed:
        break;
    }
    return tool.other;
}

// The same with the failure reported.
template <typename Code>
Code open_or_report(proxy_session& session, const codes<Code>& tool)
{
    std::error_code ec;
    const Code code = open(session, tool, ec);
    return reported(tool, code, ec);
}

}  // namespace tool_outcome
