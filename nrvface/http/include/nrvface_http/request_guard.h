#pragma once

#include <string>
#include <vector>

namespace http {

// Keeps other web pages away from the connector. It acts with the
// administrator's session, and the administrator's own browser will send it
// whatever a foreign page asks (a text/plain JSON POST, an image load of
// "/close"), or reach it under a foreign name through DNS rebinding. Such a
// request carries the page's "Origin", or a "Host" naming the foreign name,
// and is refused before any handler runs.
//
// The two header names are matched without regard to case here (only here:
// the parser keeps its exact names), every occurrence counts, and a line
// "Origin:x" without the blank still counts as one, so no spelling slips by.
// A request without "Origin" passes the origin rule (the proxy and command
// line clients send none) unless a browser marks it as coming from another
// page ("Sec-Fetch-Site" other than "same-origin" or "none": an image or a
// link of a foreign page, which carries no "Origin"). A request whose
// request line names HTTP/1.1 must carry "Host", as HTTP/1.1 requires; one
// of HTTP/1.0, or whose line names no version, passes without it.
class request_guard {
public:
    // origins: the panel's own origins ("http://127.0.0.1:8080"), none to
    // refuse every "Origin"; hosts: the names "Host" may carry before its
    // port ("localhost", "127.0.0.1", "[::1]"; an IPv6 literal given without
    // brackets is taken with them). Both compared without regard to case.
    request_guard(std::vector<std::string> origins, std::vector<std::string> hosts);

    // True when the request text may be handled. Only the head counts: the
    // lines before the body, as the parser splits them.
    bool allows(const std::string& text) const;

    // The host part of a "Host" value: "[::1]" of "[::1]:80", "a" of "a:80".
    static std::string host_part(const std::string& value);

private:
    bool origin_allowed(const std::string& value) const;
    bool host_allowed(const std::string& value) const;

    std::vector<std::string> m_origins;
    std::vector<std::string> m_hosts;
};

}  // namespace http
