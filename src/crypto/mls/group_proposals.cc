/*
 * Checks a commit's proposal list, applies it to a copy of the tree, and sends our own proposals.
 * apply_proposals first checks the list as a whole and then goes through it kind by kind:
 * extensions, updates, removes, adds and finally PSKs, whatever their order in the list. Its
 * result borrows key packages from the proposals it was given, while the tree, extensions and PSKs
 * are its own. What send_proposal stores with the state is what a later commit refers to by hash.
 */
#include "crypto/mls/group.h"

#include <set>
#include <unordered_set>

#include "crypto/mls/group_internal.h"

namespace parlanx::crypto::mls {

using Kind = MlsError::Kind;
using namespace group_internal;

// --- proposals ---

namespace group_internal {

LeafIndex apply_to_tree(RatchetTree& tree, const Proposal& proposal, LeafIndex sender) {
  if (const auto* u = std::get_if<Update>(&proposal.body)) {
    tree.set_leaf(sender, u->leaf_node);
    tree.blank_path(sender);
    return sender;
  }
  if (const auto* r = std::get_if<Remove>(&proposal.body)) {
    tree.remove_leaf(r->removed);
    return r->removed;
  }
  if (const auto* add = std::get_if<Add>(&proposal.body))
    return tree.add_leaf(add->key_package.leaf_node);
  return sender;
}

MlsResult<Applied> apply_proposals(const Group::State& s, const std::vector<SenderProposal>& list,
                                   LeafIndex committer, bool creating) {
  Applied a;
  a.tree = s.tree;
  a.extensions = s.ctx.extensions;
  // An empty commit needs a path, as does one with an update, a remove or new extensions. A list
  // of just adds and PSKs leaves this false: two adds, for example, may be committed without a
  // path.
  a.path_required = list.empty();
  // Leaves updated or removed by the list. An update from leaf 2 and a remove of leaf 2 collide
  // here, so the passes below never update a leaf twice or remove one just updated.
  std::set<LeafIndex> touched;
  int gce = 0;
  std::vector<const PreSharedKeyId*> psk_ids;
  for (const auto& sp : list) {
    const Proposal& p = *sp.proposal;
    switch (p.type()) {
      case proposal_type::kUpdate:
        // The committer renews its own leaf through the commit's path, not by an update proposal.
        if (sp.sender == committer)
          return fail(Kind::InvalidCommit, "commits an update of the committer");
        if (!touched.insert(sp.sender).second)
          return fail(Kind::InvalidCommit, "two updates or removes of one leaf");
        a.path_required = true;
        break;
      case proposal_type::kRemove: {
        const LeafIndex r = std::get<Remove>(p.body).removed;
        if (r == committer) return fail(Kind::InvalidCommit, "removes the committer");
        if (s.tree.leaf(r) == nullptr) return fail(Kind::InvalidProposal, "removes a blank leaf");
        if (!touched.insert(r).second)
          return fail(Kind::InvalidCommit, "two updates or removes of one leaf");
        a.path_required = true;
        break;
      }
      case proposal_type::kGroupContextExtensions:
        if (++gce > 1) return fail(Kind::InvalidCommit, "two group context extensions proposals");
        a.path_required = true;
        break;
      case proposal_type::kReInit:
        return fail(Kind::Unsupported, "reinitialisation");
      case proposal_type::kExternalInit:
        return fail(Kind::SenderRefused, "external commits are not supported");
      case proposal_type::kPsk: {
        const PreSharedKeyId& id = std::get<PreSharedKey>(p.body).psk;
        for (const auto* other : psk_ids)
          if (*other == id) return fail(Kind::InvalidCommit, "the same pre-shared key twice");
        // The ids point into the proposals and keep list order, in which the PSKs are later
        // chained into one secret.
        psk_ids.push_back(&id);
        break;
      }
      default:
        break;
    }
  }
  // Group context extensions first: later checks use the new ones.
  for (const auto& sp : list)
    if (const auto* g = std::get_if<GroupContextExtensions>(&sp.proposal->body)) {
      if (auto ok = refuse_external_senders(g->extensions); !ok) return std::unexpected(ok.error());
      a.extensions = g->extensions;
      for (LeafIndex l : s.tree.occupied_leaves())
        if (auto ok = s.validate_leaf(*s.tree.leaf(l), s.tree.leaf(l)->source, l, s.tree,
                                      a.extensions, std::nullopt, false);
            !ok && ok.error().kind == Kind::InvalidLeafNode)
          return fail(Kind::InvalidProposal, "a member lacks the new required capabilities");
    }
  for (const auto& sp : list)
    if (const auto* u = std::get_if<Update>(&sp.proposal->body)) {
      // old points into a.tree, so it is compared with the new leaf before apply_to_tree replaces
      // it.
      const LeafNode* old = a.tree.leaf(sp.sender);
      if (old == nullptr) return fail(Kind::InvalidProposal, "update from a blank leaf");
      if (auto ok = s.validate_leaf(u->leaf_node, LeafNodeSource::Update, sp.sender, a.tree,
                                    a.extensions, sp.sender, false);
          !ok)
        return std::unexpected(ok.error());
      if (u->leaf_node.encryption_key == old->encryption_key)
        return fail(Kind::InvalidProposal, "update keeps the old encryption key");
      auto succ = s.identity->valid_successor(old->credential, old->signature_key,
                                              u->leaf_node.credential, u->leaf_node.signature_key);
      if (!succ) return fail(Kind::IdentityRejected, succ.error());
      if (!*succ) return fail(Kind::IdentityRejected, "update changes the member's identity");
      apply_to_tree(a.tree, *sp.proposal, sp.sender);
    }
  for (const auto& sp : list)
    if (const auto* r = std::get_if<Remove>(&sp.proposal->body)) {
      // Only noted here: the rest of the list is still checked, and process_commit acts on the
      // flag.
      if (r->removed == s.own_leaf) a.removes_self = true;
      apply_to_tree(a.tree, *sp.proposal, sp.sender);
    }
  // Adds come after the removes, so they fill the leaves just freed. With leaves 0 to 3 taken,
  // removing 1 and adding one client puts it at leaf 1; without the remove the tree would grow and
  // give leaf 4.
  std::unordered_set<std::string> added_keys;
  for (const auto& sp : list)
    if (const auto* add = std::get_if<Add>(&sp.proposal->body)) {
      const KeyPackage& kp = add->key_package;
      if (kp.version != s.ctx.version || kp.cipher_suite != s.ctx.cipher_suite)
        return fail(Kind::InvalidKeyPackage, "version or cipher suite differs from the group's");
      if (auto ok = check_signatures(s.cs, kp); !ok) return std::unexpected(ok.error());
      // The index is 0 because the leaf has no place before add_leaf picks one; a key package's
      // leaf is signed without an index. creating is passed on as the lifetime check, so
      // process_commit, which gives false, runs without it.
      if (auto ok = s.validate_leaf(kp.leaf_node, LeafNodeSource::KeyPackage, 0, a.tree,
                                    a.extensions, std::nullopt, creating);
          !ok)
        return std::unexpected(ok.error());
      if (!added_keys.insert(key_str(kp.leaf_node.signature_key)).second)
        return fail(Kind::InvalidCommit, "two adds of one client");
      a.added.push_back(apply_to_tree(a.tree, *sp.proposal, sp.sender));
      // A pointer into the proposal, so the list's proposals must outlive the uses of this vector.
      a.added_key_packages.push_back(&kp);
    }
  for (const auto* id : psk_ids) {
    auto psk = s.find_psk(*id);
    if (!psk) return std::unexpected(psk.error());
    a.psks.push_back({*id, std::move(*psk)});
  }
  return a;
}

}  // namespace group_internal

// Sends `proposal` as a handshake message of the current epoch and keeps it, as every member
// does, for the commit that will reference it.
static MlsResult<Bytes> send_proposal(Group::State& s, Proposal proposal) {
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  AuthenticatedContent ac;
  ac.wire_format = s.options.handshake_format;
  ac.content.group_id = s.ctx.group_id;
  ac.content.epoch = s.ctx.epoch;
  ac.content.sender = Sender{SenderType::Member, s.own_leaf};
  ac.content.content = proposal;
  if (auto ok = sign_content(s.cs, *s.signer, ac, s.ctx_bytes); !ok)
    return std::unexpected(ok.error());
  auto bytes = protect(s, ac);
  if (!bytes) return bytes;
  // Stored only once protect has succeeded, so a failed send leaves nothing in the cache. The hash
  // is taken over the signed content, as process does on the receiving side, which gives both the
  // same reference.
  s.proposals.push_back({s.cs.ref_hash("MLS 1.0 Proposal Reference", encode_to_bytes(ac)),
                         std::move(proposal), s.own_leaf});
  return bytes;
}

MlsResult<Bytes> Group::propose_add(ByteView key_package) {
  auto kp = decode_key_package(key_package);
  if (!kp) return std::unexpected(kp.error());
  return send_proposal(*s_, Proposal{Add{std::move(*kp)}});
}

MlsResult<Bytes> Group::propose_remove(LeafIndex leaf) {
  // Our own leaf is refused with the same error as a blank one.
  if (s_->tree.leaf(leaf) == nullptr || leaf == s_->own_leaf)
    return fail(Kind::MemberNotFound, "leaf " + std::to_string(leaf));
  return send_proposal(*s_, Proposal{Remove{leaf}});
}

}  // namespace parlanx::crypto::mls
