#include "certificate.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <mbedtls/asn1write.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/x509_crt.h>

#include "atomic_file.h"
#include "entropy.h"
#include "policy.h"
#include "redirect.h"

namespace {

constexpr size_t names_max = 16;
constexpr size_t pem_max_bytes = 4096;
// A camera may keep its key for its whole life, and may not know the date
// when it makes it: a fixed span, the widest UTCTime holds.
constexpr const char *valid_from = "20250101000000";
constexpr const char *valid_until = "20491231235959";
// ExtendedKeyUsage ::= SEQUENCE { id-kp-serverAuth }
constexpr unsigned char server_auth[] = {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
static_assert(sizeof server_auth == 2 + 2 + 8);

// One GeneralName: dNSName [2] or iPAddress [7], written backwards as the
// library's writers do. The length, or a negative error code.
int write_general_name(unsigned char **p, unsigned char *start, const std::string &name)
{
    unsigned char ip[16];
    size_t n = 0;
    int tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7;
    if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
        n = 4;
    } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
        n = 16;
    }
    const unsigned char *data = ip;
    if (n == 0) {
        tag = MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2;
        data = reinterpret_cast<const unsigned char *>(name.data());
        n = name.size();
    }
    int len = mbedtls_asn1_write_raw_buffer(p, start, data, n);
    if (len < 0)
        return len;
    const int l = mbedtls_asn1_write_len(p, start, n);
    const int t = l < 0 ? l : mbedtls_asn1_write_tag(p, start, static_cast<unsigned char>(tag));
    return l < 0 ? l : t < 0 ? t : len + l + t;
}

// subjectAltName, which browsers read instead of the common name.
int set_alt_names(mbedtls_x509write_cert &crt, const std::vector<std::string> &names)
{
    unsigned char buf[names_max * 260];
    unsigned char *p = buf + sizeof buf;
    int len = 0;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const int n = write_general_name(&p, buf, *it);
        if (n < 0)
            return n;
        len += n;
    }
    int n = mbedtls_asn1_write_len(&p, buf, static_cast<size_t>(len));
    if (n < 0)
        return n;
    len += n;
    if ((n = mbedtls_asn1_write_tag(&p, buf, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE)) < 0)
        return n;
    len += n;
    return mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                               MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0, p,
                                               static_cast<size_t>(len));
}

int set_fields(mbedtls_x509write_cert &crt, mbedtls_pk_context &key, const std::vector<std::string> &names,
               mbedtls_ctr_drbg_context &drbg, mbedtls_mpi &serial)
{
    const std::string subject = "CN=" + names.front();
    unsigned char random[16];
    int r = mbedtls_ctr_drbg_random(&drbg, random, sizeof random);
    random[0] &= 0x7f;  // a positive serial
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    if (r == 0)
        r = mbedtls_mpi_read_binary(&serial, random, sizeof random);
    if (r == 0)
        r = mbedtls_x509write_crt_set_serial(&crt, &serial);
    if (r == 0)
        r = mbedtls_x509write_crt_set_subject_name(&crt, subject.c_str());
    if (r == 0)
        r = mbedtls_x509write_crt_set_issuer_name(&crt, subject.c_str());
    if (r == 0)
        r = mbedtls_x509write_crt_set_validity(&crt, valid_from, valid_until);
    if (r == 0)
        r = mbedtls_x509write_crt_set_basic_constraints(&crt, 0, -1);
    if (r == 0)
        r = mbedtls_x509write_crt_set_key_usage(&crt, MBEDTLS_X509_KU_DIGITAL_SIGNATURE);
    if (r == 0)
        r = mbedtls_x509write_crt_set_subject_key_identifier(&crt);
    if (r == 0)
        r = mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_EXTENDED_KEY_USAGE,
                                                MBEDTLS_OID_SIZE(MBEDTLS_OID_EXTENDED_KEY_USAGE), 0, server_auth,
                                                sizeof server_auth);
    if (r == 0)
        r = set_alt_names(crt, names);
    return r;
}

// The key and the certificate in PEM; 0 or the library's error code.
int make_pem(const std::vector<std::string> &names, std::string &key_pem, std::string &cert_pem)
{
    mbedtls_ctr_drbg_context drbg;
    mbedtls_pk_context key;
    mbedtls_x509write_cert crt;
    mbedtls_mpi serial;
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_pk_init(&key);
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi_init(&serial);
    static unsigned char buf[pem_max_bytes];
    int r = seed_random(&drbg);
    if (r == 0)
        r = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    if (r == 0)
        r = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random, &drbg);
    if (r == 0)
        r = mbedtls_pk_write_key_pem(&key, buf, sizeof buf);
    if (r == 0)
        key_pem = reinterpret_cast<const char *>(buf);
    if (r == 0)
        r = set_fields(crt, key, names, drbg, serial);
    if (r == 0)
        r = mbedtls_x509write_crt_pem(&crt, buf, sizeof buf, mbedtls_ctr_drbg_random, &drbg);
    if (r == 0)
        cert_pem = reinterpret_cast<const char *>(buf);
    mbedtls_platform_zeroize(buf, sizeof buf);
    mbedtls_mpi_free(&serial);
    mbedtls_x509write_crt_free(&crt);
    mbedtls_pk_free(&key);
    mbedtls_ctr_drbg_free(&drbg);
    return r;
}

std::string hex_pairs(const unsigned char *d, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", d[i]);
        if (i > 0)
            out += ':';
        out += two;
    }
    return out;
}

}  // namespace

bool certificate_name_sound(const std::string &name)
{
    unsigned char ip[16];
    if (inet_pton(AF_INET, name.c_str(), ip) == 1 || inet_pton(AF_INET6, name.c_str(), ip) == 1)
        return true;
    return !name.empty() && name.find(':') == std::string::npos && sound_host(name) == name;
}

bool make_key_and_cert(const std::string &key_file, const std::string &cert_file, const std::vector<std::string> &names,
                       std::string &fingerprint, std::string &error)
{
    if (names.empty() || names.size() > names_max) {
        error = "a certificate names 1 to " + std::to_string(names_max) + " hosts";
        return false;
    }
    for (const auto &n : names)
        if (!certificate_name_sound(n)) {
            error = "not a host name or an address: '" + n + "'";
            return false;
        }
    std::string key_pem, cert_pem;
    const int r = make_pem(names, key_pem, cert_pem);
    if (r != 0) {
        error = "making the key: " + tls_error(r);
        return false;
    }
    // The key absent until both are whole: a start that finds no key makes
    // both again, where a new certificate beside an old key would be refused
    // at every start.
    const bool ok = remove_synced(key_file) && write_file_atomic(cert_file, cert_pem, 0644) &&
                    write_file_atomic(key_file, key_pem, 0600);
    mbedtls_platform_zeroize(key_pem.data(), key_pem.size());
    if (!ok) {
        error = "writing " + key_file + " and " + cert_file + ": " + std::strerror(errno);
        return false;
    }
    return cert_fingerprint(cert_file, fingerprint, error);
}

bool cert_fingerprint(const std::string &cert_file, std::string &fingerprint, std::string &error)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    int r = mbedtls_x509_crt_parse_file(&crt, cert_file.c_str());
    unsigned char digest[32];
    if (r == 0)
        r = mbedtls_sha256_ret(crt.raw.p, crt.raw.len, digest, 0);
    if (r == 0)
        fingerprint = hex_pairs(digest, sizeof digest);
    else
        error = "reading the certificate " + cert_file + ": " + tls_error(r);
    mbedtls_x509_crt_free(&crt);
    return r == 0;
}
