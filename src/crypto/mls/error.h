#pragma once
// MlsError: why the MLS engine refused an input or could not complete an operation. The texts
// name what failed and never carry secret values.
#include <expected>
#include <string>

namespace parlanx::crypto::mls {

struct MlsError {
  enum class Kind {
    /// Bytes that do not decode as the expected structure (bounds, trailing bytes, bad values).
    Malformed,
    /// A cipher suite, protocol version, credential type or proposal type this engine lacks.
    Unsupported,
    /// A signature that does not verify.
    BadSignature,
    /// A membership tag, confirmation tag or AEAD tag that does not verify.
    BadTag,
    /// A message of another group or epoch than the group's current one.
    WrongEpoch,
    WrongGroup,
    /// A leaf node, key package, ratchet tree or proposal list that RFC 9420 forbids.
    InvalidLeafNode,
    InvalidKeyPackage,
    InvalidTree,
    InvalidCommit,
    InvalidProposal,
    InvalidWelcome,
    /// The identity hook refused a credential, or two credentials name different members.
    IdentityRejected,
    /// No member has the leaf index or identity asked for.
    MemberNotFound,
    /// A key of the secret tree that was already used, deleted, or lies too far ahead.
    KeyUnavailable,
    /// The group has no pre-shared key of that id.
    PskNotFound,
    /// A sender kind the engine refuses (external senders, new-member senders).
    SenderRefused,
    /// A primitive of the crypto library failed.
    Crypto,
    /// The operation does not fit the group's state (for instance sealing after removal).
    InvalidState,
  };
  Kind kind;
  std::string detail;

  /// text gives "<kind text>: <detail>", for instance "malformed input: trailing bytes".
  std::string text() const;
};

template <class T>
using MlsResult = std::expected<T, MlsError>;

inline std::unexpected<MlsError> fail(MlsError::Kind kind, std::string detail) {
  return std::unexpected(MlsError{kind, std::move(detail)});
}

}  // namespace parlanx::crypto::mls
