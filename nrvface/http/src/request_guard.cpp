#include "nrvface_http/request_guard.h"

#include <strings.h>

#include <algorithm>

#include "foundation/secret.h"
#include "foundation/util.h"
#include "nrvface_http/request.h"

namespace http {

namespace {

bool same_text(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool listed(const std::vector<std::string>& names, const std::string& name)
{
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return same_text(n, name); });
}

// Whether the request line names HTTP/1.1 as the parser reads it: a line
// without its three words keeps no version of its own.
bool names_http_1_1(const std::string& request_line)
{
    std::vector<std::string> words = util::split(request_line, ' ');
    const bool named = words.size() >= 3 && parser::get_protocol(words[2]) == static_cast<int>(protocol::http_1_1);
    // A head cut off before its first line break is also the body.
    for (auto& word : words)
        foundation::wipe(word);
    return named;
}

}  // namespace

request_guard::request_guard(std::vector<std::string> origins, std::vector<std::string> hosts)
    : m_origins(std::move(origins)), m_hosts(std::move(hosts))
{
    for (auto& host : m_hosts) {
        if (host.find(':') != std::string::npos && !host.starts_with("["))
            host = "[" + host + "]";
    }
}

std::string request_guard::host_part(const std::string& value)
{
    const std::string host = trim(value);
    if (host.starts_with("[")) {
        const std::size_t close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    return host.substr(0, host.find(':'));
}

bool request_guard::origin_allowed(const std::string& value) const
{
    return listed(m_origins, trim(value));
}

bool request_guard::host_allowed(const std::string& value) const
{
    return listed(m_hosts, host_part(value));
}

bool request_guard::allows(const std::string& text) const
{
    std::vector<std::string> lines = split_request(text);
    bool allowed = true;
    bool with_origin = false;
    bool with_host = false;
    bool from_other_page = false;
    for (std::size_t i = 0; allowed && i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = line.substr(0, colon);
        const std::string value = line.substr(colon + 1);
        if (same_text(name, "Origin")) {
            allowed = origin_allowed(value);
            with_origin = true;
        } else if (same_text(name, "Host")) {
            allowed = host_allowed(value);
            with_host = true;
        } else if (same_text(name, "Sec-Fetch-Site")) {
            const std::string site = trim(value);
            from_other_page = from_other_page || !(same_text(site, "same-origin") || same_text(site, "none"));
        }
    }
    // A browser sends no Origin with an image or a link's GET, but says
    // where it comes from: another page's request must show the panel's
    // origin.
    allowed = allowed && (with_origin || !from_other_page);
    // HTTP/1.1 makes "Host" mandatory and its absence a bad request; an
    // HTTP/1.0 client may leave it out.
    allowed = allowed && (with_host || !names_http_1_1(lines.front()));
    for (auto& line : lines)
        foundation::wipe(line);
    return allowed;
}

}  // namespace http
