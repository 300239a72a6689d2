#include "fabric/auth/signing_keys.h"

#include "crypto/hpke/hpke.h"

namespace parlanx::fabric::auth {

AuthResult<SigningKeyPair> generate_signing_key_pair() {
  // A P-256 key pair serves ECDSA as it serves the KEM: the same scalar and point encodings.
  auto pair = crypto::hpke::PrivateKey::generate(crypto::hpke::KemId::DhkemP256Sha256);
  if (!pair) return std::unexpected(AuthError::MlsKeyGenerationFailed{});
  SigningKeyPair out;
  out.secret_key = crypto::ct::SecretBytes(pair->serialize().bytes());
  out.public_key.assign(pair->public_key().begin(), pair->public_key().end());
  return out;
}

std::string debug_text(const ExportedIdentity& identity) {
  return "ExportedIdentity { id: \"" + identity.id +
         "\", credential: <redacted>, signature_secret_key: <redacted>, signature_public_key: " +
         std::to_string(identity.signature_public_key.size()) + " bytes }";
}

}  // namespace parlanx::fabric::auth
