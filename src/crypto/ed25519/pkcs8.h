#pragma once
// Ed25519 private keys as PKCS#8 (RFC 5958, RFC 8410): version 1 (seed only) and version 2
// (seed and public key) are read; version 2 is written, as DER or as PEM (RFC 7468, label
// "PRIVATE KEY", 64-character lines, LF endings).
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "crypto/ct/ct.h"
#include "crypto/ed25519/ed25519.h"

namespace parlanx::crypto::ed25519 {

/// to_pkcs8_der writes the version 2 document (the seed and the public key).
ct::SecretBytes to_pkcs8_der(const SigningKey& key);

/// to_pkcs8_pem wraps to_pkcs8_der in a PEM block; every line, the last too, ends with "\n".
ct::SecretBytes to_pkcs8_pem(const SigningKey& key);

/// from_pkcs8_der reads a version 1 or 2 document of an Ed25519 key. A public key, when
/// present, must be the one the seed gives. Any fault is Pkcs8 with a description.
std::expected<SigningKey, Ed25519Error> from_pkcs8_der(std::span<const std::uint8_t> der);

/// from_pkcs8_pem reads the first PEM block of `pem`, whose label must be "PRIVATE KEY", and
/// then its document as from_pkcs8_der does.
std::expected<SigningKey, Ed25519Error> from_pkcs8_pem(std::string_view pem);

}  // namespace parlanx::crypto::ed25519
