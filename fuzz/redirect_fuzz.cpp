// Coverage-guided fuzzing of the HTTPS front's plain port: the one place
// where the front reads a client's bytes itself, before any TLS. Whatever
// arrives, the answer is a redirect to a sound host on the HTTPS port or a
// refusal, of the answer's own lines only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "redirect.h"

namespace {

constexpr std::string_view fallback = "192.0.2.1";

[[noreturn]] void fail(const char *what, const std::string &response)
{
    std::printf("redirect_fuzz: %s\n%s\n", what, response.c_str());
    std::abort();
}

bool printable(std::string_view s)
{
    for (const char c : s)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

void check(const std::string &r, uint16_t port)
{
    const bool moved = r.starts_with("HTTP/1.1 301 Moved Permanently\r\n");
    if (!moved && !r.starts_with("HTTP/1.1 400 Bad Request\r\n"))
        fail("neither a redirect nor a refusal", r);
    size_t lines = 0, at = 0;
    std::string_view location;
    for (;;) {
        const size_t end = r.find("\r\n", at);
        if (end == std::string::npos)
            fail("an answer that does not end its lines", r);
        const std::string_view line(r.data() + at, end - at);
        at = end + 2;
        if (line.empty())
            break;
        if (!printable(line))
            fail("a control byte in a line of the answer", r);
        if (line.starts_with("Location: "))
            location = line.substr(10);
        ++lines;
    }
    if (at != r.size() || lines != (moved ? 5U : 4U))
        fail("lines that are not the answer's own", r);
    if (!moved)
        return;
    if (!location.starts_with("https://"))
        fail("a redirect that is not to HTTPS", r);
    // The host ends where the port or the path begins, and is one the
    // front accepts as it is, or the address reached.
    std::string_view rest = location.substr(8);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos)
        fail("a redirect without a path", r);
    std::string_view host = rest.substr(0, slash);
    const std::string port_text = ":" + std::to_string(port);
    if (port != 443) {
        if (!host.ends_with(port_text))
            fail("a redirect to another port", r);
        host.remove_suffix(port_text.size());
    }
    if (host != fallback && sound_host(host) != host)
        fail("a redirect to a host the front would not accept", r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose the HTTPS port, the rest is the request.
    const uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const std::string_view request(reinterpret_cast<const char *>(data + 2), size - 2);
    check(redirect_response(request.substr(0, redirect_request_max_bytes), fallback, port == 0 ? 443 : port),
          port == 0 ? 443 : port);
    const std::string host = sound_host(request);
    if (!printable(host) || host.size() > request.size())
        fail("a host that is not of the header's own bytes", host);
    return 0;
}
