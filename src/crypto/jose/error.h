#pragma once
// JoseError: every failure of JWS signing and verification, JWK handling and claim checks.
// `kind` tells callers what happened (a verifier tries the next key only after
// InvalidSignature); `detail` adds context for the text and never holds key material.
#include <string>

namespace parlanx::crypto::jose {

struct JoseError {
  enum class Kind {
    InvalidToken,          // not three dot-separated segments
    InvalidSignature,      // the signature does not verify under the key
    InvalidAlgorithm,      // algorithm not accepted, or the key cannot serve it
    MissingAlgorithm,      // no algorithm in the validation settings
    InvalidAlgorithmName,  // a name outside the twelve JWS algorithms ("none" included)
    InvalidKeyFormat,      // key material that does not decode (PEM, DER, JWK members)
    InvalidEcdsaKey,       // an EC key on an unsupported curve or off its curve
    InvalidRsaKey,         // an RSA key that OpenSSL refuses
    InvalidEddsaKey,       // an Ed25519 key that does not decode
    EmptyHmacKey,          // an empty HMAC secret: a key anyone holds
    UnsupportedKeyType,    // a JWK "kty" or curve this library does not handle
    MissingPrivateKey,     // a JWK without the private members, used for signing
    MissingRequiredClaim,  // detail: the claim name
    ExpiredSignature,
    ImmatureSignature,
    InvalidIssuer,
    InvalidAudience,
    InvalidSubject,
    UnsupportedCritical,  // a "crit" header parameter: no extension is understood here
    Base64,               // detail: the decoder's description
    Json,                 // detail: what is wrong with the JSON
    Utf8,
    Crypto,  // the crypto library failed; detail says where
  };
  Kind kind;
  std::string detail;

  std::string text() const;
  bool is(Kind k) const { return kind == k; }
};

}  // namespace parlanx::crypto::jose
