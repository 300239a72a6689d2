#pragma once
// The group's state and the pieces the group's source files share (group*.cc). Not a public API.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/mls/framing.h"
#include "crypto/mls/group.h"
#include "crypto/mls/key_schedule.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/secret_tree.h"
#include "crypto/mls/treekem.h"

namespace parlanx::crypto::mls {

struct CachedProposal {
  Bytes ref;
  Proposal proposal;
  LeafIndex sender = 0;
};

struct Group::State {
  CipherSuite cs;
  GroupContext ctx;
  Bytes ctx_bytes;
  RatchetTree tree;
  LeafIndex own_leaf = 0;
  std::optional<SignaturePrivateKey> signer;
  PrivateKeys keys;
  EpochSecrets secrets;
  SecretTree secret_tree;
  Bytes interim;
  Bytes confirmation_tag;
  std::vector<CachedProposal> proposals;
  std::deque<std::pair<std::uint64_t, Secret>> resumption;
  std::map<Bytes, Secret> external_psks;
  GroupOptions options;
  std::shared_ptr<const IdentityValidator> identity;
  bool active = true;
  // The epoch's sender data secret set up as an HMAC key: made on the epoch's first private
  // message and kept for the others; dropped (and wiped) when the epoch ends.
  std::unique_ptr<ct::HmacSha256Key> sender_data_key;

  explicit State(CipherSuite c) : cs(c) {}

  const ct::HmacSha256Key& sender_data_hmac() {
    if (!sender_data_key)
      sender_data_key = std::make_unique<ct::HmacSha256Key>(secrets.sender_data_secret.bytes());
    return *sender_data_key;
  }

  void set_context(GroupContext c) {
    ctx = std::move(c);
    ctx_bytes = encode_to_bytes(ctx);
  }

  // Drops the private keys of nodes that are blank, gone or hold another public key.
  void prune_keys() {
    for (auto it = keys.begin(); it != keys.end();) {
      const Bytes* pub = tree.encryption_key(it->first);
      if (pub == nullptr || !std::ranges::equal(*pub, it->second.public_key()))
        it = keys.erase(it);
      else
        ++it;
    }
  }

  // Enters a new epoch from its secrets.
  void enter_epoch(EpochSecrets s) {
    resumption.emplace_back(ctx.epoch, s.resumption_psk);
    while (resumption.size() > options.resumption_epochs) resumption.pop_front();
    secret_tree = SecretTree(cs, s.encryption_secret.bytes(), tree.n_leaves());
    s.encryption_secret = Secret();  // consumed by the secret tree
    s.joiner_secret = Secret();
    s.welcome_secret = Secret();
    secrets = std::move(s);
    sender_data_key.reset();
    proposals.clear();
  }

  MlsResult<void> validate_leaf(const LeafNode& leaf, LeafNodeSource source, LeafIndex index,
                                const RatchetTree& in_tree, const Extensions& extensions,
                                std::optional<LeafIndex> replacing, bool check_lifetime) const;
  MlsResult<Secret> find_psk(const PreSharedKeyId& id) const;
};

namespace group_internal {

/// key_package_ref: the reference of a key package (RFC 9420 section 5.2).
Bytes key_package_ref(const CipherSuite& cs, const KeyPackage& kp);
/// key_str: the bytes of a key as a string, for sets of keys.
std::string key_str(const Bytes& b);
/// refuse_external_senders: an error for a non-empty external_senders extension.
MlsResult<void> refuse_external_senders(const Extensions& exts);
/// check_signatures: checks a key package's two signatures and that its two keys differ.
MlsResult<void> check_signatures(const CipherSuite& cs, const KeyPackage& kp);

/// Applied: a commit's proposals applied to a copy of the tree and extensions.
struct Applied {
  RatchetTree tree;
  Extensions extensions;
  std::vector<LeafIndex> added;  // in proposal order
  std::vector<const KeyPackage*> added_key_packages;
  std::vector<PskInput> psks;
  bool path_required = false;
  bool removes_self = false;
};

/// SenderProposal: a proposal of a commit's list and the leaf that proposed it.
struct SenderProposal {
  const Proposal* proposal;
  LeafIndex sender;
};

/// apply_to_tree makes the change of one Add, Update or Remove proposal from `sender` to `tree`
/// (RFC 9420 section 12.1), unchecked: an update replaces the sender's leaf and blanks its
/// direct path, a remove blanks the removed leaf and its direct path and truncates the tree, an
/// add fills the leftmost blank leaf (extending the tree when there is none). Gives the leaf
/// changed or filled; other proposals change nothing and give `sender`.
LeafIndex apply_to_tree(RatchetTree& tree, const Proposal& proposal, LeafIndex sender);

/// apply_proposals validates a commit's proposal list (RFC 9420 section 12.2) and applies it to
/// a copy of the tree and extensions (section 12.3).
MlsResult<Applied> apply_proposals(const Group::State& s, const std::vector<SenderProposal>& list,
                                   LeafIndex committer, bool creating);

/// protect: `ac` as an MLS message of its wire format, under the current epoch's keys.
MlsResult<Bytes> protect(Group::State& s, AuthenticatedContent& ac);

}  // namespace group_internal

}  // namespace parlanx::crypto::mls
