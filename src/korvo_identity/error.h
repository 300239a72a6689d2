#pragma once
// IdentityError: every failure of the agent identity layer (keys, did:key, DID proofs, binding
// certificates, identity from the environment). Each case holds a message; the display text puts
// the case's fixed prefix before it. No message ever holds a seed or a private key.
#include <expected>
#include <string>
#include <variant>

namespace parlanx::korvo_identity {

struct IdentityError {
  /// "key generation failed: {}"
  struct KeyGeneration {
    std::string message;
  };
  /// "PKCS#8 error: {}"
  struct Pkcs8 {
    std::string message;
  };
  /// "invalid did:key: {}"
  struct InvalidDidKey {
    std::string message;
  };
  /// "auth configuration error: {}"
  struct AuthConfig {
    std::string message;
  };
  /// "DID proof error: {}"; the binding certificate checks report through it too.
  struct DidProof {
    std::string message;
    /// The envelope's signature does not match the DID it claims.
    bool forged = false;
  };
  std::variant<KeyGeneration, Pkcs8, InvalidDidKey, AuthConfig, DidProof> kind;

  /// message is the case's message without its prefix.
  const std::string& message() const;
  /// text is the display text: the case's prefix and the message.
  std::string text() const;
  /// is_forged_proof: a DID proof whose signature does not match the DID it claims.
  bool is_forged_proof() const;
};

template <class T>
using IdentityResult = std::expected<T, IdentityError>;

}  // namespace parlanx::korvo_identity
