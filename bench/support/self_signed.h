/*
 * Generates a fresh key pair on each call, signs an in-memory certificate with it and returns both
 * as PEM; a failed generation or signing ends the process.
 */
#pragma once
// A self-signed ECDSA P-256 certificate for "localhost", made at start-up for the benchmarks.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace parlanx::bench {

/// make_identity returns the certificate and its private key as PEM texts.
inline std::pair<std::string, std::string> make_identity() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Offsets are seconds from now: 3600 gives one hour of validity.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, so a peer verifies this certificate by taking it as its own CA.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above.
  if (key == nullptr || X509_sign(cert, key, EVP_sha256()) == 0) {
    std::fprintf(stderr, "cannot make a certificate\n");
    std::exit(1);
  }
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // Copied before BIO_free, since data points into the BIO's own buffer.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  std::string cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string key_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

}  // namespace parlanx::bench
