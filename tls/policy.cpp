#include "policy.h"

#include <unistd.h>

#include <mbedtls/error.h>
#include <mbedtls/ssl_ciphersuites.h>

#include "entropy.h"

// What the policy leaves out must not be in the library at all where it
// has no switch of its own.
#ifdef MBEDTLS_ZLIB_SUPPORT
#error "TLS compression (CRIME): build against a library without MBEDTLS_ZLIB_SUPPORT"
#endif
#ifdef MBEDTLS_SSL_SRV_SUPPORT_SSLV2_CLIENT_HELLO
#error "SSLv2 client hellos: build against a library without them"
#endif

namespace {

// ECDHE only (forward secrecy), AEAD only. ChaCha20-Poly1305 first: the
// server's order wins, and on a camera core without AES instructions it is
// the cheaper and the constant-time one. The RSA rows serve an owner's own
// RSA certificate; the key exchange stays ECDHE.
constexpr int suites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
    MBEDTLS_TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,
    0,
};

constexpr mbedtls_ecp_group_id curves[] = {
    MBEDTLS_ECP_DP_CURVE25519,
    MBEDTLS_ECP_DP_SECP256R1,
    MBEDTLS_ECP_DP_SECP384R1,
    MBEDTLS_ECP_DP_NONE,
};

void set_policy(mbedtls_ssl_config &conf)
{
    mbedtls_ssl_conf_min_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_max_version(&conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&conf, suites);
    mbedtls_ssl_conf_curves(&conf, curves);
    mbedtls_ssl_conf_renegotiation(&conf, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    mbedtls_ssl_conf_legacy_renegotiation(&conf, MBEDTLS_SSL_LEGACY_NO_RENEGOTIATION);
}

bool fail(std::string &error, const char *what, const char *file, int code)
{
    error = std::string(what) + " " + file + ": " + tls_error(code);
    return false;
}

}  // namespace

std::string tls_error(int code)
{
    char text[160];
    mbedtls_strerror(code, text, sizeof text);
    return text;
}

bool tls_server_open(TlsServer &s, const char *cert_file, const char *key_file, std::string &error)
{
    mbedtls_ssl_config_init(&s.conf);
    mbedtls_x509_crt_init(&s.cert);
    mbedtls_pk_init(&s.key);
    mbedtls_ctr_drbg_init(&s.drbg);
    int r = seed_random(&s.drbg);
    if (r != 0)
        return fail(error, "seeding from", "the kernel", r);
    if ((r = mbedtls_x509_crt_parse_file(&s.cert, cert_file)) != 0)
        return fail(error, "reading the certificate", cert_file, r);
    if ((r = mbedtls_pk_parse_keyfile(&s.key, key_file, nullptr)) != 0)
        return fail(error, "reading the key", key_file, r);
    if ((r = mbedtls_pk_check_pair(&s.cert.pk, &s.key)) != 0)
        return fail(error, "the key does not match the certificate", cert_file, r);
    r = mbedtls_ssl_config_defaults(&s.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0)
        return fail(error, "setting up", "TLS", r);
    set_policy(s.conf);
    mbedtls_ssl_conf_rng(&s.conf, mbedtls_ctr_drbg_random, &s.drbg);
    if ((r = mbedtls_ssl_conf_own_cert(&s.conf, &s.cert, &s.key)) != 0)
        return fail(error, "using the certificate", cert_file, r);
    return true;
}

int tls_server_fork_random(TlsServer &s)
{
    const pid_t pid = getpid();
    return mbedtls_ctr_drbg_reseed(&s.drbg, reinterpret_cast<const unsigned char *>(&pid), sizeof pid);
}
