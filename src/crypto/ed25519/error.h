#pragma once
// Ed25519Error: every failure of the Ed25519 helpers.
#include <cstddef>
#include <string>
#include <variant>

namespace parlanx::crypto::ed25519 {

// GCC 12 with optimisation warns (-Wmaybe-uninitialized) inside std::variant when the implicit
// copy and move of this struct are inlined where an error is passed on: it does not see that the
// alternative read is the one the variant's index says was built, so it takes InvalidLength's
// fields for unset. A false positive; the warning is off only for this struct's implicit members.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct Ed25519Error {
  /// 32 bytes that are not the encoding of a curve point (RFC 8032 decoding).
  struct PointDecompression {};
  /// An input of the wrong size; `what` names it ("public key", "signature", "seed").
  struct InvalidLength {
    const char* what;
    std::size_t expected;
    std::size_t got;
  };
  /// The signature's S is not below the group order.
  struct NonCanonicalScalar {};
  /// Strict verification met a public key or R of small order.
  struct SmallOrderPoint {};
  /// The signature does not verify under the key.
  struct VerificationFailed {};
  /// A PKCS#8 or PEM document that cannot be read or written; `message` says why.
  struct Pkcs8 {
    std::string message;
  };
  /// The underlying crypto library failed.
  struct Crypto {
    std::string message;
  };
  std::variant<PointDecompression, InvalidLength, NonCanonicalScalar, SmallOrderPoint,
               VerificationFailed, Pkcs8, Crypto>
      kind;
  std::string text() const;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace parlanx::crypto::ed25519
