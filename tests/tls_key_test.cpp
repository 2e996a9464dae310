// ctest label: unit
// The camera's own key and certificate, made by the front itself: a P-256
// key that only its owner reads, a certificate that names each host and
// serves with that key, a new key each time; and the order of the writes,
// so that a failure (or a power cut) at any step leaves no key rather than
// a key beside a certificate it does not match.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <mbedtls/x509_crt.h>

#include "certificate.h"
#include "policy.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using fp_test::TempDir;

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// The certificate's subjectAltName entries as (tag number, bytes).
std::set<std::pair<int, std::string>> alt_names(const std::string &cert_file)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    EXPECT_EQ(mbedtls_x509_crt_parse_file(&crt, cert_file.c_str()), 0);
    std::set<std::pair<int, std::string>> out;
    for (const mbedtls_x509_sequence *s = &crt.subject_alt_names; s != nullptr && s->buf.p != nullptr; s = s->next)
        out.emplace(s->buf.tag & 0x1f, std::string(reinterpret_cast<const char *>(s->buf.p), s->buf.len));
    EXPECT_EQ(mbedtls_pk_get_type(&crt.pk), MBEDTLS_PK_ECKEY);
    if (mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_ECKEY) {
        EXPECT_EQ(mbedtls_pk_ec(crt.pk)->grp.id, MBEDTLS_ECP_DP_SECP256R1);
    }
    mbedtls_x509_crt_free(&crt);
    return out;
}

TEST(TlsKey, MakesAKeyOnlyItsOwnerReadsAndACertificateThatServesWithIt)
{
    TempDir dir("fp_tls_key");
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
    std::string fingerprint, error;
    ASSERT_TRUE(make_key_and_cert(key, cert, {"cam.local", "192.168.1.5", "2001:db8::5"}, fingerprint, error)) << error;
    EXPECT_EQ(mode_of(key) & 07777, 0600U);
    EXPECT_TRUE(S_ISREG(mode_of(key)));
    EXPECT_EQ(mode_of(cert) & 07777, 0644U);
    EXPECT_FALSE(exists(key + ".new"));
    EXPECT_FALSE(exists(cert + ".new"));

    const std::set<std::pair<int, std::string>> want = {
        {2, "cam.local"},
        {7, std::string("\xc0\xa8\x01\x05", 4)},
        {7, std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x05", 16)},
    };
    EXPECT_EQ(alt_names(cert), want);

    // The pair serves: the front's own loading checks that they match.
    static TlsServer server;
    EXPECT_TRUE(tls_server_open(server, cert.c_str(), key.c_str(), error)) << error;

    std::string again;
    ASSERT_TRUE(cert_fingerprint(cert, again, error)) << error;
    EXPECT_EQ(again, fingerprint);
    EXPECT_EQ(fingerprint.size(), 32U * 3 - 1);

    // Made again, it is another key: no two cameras (or two makes) share one.
    std::string second;
    ASSERT_TRUE(make_key_and_cert(key, cert, {"cam.local"}, second, error)) << error;
    EXPECT_NE(second, fingerprint);
    EXPECT_NE(fp_test::read_file(key), std::string());
}

TEST(TlsKey, AFailedWriteLeavesNoKeyBesideACertificateItDoesNotMatch)
{
    TempDir dir("fp_tls_cut");
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
    std::string fingerprint, error;
    ASSERT_TRUE(make_key_and_cert(key, cert, {"cam"}, fingerprint, error)) << error;
    const std::string old_cert = fp_test::read_file(cert);

    // The key's temporary name taken by a folder: the certificate is new by
    // then, so the old key must be gone.
    ASSERT_EQ(mkdir((key + ".new").c_str(), 0700), 0);
    EXPECT_FALSE(make_key_and_cert(key, cert, {"cam"}, fingerprint, error));
    EXPECT_FALSE(exists(key));
    EXPECT_NE(fp_test::read_file(cert), old_cert);
    ASSERT_EQ(rmdir((key + ".new").c_str()), 0);

    // The certificate cannot be written at all: again no key.
    ASSERT_TRUE(make_key_and_cert(key, cert, {"cam"}, fingerprint, error)) << error;
    const std::string nowhere = dir.file("missing/cert.pem");
    EXPECT_FALSE(make_key_and_cert(key, nowhere, {"cam"}, fingerprint, error));
    EXPECT_FALSE(exists(key));
}

TEST(TlsKey, ALinkLeftAtTheTemporaryNameIsReplacedNotFollowed)
{
    TempDir dir("fp_tls_link");
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem"), target = dir.file("elsewhere");
    fp_test::write_file(target, "kept");
    ASSERT_EQ(symlink(target.c_str(), (key + ".new").c_str()), 0);
    std::string fingerprint, error;
    ASSERT_TRUE(make_key_and_cert(key, cert, {"cam"}, fingerprint, error)) << error;
    EXPECT_EQ(fp_test::read_file(target), "kept");
    EXPECT_TRUE(S_ISREG(mode_of(key)));
    EXPECT_EQ(mode_of(key) & 07777, 0600U);
}

TEST(TlsKey, RefusesNamesNoCertificateMayCarryAndWritesNothing)
{
    TempDir dir("fp_tls_names");
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
    const std::vector<std::vector<std::string>> cases = {
        {""},
        {"a b"},
        {"cam:80"},
        {"-cam"},
        {"a..b"},
        {"x/y"},
        {"cam", "evil,CN=x"},
        {},
        std::vector<std::string>(17, "cam"),
    };
    for (const auto &names : cases) {
        std::string fingerprint, error;
        EXPECT_FALSE(make_key_and_cert(key, cert, names, fingerprint, error)) << (names.empty() ? "" : names.back());
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(exists(key));
        EXPECT_FALSE(exists(cert));
    }
}

}  // namespace
