/*
 * Creates and decodes key packages, sets up a group with its creator as sole member, answers
 * lookups, and saves and restores the group state. A Group is a handle to one State, which holds
 * the context, ratchet tree, private keys and epoch secrets. create and restore fill a State step
 * by step and wrap it in a Group only at the end, so a failed call hands out no half-built group.
 * save and restore must list the same fields in the same order. validate_leaf holds the rules that
 * a leaf must meet against a given tree and extension list.
 */
#include "crypto/mls/group.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>

#include "crypto/mls/group_internal.h"

namespace parlanx::crypto::mls {

namespace tm = tree_math;
using Kind = MlsError::Kind;

namespace {

// The first byte of a saved state. restore refuses any other value, so a change to the layout that
// save writes needs a new number here.
constexpr std::uint8_t kStateFormat = 1;

// Uses the wall clock, not a steady one, because lifetimes are compared with times set on other
// devices.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The extension and proposal lists stay empty here: default types need no entry, and
// create_key_package adds the other extension types it uses.
Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {0x0001, 0x0002, 0xFE4C};
  c.credentials = {kCredentialBasic};
  return c;
}

// Types every RFC 9420 client must know, which therefore need no entry in the capabilities: type 3
// passes unlisted, type 10 must be listed.
bool is_default_extension(std::uint16_t t) {
  return t >= 1 && t <= 5;
}
bool is_default_proposal(std::uint16_t t) {
  return t >= 1 && t <= 7;
}

bool listed(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

struct RequiredCapabilities {
  std::vector<std::uint16_t> extensions, proposals, credentials;
};

// Has three outcomes: an error for undecodable data, an empty optional when the extension is
// absent, and otherwise the lists.
MlsResult<std::optional<RequiredCapabilities>> required_capabilities(const Extensions& exts) {
  const Bytes* data = find_extension(exts, extension_type::kRequiredCapabilities);
  if (data == nullptr) return std::optional<RequiredCapabilities>{};
  Reader r(*data);
  RequiredCapabilities rc;
  // The order of this list is the wire order. A body of 3 bytes gives one value, then the second
  // u16 fails. That failure is shared with `r`, so the loop ends and finish() refuses the
  // extension.
  for (auto* v : {&rc.extensions, &rc.proposals, &rc.credentials}) {
    Reader b = r.vec();
    while (b.more()) v->push_back(b.u16());
  }
  if (!r.finish()) return fail(Kind::Malformed, "required capabilities extension");
  return std::optional<RequiredCapabilities>(std::move(rc));
}

}  // namespace

namespace group_internal {

// Hashes the bare KeyPackage, without the MLSMessage wrapper around it.
Bytes key_package_ref(const CipherSuite& cs, const KeyPackage& kp) {
  return cs.ref_hash("MLS 1.0 KeyPackage Reference", encode_to_bytes(kp));
}

// Copies the bytes as they are, zero bytes included, so the result may not be printable.
std::string key_str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A non-empty external_senders extension: the engine takes no proposals from outside the group.
MlsResult<void> refuse_external_senders(const Extensions& exts) {
  if (const Bytes* data = find_extension(exts, extension_type::kExternalSenders)) {
    Reader r(*data);
    Reader list = r.vec();
    // Separates a broken length header (Malformed) from a well-formed list that the engine does
    // not take (SenderRefused). An empty list passes like an absent extension.
    if (!r.ok()) return fail(Kind::Malformed, "external senders extension");
    if (!list.at_end()) return fail(Kind::SenderRefused, "external senders are not supported");
  }
  return {};
}

// Both signatures are checked with the key inside the leaf itself. This proves possession of that
// key, not who holds it, which is for the identity hook to judge.
MlsResult<void> check_signatures(const CipherSuite& cs, const KeyPackage& kp) {
  if (kp.leaf_node.source != LeafNodeSource::KeyPackage)
    return fail(Kind::InvalidKeyPackage, "leaf node source is not key_package");
  // A leaf in a key package belongs to no group yet, hence the empty group id and index 0.
  // create_key_package signs with the same values.
  if (auto ok = cs.verify_with_label(kp.leaf_node.signature_key, "LeafNodeTBS",
                                     leaf_node_tbs(kp.leaf_node, {}, 0), kp.leaf_node.signature);
      !ok)
    return fail(Kind::InvalidKeyPackage, "leaf node signature does not verify");
  if (auto ok = cs.verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS",
                                     key_package_tbs(kp), kp.signature);
      !ok)
    return fail(Kind::InvalidKeyPackage, "signature does not verify");
  // The init key serves one joining and is then dropped, while the leaf's key stays in use in the
  // tree, so RFC 9420 requires them to differ.
  if (kp.init_key == kp.leaf_node.encryption_key)
    return fail(Kind::InvalidKeyPackage, "init key equals the leaf's encryption key");
  return {};
}

}  // namespace group_internal

using namespace group_internal;

MlsResult<SignatureScheme> signature_scheme_of(CipherSuiteId suite) {
  auto cs = CipherSuite::get(static_cast<std::uint16_t>(suite));
  if (!cs) return std::unexpected(cs.error());
  return cs->signature_scheme();
}

// Fills the leaf, signs it, then signs the package around it. The order is fixed, because the
// outer signature covers the leaf together with its signature.
MlsResult<KeyPackageBundle> create_key_package(CipherSuiteId suite, const Credential& credential,
                                               const SignaturePrivateKey& signer,
                                               const KeyPackageOptions& options) {
  auto cs = CipherSuite::get(static_cast<std::uint16_t>(suite));
  if (!cs) return std::unexpected(cs.error());
  auto init = cs->generate_key_pair();
  auto enc = cs->generate_key_pair();
  if (!init || !enc) return fail(Kind::Crypto, "HPKE key generation failed");
  KeyPackage kp;
  kp.cipher_suite = cs->id();
  kp.init_key.assign(init->public_key().begin(), init->public_key().end());
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key.assign(enc->public_key().begin(), enc->public_key().end());
  leaf.signature_key = signer.public_key();
  leaf.credential = credential;
  leaf.capabilities = default_capabilities();
  // validate_leaf refuses a leaf with a non-default extension that its capabilities do not list.
  // The `listed` test keeps entries unique: type 10 in both option lists is added once.
  for (const auto& e : options.leaf_extensions)
    if (!is_default_extension(e.type) && !listed(leaf.capabilities.extensions, e.type))
      leaf.capabilities.extensions.push_back(e.type);
  for (const auto& e : options.extensions)
    if (!is_default_extension(e.type) && !listed(leaf.capabilities.extensions, e.type))
      leaf.capabilities.extensions.push_back(e.type);
  leaf.source = LeafNodeSource::KeyPackage;
  const std::uint64_t now = now_seconds();
  // Starting an hour back leaves room for peers whose clocks run behind: one that is 10 minutes
  // slow still finds the leaf valid.
  leaf.lifetime = {now - 3600, now + static_cast<std::uint64_t>(options.lifetime.count())};
  leaf.extensions = options.leaf_extensions;
  auto leaf_sig = cs->sign_with_label(signer, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  if (!leaf_sig) return std::unexpected(leaf_sig.error());
  leaf.signature = std::move(*leaf_sig);
  kp.extensions = options.extensions;
  auto sig = cs->sign_with_label(signer, "KeyPackageTBS", key_package_tbs(kp));
  if (!sig) return std::unexpected(sig.error());
  kp.signature = std::move(*sig);

  KeyPackageBundle out;
  // Encodes a copy of `kp` before the next line moves it away.
  out.message = encode_to_bytes(MlsMessage{kProtocolVersionMls10, kp});
  out.key_package = std::move(kp);
  out.init_private_key =
      init->serialize().bytes().empty() ? Secret() : Secret(init->serialize().bytes());
  out.encryption_private_key = Secret(enc->serialize().bytes());
  out.signature_private_key = signer.private_bytes();
  return out;
}

// Checks the encoding, the version, the suite and the signatures. Lifetime, capabilities and
// identity are left to validate_leaf, which knows the group.
MlsResult<KeyPackage> decode_key_package(ByteView message) {
  auto m = decode_exact<MlsMessage>(message, "key package message");
  if (!m) return std::unexpected(m.error());
  auto* kp = std::get_if<KeyPackage>(&m->body);
  if (kp == nullptr) return fail(Kind::Malformed, "message is not a key package");
  if (kp->version != m->version)
    return fail(Kind::InvalidKeyPackage, "version differs from the message's");
  auto cs = CipherSuite::get(kp->cipher_suite);
  if (!cs) return std::unexpected(cs.error());
  if (auto ok = check_signatures(*cs, *kp); !ok) return std::unexpected(ok.error());
  return std::move(*kp);
}

// --- the group state ---

MlsResult<void> Group::State::validate_leaf(const LeafNode& leaf, LeafNodeSource source,
                                            LeafIndex index, const RatchetTree& in_tree,
                                            const Extensions& extensions,
                                            std::optional<LeafIndex> replacing,
                                            bool check_lifetime) const {
  // The checks go from the leaf alone to the leaf against the other members. The caller states the
  // expected source, so a leaf made for one purpose is not accepted for another.
  if (leaf.source != source) return fail(Kind::InvalidLeafNode, "unexpected leaf node source");
  // For update and commit leaves the signed bytes include the group id and leaf index, so such a
  // leaf does not verify in another group or position.
  if (auto ok = cs.verify_with_label(leaf.signature_key, "LeafNodeTBS",
                                     leaf_node_tbs(leaf, ctx.group_id, index), leaf.signature);
      !ok)
    return fail(Kind::InvalidLeafNode, "signature does not verify");
  // Runs after the signature check, so the hook sees only credentials whose signature key has
  // signed this leaf.
  if (auto ok = identity->validate(leaf.credential, leaf.signature_key); !ok)
    return fail(Kind::IdentityRejected, ok.error());
  const Capabilities& caps = leaf.capabilities;
  if (!listed(caps.credentials, leaf.credential.type))
    return fail(Kind::InvalidLeafNode, "credential type missing from its capabilities");
  if (!listed(caps.versions, ctx.version) || !listed(caps.cipher_suites, ctx.cipher_suite))
    return fail(Kind::InvalidLeafNode, "capabilities lack the group's version or cipher suite");
  for (const auto& e : leaf.extensions)
    if (!is_default_extension(e.type) && !listed(caps.extensions, e.type))
      return fail(Kind::InvalidLeafNode, "extension missing from its capabilities");
  // Reads the `extensions` argument rather than ctx.extensions, so a leaf can be checked against a
  // list that is not yet in force.
  auto rc = required_capabilities(extensions);
  if (!rc) return std::unexpected(rc.error());
  if (*rc) {
    for (auto t : (*rc)->extensions)
      if (!is_default_extension(t) && !listed(caps.extensions, t))
        return fail(Kind::InvalidLeafNode, "lacks a required extension");
    for (auto t : (*rc)->proposals)
      if (!is_default_proposal(t) && !listed(caps.proposals, t))
        return fail(Kind::InvalidLeafNode, "lacks a required proposal type");
    // Credential types have no default range, so a required one must be listed whatever its
    // number.
    for (auto t : (*rc)->credentials)
      if (!listed(caps.credentials, t))
        return fail(Kind::InvalidLeafNode, "lacks a required credential type");
  }
  if (check_lifetime) {
    const std::uint64_t now = now_seconds();
    // Both ends are inclusive: a leaf is still valid in the second equal to not_after. Leaves from
    // other sources carry no lifetime.
    if (leaf.source == LeafNodeSource::KeyPackage &&
        (now < leaf.lifetime.not_before || now > leaf.lifetime.not_after))
      return fail(Kind::InvalidLeafNode, "outside its lifetime");
  }
  for (LeafIndex l : in_tree.occupied_leaves()) {
    // Skips the leaf's own position and the one it replaces, because a member that renews its leaf
    // may keep its signature key and must not clash with itself.
    if (l == index || (replacing && l == *replacing)) continue;
    const LeafNode& other = *in_tree.leaf(l);
    if (other.signature_key == leaf.signature_key)
      return fail(Kind::InvalidLeafNode, "signature key already in the group");
    if (other.encryption_key == leaf.encryption_key)
      return fail(Kind::InvalidLeafNode, "encryption key already in the group");
    // Support must hold both ways. If the new leaf has type 1 and a member type 2, the member must
    // list 1 and the new leaf 2.
    if (!listed(other.capabilities.credentials, leaf.credential.type) ||
        !listed(caps.credentials, other.credential.type))
      return fail(Kind::InvalidLeafNode, "credential types not supported by every member");
  }
  return {};
}

MlsResult<Secret> Group::State::find_psk(const PreSharedKeyId& id) const {
  // Checked for both kinds of key before any lookup, so a wrong nonce length is reported even when
  // the id is unknown.
  if (id.psk_nonce.size() != cs.hash_len())
    return fail(Kind::InvalidProposal, "pre-shared key nonce of the wrong length");
  if (id.type == PskType::External) {
    auto it = external_psks.find(id.psk_id);
    if (it == external_psks.end()) return fail(Kind::PskNotFound, "external");
    return it->second;
  }
  if (id.usage != 1) return fail(Kind::Unsupported, "resumption PSK for reinit or branch");
  if (id.psk_group_id != ctx.group_id)
    return fail(Kind::PskNotFound, "resumption of another group");
  // Holds only the epochs still kept. An older one ends in PskNotFound with its number.
  for (const auto& [epoch, psk] : resumption)
    if (epoch == id.psk_epoch) return psk;
  return fail(Kind::PskNotFound, "resumption epoch " + std::to_string(id.psk_epoch));
}

Group::Group(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here, where State is a complete type, as the unique_ptr needs in order to destroy it.
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

// Builds epoch 0 of a group of one. The context is set twice: validate_leaf needs the version,
// suite and group id, but the tree hash exists only once the leaf is in the tree.
MlsResult<Group> Group::create(CipherSuiteId suite, const Credential& credential,
                               const SignaturePrivateKey& signer,
                               std::shared_ptr<const IdentityValidator> identity,
                               const GroupOptions& options, ByteView group_id,
                               const Extensions& group_extensions) {
  auto cs = CipherSuite::get(static_cast<std::uint16_t>(suite));
  if (!cs) return std::unexpected(cs.error());
  if (signer.scheme() != cs->signature_scheme())
    return fail(Kind::InvalidState, "signature key of another scheme than the suite's");
  if (auto ok = refuse_external_senders(group_extensions); !ok) return std::unexpected(ok.error());
  auto s = std::make_unique<State>(*cs);
  s->options = options;
  // A null validator means the basic one, so later code can use `identity` without a test.
  s->identity = identity ? identity : basic_identity_validator();
  s->signer = signer;

  auto kp = create_key_package(suite, credential, signer);
  if (!kp) return std::unexpected(kp.error());
  GroupContext ctx;
  ctx.cipher_suite = cs->id();
  // An empty id asks for a random one as long as the suite's hash.
  ctx.group_id =
      group_id.empty() ? random_bytes(cs->hash_len()) : Bytes(group_id.begin(), group_id.end());
  ctx.extensions = group_extensions;
  s->set_context(ctx);
  // The lifetime check is off because create_key_package has just set the lifetime from the same
  // clock.
  if (auto ok = s->validate_leaf(kp->key_package.leaf_node, LeafNodeSource::KeyPackage, 0, s->tree,
                                 group_extensions, std::nullopt, false);
      !ok)
    return std::unexpected(ok.error());
  s->own_leaf = s->tree.add_leaf(kp->key_package.leaf_node);
  auto enc = cs->parse_private_key(kp->encryption_private_key.bytes());
  if (!enc) return std::unexpected(enc.error());
  // Private keys are filed under node indices, not leaf indices. In the array layout of RFC 9420
  // leaf n is node 2n, so leaf 1 would be node 2.
  s->keys.insert_or_assign(tm::leaf_to_node(s->own_leaf), std::move(*enc));
  ctx.tree_hash = s->tree.tree_hash(*cs);
  s->set_context(std::move(ctx));

  // The first epoch has no earlier one to derive from, so its secret is random.
  Secret epoch_secret(random_bytes(cs->hash_len()));
  EpochSecrets es = epoch_from_secret(*cs, epoch_secret.bytes());
  // No commit has happened yet, so the confirmed transcript hash still has its initial value. The
  // tag must be made before `es` is moved into enter_epoch, and the interim hash needs the tag.
  s->confirmation_tag = cs->mac(es.confirmation_key.bytes(), s->ctx.confirmed_transcript_hash);
  s->interim = interim_transcript_hash(*cs, s->ctx.confirmed_transcript_hash, s->confirmation_tag);
  s->enter_epoch(std::move(es));
  return Group(std::move(s));
}

// --- lookups ---

std::vector<Member> Group::members() const {
  // Blank leaves are left out, so a position in the result is not a leaf index: with leaves 0 and
  // 2 occupied, the second entry carries index 2.
  std::vector<Member> out;
  for (LeafIndex l : s_->tree.occupied_leaves()) {
    const LeafNode& leaf = *s_->tree.leaf(l);
    out.push_back({l, leaf.credential, leaf.signature_key});
  }
  return out;
}

// Asks the identity hook about one leaf after another and gives the first match. A leaf whose
// identity cannot be read is passed over and does not end the search.
std::optional<LeafIndex> Group::find_member(ByteView identity) const {
  for (LeafIndex l : s_->tree.occupied_leaves()) {
    const LeafNode& leaf = *s_->tree.leaf(l);
    auto id = s_->identity->identity(leaf.credential, leaf.signature_key);
    if (id && std::ranges::equal(*id, identity)) return l;
  }
  return std::nullopt;
}

MlsResult<Bytes> Group::member_identity(LeafIndex leaf) const {
  const LeafNode* node = s_->tree.leaf(leaf);
  if (node == nullptr) return fail(Kind::MemberNotFound, "leaf " + std::to_string(leaf));
  auto id = s_->identity->identity(node->credential, node->signature_key);
  if (!id) return fail(Kind::IdentityRejected, id.error());
  return std::move(*id);
}

// Takes the whole encoded MLSMessage. Its signatures are checked before the hook is asked, but the
// package is not compared with this group's suite or members.
MlsResult<Bytes> Group::key_package_identity(ByteView key_package) const {
  auto kp = decode_key_package(key_package);
  if (!kp) return std::unexpected(kp.error());
  auto id = s_->identity->identity(kp->leaf_node.credential, kp->leaf_node.signature_key);
  if (!id) return fail(Kind::IdentityRejected, id.error());
  return std::move(*id);
}

const Bytes& Group::group_id() const {
  return s_->ctx.group_id;
}
std::uint64_t Group::epoch() const {
  return s_->ctx.epoch;
}
std::uint16_t Group::cipher_suite() const {
  return s_->cs.id();
}
LeafIndex Group::own_leaf() const {
  return s_->own_leaf;
}
bool Group::active() const {
  return s_->active;
}
Secret Group::epoch_authenticator() const {
  return s_->secrets.epoch_authenticator;
}
MlsResult<Secret> Group::export_secret(std::string_view label, ByteView context,
                                       std::size_t length) const {
  // HKDF can expand to at most 255 hash lengths: 255 * 32 = 8160 bytes for a 32-byte hash.
  if (length > 255 * s_->cs.hash_len()) {
    return fail(MlsError::Kind::InvalidState,
                "exported secret longer than 255 hash lengths: " + std::to_string(length));
  }
  return exporter(s_->cs, s_->secrets.exporter_secret.bytes(), label, context, length);
}
Bytes Group::ratchet_tree() const {
  return s_->tree.encode();
}
Bytes Group::tree_hash() const {
  return s_->ctx.tree_hash;
}
// A second call with the same id replaces the earlier key. find_psk looks the key up by exactly
// these bytes.
void Group::add_external_psk(ByteView id, const Secret& psk) {
  s_->external_psks.insert_or_assign(Bytes(id.begin(), id.end()), psk);
}

// --- saving and restoring ---

Secret Group::save() const {
  // The result holds the signature key, the tree's private keys and the epoch secrets in the
  // clear, so whoever stores it must protect it as such.
  const State& s = *s_;
  Writer w;
  w.u8(kStateFormat);
  w.u16(s.cs.id());
  encode(w, s.ctx);
  w.opaque(s.tree.encode());
  w.u32(s.own_leaf);
  w.opaque(s.signer->private_bytes().bytes());
  w.vec([&](Writer& b) {
    for (const auto& [node, key] : s.keys) {
      b.u32(node);
      b.opaque(key.serialize().bytes());
    }
  });
  // restore reads these into the same order. Swapping two would go unnoticed there, since each is
  // only a string of bytes.
  for (const Secret* x :
       {&s.secrets.sender_data_secret, &s.secrets.exporter_secret, &s.secrets.external_secret,
        &s.secrets.confirmation_key, &s.secrets.membership_key, &s.secrets.resumption_psk,
        &s.secrets.epoch_authenticator, &s.secrets.init_secret})
    w.opaque(x->bytes());
  s.secret_tree.encode(w);
  w.opaque(s.interim);
  w.opaque(s.confirmation_tag);
  w.vec([&](Writer& b) {
    for (const auto& p : s.proposals) {
      b.opaque(p.ref);
      encode(b, p.proposal);
      b.u32(p.sender);
    }
  });
  w.vec([&](Writer& b) {
    for (const auto& [epoch, psk] : s.resumption) {
      b.u64(epoch);
      b.opaque(psk.bytes());
    }
  });
  w.vec([&](Writer& b) {
    for (const auto& [id, psk] : s.external_psks) {
      b.opaque(id);
      b.opaque(psk.bytes());
    }
  });
  w.u16(static_cast<std::uint16_t>(s.options.handshake_format));
  w.u32(static_cast<std::uint32_t>(s.options.padding));
  w.u32(static_cast<std::uint32_t>(s.options.resumption_epochs));
  w.u8(s.active ? 1 : 0);
  Bytes bytes = w.take();
  Secret out(bytes);
  secure_wipe(bytes.data(), bytes.size());
  return out;
}

MlsResult<Group> Group::restore(ByteView saved, std::shared_ptr<const IdentityValidator> identity) {
  Reader r(saved);
  // Comes first because the meaning of all later bytes depends on the format. The suite follows,
  // as State cannot be made without it.
  if (r.u8() != kStateFormat) return fail(Kind::Malformed, "saved group state format");
  auto cs = CipherSuite::get(r.u16());
  if (!cs) return std::unexpected(cs.error());
  auto s = std::make_unique<State>(*cs);
  s->identity = identity ? identity : basic_identity_validator();
  GroupContext ctx;
  decode(r, ctx);
  // The tree, signature key and node keys are only collected as bytes here and parsed after the
  // whole input has been found well formed.
  Bytes tree_bytes = r.opaque();
  s->own_leaf = r.u32();
  Secret signer_bytes(r.opaque());
  std::vector<std::pair<NodeIndex, Secret>> keys;
  Reader kr = r.vec();
  // A bad entry sets the flag shared with `r`, so this loop and those below stop and the check
  // after the last field catches it.
  while (kr.more()) {
    const NodeIndex n = kr.u32();
    keys.emplace_back(n, Secret(kr.opaque()));
  }
  for (Secret* x :
       {&s->secrets.sender_data_secret, &s->secrets.exporter_secret, &s->secrets.external_secret,
        &s->secrets.confirmation_key, &s->secrets.membership_key, &s->secrets.resumption_psk,
        &s->secrets.epoch_authenticator, &s->secrets.init_secret})
    *x = Secret(r.opaque());
  // The result is kept and not acted on at once; it is judged together with the reader's state
  // below.
  const bool tree_ok = SecretTree::decode(r, s->secret_tree);
  s->interim = r.opaque();
  s->confirmation_tag = r.opaque();
  Reader pr = r.vec();
  while (pr.more()) {
    CachedProposal p;
    p.ref = pr.opaque();
    decode(pr, p.proposal);
    p.sender = pr.u32();
    s->proposals.push_back(std::move(p));
  }
  Reader rr = r.vec();
  while (rr.more()) {
    const std::uint64_t e = rr.u64();
    s->resumption.emplace_back(e, Secret(rr.opaque()));
  }
  Reader er = r.vec();
  while (er.more()) {
    Bytes id = er.opaque();
    s->external_psks.insert_or_assign(std::move(id), Secret(er.opaque()));
  }
  const std::uint16_t hf = r.u16();
  // Provisional: any value but 1 becomes PrivateMessage here, and the check below then refuses all
  // but 1 and 2.
  s->options.handshake_format = hf == 1 ? WireFormat::PublicMessage : WireFormat::PrivateMessage;
  s->options.padding = r.u32();
  s->options.resumption_epochs = r.u32();
  s->active = r.u8() == 1;
  // The one check for all reads above. It also refuses trailing bytes, so nothing read so far may
  // be relied on before it.
  if (!r.finish() || !tree_ok || (hf != 1 && hf != 2))
    return fail(Kind::Malformed, "saved group state");
  // Limits what a damaged state can make each message grow by: 65536 passes, 65537 is refused.
  if (s->options.padding > (1u << 16)) return fail(Kind::Malformed, "saved group state padding");

  auto tree = RatchetTree::decode(tree_bytes);
  if (!tree) return std::unexpected(tree.error());
  s->tree = std::move(*tree);
  // A group that is no longer active may have a blank own leaf, as after removal, and can still be
  // restored.
  if (s->tree.leaf(s->own_leaf) == nullptr && s->active)
    return fail(Kind::Malformed, "saved group state: own leaf is blank");
  s->set_context(std::move(ctx));
  // Recomputes the hash from the decoded tree, which catches a tree and a context that do not
  // belong together.
  if (s->tree.tree_hash(*cs) != s->ctx.tree_hash)
    return fail(Kind::Malformed, "saved group state: tree hash differs");
  auto signer = cs->signature_key(signer_bytes.bytes());
  if (!signer) return std::unexpected(signer.error());
  s->signer = std::move(*signer);
  // A key that does not parse fails the whole restore rather than leaving a group that lacks one
  // of its keys.
  for (auto& [node, bytes] : keys) {
    auto key = cs->parse_private_key(bytes.bytes());
    if (!key) return std::unexpected(key.error());
    s->keys.insert_or_assign(node, std::move(*key));
  }
  s->prune_keys();
  return Group(std::move(s));
}

}  // namespace parlanx::crypto::mls
