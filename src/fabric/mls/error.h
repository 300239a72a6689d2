#pragma once
// The errors of group security: MlsError (the MLS client and the identity provider),
// MlsStateError (the session's MLS state, which the session layer carries into its own error)
// and PersistenceError (the encrypted local store). Each has one place for its display texts.
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/mls/error.h"
#include "fabric/auth/error.h"
#include "fabric/proto/error.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::mls {

struct MlsError {
  // Cases with a payload of another error's kind keep it as its text (an I/O, serialisation or
  // UTF-8 error) or as the error itself (the engine's, the authentication's).
  struct Io {
    std::string cause;
  };
  struct Serde {
    std::string cause;
  };
  struct Mls {
    crypto::mls::MlsError cause;
  };
  struct CryptoProviderError {
    std::string message;
  };
  struct IdentityProviderError {
    auth::AuthError cause;
  };
  struct CiphersuiteUnavailable {};
  struct ClientNotInitialized {};
  struct GroupNotExists {};
  struct NoGroupUpdatePayload {};
  struct NoWelcomeMessage {};
  struct UnknownPayloadType {};
  struct StorageIo {
    std::string message;
  };
  struct TokenRetrievalFailed {
    std::string message;
  };
  struct FileSyncFailed {
    std::string message;
  };
  struct IdentifierNotFound {
    std::string message;
  };
  struct CredentialNotFound {};
  struct NotBasicCredential {};
  struct InvalidUtf8 {
    std::string cause;
  };
  struct VerificationFailed {
    std::string message;
  };
  struct ExternalSenderFailed {
    std::string message;
  };
  struct PublicKeyMismatch {
    std::string expected;
    std::string found;
  };
  struct ExternalCommitNotSupported {};

  using Kind = std::variant<Io, Serde, Mls, CryptoProviderError, IdentityProviderError,
                            CiphersuiteUnavailable, ClientNotInitialized, GroupNotExists,
                            NoGroupUpdatePayload, NoWelcomeMessage, UnknownPayloadType, StorageIo,
                            TokenRetrievalFailed, FileSyncFailed, IdentifierNotFound,
                            CredentialNotFound, NotBasicCredential, InvalidUtf8, VerificationFailed,
                            ExternalSenderFailed, PublicKeyMismatch, ExternalCommitNotSupported>;
  Kind kind;

  template <class T>
  MlsError(T k)  // NOLINT: every case converts, so `return std::unexpected(MlsError::X{})`
      requires std::is_constructible_v<Kind, T> : kind(std::move(k)) {}
  // Copies, moves and destruction are compiled once, in the .cc file: inline, every file that
  // handles a MlsError would instantiate them across all of its cases.
  MlsError(const MlsError&);
  MlsError(MlsError&&) noexcept;
  MlsError& operator=(const MlsError&);
  MlsError& operator=(MlsError&&) noexcept;
  ~MlsError();

  /// text is the display text ("mls error", "identity provider error: {}", ...).
  std::string text() const;
  /// causes is the wrapped error's chain for Io, Serde, Mls, InvalidUtf8 and
  /// IdentityProviderError; empty for the others.
  std::vector<std::string> cause_chain() const;
  /// debug_text is the variant name with its payload ("PublicKeyMismatch { expected: "..",
  /// found: ".." }").
  std::string debug_text() const;
  std::string_view name() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
};

template <class T>
using MlsResult = std::expected<T, MlsError>;

/// MlsStateError: a failure of the session's MLS state. Its cases and texts are those the
/// session error gives them, so the session layer carries each over unchanged.
struct MlsStateError {
  /// "mls operation error"; the MlsError is the cause.
  struct MlsOp {
    MlsError cause;
  };
  /// "message error"; the MessageError is the cause.
  struct MessageError {
    proto::MessageError cause;
  };
  /// "missing mls payload in welcome message".
  struct WelcomeMessageMissingMlsPayload {};
  /// "participant not found in group: {}" with the name's text form.
  struct ParticipantNotFound {
    proto::Name name;
  };

  using Kind =
      std::variant<MlsOp, MessageError, WelcomeMessageMissingMlsPayload, ParticipantNotFound>;
  Kind kind;

  template <class T>
  MlsStateError(T k)  // NOLINT: converting, as MlsError
      requires std::is_constructible_v<Kind, T> : kind(std::move(k)) {}

  std::string text() const;
  std::vector<std::string> cause_chain() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  /// mls_error is the MlsError of an MlsOp, else null.
  const MlsError* mls_error() const;
};

template <class T>
using MlsStateResult = std::expected<T, MlsStateError>;

/// PersistenceError: "i/o error: {}" with the operating system's message, or
/// "storage backend error: {}" with SQLite's, the cipher's or the store's own text.
struct PersistenceError {
  enum class Kind { Io, Storage };
  Kind kind;
  std::string message;
  std::string text() const;
};

template <class T>
using PersistenceResult = std::expected<T, PersistenceError>;

}  // namespace parlanx::fabric::mls
