#pragma once
// HpkeError: why an HPKE set-up, seal, open, export or key operation failed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace parlanx::crypto::hpke {

struct HpkeError {
  /// A KEM, KDF or AEAD identifier (or a combination) this implementation does not offer.
  struct UnsupportedSuite {
    std::uint16_t kem_id;
    std::uint16_t kdf_id;
    std::uint16_t aead_id;
  };
  /// The mode asks for something the KEM cannot do (authenticated modes of X-Wing).
  struct UnsupportedMode {};
  struct InvalidPublicKey {};
  struct InvalidPrivateKey {};
  /// An encapsulated key of the wrong length or that is not a valid public value.
  struct InvalidEncapsulatedKey {};
  /// The Diffie-Hellman or KEM step failed (for instance an all-zero X25519 result).
  struct KeyAgreementFailed {};
  /// DeriveKeyPair found no valid scalar in 256 candidates.
  struct DeriveKeyPairFailed {};
  /// A PSK without an identifier, or the other way round.
  struct InconsistentPsk {};
  /// open: the ciphertext does not authenticate under this context, sequence number and aad.
  struct OpenFailed {};
  /// The context's sequence number is exhausted.
  struct MessageLimitReached {};
  /// seal or open on an export-only suite.
  struct ExportOnly {};
  struct ExportTooLong {
    std::size_t requested;
    std::size_t max;
  };
  /// The call does not fit the context or its options: seal on a recipient's context, open on a
  /// sender's, or a sender's option given to a recipient (and the other way round).
  struct Misuse {
    const char* what;
  };
  /// A primitive of the crypto library failed; `step` names what was being done.
  struct Crypto {
    const char* step;
  };

  std::variant<UnsupportedSuite, UnsupportedMode, InvalidPublicKey, InvalidPrivateKey,
               InvalidEncapsulatedKey, KeyAgreementFailed, DeriveKeyPairFailed, InconsistentPsk,
               OpenFailed, MessageLimitReached, ExportOnly, ExportTooLong, Misuse, Crypto>
      kind;
  std::string text() const;
};

}  // namespace parlanx::crypto::hpke
