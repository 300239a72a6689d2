/*
 * Renders the group security errors as a one-line message, a list of underlying causes and a debug
 * form. For MlsError, the index of the active variant alternative picks a row in a static table,
 * and a visit then adds whatever payload that alternative carries. MlsStateError can wrap an
 * MlsError and puts that error's text and causes into its own chain. PersistenceError just
 * prefixes its message by kind.
 */
#include "fabric/mls/error.h"

#include <type_traits>

#include "fabric/config/write.h"

namespace parlanx::fabric::mls {

// Defaulted out of line, so the variant's copy, move and destruction code is emitted in this file.
// The noexcept moves let standard containers move errors when they grow.
MlsError::MlsError(const MlsError&) = default;
MlsError::MlsError(MlsError&&) noexcept = default;
MlsError& MlsError::operator=(const MlsError&) = default;
MlsError& MlsError::operator=(MlsError&&) noexcept = default;
MlsError::~MlsError() = default;

namespace {

namespace dbg = config::debug;

// Both views point at string literals, which is why name() can hand one out without tying it to
// the error's lifetime.
struct Entry {
  std::string_view name;
  std::string_view text;  // "{}" takes the payload's text
};

// In the order of MlsError::Kind's alternatives.
constexpr Entry kEntries[] = {
    {"Io", "i/o error"},
    {"Serde", "serialization/deserialization error"},
    {"Mls", "mls error"},
    {"CryptoProviderError", "crypto provider error: {}"},
    {"IdentityProviderError", "identity provider error: {}"},
    {"CiphersuiteUnavailable", "requested ciphersuite is unavailable"},
    {"ClientNotInitialized", "mls client not initialized"},
    {"GroupNotExists", "mls group does not exist"},
    {"NoGroupUpdatePayload", "no mls update payload found"},
    {"NoWelcomeMessage", "no welcome message generated"},
    {"UnknownPayloadType", "unknown payload type"},
    {"StorageIo", "failed to create storage directory: {}"},
    {"TokenRetrievalFailed", "failed to get token: {}"},
    {"FileSyncFailed", "failed to sync file: {}"},
    {"IdentifierNotFound", "identifier not found: {}"},
    {"CredentialNotFound", "credential not found in stored identity"},
    {"NotBasicCredential", "not a basic credential"},
    {"InvalidUtf8", "invalid UTF-8 in credential"},
    {"VerificationFailed", "identity verification failed: {}"},
    {"ExternalSenderFailed", "external sender validation failed: {}"},
    {"PublicKeyMismatch",
     "public key mismatch: identity public key does not match provided public key: expected: "
     "{}, found: {}"},
    {"ExternalCommitNotSupported", "external commit not supported"},
};
// Checks the row count alone: two swapped rows would still compile and mislabel errors, so a new
// alternative needs its row at the same position.
static_assert(std::size(kEntries) == std::variant_size_v<MlsError::Kind>);

// fill replaces each "{}" of `pattern` by the next argument.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Inserted text is not scanned again, so a "{}" inside an argument stays as it is. Once the
    // arguments run out, a remaining "{}" is copied literally.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Alternatives whose `message` goes into the pattern. One with a "{}" in its row but no branch in
// text() would show the braces unfilled.
template <class T>
constexpr bool kTextPayload =
    std::is_same_v<T, MlsError::CryptoProviderError> || std::is_same_v<T, MlsError::StorageIo> ||
    std::is_same_v<T, MlsError::TokenRetrievalFailed> ||
    std::is_same_v<T, MlsError::FileSyncFailed> ||
    std::is_same_v<T, MlsError::IdentifierNotFound> ||
    std::is_same_v<T, MlsError::VerificationFailed> ||
    std::is_same_v<T, MlsError::ExternalSenderFailed>;

// Alternatives whose `cause` is left out of text() and appears in cause_chain() and debug_text():
// Io with cause "disk full" reads "i/o error", with the chain {"disk full"}.
template <class T>
constexpr bool kCausePayload =
    std::is_same_v<T, MlsError::Io> || std::is_same_v<T, MlsError::Serde> ||
    std::is_same_v<T, MlsError::InvalidUtf8>;

}  // namespace

std::string_view MlsError::name() const {
  return kEntries[kind.index()].name;
}

std::string MlsError::text() const {
  const std::string_view pattern = kEntries[kind.index()].text;
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (kTextPayload<T>) {
          return fill(pattern, {k.message});
        } else if constexpr (std::is_same_v<T, IdentityProviderError>) {
          // The views need to last only for this call, since fill copies their characters into its
          // result.
          return fill(pattern, {k.cause.text()});
        } else if constexpr (std::is_same_v<T, PublicKeyMismatch>) {
          return fill(pattern, {k.expected, k.found});
        } else {
          return std::string(pattern);
        }
      },
      kind);
}

// Causes run from the outermost inwards, without this error's own text. Alternatives that already
// show their message in text() give an empty chain.
std::vector<std::string> MlsError::cause_chain() const {
  return std::visit(
      [](const auto& k) -> std::vector<std::string> {
        using T = std::decay_t<decltype(k)>;
        if constexpr (kCausePayload<T>) {
          return {k.cause};
        } else if constexpr (std::is_same_v<T, Mls>) {
          return {k.cause.text()};
        } else if constexpr (std::is_same_v<T, IdentityProviderError>) {
          // This cause's text also ends the line text() gives, so printing the message and the
          // chain shows it twice.
          std::vector<std::string> chain{k.cause.text()};
          for (auto& c : k.cause.cause_chain()) chain.push_back(std::move(c));
          return chain;
        } else {
          return {};
        }
      },
      kind);
}

std::string MlsError::debug_text() const {
  const std::string_view n = name();
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (kTextPayload<T>) {
          return dbg::wrap(n, dbg::quoted(k.message));
        } else if constexpr (kCausePayload<T>) {
          return dbg::wrap(n, dbg::quoted(k.cause));
        } else if constexpr (std::is_same_v<T, Mls>) {
          return dbg::wrap(n, dbg::quoted(k.cause.text()));
        } else if constexpr (std::is_same_v<T, IdentityProviderError>) {
          // The nested error is already in debug form, so it is wrapped without quoting, unlike
          // the plain strings.
          return dbg::wrap(n, k.cause.debug_text());
        } else if constexpr (std::is_same_v<T, PublicKeyMismatch>) {
          return dbg::record(
              n, {{"expected", dbg::quoted(k.expected)}, {"found", dbg::quoted(k.found)}});
        } else {
          return std::string(n);
        }
      },
      kind);
}

std::string MlsStateError::text() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, MlsOp>) {
          return "mls operation error";
        } else if constexpr (std::is_same_v<T, MessageError>) {
          return "message error";
        } else if constexpr (std::is_same_v<T, WelcomeMessageMissingMlsPayload>) {
          return "missing mls payload in welcome message";
        } else {
          // Reached by whatever alternative is not named above, so a new one needs its own branch
          // before this.
          return "participant not found in group: " + k.name.to_string();
        }
      },
      kind);
}

std::vector<std::string> MlsStateError::cause_chain() const {
  if (const auto* op = std::get_if<MlsOp>(&kind)) {
    // The wrapped error comes first, then its causes: an MlsOp around Io with cause "disk full"
    // gives {"i/o error", "disk full"}.
    std::vector<std::string> chain{op->cause.text()};
    for (auto& c : op->cause.cause_chain()) chain.push_back(std::move(c));
    return chain;
  }
  if (const auto* m = std::get_if<MessageError>(&kind)) return {m->cause.text()};
  return {};
}

// The pointer refers into this object, so it holds only while the object lives and `kind` is not
// reassigned; it is null for the other alternatives.
const MlsError* MlsStateError::mls_error() const {
  const auto* op = std::get_if<MlsOp>(&kind);
  return op ? &op->cause : nullptr;
}

std::string PersistenceError::text() const {
  // Every kind other than Io gets the storage backend prefix, so a further kind would need its own
  // case here.
  return (kind == Kind::Io ? "i/o error: " : "storage backend error: ") + message;
}

}  // namespace parlanx::fabric::mls
