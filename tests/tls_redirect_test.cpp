// ctest label: unit
// The HTTPS front's plain port: every request gets a redirect to the HTTPS
// port, and nothing a client sends can point it at another host or add a
// line to the answer. Also the front's command line and its addresses, the
// other outside text it reads itself.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "endpoint.h"
#include "options.h"
#include "redirect.h"

namespace {

// Gives the Location value, or "" when the header is absent, so a refused request's answer
// compares equal to the "" in its table row. The header name is matched in exactly this spelling.
std::string location_of(const std::string &response)
{
    // The line end in front ties the match to the start of a line: the same words inside the
    // status line or another header's value are not taken for the header.
    const std::string key = "\r\nLocation: ";
    const size_t at = response.find(key);
    if (at == std::string::npos)
        return "";
    const size_t from = at + key.size();
    // With no line end after the value, find() gives npos, and npos - from is still more than what
    // remains, so substr() returns the rest instead of throwing.
    return response.substr(from, response.find("\r\n", from) - from);
}

std::string status_of(const std::string &response)
{
    // A response with no CRLF comes back whole, since find() then gives npos; a status line ended
    // by a bare newline therefore fails the comparison.
    return response.substr(0, response.find("\r\n"));
}

// Each header line of the answer, whatever it is.
std::vector<std::string> lines_of(const std::string &response)
{
    std::vector<std::string> lines;
    // No step in the loop head: `at` moves on at the end of the body. "A\r\nB\r\n\r\n" is read at
    // 0, 3 and 6; at 6 the line end comes at once, which ends the head with two lines.
    for (size_t at = 0; at < response.size();) {
        const size_t end = response.find("\r\n", at);
        // An empty line closes the head, so nothing after it is counted; a last piece without a
        // line end is not counted either.
        if (end == std::string::npos || end == at)
            break;
        lines.push_back(response.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

TEST(TlsRedirect, AnswersEveryRequestWithTheHttpsAddressOrRefusesIt)
{
    const std::string fallback = "192.168.1.5";
    // The rows fall into three outcomes. A usable Host is sent back without its port; a missing,
    // doubled or malformed one gives way to `fallback`. A target that cannot be kept becomes "/"
    // while the host stays. A malformed request line gets 400 and no Location.
    const struct {
        const char *what;
        // A std::string, because the TLS row holds zero bytes: its explicit length of 11 keeps
        // those behind the first zero, where a plain C string would end.
        std::string request;
        // The HTTPS port to send the client to: 443 is left out of the address, 8443 is written
        // into it.
        uint16_t port;
        const char *status;
        const char *location;  // "" where none belongs
    } cases[] = {
        {"the page, named host, default port", "GET / HTTP/1.1\r\nHost: cam.local\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://cam.local/"},
        {"the stream with its query, the plain port dropped",
         "GET /cgi-bin/framepusher?full HTTP/1.1\r\nHost: cam.local:80\r\n\r\n", 8443, "HTTP/1.1 301 Moved Permanently",
         "https://cam.local:8443/cgi-bin/framepusher?full"},
        {"an address as host, bare line ends", "HEAD /x HTTP/1.0\nHost: 10.0.0.7:8080\n\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://10.0.0.7/x"},
        {"an IPv6 host", "GET / HTTP/1.1\r\nhost: [2001:db8::5]:80\r\n\r\n", 443, "HTTP/1.1 301 Moved Permanently",
         "https://[2001:db8::5]/"},
        {"no Host: the address reached", "GET /a HTTP/1.0\r\n\r\n", 443, "HTTP/1.1 301 Moved Permanently",
         "https://192.168.1.5/a"},
        {"a host with a path in it", "GET / HTTP/1.1\r\nHost: evil.example/x\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://192.168.1.5/"},
        {"a host with a login in it", "GET / HTTP/1.1\r\nHost: cam@evil.example\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://192.168.1.5/"},
        {"a host with a header in it", "GET / HTTP/1.1\r\nHost: cam\rSet-Cookie: a=b\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://192.168.1.5/"},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://192.168.1.5/"},
        {"a port that is no number", "GET / HTTP/1.1\r\nHost: cam:8x\r\n\r\n", 443, "HTTP/1.1 301 Moved Permanently",
         "https://192.168.1.5/"},
        {"a label of 64", "GET / HTTP/1.1\r\nHost: " + std::string(64, 'a') + ".example\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://192.168.1.5/"},
        {"an absolute target: only the path form is kept", "GET http://evil.example/ HTTP/1.1\r\nHost: cam\r\n\r\n",
         443, "HTTP/1.1 301 Moved Permanently", "https://cam/"},
        {"a target with a control byte", "GET /a\x01z HTTP/1.1\r\nHost: cam\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://cam/"},
        {"a target of 2049", "GET /" + std::string(2048, 'a') + " HTTP/1.1\r\nHost: cam\r\n\r\n", 443,
         "HTTP/1.1 301 Moved Permanently", "https://cam/"},
        {"a line of two parts", "GET /\r\nHost: cam\r\n\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
        {"a version that is none", "GET / HTTQ/1.1\r\n\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
        {"a method with a blank too many", "GET  / HTTP/1.1\r\n\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
        {"a TLS hello on the plain port", std::string("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03", 11), 443,
         "HTTP/1.1 400 Bad Request", ""},
        {"nothing but a line end", "\r\n", 443, "HTTP/1.1 400 Bad Request", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = redirect_response(c.request, fallback, c.port);
        EXPECT_EQ(status_of(r), c.status);
        EXPECT_EQ(location_of(r), c.location);
        // The answer's lines are its own four or five, whatever came in.
        const std::vector<std::string> lines = lines_of(r);
        // The status line counts too, and Location is the fifth. A wrong count ends the whole test
        // here, so later rows do not run; the substr() below can then rely on more than four bytes
        // being there.
        ASSERT_EQ(lines.size(), c.location[0] ? 5U : 4U) << r;
        // lines_of() splits at CRLF alone, so a lone CR or LF taken over from a request would
        // still sit inside a line and is caught here. Bytes from 0x80 up fail whether char is
        // signed (below 0x20) or unsigned (above 0x7e).
        for (const auto &l : lines)
            for (const char ch : l)
                EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "a control byte in the answer's line: " << l;
        EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
    }
}

TEST(TlsRedirect, WithNeitherHostNorAddressRefuses)
{
    // The request line itself is good: with an address to fall back on, a request without Host is
    // redirected. The empty fallback alone makes this a 400.
    EXPECT_EQ(status_of(redirect_response("GET / HTTP/1.1\r\n\r\n", "", 443)), "HTTP/1.1 400 Bad Request");
}

TEST(TlsRedirect, KnowsWhenTheRequestHeadIsWhole)
{
    // A blank line completes the head, with CRLF or bare line ends; a finished header line, as in
    // the third row, is not enough.
    const struct {
        const char *head;
        bool whole;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"GET / HTTP/1.0\n\n", true},
        {"GET / HTTP/1.1\r\nHost: a\r\n", false},
        {"", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(request_head_complete(c.head), c.whole) << c.head;
}

TEST(TlsOptions, TakesWholeCommandLinesAndRefusesTheRest)
{
    const struct {
        std::vector<const char *> args;
        bool ok;
        // Compared just where `ok` is true; in the refused rows it is filler.
        FrontMode mode;
    } cases[] = {
        {{"--listen", "0.0.0.0:443", "--to", "127.0.0.1:8080", "--cert", "c", "--key", "k"}, true, FrontMode::serve},
        {{"--help"}, true, FrontMode::help},
        {{"--make-key", "k", "--make-cert", "c", "--name", "cam"}, true, FrontMode::make_key},
        {{"--fingerprint", "c"}, true, FrontMode::fingerprint},
        {{"--listen", "0.0.0.0:443", "--to", "127.0.0.1:8080", "--cert", "c"}, false, FrontMode::serve},
        {{"--make-key", "k"}, false, FrontMode::make_key},
        {{"--make-key", "k", "--make-cert", "c", "--fingerprint", "c"}, false, FrontMode::make_key},
        {{"--listen", "0.0.0.0:443", "--to", "127.0.0.1:8080", "--cert", "c", "--key", "k", "--name", "x"},
         false,
         FrontMode::serve},
        {{"--listen", "0.0.0.0:443", "--to", "127.0.0.1:8080", "--cert", "c", "--key", "k", "--max", "0"},
         false,
         FrontMode::serve},
        {{"--listen", "0.0.0.0:443", "--to", "127.0.0.1:8080", "--cert", "c", "--key", "k", "--max", "9x"},
         false,
         FrontMode::serve},
        {{"--listen", "0.0.0.0:443", "--to", "127.0.0.1:8080", "--cert", "c", "--key", ""}, false, FrontMode::serve},
        {{"--listen"}, false, FrontMode::serve},
        {{"--bogus", "1"}, false, FrontMode::serve},
    };
    for (const auto &c : cases) {
        // The parser skips or expects a program name in front. No null pointer follows the last
        // argument, unlike in main(), so the count passed is the only bound, which matters for the
        // row where "--listen" has no value.
        std::vector<const char *> argv = {"framepusher-tls"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        FrontOptions o;
        std::string error;
        const bool ok = parse_front_options(static_cast<int>(argv.size()), argv.data(), o, error);
        std::string line;
        for (const char *a : c.args)
            line += std::string(a) + " ";
        EXPECT_EQ(ok, c.ok) << line << error;
        // Success and an error text exclude each other: every refusal must say why, and an
        // accepted line must leave `error` empty.
        EXPECT_EQ(ok, error.empty()) << line;
        if (ok) {
            EXPECT_EQ(o.mode, c.mode) << line;
        }
    }
}

TEST(TlsOptions, ParsesNumericAddressesOnly)
{
    // Ports run from 1 to 65535 in plain digits, so 0, 65536 and "+80" are refused. An IPv6
    // address needs brackets, as in "::1:443" the port could not be told from the address, and the
    // brackets stay in the host text.
    const struct {
        const char *text;
        bool ok;
        const char *host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"0.0.0.0:443", true, "0.0.0.0", 443},
        {"[::]:443", true, "[::]", 443},
        {"[2001:db8::5]:65535", true, "[2001:db8::5]", 65535},
        {"localhost:80", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"::1:443", false, "", 0},
        {"127.0.0.1:+80", false, "", 0},
        {"[::1]:", false, "", 0},
        {"256.0.0.1:80", false, "", 0},
    };
    for (const auto &c : cases) {
        Endpoint e;
        EXPECT_EQ(parse_endpoint(c.text, e), c.ok) << c.text;
        if (c.ok) {  // braced: the macros hide an if
            EXPECT_EQ(endpoint_host(e), c.host) << c.text;
            EXPECT_EQ(endpoint_port(e), c.port) << c.text;
        }
    }
}

}  // namespace
