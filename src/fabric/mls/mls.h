#pragma once
// MlsClient: the group-security engine of one group session. It holds the member's MLS identity
// (a Basic credential carrying the member's fabric token, and a signature key pair the
// application's token provider holds), at most one MLS group, and the group-state storage it
// writes after changes. Members are validated by KovaIdentityProvider over the application's
// verifier: a member's identity in the group is the subject of the token in its credential.
//
// Cipher suites: 2 (P-256, AES-128-GCM, SHA-256, ECDSA P-256) when the suite flag is false,
// 0xFE4C (X-Wing, AES-128-GCM, SHA-256, Ed25519) when it is true. The signature key pair
// follows the suite: a provider pair of the suite's scheme is used as it is; otherwise a pair
// of that scheme is generated and installed in the provider.
//
// A client is used from one task only and holds no lock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crypto/ct/ct.h"
#include "crypto/mls/group.h"
#include "crypto/mls/messages.h"
#include "fabric/auth/error.h"
#include "fabric/mls/credentials.h"
#include "fabric/mls/error.h"
#include "fabric/mls/persistence.h"

namespace parlanx::fabric::mls {

inline constexpr std::uint16_t kSuiteP256 = 2;
inline constexpr std::uint16_t kSuiteXWing = 0xFE4C;
/// How long before its expiry a token without an issue time is renewed in the group.
inline constexpr std::chrono::seconds kRefreshWithoutIssueTime{60};

/// suite_of_flag is the cipher suite a client with `mls_suite_flag` uses.
constexpr std::uint16_t suite_of_flag(bool mls_suite_flag) {
  return mls_suite_flag ? kSuiteXWing : kSuiteP256;
}

/// MlsMemberChange: what adding or re-adding a member gives: the Welcome for the new member,
/// the Commit for the others, the identity (token subject) of the added member and its leaf.
struct MlsMemberChange {
  Bytes welcome_message;
  Bytes commit_message;
  Bytes member_identity;
  std::uint32_t leaf = 0;
};

/// OpenedMessage: an application message opened: its data, its authenticated data and the
/// identity (token subject) of the member whose leaf sealed it.
struct OpenedMessage {
  Bytes plaintext;
  Bytes authenticated_data;
  Bytes sender_identity;
};

/// UncheckedMessage: an application message decrypted whose sealer's signature is still to be
/// checked. check() reads only what the object holds, so it may run on any thread; the opened
/// message is had only through take(), once the check has passed.
class UncheckedMessage {
 public:
  /// check checks the signature (once; a second call does nothing).
  void check();
  /// take gives the opened message when its signature holds (the check runs here when it has
  /// not run yet), else the check's failure.
  MlsResult<OpenedMessage> take() &&;

 private:
  friend class MlsClient;
  UncheckedMessage(OpenedMessage opened, crypto::mls::SignatureCheck check,
                   std::optional<MlsError> sender_error)
      : opened_(std::move(opened)),
        check_(std::move(check)),
        sender_error_(std::move(sender_error)) {}
  OpenedMessage opened_;
  crypto::mls::SignatureCheck check_;
  std::optional<MlsError> sender_error_;  // why the sealer's identity could not be read
  std::optional<MlsResult<void>> checked_;
};

/// FetchedCredential: the signature key pair and the Basic credential (the token's bytes).
struct FetchedCredential {
  crypto::ct::SecretBytes signature_secret_key;
  Bytes signature_public_key;
  crypto::mls::Credential credential;
};

/// CachedIdentity: the identity material as of the last initialisation.
struct CachedIdentity {
  Bytes identity;
  Bytes signature_public_key;
  crypto::ct::SecretBytes signature_secret_key;
  std::optional<Bytes> token;
  std::uint64_t generation = 1;
};

class MlsClient {
 public:
  /// A client with nothing initialised; without `storage` it gets an in-memory storage of its
  /// own, into which nothing is ever written.
  MlsClient(std::shared_ptr<MlsCredentialSource> identity_provider,
            std::shared_ptr<const ClaimsVerifier> verifier,
            std::optional<MlsGroupStore> storage = std::nullopt);
  MlsClient(MlsClient&&) noexcept;
  MlsClient& operator=(MlsClient&&) noexcept;
  ~MlsClient();

  /// with_group_store replaces the storage.
  MlsClient& with_group_store(MlsGroupStore storage);
  void set_mls_suite_flag(bool flag);
  bool mls_suite_flag() const;

  /// initialize takes the member's identity id, makes sure the provider holds a key pair of the
  /// suite's scheme, fetches the credential and builds the engine client (the group is kept).
  /// Failures of the provider: IdentityProviderError.
  boost::asio::awaitable<MlsResult<void>> initialize();
  /// fetch_credential: a new token, the provider's key pair, a Basic credential of the token.
  /// With `refresh` the cached identity's generation grows by one.
  auth::AuthResult<FetchedCredential> fetch_credential(bool refresh);

  /// create_group makes a one-member group (ClientNotInitialized before initialize) and gives
  /// its id.
  MlsResult<Bytes> create_group();
  /// generate_key_package gives a key package message; its private keys stay with this client,
  /// which must process the Welcome that answers it.
  MlsResult<Bytes> generate_key_package();
  /// add_member commits the addition of a key package. A key package whose subject is already
  /// a member's is refused (VerificationFailed) before anything is committed.
  MlsResult<MlsMemberChange> add_member(ByteView key_package);
  /// remove_member commits the removal of the member with `identity` (Mls: member not found).
  /// Finding it reads every leaf's credential, so every member's token must still be valid.
  MlsResult<Bytes> remove_member(ByteView identity);
  /// remove_member_at commits the removal of the member at `leaf` (Mls: member not found for a
  /// blank leaf or our own). Nothing of the member's credential is read: a member whose token
  /// has expired can be removed.
  MlsResult<Bytes> remove_member_at(std::uint32_t leaf);
  /// rejoin_member replaces the member with `identity` by a new leaf from `key_package` in one
  /// commit; a key package of another identity is refused (Mls: identity rejected). The state
  /// is written by the next writing operation.
  MlsResult<MlsMemberChange> rejoin_member(ByteView identity, ByteView key_package);
  /// rejoin_member_at is rejoin_member for the member at `leaf`.
  MlsResult<MlsMemberChange> rejoin_member_at(std::uint32_t leaf, ByteView key_package);
  /// refresh_leaf commits an update path of our own whose new leaf carries a credential of a
  /// fresh token (the same signature key): the commit for the other members. Members refresh
  /// their leaf this way before their token expires, since every join validates every leaf.
  MlsResult<Bytes> refresh_leaf();
  /// leaf_needs_refresh tells whether the token in our leaf's credential has run past half its
  /// lifetime (its "iat" to its "exp" claim) at `now`, or no longer verifies; a token without
  /// "iat" is due kRefreshWithoutIssueTime before its "exp". A token without "exp" never needs
  /// it; nor does a client without a group.
  bool leaf_needs_refresh(std::chrono::system_clock::time_point now) const;
  /// process_welcome joins the group of a Welcome answering one of this client's key packages
  /// and gives the group id.
  MlsResult<Bytes> process_welcome(ByteView welcome);
  /// process_commit applies a commit (or stores a proposal) of the group.
  MlsResult<void> process_commit(ByteView message);
  /// process_proposal stores a proposal and, with `create_commit`, commits every held proposal
  /// and gives that commit (empty otherwise).
  MlsResult<Bytes> process_proposal(ByteView message, bool create_commit);
  /// encrypt_message seals an application message with `authenticated_data`.
  MlsResult<Bytes> encrypt_message(ByteView plaintext, Bytes authenticated_data);
  /// frame_message is the first part of encrypt_message: the message framed in the group's
  /// current epoch, its signature left to UnsignedApplication::sign (on any thread) and its
  /// encryption to seal_framed, which the caller calls in the order the messages are to leave.
  /// No key is used here.
  MlsResult<crypto::mls::UnsignedApplication> frame_message(ByteView plaintext,
                                                            ByteView authenticated_data);
  /// seal_framed is the rest of encrypt_message: the signature (made here unless sign() has
  /// run), the encryption under the group's next key, and the state written to storage.
  MlsResult<Bytes> seal_framed(crypto::mls::UnsignedApplication message);
  /// decrypt_message opens an application message, naming the member that sealed it. Any other
  /// message is refused unprocessed with VerificationFailed ("Message was not an application
  /// message"): membership changes travel only through process_commit, in the session's order.
  MlsResult<OpenedMessage> decrypt_message(ByteView message);
  /// open_unchecked is decrypt_message without the sealer's signature check, which the caller
  /// runs (UncheckedMessage::check, on any thread) before it takes the message; the message's
  /// key is used up here, as decrypt_message uses it up.
  MlsResult<UncheckedMessage> open_unchecked(ByteView message);
  /// write_to_storage writes the group's state to the SQLite-backed storage; with the
  /// in-memory storage it does nothing.
  MlsResult<void> write_to_storage();

  /// The group's id and epoch, when there is a group.
  std::optional<Bytes> group_id() const;
  std::optional<std::uint64_t> epoch() const;
  /// members is the number of members of the group (0 without one).
  std::size_t num_members() const;
  const std::optional<std::string>& identity() const;
  const std::optional<CachedIdentity>& cached_identity() const;
  const MlsGroupStore& group_store() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlanx::fabric::mls
