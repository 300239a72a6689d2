#pragma once
// The MLS signature key pair that token providers carry (cipher suite 2: ECDSA over P-256), and
// the portable form of an identity.
#include <cstdint>
#include <string>
#include <vector>

#include "crypto/ct/ct.h"
#include "fabric/auth/error.h"

namespace parlanx::fabric::auth {

/// SigningKeyPair: the private scalar (32 bytes, big-endian) and the uncompressed public point.
struct SigningKeyPair {
  crypto::ct::SecretBytes secret_key;
  std::vector<std::uint8_t> public_key;
};

/// generate_signing_key_pair draws a fresh pair; a failure is MlsKeyGenerationFailed.
AuthResult<SigningKeyPair> generate_signing_key_pair();

/// ExportedIdentity: an identity in a form that can be stored and restored. A shared-secret
/// identity keeps its instance id and secret; a JWT identity its subject and no credential.
struct ExportedIdentity {
  std::string id;
  crypto::ct::SecretBytes credential;
  crypto::ct::SecretBytes signature_secret_key;
  std::vector<std::uint8_t> signature_public_key;
};

/// debug_text shows an identity with its credential and secret key as <redacted>.
std::string debug_text(const ExportedIdentity& identity);

}  // namespace parlanx::fabric::auth
