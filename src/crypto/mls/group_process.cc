/*
 * Turns outgoing application data into MLS messages and applies incoming ones to the group.
 * Sending goes from frame through sign to seal_signed, which frames again if the epoch has moved
 * on meanwhile. Receiving opens a message under the current epoch's keys, checks its signature
 * against the sender's leaf, and then returns data, caches a proposal or runs a commit, which may
 * refer to cached proposals and moves the state to the next epoch. Both directions share the
 * secret tree and the sender data key, so even opening a private message changes the state.
 */
#include "crypto/mls/group.h"

#include <algorithm>

#include "crypto/mls/group_internal.h"

namespace parlanx::crypto::mls {

using Kind = MlsError::Kind;
using namespace group_internal;

// --- sending and receiving ---

namespace group_internal {

// Expects ac to be signed already. A public message is bound to the group by the membership key
// and the context bytes; a private one draws on the secret tree and may create the sender data
// key, which is why the state is not const.
MlsResult<Bytes> protect(Group::State& s, AuthenticatedContent& ac) {
  if (ac.wire_format == WireFormat::PublicMessage)
    return encode_to_bytes(
        MlsMessage{kProtocolVersionMls10,
                   protect_public(s.cs, s.secrets.membership_key.bytes(), ac, s.ctx_bytes)});
  auto pm = protect_private(s.cs, s.secret_tree, s.sender_data_hmac(), ac, s.options.padding);
  if (!pm) return std::unexpected(pm.error());
  return private_message_bytes(std::move(*pm));
}

}  // namespace group_internal

MlsResult<Bytes> Group::seal(ByteView plaintext, ByteView authenticated_data) {
  auto framed = frame(plaintext, authenticated_data);
  if (!framed) return std::unexpected(framed.error());
  return seal_signed(std::move(*framed));  // it signs what is not signed yet
}

// Fills in the sender and epoch as they stand now and copies both inputs. No message key is used
// yet, that happens in protect, so a framed message can be dropped at no cost.
MlsResult<UnsignedApplication> Group::frame(ByteView plaintext, ByteView authenticated_data) {
  State& s = *s_;
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = s.ctx.group_id;
  ac.content.epoch = s.ctx.epoch;
  ac.content.sender = Sender{SenderType::Member, s.own_leaf};
  ac.content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  ac.content.content = Bytes(plaintext.begin(), plaintext.end());
  return UnsignedApplication(s.cs, *s.signer, std::move(ac), s.ctx_bytes);
}

// Works from the message's own members and needs no Group. A second call does nothing, and a
// failure is not reported here but kept in signed_, where seal_signed reads it.
void UnsignedApplication::sign() {
  if (signed_) return;
  signed_ = sign_content(cs_, signer_, ac_, group_context_);
}

MlsResult<Bytes> Group::seal_signed(UnsignedApplication message) {
  State& s = *s_;
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  // The context names the group, the epoch and its tree, and our leaf and key are those of the
  // epoch: what was framed under another one is framed again under this one.
  if (message.group_context_ != s.ctx_bytes || message.ac_.content.sender.index != s.own_leaf ||
      message.signer_.public_key() != s.signer->public_key()) {
    const auto* data = std::get_if<Bytes>(&message.ac_.content.content);
    if (data == nullptr) return fail(Kind::Malformed, "not an application message");
    // A message framed in epoch 4 and sealed after a commit to epoch 5 lands here. frame copies
    // the data that still lives in the old message, so message can be overwritten next, and a
    // signature already made goes with it.
    auto again = frame(*data, message.ac_.content.authenticated_data);
    if (!again) return std::unexpected(again.error());
    message = std::move(*again);
  }
  message.sign();
  if (!*message.signed_) return std::unexpected(message.signed_->error());
  return protect(s, message.ac_);
}

static MlsResult<void> process_commit(Group::State& s, const AuthenticatedContent& ac,
                                      ReceivedMessage& out);

// open_private checks a private message's group and epoch and decrypts it, using up its key.
static MlsResult<AuthenticatedContent> open_private(Group::State& s, const PrivateMessage& priv) {
  // The group is checked before the epoch, since an epoch number means nothing in another group,
  // and both before decryption, so that a refused message uses up no key.
  if (priv.group_id != s.ctx.group_id) return fail(Kind::WrongGroup, "group id differs");
  if (priv.epoch != s.ctx.epoch)
    return fail(Kind::WrongEpoch, "message of epoch " + std::to_string(priv.epoch));
  return unprotect_private(s.cs, s.secret_tree, s.sender_data_hmac(), priv,
                           [&](std::uint32_t l) { return s.tree.leaf(l) != nullptr; });
}

MlsResult<void> SignatureCheck::run() const {
  return cs_.verify_with_label(signature_key_, "FramedContentTBS", content_, signature_);
}

// Decrypts an application message but leaves its signature to the caller: the data counts as the
// sender's only once the returned check has run and passed. process does the same work with the
// check included.
MlsResult<UncheckedApplication> Group::open_unchecked(const MlsMessage& message) {
  State& s = *s_;
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  // Refusing other content types up front leaves their keys unspent, so process can still open the
  // message.
  if (priv == nullptr || priv->content_type != ContentType::Application)
    return fail(Kind::Malformed, "not an application message");
  auto opened = open_private(s, *priv);
  if (!opened) return std::unexpected(opened.error());
  AuthenticatedContent& ac = *opened;
  const LeafIndex sender = ac.content.sender.index;
  const LeafNode* leaf = s.tree.leaf(sender);
  if (leaf == nullptr) return fail(Kind::MemberNotFound, "sender leaf is blank");
  auto* app = std::get_if<Bytes>(&ac.content.content);
  if (app == nullptr) return fail(Kind::Malformed, "not an application message");
  // The signed bytes are built while ac.content is whole; the moves below take the data and the
  // authenticated data out of it.
  SignatureCheck check(s.cs, leaf->signature_key,
                       framed_content_tbs(ac.wire_format, ac.content, s.ctx_bytes),
                       std::move(ac.auth.signature));
  ReceivedMessage out;
  out.sender = sender;
  out.kind = ReceivedMessage::Kind::Application;
  out.data = std::move(*app);
  out.authenticated_data = std::move(ac.content.authenticated_data);
  return UncheckedApplication{std::move(out), std::move(check)};
}

MlsResult<ReceivedMessage> Group::process(ByteView message) {
  auto m = decode_exact<MlsMessage>(message, "MLS message");
  if (!m) return std::unexpected(m.error());
  return process(*m);
}

MlsResult<ReceivedMessage> Group::process(const MlsMessage& message) {
  State& s = *s_;
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  AuthenticatedContent ac;
  if (auto* pub = std::get_if<PublicMessage>(&message.body)) {
    if (pub->content.sender.type != SenderType::Member)
      return fail(Kind::SenderRefused, "sender from outside the group");
    if (pub->content.group_id != s.ctx.group_id) return fail(Kind::WrongGroup, "group id differs");
    if (pub->content.epoch != s.ctx.epoch)
      return fail(Kind::WrongEpoch, "message of epoch " + std::to_string(pub->content.epoch));
    if (pub->content.content_type() == ContentType::Application)
      return fail(Kind::Malformed, "application data in a public message");
    auto opened = unprotect_public(s.cs, s.secrets.membership_key.bytes(), *pub, s.ctx_bytes);
    if (!opened) return std::unexpected(opened.error());
    ac = std::move(*opened);
  } else if (auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    auto opened = open_private(s, *priv);
    if (!opened) return std::unexpected(opened.error());
    ac = std::move(*opened);
  } else {
    return fail(Kind::Malformed, "not a group message");
  }
  const LeafIndex sender = ac.content.sender.index;
  const LeafNode* leaf = s.tree.leaf(sender);
  if (leaf == nullptr) return fail(Kind::MemberNotFound, "sender leaf is blank");
  // Must pass before the content is used. For a public message the membership key only shows that
  // some member made it; this shows which one.
  if (auto ok = verify_content(s.cs, leaf->signature_key, ac, s.ctx_bytes); !ok)
    return std::unexpected(ok.error());

  ReceivedMessage out;
  out.sender = sender;
  if (auto* app = std::get_if<Bytes>(&ac.content.content)) {
    out.kind = ReceivedMessage::Kind::Application;
    out.data = std::move(*app);
    out.authenticated_data = std::move(ac.content.authenticated_data);
    return out;
  }
  // Copied, not moved as for application data: the proposal reference and the transcript hash are
  // still computed over ac.
  out.authenticated_data = ac.content.authenticated_data;
  if (const auto* p = std::get_if<Proposal>(&ac.content.content)) {
    if (p->type() == proposal_type::kExternalInit)
      return fail(Kind::InvalidProposal, "external init from a member");
    if (const auto* u = std::get_if<Update>(&p->body)) {
      if (sender == s.own_leaf) return fail(Kind::InvalidProposal, "our own update");
      (void)u;
    }
    // The reference hashes the whole signed content, so it equals the one send_proposal stored at
    // the sender.
    const Bytes ref = s.cs.ref_hash("MLS 1.0 Proposal Reference", encode_to_bytes(ac));
    s.proposals.push_back({ref, *p, sender});
    out.kind = ReceivedMessage::Kind::Proposal;
    return out;
  }
  if (sender == s.own_leaf) return fail(Kind::InvalidCommit, "our own commit");
  out.kind = ReceivedMessage::Kind::Commit;
  if (auto ok = process_commit(s, ac, out); !ok) return std::unexpected(ok.error());
  return out;
}

// Works in a fixed order: collect the proposals, apply them to a copy of the tree, merge and
// decrypt the path if there is one, extend the transcript, derive the secrets, compare the
// confirmation tag, then replace the state.
static MlsResult<void> process_commit(Group::State& s, const AuthenticatedContent& ac,
                                      ReceivedMessage& out) {
  const CipherSuite& cs = s.cs;
  const Commit& commit = std::get<Commit>(ac.content.content);
  const LeafIndex committer = ac.content.sender.index;
  if (ac.auth.confirmation_tag.size() != cs.hash_len())
    return fail(Kind::Malformed, "confirmation tag of the wrong length");

  // Holds pointers into the commit and into s.proposals, so that cache must not change until
  // apply_proposals is done.
  std::vector<SenderProposal> list;
  for (const auto& por : commit.proposals) {
    if (const auto* p = std::get_if<Proposal>(&por.value)) {
      list.push_back({p, committer});
      continue;
    }
    const Bytes& ref = std::get<Bytes>(por.value);
    auto it = std::find_if(s.proposals.begin(), s.proposals.end(),
                           [&](const CachedProposal& c) { return c.ref == ref; });
    if (it == s.proposals.end()) return fail(Kind::InvalidCommit, "references an unknown proposal");
    list.push_back({&it->proposal, it->sender});
  }
  auto applied = apply_proposals(s, list, committer, false);
  if (!applied) return std::unexpected(applied.error());
  if (applied->path_required && !commit.path)
    return fail(Kind::InvalidCommit, "update path missing");
  RatchetTree tree = std::move(applied->tree);
  GroupContext next = s.ctx;
  next.epoch = s.ctx.epoch + 1;
  next.extensions = applied->extensions;

  Secret commit_secret(Bytes(cs.hash_len(), 0));
  PrivateKeys new_keys;
  if (applied->removes_self) {
    // We are no longer a member: nothing of the next epoch is ours to derive.
    s.active = false;
    out.removed_self = true;
    s.proposals.clear();
    return {};
  }
  if (commit.path) {
    // old points into the tree copy, so the comparisons with it have to come before merge_path
    // changes that tree.
    const LeafNode* old = tree.leaf(committer);
    if (auto ok = s.validate_leaf(commit.path->leaf_node, LeafNodeSource::Commit, committer, tree,
                                  next.extensions, committer, false);
        !ok)
      return std::unexpected(ok.error());
    if (commit.path->leaf_node.encryption_key == old->encryption_key)
      return fail(Kind::InvalidCommit, "committer keeps its encryption key");
    auto succ = s.identity->valid_successor(old->credential, old->signature_key,
                                            commit.path->leaf_node.credential,
                                            commit.path->leaf_node.signature_key);
    if (!succ) return fail(Kind::IdentityRejected, succ.error());
    if (!*succ) return fail(Kind::IdentityRejected, "committer changes its identity");
    // Members added by this commit get their path secret in the welcome, so merging and decrypting
    // have to know which leaves are new.
    std::vector<LeafIndex> new_leaves = applied->added;
    std::sort(new_leaves.begin(), new_leaves.end());
    if (auto ok = merge_path(cs, tree, committer, *commit.path, new_leaves); !ok)
      return std::unexpected(ok.error());
    // The path is encrypted under a context with the new epoch, extensions and tree hash but still
    // the old confirmed transcript hash. Setting the transcript hash before this point would make
    // decryption fail.
    next.tree_hash = tree.tree_hash(cs);
    auto d = decrypt_path(cs, tree, committer, s.own_leaf, *commit.path, new_leaves, s.keys,
                          encode_to_bytes(next));
    if (!d) return std::unexpected(d.error());
    commit_secret = std::move(d->commit_secret);
    new_keys = std::move(d->private_keys);
  } else {
    next.tree_hash = tree.tree_hash(cs);
  }
  next.confirmed_transcript_hash =
      confirmed_transcript_hash(cs, s.interim, ac.wire_format, ac.content, ac.auth.signature);
  const Bytes next_bytes = encode_to_bytes(next);
  Secret psk = psk_secret(cs, applied->psks);
  // Links the epochs: the old init secret is needed here, and enter_epoch later overwrites it.
  Secret joiner =
      joiner_secret(cs, s.secrets.init_secret.bytes(), commit_secret.bytes(), next_bytes);
  EpochSecrets es = derive_epoch(cs, joiner.bytes(), psk.bytes(), next_bytes);
  if (!cs.verify_mac(es.confirmation_key.bytes(), next.confirmed_transcript_hash,
                     ac.auth.confirmation_tag))
    return fail(Kind::BadTag, "confirmation tag");

  // The new tree, context and keys were held in locals so far, so a commit with a bad tag leaves
  // the old epoch in use.
  s.tree = std::move(tree);
  for (auto& [node, key] : new_keys) s.keys.insert_or_assign(node, std::move(key));
  // Runs once the new tree and keys are in place: it compares each held key with the new tree, so
  // keys of nodes the commit blanked or rekeyed go.
  s.prune_keys();
  s.confirmation_tag = ac.auth.confirmation_tag;
  // next is read here before it is moved into the context. enter_epoch comes last since it uses
  // the new ctx.epoch and the new tree's size.
  s.interim = interim_transcript_hash(cs, next.confirmed_transcript_hash, s.confirmation_tag);
  s.set_context(std::move(next));
  s.enter_epoch(std::move(es));
  return {};
}

}  // namespace parlanx::crypto::mls
