/*
 * Turns a JoseError into readable text: base_text supplies a fixed phrase for the kind, and text()
 * appends the detail when there is one.
 */
#include "crypto/jose/error.h"

namespace parlanx::crypto::jose {
namespace {

// The returned pointers refer to string literals, so they stay valid for the whole run and the
// caller frees nothing. The switch has no default, which lets compilers that check enum switches
// warn when a new kind lacks a phrase.
const char* base_text(JoseError::Kind kind) {
  using K = JoseError::Kind;
  switch (kind) {
    case K::InvalidToken:
      return "invalid token";
    case K::InvalidSignature:
      return "invalid signature";
    case K::InvalidAlgorithm:
      return "invalid algorithm";
    case K::MissingAlgorithm:
      return "no algorithm to validate with";
    case K::InvalidAlgorithmName:
      return "invalid algorithm name";
    case K::InvalidKeyFormat:
      return "invalid key format";
    case K::InvalidEcdsaKey:
      return "invalid ECDSA key";
    case K::InvalidRsaKey:
      return "invalid RSA key";
    case K::InvalidEddsaKey:
      return "invalid EdDSA key";
    case K::EmptyHmacKey:
      return "HMAC key is empty";
    case K::UnsupportedKeyType:
      return "unsupported key type";
    case K::MissingPrivateKey:
      return "key has no private part";
    case K::MissingRequiredClaim:
      return "missing required claim";
    case K::ExpiredSignature:
      return "expired signature";
    case K::ImmatureSignature:
      return "immature signature";
    case K::InvalidIssuer:
      return "invalid issuer";
    case K::InvalidAudience:
      return "invalid audience";
    case K::InvalidSubject:
      return "invalid subject";
    case K::UnsupportedCritical:
      return "unsupported critical header parameter";
    case K::Base64:
      return "base64 error";
    case K::Json:
      return "JSON error";
    case K::Utf8:
      return "invalid UTF-8";
    case K::Crypto:
      return "crypto error";
  }
  // Reached only for a value that has no case above.
  return "JOSE error";
}

}  // namespace

std::string JoseError::text() const {
  std::string out = base_text(kind);
  // A MissingRequiredClaim with detail "exp" gives "missing required claim: exp"; an
  // ExpiredSignature without detail gives just "expired signature", with no trailing colon.
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace parlanx::crypto::jose
