// The camera's own key and certificate, made on the camera itself (the
// tarball's programs are static and a camera seldom has openssl), and the
// SHA-256 fingerprint by which its owner knows it.
#pragma once

#include <string>
#include <vector>

// Makes a new ECDSA P-256 key and a self-signed certificate naming `names`
// (host names or IP addresses; the first also the common name) and writes
// them so that a power cut leaves the key absent or both whole: the old key
// is removed first, the certificate written, the key last. Prints nothing;
// false with `error` set.
bool make_key_and_cert(const std::string &key_file, const std::string &cert_file, const std::vector<std::string> &names,
                       std::string &fingerprint, std::string &error);

// The SHA-256 fingerprint of the first certificate in a PEM file, as
// browsers show it: "AB:CD:…" (32 bytes); false with `error` set.
bool cert_fingerprint(const std::string &cert_file, std::string &fingerprint, std::string &error);

// Whether `name` may stand in a certificate: a sound host name or an
// IPv4 or IPv6 address.
bool certificate_name_sound(const std::string &name);
