// The front's command line: what it serves, its bounds, and the modes that
// make a key and certificate or print a certificate's fingerprint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class FrontMode { serve, make_key, fingerprint, help };

struct FrontOptions {
    FrontMode mode = FrontMode::serve;
    std::string listen;              // ADDR:PORT of HTTPS
    std::string to;                  // ADDR:PORT of the web server behind
    std::string redirect;            // ADDR:PORT that answers plain HTTP with a redirect, or empty
    std::string cert;                // PEM certificate (chain), or the file to fingerprint
    std::string key;                 // PEM private key
    std::vector<std::string> names;  // host names and addresses of a new certificate
    int max_connections = 16;
    int handshake_s = 10;
    int idle_s = 60;
};

// Fills `out` from argv; false with `error` set on a bad command line.
bool parse_front_options(int argc, const char *const *argv, FrontOptions &out, std::string &error);

// The --help text.
std::string_view front_usage();
