/*
 * Builds a new member's group state from a welcome: it finds the entry for our key package,
 * decrypts the group secrets with the init key, derives from them the key of the group info, and
 * checks the tree, signature and keys before entering the epoch. The order is largely forced: the
 * tree has to be decoded before the signer's key can be read from it, and the context set before
 * the epoch is derived. All results gather in a local State, so a join that fails gives an error
 * and no group.
 */
#include "crypto/mls/group.h"

#include <algorithm>
#include <unordered_set>

#include "crypto/mls/group_internal.h"

namespace parlanx::crypto::mls {

namespace tm = tree_math;
using Kind = MlsError::Kind;
using namespace group_internal;

// --- joining ---

MlsResult<Group> Group::join(ByteView welcome_message, const KeyPackageBundle& bundle,
                             std::shared_ptr<const IdentityValidator> identity,
                             const GroupOptions& options, std::optional<ByteView> ratchet_tree,
                             const std::vector<ExternalPsk>& psks) {
  auto m = decode_exact<MlsMessage>(welcome_message, "welcome message");
  if (!m) return std::unexpected(m.error());
  const auto* welcome = std::get_if<Welcome>(&m->body);
  if (welcome == nullptr) return fail(Kind::Malformed, "message is not a welcome");
  const KeyPackage& kp = bundle.key_package;
  if (welcome->cipher_suite != kp.cipher_suite)
    return fail(Kind::InvalidWelcome, "cipher suite differs from the key package's");
  auto cs = CipherSuite::get(kp.cipher_suite);
  if (!cs) return std::unexpected(cs.error());
  auto s = std::make_unique<State>(*cs);
  s->options = options;
  s->identity = identity ? identity : basic_identity_validator();
  // When two PSKs share an id, the later one in the list wins.
  for (const auto& p : psks) s->external_psks.insert_or_assign(p.id, p.psk);
  auto signer = cs->signature_key(bundle.signature_private_key.bytes());
  if (!signer) return std::unexpected(signer.error());
  s->signer = std::move(*signer);

  // The welcome holds an encrypted entry per new member, told apart by key package reference;
  // should two match, the last is used.
  const Bytes ref = key_package_ref(*cs, kp);
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& e : welcome->secrets)
    if (e.new_member == ref) mine = &e;
  if (mine == nullptr) return fail(Kind::InvalidWelcome, "not addressed to this key package");
  auto init_key = cs->parse_private_key(bundle.init_private_key.bytes());
  if (!init_key) return std::unexpected(init_key.error());
  // The encrypted group info serves as context, so secrets taken from another welcome do not
  // decrypt here.
  auto gs_bytes = cs->decrypt_with_label(*init_key, "Welcome", welcome->encrypted_group_info,
                                         mine->encrypted_group_secrets.kem_output,
                                         mine->encrypted_group_secrets.ciphertext);
  if (!gs_bytes) return std::unexpected(gs_bytes.error());
  auto gs = decode_exact<GroupSecrets>(gs_bytes->bytes(), "group secrets");
  if (!gs) return std::unexpected(gs.error());
  // The secret is taken over before the decoded bytes are wiped; the other order would keep a
  // wiped value. The path secret below follows the same rule.
  Secret joiner(gs->joiner_secret);
  secure_wipe(gs->joiner_secret.data(), gs->joiner_secret.size());
  std::optional<Secret> path_secret;
  if (gs->path_secret) {
    path_secret = Secret(*gs->path_secret);
    secure_wipe(gs->path_secret->data(), gs->path_secret->size());
  }

  std::vector<PskInput> psk_inputs;
  for (const auto& id : gs->psks) {
    if (id.type != PskType::External) return fail(Kind::Unsupported, "resumption PSK in a welcome");
    auto it = s->external_psks.find(id.psk_id);
    if (it == s->external_psks.end()) return fail(Kind::PskNotFound, "external");
    psk_inputs.push_back({id, it->second});
  }
  // The PSKs go in the order the welcome lists them, and both the welcome key and the epoch below
  // depend on the result. A PSK with the right id but other bytes therefore shows up as a group
  // info that does not decrypt.
  Secret psk = psk_secret(*cs, psk_inputs);
  WelcomeKey wk = welcome_key(*cs, welcome_secret(*cs, joiner.bytes(), psk.bytes()).bytes());
  auto gi_bytes = cs->open(wk.key.bytes(), wk.nonce.bytes(), {}, welcome->encrypted_group_info);
  if (!gi_bytes) return fail(Kind::BadTag, "group info does not decrypt");
  auto gi = decode_exact<GroupInfo>(*gi_bytes, "group info");
  if (!gi) return std::unexpected(gi.error());
  const GroupContext& ctx = gi->group_context;
  if (ctx.version != kProtocolVersionMls10 || ctx.cipher_suite != kp.cipher_suite)
    return fail(Kind::InvalidWelcome,
                "group's version or cipher suite differs from the key package's");
  if (auto ok = refuse_external_senders(ctx.extensions); !ok) return std::unexpected(ok.error());

  std::optional<Bytes> tree_bytes;
  if (ratchet_tree)
    tree_bytes = Bytes(ratchet_tree->begin(), ratchet_tree->end());
  else if (const Bytes* ext = find_extension(gi->extensions, extension_type::kRatchetTree))
    tree_bytes = *ext;
  if (!tree_bytes) return fail(Kind::InvalidWelcome, "no ratchet tree");
  auto tree = RatchetTree::decode(*tree_bytes);
  if (!tree) return std::unexpected(tree.error());
  s->tree = std::move(*tree);
  // Has to come before derive_epoch, which reads ctx_bytes, and enter_epoch, which files the
  // resumption secret under ctx.epoch.
  s->set_context(ctx);

  const LeafNode* signer_leaf = s->tree.leaf(gi->signer);
  if (signer_leaf == nullptr) return fail(Kind::InvalidWelcome, "group info signer is blank");
  if (auto ok = cs->verify_with_label(signer_leaf->signature_key, "GroupInfoTBS",
                                      group_info_tbs(*gi), gi->signature);
      !ok)
    return fail(Kind::BadSignature, "group info");
  // The signature covers the group context, so this comparison ties the tree, which may have come
  // separately, to what the signer signed.
  if (s->tree.tree_hash(*cs) != ctx.tree_hash)
    return fail(Kind::InvalidTree, "tree hash differs from the group context's");
  if (auto ok = s->tree.verify_parent_hashes(*cs); !ok) return std::unexpected(ok.error());
  std::unordered_set<std::string> enc_keys, sig_keys;
  std::optional<LeafIndex> own;
  for (LeafIndex l : s->tree.occupied_leaves()) {
    const LeafNode& leaf = *s->tree.leaf(l);
    // Keys are checked once for the whole tree below, not leaf by leaf.
    if (auto ok = s->validate_leaf(leaf, leaf.source, l, RatchetTree(), ctx.extensions,
                                   std::nullopt, false);
        !ok)
      return std::unexpected(ok.error());
    if (!sig_keys.insert(key_str(leaf.signature_key)).second)
      return fail(Kind::InvalidTree, "signature key used by two leaves");
    if (leaf == kp.leaf_node) own = l;
  }
  // Leaves and parents share one set of keys here: a tree of 4 leaves has 7 nodes, and those
  // without a key give null and are passed over.
  for (NodeIndex x = 0; x < s->tree.width(); ++x)
    if (const Bytes* k = s->tree.encryption_key(x);
        k != nullptr && !enc_keys.insert(key_str(*k)).second)
      return fail(Kind::InvalidTree, "encryption key used by two nodes");
  if (!own) return fail(Kind::InvalidWelcome, "our leaf is not in the tree");
  s->own_leaf = *own;

  auto enc = cs->parse_private_key(bundle.encryption_private_key.bytes());
  if (!enc) return std::unexpected(enc.error());
  if (!std::ranges::equal(enc->public_key(), kp.leaf_node.encryption_key))
    return fail(Kind::InvalidState, "encryption private key does not match the key package");
  s->keys.insert_or_assign(tm::leaf_to_node(*own), std::move(*enc));
  // The path secret belongs to the lowest node above both us and the signer. With us at leaf 1
  // (node 2) and the signer at leaf 2 (node 4) that is node 3, and the private keys are derived
  // from there up. Without a path secret we start with our leaf's key alone.
  if (path_secret) {
    const NodeIndex lca = tm::common_ancestor(tm::leaf_to_node(*own), tm::leaf_to_node(gi->signer));
    auto ok = derive_path_keys(*cs, s->tree, gi->signer, lca, *path_secret, s->keys);
    if (!ok) return std::unexpected(ok.error());
  }

  EpochSecrets es = derive_epoch(*cs, joiner.bytes(), psk.bytes(), s->ctx_bytes);
  // A matching tag shows that we derived the same epoch as the signer; it is checked before
  // enter_epoch takes the secrets over.
  if (!cs->verify_mac(es.confirmation_key.bytes(), ctx.confirmed_transcript_hash,
                      gi->confirmation_tag))
    return fail(Kind::BadTag, "group info confirmation tag");
  s->confirmation_tag = gi->confirmation_tag;
  s->interim = interim_transcript_hash(*cs, ctx.confirmed_transcript_hash, gi->confirmation_tag);
  s->enter_epoch(std::move(es));
  return Group(std::move(s));
}

}  // namespace parlanx::crypto::mls
