// The front's TLS server: its certificate and key, and the one policy for
// every connection (TLS 1.2, ECDHE and AEAD only, no renegotiation).
#pragma once

#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

struct TlsServer {
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ctr_drbg_context drbg;
};

// Reads the PEM files and sets the policy; false with `error` set.
bool tls_server_open(TlsServer &s, const char *cert_file, const char *key_file, std::string &error);

// A forked connection's own random stream: the parent's state, reseeded
// from the kernel, so no two connections share one. 0 or the library's
// error code.
int tls_server_fork_random(TlsServer &s);

// The library's text for an error code.
std::string tls_error(int code);
