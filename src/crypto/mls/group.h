#pragma once
// An MLS group as one member sees it (RFC 9420): creating a group, key packages, commits that
// add, remove or replace members (always with an update path), joining from a Welcome that
// carries the ratchet tree, processing other members' proposals and commits, sealing and opening
// application messages with authenticated data, exporting secrets, and saving and restoring the
// whole state. Senders outside the group (external senders, new-member senders, external
// commits) are refused.
//
// Every input from outside (messages, key packages, welcomes, saved state) is decoded with
// strict bounds; a refusal is an MlsError and leaves the group as it was.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/error.h"
#include "crypto/mls/identity.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/tree_math.h"

namespace parlanx::crypto::mls {

using tree_math::LeafIndex;

/// signature_scheme_of gives the signature scheme of a suite (Ed25519 for 1 and 0xFE4C, ECDSA
/// P-256 for 2).
MlsResult<SignatureScheme> signature_scheme_of(CipherSuiteId suite);

struct KeyPackageOptions {
  /// The key package's validity starts an hour before its creation (clock skew) and lasts this
  /// long after it.
  std::chrono::seconds lifetime{31536000};
  Extensions leaf_extensions;
  Extensions extensions;
};

/// KeyPackageBundle is a key package with the private keys that go with it: the init key
/// (opens the Welcome), the leaf's encryption key and the signature key.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes message;  // the encoded MLSMessage
  Secret init_private_key;
  Secret encryption_private_key;
  Secret signature_private_key;
};

/// create_key_package makes a key package of `suite` for `credential`, signed by `signer`.
MlsResult<KeyPackageBundle> create_key_package(CipherSuiteId suite, const Credential& credential,
                                               const SignaturePrivateKey& signer,
                                               const KeyPackageOptions& options = {});
/// decode_key_package decodes an MLSMessage carrying a key package and checks its signatures
/// (key package and leaf node), its leaf source and that its init key differs from its leaf's
/// encryption key. Lifetime and identity are checked when it is added to a group.
MlsResult<KeyPackage> decode_key_package(ByteView message);

struct Member {
  LeafIndex leaf = 0;
  Credential credential;
  Bytes signature_key;
};

struct CommitOutput {
  Bytes commit;                  // MLSMessage carrying the commit, for the other members
  std::optional<Bytes> welcome;  // MLSMessage(Welcome) for the added members
  std::vector<LeafIndex> added;  // leaves of the added members, in key package order
};

struct ReceivedMessage {
  enum class Kind { Application, Proposal, Commit };
  Kind kind = Kind::Application;
  LeafIndex sender = 0;
  Bytes data;  // application data
  Bytes authenticated_data;
  /// For a commit: true when it removed us from the group (the group can no longer send).
  bool removed_self = false;
};

/// SignatureCheck: the check of a member's signature over a message, holding a copy of all it
/// reads (the suite, the member's signature key, the signed content and the signature), so that
/// it may run on any thread while the group goes on.
class SignatureCheck {
 public:
  /// run checks the signature: BadSignature when it does not hold.
  MlsResult<void> run() const;

 private:
  friend class Group;
  SignatureCheck(CipherSuite cs, Bytes signature_key, Bytes content, Bytes signature)
      : cs_(cs),
        signature_key_(std::move(signature_key)),
        content_(std::move(content)),
        signature_(std::move(signature)) {}
  CipherSuite cs_;
  Bytes signature_key_;
  Bytes content_;  // the FramedContentTBS
  Bytes signature_;
};

/// UncheckedApplication: an application message decrypted, whose signature is still to be
/// checked: `message` is not to be used before `check` has passed.
struct UncheckedApplication {
  ReceivedMessage message;
  SignatureCheck check;
};

/// UnsignedApplication: an application message framed by Group::frame (the group's epoch and
/// context, our leaf, the data and the authenticated data) whose signature is still to be made.
/// sign() reads and writes only what the object holds (copies, the signing key among them), so
/// it may run on any thread while the group goes on; Group::seal_signed then encrypts it.
class UnsignedApplication {
 public:
  /// sign signs the content (once: a second call does nothing); a failure is kept for
  /// seal_signed to give.
  void sign();

 private:
  friend class Group;
  UnsignedApplication(CipherSuite cs, SignaturePrivateKey signer, AuthenticatedContent ac,
                      Bytes group_context)
      : cs_(cs),
        signer_(std::move(signer)),
        ac_(std::move(ac)),
        group_context_(std::move(group_context)) {}
  CipherSuite cs_;
  SignaturePrivateKey signer_;
  AuthenticatedContent ac_;
  Bytes group_context_;  // the encoded GroupContext the content was framed in
  std::optional<MlsResult<void>> signed_;
};

struct GroupOptions {
  /// How our commits travel: PrivateMessage (encrypted, the default) or PublicMessage.
  WireFormat handshake_format = WireFormat::PrivateMessage;
  /// Zero bytes added to every private message's content.
  std::size_t padding = 0;
  /// Past epochs whose resumption secrets are kept for resumption PSKs.
  std::size_t resumption_epochs = 8;
};

class Group {
 public:
  /// create makes a one-member group at epoch 0. An empty `group_id` draws 32 random bytes.
  static MlsResult<Group> create(CipherSuiteId suite, const Credential& credential,
                                 const SignaturePrivateKey& signer,
                                 std::shared_ptr<const IdentityValidator> identity,
                                 const GroupOptions& options = {}, ByteView group_id = {},
                                 const Extensions& group_extensions = {});

  struct ExternalPsk {
    Bytes id;
    Secret psk;
  };
  /// join enters the group a Welcome describes, with the key package it answers. The ratchet
  /// tree comes from the Welcome's ratchet_tree extension unless `ratchet_tree` is given.
  static MlsResult<Group> join(ByteView welcome_message, const KeyPackageBundle& key_package,
                               std::shared_ptr<const IdentityValidator> identity,
                               const GroupOptions& options = {},
                               std::optional<ByteView> ratchet_tree = std::nullopt,
                               const std::vector<ExternalPsk>& psks = {});

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  ~Group();

  /// add_members commits Add proposals for the key packages (MLSMessage bytes) with an update
  /// path, and gives the commit and the Welcome. The group moves to the next epoch.
  MlsResult<CommitOutput> add_members(const std::vector<Bytes>& key_packages);
  /// remove_members commits Remove proposals for the leaves (not our own).
  MlsResult<CommitOutput> remove_members(const std::vector<LeafIndex>& leaves);
  /// replace_member commits the removal of `leaf` and the addition of `key_package` in one
  /// commit. Refused with IdentityRejected when the key package names another identity than the
  /// member (IdentityValidator::valid_successor).
  MlsResult<CommitOutput> replace_member(LeafIndex leaf, ByteView key_package);
  /// update commits nothing but a fresh update path of our own.
  MlsResult<CommitOutput> update();
  /// update with a credential also puts `credential` (same signature key) in our new leaf: a
  /// member renews what its credential carries (a token that expires). Refused with
  /// IdentityRejected when the identity hooks refuse it or it names another identity.
  MlsResult<CommitOutput> update(const Credential& credential);
  /// commit_pending commits, by reference and with an update path, every proposal the group
  /// holds from this epoch; with none held it is update().
  MlsResult<CommitOutput> commit_pending();
  /// propose_add and propose_remove send a proposal (a handshake message) that any member may
  /// commit later in this epoch; we keep it too.
  MlsResult<Bytes> propose_add(ByteView key_package);
  MlsResult<Bytes> propose_remove(LeafIndex leaf);
  /// pending_proposals is the number of proposals (received or sent) not yet committed.
  std::size_t pending_proposals() const;

  /// seal encrypts application data with `authenticated_data` as a PrivateMessage: frame, sign
  /// and seal_signed in one.
  MlsResult<Bytes> seal(ByteView plaintext, ByteView authenticated_data);
  /// frame is the first part of seal: the message framed in the current epoch, its signature
  /// left to UnsignedApplication::sign (on any thread) and its encryption to seal_signed. No
  /// key is used here.
  MlsResult<UnsignedApplication> frame(ByteView plaintext, ByteView authenticated_data);
  /// seal_signed is the rest: the message signed (here, unless sign() has run) and encrypted
  /// under the next key of our own ratchet, which it uses up. A message framed under another
  /// group context than the current one (a commit came in between) is framed and signed again
  /// here, in the current epoch: no message leaves under another epoch than the one its signed
  /// content names. A signature that failed is given back with no key used.
  MlsResult<Bytes> seal_signed(UnsignedApplication message);
  /// process takes a message of the group: opens application messages, stores proposals,
  /// applies commits.
  MlsResult<ReceivedMessage> process(ByteView message);
  /// process of a message already decoded (by a caller that looked at it first).
  MlsResult<ReceivedMessage> process(const MlsMessage& message);
  /// open_unchecked is process() of a PrivateMessage of application content without its
  /// signature check, which it gives to the caller to run (on any thread) before the message is
  /// used: the message's key is used up here, as process() uses it up before it checks the
  /// signature. Any other message is refused (Malformed) unprocessed.
  MlsResult<UncheckedApplication> open_unchecked(const MlsMessage& message);

  std::vector<Member> members() const;
  /// find_member gives the leaf of the member whose credential names `identity`.
  std::optional<LeafIndex> find_member(ByteView identity) const;
  /// member_identity gives the identity the credential of `leaf` names.
  MlsResult<Bytes> member_identity(LeafIndex leaf) const;
  /// key_package_identity gives the identity of the credential in a key package (MLSMessage).
  MlsResult<Bytes> key_package_identity(ByteView key_package) const;

  const Bytes& group_id() const;
  std::uint64_t epoch() const;
  std::uint16_t cipher_suite() const;
  LeafIndex own_leaf() const;
  /// active is false once a commit removed us.
  bool active() const;
  Secret epoch_authenticator() const;
  /// export_secret is MLS-Exporter(label, context, length) of the current epoch. A length over
  /// 255 hash lengths, more than HKDF can derive, is refused.
  MlsResult<Secret> export_secret(std::string_view label, ByteView context,
                                  std::size_t length) const;
  /// ratchet_tree is the tree in its ratchet_tree extension form.
  Bytes ratchet_tree() const;
  Bytes tree_hash() const;
  void add_external_psk(ByteView id, const Secret& psk);

  /// save gives the whole state (secrets included) as bytes; restore reads it back.
  Secret save() const;
  static MlsResult<Group> restore(ByteView saved,
                                  std::shared_ptr<const IdentityValidator> identity);

  struct State;

 private:
  explicit Group(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace parlanx::crypto::mls
