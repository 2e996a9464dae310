/*
 * Turns the command line into a FrontOptions in two steps: a loop takes the arguments as option
 * and value pairs, then check_mode decides which mode they ask for and whether it has what it
 * needs. Plain texts and bounded numbers go through tables of member pointers, while options that
 * select a mode or may repeat are handled in the loop itself. Values are stored before the whole
 * line has been judged, so the fields count only when the result is true.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view usage_text =
    "Usage: framepusher-tls --listen ADDR:PORT --to ADDR:PORT --cert FILE --key FILE\n"
    "                       [--redirect ADDR:PORT] [--max N] [--handshake-seconds S] [--idle-seconds S]\n"
    "       framepusher-tls --make-key FILE --make-cert FILE [--name HOST]...\n"
    "       framepusher-tls --fingerprint FILE [--key FILE]\n"
    "\n"
    "The camera's HTTPS front: accepts TLS 1.2 connections on --listen (ECDHE key\n"
    "exchange, ChaCha20-Poly1305 or AES-GCM only) and relays each, once its\n"
    "handshake is done, to the web server at --to (busybox httpd on 127.0.0.1).\n"
    "  --cert FILE, --key FILE  the certificate (chain) and its private key, PEM\n"
    "  --redirect ADDR:PORT     answer plain HTTP there with a redirect to the HTTPS port\n"
    "  --max N                  connections at once on each port, past it new ones\n"
    "                           are closed (default 16, 1 to 1024)\n"
    "  --handshake-seconds S    time a client has to finish its handshake (default 10)\n"
    "  --idle-seconds S         a connection on which nothing moves for S seconds is\n"
    "                           closed (default 60)\n"
    "ADDR is an IPv4 address or an IPv6 one in brackets ([::]:443).\n"
    "\n"
    "--make-key and --make-cert write a new ECDSA P-256 key (mode 0600) and a\n"
    "self-signed certificate for each --name (host name or IP address, the first\n"
    "also its common name; default \"camera\"), each through a temporary file that\n"
    "is synced and renamed, and print the certificate's SHA-256 fingerprint.\n"
    "--fingerprint prints that of an existing certificate; with --key, only once\n"
    "that key is found to be the certificate's own (exit status 1 if not).\n"
    "\n"
    "Exit status: 0 done (the front itself runs until it is stopped), 1 a failure\n"
    "(its line on standard error), 2 a bad command line.\n";

// A whole decimal number within [low, high].
bool parse_count(const char *text, int low, int high, int &out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // An end still at the start means no digits were found, and a character left over refuses
    // input such as "16x". The range is compared as a long, before the cast, so a large number
    // cannot wrap into the allowed range.
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

struct TextOption {
    std::string_view name;
    std::string FrontOptions::*field;
};
constexpr TextOption text_options[] = {
    {"--listen", &FrontOptions::listen}, {"--to", &FrontOptions::to},   {"--redirect", &FrontOptions::redirect},
    {"--cert", &FrontOptions::cert},     {"--key", &FrontOptions::key},
};

// Both bounds are inclusive and also appear in the error message, so a changed limit needs editing
// here and in the usage text only.
struct CountOption {
    std::string_view name;
    int FrontOptions::*field;
    int low, high;
};
// The largest idle time, 86400 seconds, is 86,400,000 milliseconds, which still fits a 32-bit int.
constexpr CountOption count_options[] = {
    {"--max", &FrontOptions::max_connections, 1, 1024},
    {"--handshake-seconds", &FrontOptions::handshake_s, 1, 3600},
    {"--idle-seconds", &FrontOptions::idle_s, 1, 86400},
};

// What the options given ask for, and whether they make one whole request.
bool check_mode(FrontOptions &out, bool make, bool fingerprint, std::string &error)
{
    // The bools add as integers, so the sum is 2 only when both modes were asked for.
    if (make + fingerprint > 1) {
        error = "--make-key and --fingerprint are separate modes";
        return false;
    }
    if (fingerprint) {
        out.mode = FrontMode::fingerprint;
        return true;
    }
    if (make) {
        out.mode = FrontMode::make_key;
        if (out.key.empty() || out.cert.empty()) {
            error = "--make-key needs --make-cert, and the other way round";
            return false;
        }
        // The default name is filled in here and not in FrontOptions, because the check below
        // refuses a serve command that has any name.
        if (out.names.empty())
            out.names.emplace_back("camera");
        return true;
    }
    if (!out.names.empty()) {
        error = "--name belongs to --make-cert";
        return false;
    }
    // --redirect is missing from this list because the front can run without it.
    for (const auto *need : {&out.listen, &out.to, &out.cert, &out.key})
        if (need->empty()) {
            error = "--listen, --to, --cert and --key are all needed";
            return false;
        }
    return true;
}

}  // namespace

std::string_view front_usage()
{
    return usage_text;
}

bool parse_front_options(int argc, const char *const *argv, FrontOptions &out, std::string &error)
{
    bool make = false, fingerprint = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Help ends the parsing at once and skips check_mode, but only when its turn comes: "--max
        // 0 --help" still fails on --max.
        if (arg == "--help" || arg == "-h") {
            out.mode = FrontMode::help;
            return true;
        }
        // Every option but help takes a value, so a last argument standing alone is wrong whether
        // its name is known or not.
        if (i + 1 >= argc) {
            error = "unknown option or missing value: " + std::string(arg);
            return false;
        }
        // Advancing i here steps over the value: with "--max 8 --key k", i goes from 1 to 2 for
        // the 8, and the loop resumes at 3 with --key.
        const char *value = argv[++i];
        bool known = false;
        for (const auto &o : text_options)
            if (arg == o.name) {
                // A repeated option overwrites the earlier value, so the last one wins; --name
                // below adds to a list instead.
                out.*o.field = value;
                known = true;
            }
        for (const auto &o : count_options)
            if (arg == o.name) {
                if (!parse_count(value, o.low, o.high, out.*o.field)) {
                    error = std::string(arg) + " takes a whole number from " + std::to_string(o.low) + " to " +
                            std::to_string(o.high) + ", not '" + value + "'";
                    return false;
                }
                known = true;
            }
        if (arg == "--make-key" || arg == "--make-cert") {
            (arg == "--make-key" ? out.key : out.cert) = value;
            make = known = true;
        } else if (arg == "--name") {
            out.names.emplace_back(value);
            known = true;
        } else if (arg == "--fingerprint") {
            // The file to fingerprint shares the field of --cert, which lets main check it against
            // --key with the same loader that serving uses.
            out.cert = value;
            fingerprint = known = true;
        }
        // An empty value is refused because an empty field means "not given" elsewhere: an empty
        // --redirect would otherwise quietly leave the redirect port off.
        if (!known || std::strlen(value) == 0) {
            error = known ? std::string(arg) + " takes a value" : "unknown option: " + std::string(arg);
            return false;
        }
    }
    return check_mode(out, make, fingerprint, error);
}
