// framepusher-tls: the camera's HTTPS front (framepusher-tls --help).
#include <cstdio>
#include <string>

#include "certificate.h"
#include "endpoint.h"
#include "listener.h"
#include "options.h"
#include "policy.h"

namespace {

// Hands the status back so that a caller can report and leave in one return: 2 for a bad command
// line, 1 for a failure while running.
int fail(const std::string &error, int status)
{
    std::fprintf(stderr, "framepusher-tls: %s\n", error.c_str());
    return status;
}

int serve(const FrontOptions &o)
{
    Endpoint listen, to, redirect;
    const struct {
        const std::string &text;
        Endpoint &out;
        const char *name;
    } endpoints[] = {{o.listen, listen, "--listen"}, {o.to, to, "--to"}, {o.redirect, redirect, "--redirect"}};
    // Only --redirect can be empty here, since check_mode has refused a serve command without the
    // other two. Its Endpoint then stays unparsed, and run_front gets a null pointer instead.
    for (const auto &e : endpoints)
        if (!e.text.empty() && !parse_endpoint(e.text, e.out))
            return fail(std::string(e.name) + " takes ADDR:PORT with a numeric address, not '" + e.text + "'", 2);
    // The TLS configuration keeps pointers to the certificate, key and random generator beside it,
    // so the object must stay in place for as long as connections are served.
    static TlsServer server;
    std::string error;
    if (!tls_server_open(server, o.cert.c_str(), o.key.c_str(), error))
        return fail(error, 1);
    return run_front(server, o, listen, to, o.redirect.empty() ? nullptr : &redirect);
}

}  // namespace

int main(int argc, char **argv)
{
    FrontOptions o;
    std::string error, fingerprint;
    static TlsServer checked;
    if (!parse_front_options(argc, argv, o, error))
        return fail(error + " (framepusher-tls --help)", 2);
    switch (o.mode) {
    case FrontMode::help: std::fputs(front_usage().data(), stdout); return 0;
    case FrontMode::make_key:
        if (!make_key_and_cert(o.key, o.cert, o.names, fingerprint, error))
            return fail(error, 1);
        break;
    case FrontMode::fingerprint:
        // With --key, the pair is checked as the front would load it: an
        // owner's own files are refused before they are installed.
        if (!o.key.empty() && !tls_server_open(checked, o.cert.c_str(), o.key.c_str(), error))
            return fail(error, 1);
        if (!cert_fingerprint(o.cert, fingerprint, error))
            return fail(error, 1);
        break;
    case FrontMode::serve: return serve(o);
    }
    // Reached by the two modes that break out of the switch. The fingerprint goes alone to
    // standard output and errors to standard error, so a script can capture it.
    std::printf("%s\n", fingerprint.c_str());
    return 0;
}
