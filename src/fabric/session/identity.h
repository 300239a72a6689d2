#pragma once
// Header identity of session messages: the application's token provider and verifier as the
// sessions use them, the end-to-end header signature (Ed25519 or ECDSA P-256 over the header
// integrity data), stamping a batch with the identity token, signing control headers, and the
// checks of inbound control messages: token, signature, identity pinned per source name,
// replay memory, and the replies kept for retransmitted requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "crypto/ct/ct.h"
#include "fabric/auth/error.h"
#include "fabric/mls/credentials.h"
#include "fabric/proto/messages.h"
#include "fabric/session/error.h"
#include "fabric/session/types.h"
#include "rt/clock.h"

namespace parlanx::fabric::session {

/// ExportedIdentity: the application identity in storable form.
struct ExportedIdentity {
  std::string id;
  crypto::ct::SecretBytes credential;
  crypto::ct::SecretBytes signature_secret_key;
  std::vector<std::uint8_t> signature_public_key;
};

/// TokenProvider: the application's identity as sessions use it: the MLS credential source
/// (identity id, tokens, the signature key pair) and the export and import of the identity.
class TokenProvider : public mls::MlsCredentialSource {
 public:
  /// export_identity: the identity to persist; none for a provider with nothing to persist (a
  /// static token).
  virtual std::optional<ExportedIdentity> export_identity() const = 0;
  /// with_exported_identity: a provider carrying a restored identity.
  virtual auth::AuthResult<std::shared_ptr<TokenProvider>> with_exported_identity(
      const ExportedIdentity& identity) const = 0;
};

/// TokenVerifier: the application's verifier of peer tokens; the try_ forms never wait for I/O.
class TokenVerifier : public mls::ClaimsVerifier {
 public:
  virtual auth::AuthResult<void> try_verify(std::string_view token) const = 0;
  virtual boost::asio::awaitable<auth::AuthResult<void>> verify(std::string token) const = 0;
  virtual boost::asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(
      std::string token) const = 0;
};

/// sign_header_aad signs `aad` by the scheme the public key's length selects: 32 bytes Ed25519
/// (secret: the 32-byte seed, or the seed followed by the matching public key), 33 or 65 bytes
/// ECDSA P-256 with SHA-256 (secret: a big-endian scalar of at most 32 bytes, or an encoded
/// private key), DER signature. Every failure is MlsKeyGenerationFailed.
auth::AuthResult<std::vector<std::uint8_t>> sign_header_aad(
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> secret,
    std::span<const std::uint8_t> public_key);
/// verify_header_aad checks a signature made by sign_header_aad. Every failure is TokenInvalid,
/// except MlsKeyGenerationFailed for a 33- or 65-byte key that is no P-256 point.
auth::AuthResult<void> verify_header_aad(std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> signature,
                                         std::span<const std::uint8_t> public_key);

/// sign_control_header signs a control message's header integrity data (types 5 and up) with
/// the provider's key pair into `e2e_header_sig`; data messages are left alone.
SessionResult<void> sign_control_header(proto::Message& message, const TokenProvider& provider);
/// stamp_identity writes one fresh token into the identity of every fabric-bound item (a batch
/// with none takes no token).
SessionResult<void> stamp_identity(SessionOutputBatch& batch, const TokenProvider& provider);
/// stamp_and_sign stamps the batch and signs every control message in it, all or nothing: when
/// any control message cannot be signed the error is returned and the batch is to be dropped,
/// so that no control message leaves unsigned.
SessionResult<void> stamp_and_sign(SessionOutputBatch& batch, const TokenProvider& provider);
/// keep_released is what a role returns when the fabric-bound half of `batch` could not be
/// stamped, signed or sealed (`error`): none of its messages leave, but its results for the
/// application still go, since the receiver's buffer released them once and will not again
/// (their acknowledgements stay behind, so their senders retransmit and are acknowledged then).
/// A batch without such results gives the error back.
SessionResult<SessionOutputBatch> keep_released(SessionOutputBatch batch, SessionError error);

/// The verified identity of a control message's sender.
struct VerifiedSender {
  std::string subject;
};

/// verify_identity checks the identity token of a message and, for a control message (type 5
/// and up), its end-to-end header signature against the key in the token's claims. A data
/// message passes after the token check with no subject.
boost::asio::awaitable<auth::AuthResult<std::optional<VerifiedSender>>> verify_identity(
    const proto::Message& message, const TokenVerifier& verifier);

/// is_control_request: control messages that expect a reply.
bool is_control_request(proto::SessionMessageType t);
/// is_control_reply: replies to them (they carry the request's message id).
bool is_control_reply(proto::SessionMessageType t);
/// keeps_answer: messages whose answer a session keeps and sends again when the same message is
/// retransmitted: the requests, and the RejoinReply, which its sender resends until the
/// rejoining member acknowledges it.
bool keeps_answer(proto::SessionMessageType t);

/// InboundGuard: the checks a session's processing loop runs on inbound control messages.
///   - token and signature (verify_identity), only in sessions with MLS settings;
///   - the sender's subject pinned per source name: the first verified control message from a
///     name fixes it, a later one under that name with another subject is refused as a failed
///     signature (TokenInvalid); pins are never evicted while the session lives, so once
///     kMaxPins names are pinned a control message from a further name is refused
///     (TooManyPinnedSources) until forget() frees a place;
///   - the replay memory: at most 100 sources of `replay_memory_size` ids each, least recently
///     used first out; a repeated id is ControlMessageReplay;
///   - the replies the session gave to requests, kept for the request's retry window: a request
///     repeated with the same content is a retransmission, answered with the kept reply.
class InboundGuard {
 public:
  InboundGuard(std::shared_ptr<const TokenVerifier> verifier, bool mls,
               std::uint64_t replay_memory_size, rt::Clock& clock, rt::Duration reply_window);

  /// check runs the token, signature, pin and replay checks.
  boost::asio::awaitable<SessionResult<void>> check(const proto::Message& message);
  /// checks: whether check has anything to check in `message`: a control message of a session
  /// with MLS; anything else passes.
  bool checks(const proto::Message& message) const;
  /// kept_replies: the replies kept for a request repeated with the same content; nullopt when
  /// none are kept (or they expired).
  std::optional<std::vector<proto::Message>> kept_replies(const proto::Message& request);
  /// keep_replies records the replies in `batch` to `request` (same message id, addressed to
  /// its source).
  void keep_replies(const proto::Message& request, const SessionOutputBatch& batch);
  /// forget drops what is remembered of a source (it left, or was removed from the group).
  void forget(const proto::Name& source);
  /// has_content_conflict: a request under a seen id whose content differs.
  bool has_content_conflict(const proto::Message& request) const;

  bool mls() const { return mls_; }
  std::size_t num_sources() const { return sources_.size(); }
  std::size_t num_pins() const { return pins_.size(); }

  static constexpr std::size_t kMaxSources = 100;
  static constexpr std::size_t kMaxPins = 1024;
  static constexpr std::size_t kMaxKeptReplies = 256;

 private:
  // Keys are message ids, with bit 32 set for replies: a reply echoes the id of the request it
  // answers, which may be one its sender used for a request of its own (a rejoin request and
  // the acknowledgement of its rejoin reply share an id).
  struct IdSet {
    std::list<std::uint64_t> order;  // most recently seen first
    std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> ids;
  };
  struct Kept {
    std::vector<std::uint8_t> digest;
    std::vector<proto::Message> replies;
    rt::TimePoint expires;
  };
  struct KeptKey {
    proto::Name source;
    std::uint32_t id;
    bool operator==(const KeptKey&) const = default;
  };
  struct KeptKeyHash {
    std::size_t operator()(const KeptKey& k) const { return NameHash{}(k.source) * 31 + k.id; }
  };
  bool remember(const proto::Name& source, std::uint64_t key);
  enum class Pin { Matches, Differs, Full };
  Pin pin(const proto::Name& source, const std::string& subject);
  void expire();

  std::shared_ptr<const TokenVerifier> verifier_;
  bool mls_;
  std::uint64_t replay_memory_size_;
  rt::Clock& clock_;
  rt::Duration reply_window_;
  std::list<proto::Name> source_order_;  // most recently used first
  std::unordered_map<proto::Name, std::pair<IdSet, std::list<proto::Name>::iterator>, NameHash>
      sources_;
  std::unordered_map<proto::Name, std::string, NameHash> pins_;
  std::unordered_map<KeptKey, Kept, KeptKeyHash> kept_;
  std::list<KeptKey> kept_order_;  // oldest first
};

/// request_digest: the SHA-256 of what identifies a control message's content: its names,
/// session header, content and metadata, without the identity token, the signature and the
/// hop-by-hop fields (which a retransmission may change).
std::vector<std::uint8_t> request_digest(const proto::Message& message);

}  // namespace parlanx::fabric::session
