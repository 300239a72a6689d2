/*
 * Builds the commits this member makes and moves its own group state to the epoch they open. The
 * public methods check their input and turn it into proposals, and commit_proposals does the rest
 * for all of them. It applies the proposals to get a new tree, refreshes our path in it, signs and
 * frames the commit under the old epoch, derives the new epoch's secrets and writes a Welcome when
 * members were added. The group's tree, context and epoch secrets are replaced only after the last
 * step that can return an error.
 */
#include "crypto/mls/group.h"

#include <algorithm>

#include "crypto/mls/group_internal.h"

namespace parlanx::crypto::mls {

namespace tm = tree_math;
using Kind = MlsError::Kind;
using namespace group_internal;

// --- our commits ---

// Commits our proposals `by_value` after the received ones the group holds when
// `include_pending` (those go by reference). Our new leaf carries `credential` when one is
// given, our current credential otherwise.
static MlsResult<CommitOutput> commit_proposals(Group::State& s, std::vector<Proposal> by_value,
                                                bool include_pending = false,
                                                const Credential* credential = nullptr) {
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  const CipherSuite& cs = s.cs;
  // The entries point into `s.proposals` and `by_value`, so neither may change while `applied` is
  // in use. Held proposals come first, then ours; the commit's own proposal list below is filled
  // in the same order.
  std::vector<SenderProposal> list;
  if (include_pending)
    for (const auto& c : s.proposals) list.push_back({&c.proposal, c.sender});
  for (const auto& p : by_value) list.push_back({&p, s.own_leaf});
  auto applied = apply_proposals(s, list, s.own_leaf, true);
  if (!applied) return std::unexpected(applied.error());
  RatchetTree tree = std::move(applied->tree);

  // A copy of our leaf from the current tree, so a failure later leaves the group's leaf as it
  // was.
  LeafNode own = *s.tree.leaf(s.own_leaf);
  if (credential != nullptr) own.credential = *credential;
  auto path_secrets = prepare_path(cs, tree, s.own_leaf, std::move(own), *s.signer, s.ctx.group_id);
  if (!path_secrets) return std::unexpected(path_secrets.error());
  // The path secrets are encrypted under this provisional context: next epoch, new tree hash and
  // extensions, but still the old confirmed transcript hash. The new hash covers the commit, which
  // will contain this very path, so it cannot exist yet. The tree hash is taken after prepare_path
  // so that it covers our new path.
  GroupContext next = s.ctx;
  next.epoch = s.ctx.epoch + 1;
  next.tree_hash = tree.tree_hash(cs);
  next.extensions = applied->extensions;
  // Sorted in a copy because `applied->added` must keep key package order for the caller and for
  // the Welcome loop. The new leaves are passed to encrypt_path so it can leave them out; they get
  // their path secret from the Welcome.
  std::vector<LeafIndex> new_leaves = applied->added;
  std::sort(new_leaves.begin(), new_leaves.end());
  auto path = encrypt_path(cs, tree, s.own_leaf, *path_secrets, new_leaves, encode_to_bytes(next));
  if (!path) return std::unexpected(path.error());

  AuthenticatedContent ac;
  ac.wire_format = s.options.handshake_format;
  ac.content.group_id = s.ctx.group_id;
  // The commit belongs to the epoch it ends: made in epoch 5 it names 5, while `next.epoch` is 6.
  // The signature likewise covers the old context, `s.ctx_bytes`.
  ac.content.epoch = s.ctx.epoch;
  ac.content.sender = Sender{SenderType::Member, s.own_leaf};
  Commit commit;
  if (include_pending)
    for (const auto& c : s.proposals) commit.proposals.push_back(ProposalOrRef{c.ref});
  for (const auto& p : by_value)
    commit.proposals.push_back(ProposalOrRef{p});  // `applied` points into by_value
  commit.path = std::move(*path);
  ac.content.content = std::move(commit);
  if (auto ok = sign_content(cs, *s.signer, ac, s.ctx_bytes); !ok)
    return std::unexpected(ok.error());

  // The transcript hash takes in the signature, so signing has to come first. With it set, `next`
  // is complete and is encoded afresh for the key schedule.
  next.confirmed_transcript_hash =
      confirmed_transcript_hash(cs, s.interim, ac.wire_format, ac.content, ac.auth.signature);
  const Bytes next_bytes = encode_to_bytes(next);
  Secret psk = psk_secret(cs, applied->psks);
  // Joins the old epoch's init secret with the fresh commit secret, so `s.secrets` must still be
  // those of the old epoch here.
  Secret joiner = joiner_secret(cs, s.secrets.init_secret.bytes(),
                                path_secrets->commit_secret.bytes(), next_bytes);
  EpochSecrets es = derive_epoch(cs, joiner.bytes(), psk.bytes(), next_bytes);
  // The tag is keyed from the new epoch, so it can only be filled in after signing, and must be
  // there before protect frames the message.
  ac.auth.confirmation_tag = cs.mac(es.confirmation_key.bytes(), next.confirmed_transcript_hash);

  auto commit_bytes = protect(s, ac);
  if (!commit_bytes) return std::unexpected(commit_bytes.error());

  CommitOutput out;
  out.commit = std::move(*commit_bytes);
  out.added = applied->added;
  if (!applied->added.empty()) {
    GroupInfo gi;
    gi.group_context = next;
    gi.extensions.push_back(Extension{extension_type::kRatchetTree, tree.encode()});
    gi.confirmation_tag = ac.auth.confirmation_tag;
    gi.signer = s.own_leaf;
    auto gi_sig = cs.sign_with_label(*s.signer, "GroupInfoTBS", group_info_tbs(gi));
    if (!gi_sig) return std::unexpected(gi_sig.error());
    gi.signature = std::move(*gi_sig);
    // The group info is sealed once for all joiners, and before the loop, because its ciphertext
    // is the context each joiner's group secrets are encrypted with.
    WelcomeKey wk = welcome_key(cs, es.welcome_secret.bytes());
    auto egi = cs.seal(wk.key.bytes(), wk.nonce.bytes(), {}, encode_to_bytes(gi));
    if (!egi) return std::unexpected(egi.error());
    Welcome welcome;
    welcome.cipher_suite = cs.id();
    welcome.encrypted_group_info = std::move(*egi);
    for (std::size_t i = 0; i < applied->added.size(); ++i) {
      // `added` and `added_key_packages` run in parallel: index i is the same member in both.
      const KeyPackage& kp = *applied->added_key_packages[i];
      GroupSecrets gs;
      gs.joiner_secret.assign(joiner.bytes().begin(), joiner.bytes().end());
      // A joiner gets the path secret of the lowest node it shares with us, from which it derives
      // those above. With us at leaf 0 (node 0) and the joiner at leaf 3 (node 6) in a four-leaf
      // tree, that is node 3, the root; a joiner at leaf 1 gets node 1's.
      const NodeIndex lca =
          tm::common_ancestor(tm::leaf_to_node(applied->added[i]), tm::leaf_to_node(s.own_leaf));
      for (std::size_t j = 0; j < path_secrets->nodes.size(); ++j)
        if (path_secrets->nodes[j] == lca)
          gs.path_secret = Bytes(path_secrets->path_secrets[j].bytes().begin(),
                                 path_secrets->path_secrets[j].bytes().end());
      for (const auto& p : applied->psks) gs.psks.push_back(p.id);
      Bytes gs_bytes = encode_to_bytes(gs);
      auto ct =
          cs.encrypt_with_label(kp.init_key, "Welcome", welcome.encrypted_group_info, gs_bytes);
      // Wiped before `ct` is checked, so the plain copies are cleared on the failure path too.
      secure_wipe(gs_bytes.data(), gs_bytes.size());
      secure_wipe(gs.joiner_secret.data(), gs.joiner_secret.size());
      if (gs.path_secret) secure_wipe(gs.path_secret->data(), gs.path_secret->size());
      if (!ct) return std::unexpected(ct.error());
      welcome.secrets.push_back({key_package_ref(cs, kp), std::move(*ct)});
    }
    out.welcome = encode_to_bytes(MlsMessage{kProtocolVersionMls10, std::move(welcome)});
  }

  // Enter the new epoch.
  s.tree = std::move(tree);
  // Overwrites a key already held for the same node, since the new path has replaced that node's
  // key pair.
  for (auto& [node, key] : path_secrets->private_keys)
    s.keys.insert_or_assign(node, std::move(key));
  s.prune_keys();
  s.confirmation_tag = ac.auth.confirmation_tag;
  // Has to read `next` before the following line moves it away.
  s.interim = interim_transcript_hash(cs, next.confirmed_transcript_hash, s.confirmation_tag);
  s.set_context(std::move(next));
  s.enter_epoch(std::move(es));
  return out;
}

// Every package is decoded before anything is committed, so one bad package refuses the whole
// call. An empty list commits just a path, as update() does.
MlsResult<CommitOutput> Group::add_members(const std::vector<Bytes>& key_packages) {
  std::vector<Proposal> proposals;
  for (const auto& bytes : key_packages) {
    auto kp = decode_key_package(bytes);
    if (!kp) return std::unexpected(kp.error());
    proposals.push_back(Proposal{Add{std::move(*kp)}});
  }
  return commit_proposals(*s_, std::move(proposals));
}

MlsResult<CommitOutput> Group::remove_members(const std::vector<LeafIndex>& leaves) {
  std::vector<Proposal> proposals;
  for (LeafIndex l : leaves) {
    if (s_->tree.leaf(l) == nullptr) return fail(Kind::MemberNotFound, "leaf " + std::to_string(l));
    proposals.push_back(Proposal{Remove{l}});
  }
  return commit_proposals(*s_, std::move(proposals));
}

MlsResult<CommitOutput> Group::replace_member(LeafIndex leaf, ByteView key_package) {
  const LeafNode* old = s_->tree.leaf(leaf);
  if (old == nullptr) return fail(Kind::MemberNotFound, "leaf " + std::to_string(leaf));
  auto kp = decode_key_package(key_package);
  if (!kp) return std::unexpected(kp.error());
  auto same = s_->identity->valid_successor(old->credential, old->signature_key,
                                            kp->leaf_node.credential, kp->leaf_node.signature_key);
  // Two refusals with the same kind: the hook could not decide, or it decided that the identities
  // differ.
  if (!same) return fail(Kind::IdentityRejected, same.error());
  if (!*same)
    return fail(Kind::IdentityRejected, "key package names another identity than the member");
  std::vector<Proposal> proposals;
  proposals.push_back(Proposal{Remove{leaf}});
  proposals.push_back(Proposal{Add{std::move(*kp)}});
  return commit_proposals(*s_, std::move(proposals));
}

MlsResult<CommitOutput> Group::update() {
  return commit_proposals(*s_, {});
}

MlsResult<CommitOutput> Group::update(const Credential& credential) {
  // The members check the new leaf as they would any committer's: accepted by the identity
  // hooks, and the same identity as the leaf it replaces.
  const LeafNode& old = *s_->tree.leaf(s_->own_leaf);
  if (auto ok = s_->identity->validate(credential, old.signature_key); !ok)
    return fail(Kind::IdentityRejected, ok.error());
  auto same = s_->identity->valid_successor(old.credential, old.signature_key, credential,
                                            old.signature_key);
  if (!same) return fail(Kind::IdentityRejected, same.error());
  if (!*same) return fail(Kind::IdentityRejected, "the credential names another identity");
  // The signature key stays the same because the leaf is still signed with the group's signer.
  // Held proposals are left out of this commit, as in every method here but commit_pending.
  return commit_proposals(*s_, {}, false, &credential);
}

MlsResult<CommitOutput> Group::commit_pending() {
  return commit_proposals(*s_, {}, true);
}

std::size_t Group::pending_proposals() const {
  return s_->proposals.size();
}

}  // namespace parlanx::crypto::mls
