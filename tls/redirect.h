// The plain HTTP port's one answer: a redirect to the same path on the
// HTTPS port. The request is the only outside input the front reads before
// the TLS library does, so the parser trusts none of it: the Host header
// is kept only when it is a plain host name or address (else the address the
// client reached stands in), and the path only when it is visible ASCII,
// so neither can send the viewer elsewhere or add a header.
#pragma once

#include <stdint.h>
#include <string>
#include <string_view>

// The most of a request the port reads; a request head past it is answered
// from what arrived.
constexpr size_t redirect_request_max_bytes = 4096;

// Whether `head` holds a whole request head (its blank line has come).
bool request_head_complete(std::string_view head);

// The whole response to `request`: "301 Moved Permanently" to
// https://HOST[:https_port]/PATH, where HOST is the request's own Host when
// it is sound, else `fallback_host`; "400 Bad Request" when the request line
// is not one.
std::string redirect_response(std::string_view request, std::string_view fallback_host, uint16_t https_port);

// The Host header's host part when it is a sound host name, IPv4 address or
// bracketed IPv6 address (with an optional sound port, dropped), else "".
std::string sound_host(std::string_view host_header);
