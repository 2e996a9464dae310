#include "redirect.h"

namespace {

constexpr size_t target_max_bytes = 2048;
constexpr size_t host_max_bytes = 253;

bool is_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Host names of letters, digits and hyphens in dot-separated labels of 1 to
// 63 (RFC 1123), which also takes dotted IPv4 addresses.
bool is_host_name(std::string_view s)
{
    if (s.empty() || s.size() > host_max_bytes)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '.') {
            if (label == 0 || s[i - 1] == '-')
                return false;
            label = 0;
        } else if (is_alnum(c) || (c == '-' && label > 0)) {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
    }
    return label > 0 && s.back() != '-';
}

// A bracketed IPv6 literal: hexadecimal digits, colons and the dots of an
// embedded IPv4 address, no zone.
bool is_ipv6_literal(std::string_view s)
{
    if (s.size() < 4 || s.size() > 47 || s.front() != '[' || s.back() != ']')
        return false;
    for (const char c : s.substr(1, s.size() - 2))
        if (!(is_alnum(c) && (c <= '9' || (c | 0x20) <= 'f')) && c != ':' && c != '.')
            return false;
    return s.find(':') != std::string_view::npos;
}

bool is_token_char(char c)
{
    constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    return is_alnum(c) || extra.find(c) != std::string_view::npos;
}

// The request target, when it is origin-form of visible ASCII only.
bool is_sound_target(std::string_view t)
{
    if (t.empty() || t.size() > target_max_bytes || t.front() != '/')
        return false;
    for (const char c : t)
        if (c < 0x21 || c > 0x7e)
            return false;
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20))
            return false;
    return true;
}

struct RequestLine {
    std::string_view method, target, version;
};

// "METHOD SP TARGET SP HTTP/x.y", each part split off at single blanks.
bool split_request_line(std::string_view line, RequestLine &out)
{
    const size_t a = line.find(' ');
    const size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
        return false;
    out = {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    if (out.method.empty())
        return false;
    for (const char c : out.method)
        if (!is_token_char(c))
            return false;
    return out.version.size() == 8 && out.version.substr(0, 5) == "HTTP/";
}

// The value of the one Host header among the lines after the request line;
// "" when there is none, or more than one (which RFC 9112 calls an error).
std::string_view host_header(std::string_view headers)
{
    std::string_view found;
    int count = 0;
    while (!headers.empty()) {
        const size_t end = headers.find('\n');
        std::string_view line = headers.substr(0, end);
        headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            break;
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), "host")) {
            found = trim(line.substr(colon + 1));
            ++count;
        }
    }
    return count == 1 ? found : std::string_view();
}

std::string response(std::string_view status, std::string_view location)
{
    std::string r = "HTTP/1.1 ";
    r += status;
    r += "\r\n";
    if (!location.empty()) {
        r += "Location: ";
        r += location;
        r += "\r\n";
    }
    // Not cached: a camera whose owner turns HTTPS off again must not stay
    // redirected in every browser that once came.
    r += "Cache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return r;
}

}  // namespace

bool request_head_complete(std::string_view head)
{
    return head.find("\r\n\r\n") != std::string_view::npos || head.find("\n\n") != std::string_view::npos;
}

std::string sound_host(std::string_view h)
{
    std::string_view host = h;
    const size_t bracket = h.rfind(']');
    const size_t colon = h.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view port = h.substr(colon + 1);
        if (!is_digits(port) || port.size() > 5)
            return "";
        host = h.substr(0, colon);
    }
    if (is_host_name(host) || is_ipv6_literal(host))
        return std::string(host);
    return "";
}

std::string redirect_response(std::string_view request, std::string_view fallback_host, uint16_t https_port)
{
    const size_t eol = request.find('\n');
    if (eol == std::string_view::npos)
        return response("400 Bad Request", "");
    std::string_view line = request.substr(0, eol);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    RequestLine rl;
    if (!split_request_line(line, rl))
        return response("400 Bad Request", "");
    std::string host = sound_host(host_header(request.substr(eol + 1)));
    if (host.empty())
        host = fallback_host;
    if (host.empty())
        return response("400 Bad Request", "");
    // Appended piece by piece: g++ 12 takes its own inlined "+" of a short
    // literal and a string for an overlapping copy (GCC bug 105329).
    std::string location = "https://";
    location.append(host);
    if (https_port != 443)
        location.append(":").append(std::to_string(https_port));
    location.append(is_sound_target(rl.target) ? rl.target : std::string_view("/"));
    return response("301 Moved Permanently", location);
}
