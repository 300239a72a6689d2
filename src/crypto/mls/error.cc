/*
 * Builds the readable text of an MlsError: a fixed phrase picked by its kind, then the detail if
 * there is one.
 */
#include "crypto/mls/error.h"

namespace parlanx::crypto::mls {

namespace {
const char* kind_text(MlsError::Kind kind) {
  // With no default label here, a compiler that warns about unhandled enumerators points out a
  // Kind added without a phrase.
  switch (kind) {
    case MlsError::Kind::Malformed:
      return "malformed input";
    case MlsError::Kind::Unsupported:
      return "unsupported";
    case MlsError::Kind::BadSignature:
      return "signature verification failed";
    case MlsError::Kind::BadTag:
      return "tag verification failed";
    case MlsError::Kind::WrongEpoch:
      return "wrong epoch";
    case MlsError::Kind::WrongGroup:
      return "wrong group";
    case MlsError::Kind::InvalidLeafNode:
      return "invalid leaf node";
    case MlsError::Kind::InvalidKeyPackage:
      return "invalid key package";
    case MlsError::Kind::InvalidTree:
      return "invalid ratchet tree";
    case MlsError::Kind::InvalidCommit:
      return "invalid commit";
    case MlsError::Kind::InvalidProposal:
      return "invalid proposal";
    case MlsError::Kind::InvalidWelcome:
      return "invalid welcome";
    case MlsError::Kind::IdentityRejected:
      return "identity rejected";
    case MlsError::Kind::MemberNotFound:
      return "member not found";
    case MlsError::Kind::KeyUnavailable:
      return "message key unavailable";
    case MlsError::Kind::PskNotFound:
      return "pre-shared key not found";
    case MlsError::Kind::SenderRefused:
      return "sender refused";
    case MlsError::Kind::Crypto:
      return "crypto failure";
    case MlsError::Kind::InvalidState:
      return "invalid group state";
  }
  // Reached only when `kind` holds a value that is no enumerator; without this return, control
  // would run off the end of the function, which is undefined behaviour.
  return "mls failure";
}
}  // namespace

std::string MlsError::text() const {
  std::string out = kind_text(kind);
  // An empty detail adds no separator: BadTag with "membership tag" gives "tag verification
  // failed: membership tag", without it just "tag verification failed".
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace parlanx::crypto::mls
