#include "crypto/mls/group.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>

#include "crypto/mls/framing.h"
#include "crypto/mls/key_schedule.h"
#include "crypto/mls/ratchet_tree.h"
#include "crypto/mls/secret_tree.h"
#include "crypto/mls/treekem.h"

namespace parlanx::crypto::mls {

namespace tm = tree_math;
using Kind = MlsError::Kind;

namespace {

constexpr std::uint8_t kStateFormat = 1;

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {0x0001, 0x0002, 0xFE4C};
  c.credentials = {kCredentialBasic};
  return c;
}

bool is_default_extension(std::uint16_t t) {
  return t >= 1 && t <= 5;
}
bool is_default_proposal(std::uint16_t t) {
  return t >= 1 && t <= 7;
}

bool listed(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

Bytes key_package_ref(const CipherSuite& cs, const KeyPackage& kp) {
  return cs.ref_hash("MLS 1.0 KeyPackage Reference", encode_to_bytes(kp));
}

std::string key_str(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A non-empty external_senders extension: the engine takes no proposals from outside the group.
MlsResult<void> refuse_external_senders(const Extensions& exts) {
  if (const Bytes* data = find_extension(exts, extension_type::kExternalSenders)) {
    Reader r(*data);
    Reader list = r.vec();
    if (!r.ok()) return fail(Kind::Malformed, "external senders extension");
    if (!list.at_end()) return fail(Kind::SenderRefused, "external senders are not supported");
  }
  return {};
}

struct RequiredCapabilities {
  std::vector<std::uint16_t> extensions, proposals, credentials;
};

MlsResult<std::optional<RequiredCapabilities>> required_capabilities(const Extensions& exts) {
  const Bytes* data = find_extension(exts, extension_type::kRequiredCapabilities);
  if (data == nullptr) return std::optional<RequiredCapabilities>{};
  Reader r(*data);
  RequiredCapabilities rc;
  for (auto* v : {&rc.extensions, &rc.proposals, &rc.credentials}) {
    Reader b = r.vec();
    while (b.more()) v->push_back(b.u16());
  }
  if (!r.finish()) return fail(Kind::Malformed, "required capabilities extension");
  return std::optional<RequiredCapabilities>(std::move(rc));
}

MlsResult<void> check_signatures(const CipherSuite& cs, const KeyPackage& kp) {
  if (kp.leaf_node.source != LeafNodeSource::KeyPackage)
    return fail(Kind::InvalidKeyPackage, "leaf node source is not key_package");
  if (auto ok = cs.verify_with_label(kp.leaf_node.signature_key, "LeafNodeTBS",
                                     leaf_node_tbs(kp.leaf_node, {}, 0), kp.leaf_node.signature);
      !ok)
    return fail(Kind::InvalidKeyPackage, "leaf node signature does not verify");
  if (auto ok = cs.verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS",
                                     key_package_tbs(kp), kp.signature);
      !ok)
    return fail(Kind::InvalidKeyPackage, "signature does not verify");
  if (kp.init_key == kp.leaf_node.encryption_key)
    return fail(Kind::InvalidKeyPackage, "init key equals the leaf's encryption key");
  return {};
}

}  // namespace

MlsResult<SignatureScheme> signature_scheme_of(CipherSuiteId suite) {
  auto cs = CipherSuite::get(static_cast<std::uint16_t>(suite));
  if (!cs) return std::unexpected(cs.error());
  return cs->signature_scheme();
}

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
  for (const auto& e : options.leaf_extensions)
    if (!is_default_extension(e.type) && !listed(leaf.capabilities.extensions, e.type))
      leaf.capabilities.extensions.push_back(e.type);
  for (const auto& e : options.extensions)
    if (!is_default_extension(e.type) && !listed(leaf.capabilities.extensions, e.type))
      leaf.capabilities.extensions.push_back(e.type);
  leaf.source = LeafNodeSource::KeyPackage;
  const std::uint64_t now = now_seconds();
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
  out.message = encode_to_bytes(MlsMessage{kProtocolVersionMls10, kp});
  out.key_package = std::move(kp);
  out.init_private_key =
      init->serialize().bytes().empty() ? Secret() : Secret(init->serialize().bytes());
  out.encryption_private_key = Secret(enc->serialize().bytes());
  out.signature_private_key = signer.private_bytes();
  return out;
}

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

  explicit State(CipherSuite c) : cs(c) {}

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
    proposals.clear();
  }

  MlsResult<void> validate_leaf(const LeafNode& leaf, LeafNodeSource source, LeafIndex index,
                                const RatchetTree& in_tree, const Extensions& extensions,
                                std::optional<LeafIndex> replacing, bool check_lifetime) const;
  MlsResult<Secret> find_psk(const PreSharedKeyId& id) const;
};

MlsResult<void> Group::State::validate_leaf(const LeafNode& leaf, LeafNodeSource source,
                                            LeafIndex index, const RatchetTree& in_tree,
                                            const Extensions& extensions,
                                            std::optional<LeafIndex> replacing,
                                            bool check_lifetime) const {
  if (leaf.source != source) return fail(Kind::InvalidLeafNode, "unexpected leaf node source");
  if (auto ok = cs.verify_with_label(leaf.signature_key, "LeafNodeTBS",
                                     leaf_node_tbs(leaf, ctx.group_id, index), leaf.signature);
      !ok)
    return fail(Kind::InvalidLeafNode, "signature does not verify");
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
  auto rc = required_capabilities(extensions);
  if (!rc) return std::unexpected(rc.error());
  if (*rc) {
    for (auto t : (*rc)->extensions)
      if (!is_default_extension(t) && !listed(caps.extensions, t))
        return fail(Kind::InvalidLeafNode, "lacks a required extension");
    for (auto t : (*rc)->proposals)
      if (!is_default_proposal(t) && !listed(caps.proposals, t))
        return fail(Kind::InvalidLeafNode, "lacks a required proposal type");
    for (auto t : (*rc)->credentials)
      if (!listed(caps.credentials, t))
        return fail(Kind::InvalidLeafNode, "lacks a required credential type");
  }
  if (check_lifetime) {
    const std::uint64_t now = now_seconds();
    if (leaf.source == LeafNodeSource::KeyPackage &&
        (now < leaf.lifetime.not_before || now > leaf.lifetime.not_after))
      return fail(Kind::InvalidLeafNode, "outside its lifetime");
  }
  for (LeafIndex l : in_tree.occupied_leaves()) {
    if (l == index || (replacing && l == *replacing)) continue;
    const LeafNode& other = *in_tree.leaf(l);
    if (other.signature_key == leaf.signature_key)
      return fail(Kind::InvalidLeafNode, "signature key already in the group");
    if (other.encryption_key == leaf.encryption_key)
      return fail(Kind::InvalidLeafNode, "encryption key already in the group");
    if (!listed(other.capabilities.credentials, leaf.credential.type) ||
        !listed(caps.credentials, other.credential.type))
      return fail(Kind::InvalidLeafNode, "credential types not supported by every member");
  }
  return {};
}

MlsResult<Secret> Group::State::find_psk(const PreSharedKeyId& id) const {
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
  for (const auto& [epoch, psk] : resumption)
    if (epoch == id.psk_epoch) return psk;
  return fail(Kind::PskNotFound, "resumption epoch " + std::to_string(id.psk_epoch));
}

Group::Group(std::unique_ptr<State> s) : s_(std::move(s)) {}
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;
Group::~Group() = default;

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
  s->identity = identity ? identity : basic_identity_validator();
  s->signer = signer;

  auto kp = create_key_package(suite, credential, signer);
  if (!kp) return std::unexpected(kp.error());
  GroupContext ctx;
  ctx.cipher_suite = cs->id();
  ctx.group_id =
      group_id.empty() ? random_bytes(cs->hash_len()) : Bytes(group_id.begin(), group_id.end());
  ctx.extensions = group_extensions;
  s->set_context(ctx);
  if (auto ok = s->validate_leaf(kp->key_package.leaf_node, LeafNodeSource::KeyPackage, 0, s->tree,
                                 group_extensions, std::nullopt, false);
      !ok)
    return std::unexpected(ok.error());
  s->own_leaf = s->tree.add_leaf(kp->key_package.leaf_node);
  auto enc = cs->parse_private_key(kp->encryption_private_key.bytes());
  if (!enc) return std::unexpected(enc.error());
  s->keys.insert_or_assign(tm::leaf_to_node(s->own_leaf), std::move(*enc));
  ctx.tree_hash = s->tree.tree_hash(*cs);
  s->set_context(std::move(ctx));

  Secret epoch_secret(random_bytes(cs->hash_len()));
  EpochSecrets es = epoch_from_secret(*cs, epoch_secret.bytes());
  s->confirmation_tag = cs->mac(es.confirmation_key.bytes(), s->ctx.confirmed_transcript_hash);
  s->interim = interim_transcript_hash(*cs, s->ctx.confirmed_transcript_hash, s->confirmation_tag);
  s->enter_epoch(std::move(es));
  return Group(std::move(s));
}

// --- proposals ---

namespace {

struct Applied {
  RatchetTree tree;
  Extensions extensions;
  std::vector<LeafIndex> added;  // in proposal order
  std::vector<const KeyPackage*> added_key_packages;
  std::vector<PskInput> psks;
  bool path_required = false;
  bool removes_self = false;
};

struct SenderProposal {
  const Proposal* proposal;
  LeafIndex sender;
};

}  // namespace

// Validates a commit's proposal list (RFC 9420 section 12.2) and applies it to a copy of the
// tree and extensions (section 12.3).
static MlsResult<Applied> apply_proposals(const Group::State& s,
                                          const std::vector<SenderProposal>& list,
                                          LeafIndex committer, bool creating) {
  Applied a;
  a.tree = s.tree;
  a.extensions = s.ctx.extensions;
  a.path_required = list.empty();
  std::set<LeafIndex> touched;
  int gce = 0;
  std::vector<const PreSharedKeyId*> psk_ids;
  for (const auto& sp : list) {
    const Proposal& p = *sp.proposal;
    switch (p.type()) {
      case proposal_type::kUpdate:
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
      a.tree.set_leaf(sp.sender, u->leaf_node);
      a.tree.blank_path(sp.sender);
    }
  for (const auto& sp : list)
    if (const auto* r = std::get_if<Remove>(&sp.proposal->body)) {
      if (r->removed == s.own_leaf) a.removes_self = true;
      a.tree.remove_leaf(r->removed);
    }
  std::unordered_set<std::string> added_keys;
  for (const auto& sp : list)
    if (const auto* add = std::get_if<Add>(&sp.proposal->body)) {
      const KeyPackage& kp = add->key_package;
      if (kp.version != s.ctx.version || kp.cipher_suite != s.ctx.cipher_suite)
        return fail(Kind::InvalidKeyPackage, "version or cipher suite differs from the group's");
      if (auto ok = check_signatures(s.cs, kp); !ok) return std::unexpected(ok.error());
      if (auto ok = s.validate_leaf(kp.leaf_node, LeafNodeSource::KeyPackage, 0, a.tree,
                                    a.extensions, std::nullopt, creating);
          !ok)
        return std::unexpected(ok.error());
      if (!added_keys.insert(key_str(kp.leaf_node.signature_key)).second)
        return fail(Kind::InvalidCommit, "two adds of one client");
      a.added.push_back(a.tree.add_leaf(kp.leaf_node));
      a.added_key_packages.push_back(&kp);
    }
  for (const auto* id : psk_ids) {
    auto psk = s.find_psk(*id);
    if (!psk) return std::unexpected(psk.error());
    a.psks.push_back({*id, std::move(*psk)});
  }
  return a;
}

// --- our commits ---

namespace {

MlsResult<Bytes> protect(Group::State& s, AuthenticatedContent& ac) {
  if (ac.wire_format == WireFormat::PublicMessage)
    return encode_to_bytes(
        MlsMessage{kProtocolVersionMls10,
                   protect_public(s.cs, s.secrets.membership_key.bytes(), ac, s.ctx_bytes)});
  auto pm = protect_private(s.cs, s.secret_tree, s.secrets.sender_data_secret.bytes(), ac,
                            s.options.padding);
  if (!pm) return std::unexpected(pm.error());
  return encode_to_bytes(MlsMessage{kProtocolVersionMls10, std::move(*pm)});
}

}  // namespace

// Commits our proposals `by_value` after the received ones the group holds when
// `include_pending` (those go by reference).
static MlsResult<CommitOutput> commit_proposals(Group::State& s, std::vector<Proposal> by_value,
                                                bool include_pending = false) {
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  const CipherSuite& cs = s.cs;
  std::vector<SenderProposal> list;
  if (include_pending)
    for (const auto& c : s.proposals) list.push_back({&c.proposal, c.sender});
  for (const auto& p : by_value) list.push_back({&p, s.own_leaf});
  auto applied = apply_proposals(s, list, s.own_leaf, true);
  if (!applied) return std::unexpected(applied.error());
  RatchetTree tree = std::move(applied->tree);

  auto path_secrets =
      prepare_path(cs, tree, s.own_leaf, *s.tree.leaf(s.own_leaf), *s.signer, s.ctx.group_id);
  if (!path_secrets) return std::unexpected(path_secrets.error());
  GroupContext next = s.ctx;
  next.epoch = s.ctx.epoch + 1;
  next.tree_hash = tree.tree_hash(cs);
  next.extensions = applied->extensions;
  std::vector<LeafIndex> new_leaves = applied->added;
  std::sort(new_leaves.begin(), new_leaves.end());
  auto path = encrypt_path(cs, tree, s.own_leaf, *path_secrets, new_leaves, encode_to_bytes(next));
  if (!path) return std::unexpected(path.error());

  AuthenticatedContent ac;
  ac.wire_format = s.options.handshake_format;
  ac.content.group_id = s.ctx.group_id;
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

  next.confirmed_transcript_hash =
      confirmed_transcript_hash(cs, s.interim, ac.wire_format, ac.content, ac.auth.signature);
  const Bytes next_bytes = encode_to_bytes(next);
  Secret psk = psk_secret(cs, applied->psks);
  Secret joiner = joiner_secret(cs, s.secrets.init_secret.bytes(),
                                path_secrets->commit_secret.bytes(), next_bytes);
  EpochSecrets es = derive_epoch(cs, joiner.bytes(), psk.bytes(), next_bytes);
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
    WelcomeKey wk = welcome_key(cs, es.welcome_secret.bytes());
    auto egi = cs.seal(wk.key.bytes(), wk.nonce.bytes(), {}, encode_to_bytes(gi));
    if (!egi) return std::unexpected(egi.error());
    Welcome welcome;
    welcome.cipher_suite = cs.id();
    welcome.encrypted_group_info = std::move(*egi);
    for (std::size_t i = 0; i < applied->added.size(); ++i) {
      const KeyPackage& kp = *applied->added_key_packages[i];
      GroupSecrets gs;
      gs.joiner_secret.assign(joiner.bytes().begin(), joiner.bytes().end());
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
  for (auto& [node, key] : path_secrets->private_keys)
    s.keys.insert_or_assign(node, std::move(key));
  s.prune_keys();
  s.confirmation_tag = ac.auth.confirmation_tag;
  s.interim = interim_transcript_hash(cs, next.confirmed_transcript_hash, s.confirmation_tag);
  s.set_context(std::move(next));
  s.enter_epoch(std::move(es));
  return out;
}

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

MlsResult<CommitOutput> Group::commit_pending() {
  return commit_proposals(*s_, {}, true);
}

std::size_t Group::pending_proposals() const {
  return s_->proposals.size();
}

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
  if (s_->tree.leaf(leaf) == nullptr || leaf == s_->own_leaf)
    return fail(Kind::MemberNotFound, "leaf " + std::to_string(leaf));
  return send_proposal(*s_, Proposal{Remove{leaf}});
}

// --- sending and receiving ---

MlsResult<Bytes> Group::seal(ByteView plaintext, ByteView authenticated_data) {
  State& s = *s_;
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = s.ctx.group_id;
  ac.content.epoch = s.ctx.epoch;
  ac.content.sender = Sender{SenderType::Member, s.own_leaf};
  ac.content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  ac.content.content = Bytes(plaintext.begin(), plaintext.end());
  if (auto ok = sign_content(s.cs, *s.signer, ac, s.ctx_bytes); !ok)
    return std::unexpected(ok.error());
  return protect(s, ac);
}

static MlsResult<void> process_commit(Group::State& s, const AuthenticatedContent& ac,
                                      ReceivedMessage& out);

MlsResult<ReceivedMessage> Group::process(ByteView message) {
  State& s = *s_;
  auto m = decode_exact<MlsMessage>(message, "MLS message");
  if (!m) return std::unexpected(m.error());
  if (!s.active) return fail(Kind::InvalidState, "removed from the group");
  AuthenticatedContent ac;
  if (auto* pub = std::get_if<PublicMessage>(&m->body)) {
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
  } else if (auto* priv = std::get_if<PrivateMessage>(&m->body)) {
    if (priv->group_id != s.ctx.group_id) return fail(Kind::WrongGroup, "group id differs");
    if (priv->epoch != s.ctx.epoch)
      return fail(Kind::WrongEpoch, "message of epoch " + std::to_string(priv->epoch));
    auto opened =
        unprotect_private(s.cs, s.secret_tree, s.secrets.sender_data_secret.bytes(), *priv,
                          [&](std::uint32_t l) { return s.tree.leaf(l) != nullptr; });
    if (!opened) return std::unexpected(opened.error());
    ac = std::move(*opened);
  } else {
    return fail(Kind::Malformed, "not a group message");
  }
  const LeafIndex sender = ac.content.sender.index;
  const LeafNode* leaf = s.tree.leaf(sender);
  if (leaf == nullptr) return fail(Kind::MemberNotFound, "sender leaf is blank");
  if (auto ok = verify_content(s.cs, leaf->signature_key, ac, s.ctx_bytes); !ok)
    return std::unexpected(ok.error());

  ReceivedMessage out;
  out.sender = sender;
  out.authenticated_data = ac.content.authenticated_data;
  if (const auto* app = std::get_if<Bytes>(&ac.content.content)) {
    out.kind = ReceivedMessage::Kind::Application;
    out.data = *app;
    return out;
  }
  if (const auto* p = std::get_if<Proposal>(&ac.content.content)) {
    if (p->type() == proposal_type::kExternalInit)
      return fail(Kind::InvalidProposal, "external init from a member");
    if (const auto* u = std::get_if<Update>(&p->body)) {
      if (sender == s.own_leaf) return fail(Kind::InvalidProposal, "our own update");
      (void)u;
    }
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

static MlsResult<void> process_commit(Group::State& s, const AuthenticatedContent& ac,
                                      ReceivedMessage& out) {
  const CipherSuite& cs = s.cs;
  const Commit& commit = std::get<Commit>(ac.content.content);
  const LeafIndex committer = ac.content.sender.index;
  if (ac.auth.confirmation_tag.size() != cs.hash_len())
    return fail(Kind::Malformed, "confirmation tag of the wrong length");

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
    std::vector<LeafIndex> new_leaves = applied->added;
    std::sort(new_leaves.begin(), new_leaves.end());
    if (auto ok = merge_path(cs, tree, committer, *commit.path, new_leaves); !ok)
      return std::unexpected(ok.error());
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
  Secret joiner =
      joiner_secret(cs, s.secrets.init_secret.bytes(), commit_secret.bytes(), next_bytes);
  EpochSecrets es = derive_epoch(cs, joiner.bytes(), psk.bytes(), next_bytes);
  if (!cs.verify_mac(es.confirmation_key.bytes(), next.confirmed_transcript_hash,
                     ac.auth.confirmation_tag))
    return fail(Kind::BadTag, "confirmation tag");

  s.tree = std::move(tree);
  for (auto& [node, key] : new_keys) s.keys.insert_or_assign(node, std::move(key));
  s.prune_keys();
  s.confirmation_tag = ac.auth.confirmation_tag;
  s.interim = interim_transcript_hash(cs, next.confirmed_transcript_hash, s.confirmation_tag);
  s.set_context(std::move(next));
  s.enter_epoch(std::move(es));
  return {};
}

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
  for (const auto& p : psks) s->external_psks.insert_or_assign(p.id, p.psk);
  auto signer = cs->signature_key(bundle.signature_private_key.bytes());
  if (!signer) return std::unexpected(signer.error());
  s->signer = std::move(*signer);

  const Bytes ref = key_package_ref(*cs, kp);
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& e : welcome->secrets)
    if (e.new_member == ref) mine = &e;
  if (mine == nullptr) return fail(Kind::InvalidWelcome, "not addressed to this key package");
  auto init_key = cs->parse_private_key(bundle.init_private_key.bytes());
  if (!init_key) return std::unexpected(init_key.error());
  auto gs_bytes = cs->decrypt_with_label(*init_key, "Welcome", welcome->encrypted_group_info,
                                         mine->encrypted_group_secrets.kem_output,
                                         mine->encrypted_group_secrets.ciphertext);
  if (!gs_bytes) return std::unexpected(gs_bytes.error());
  auto gs = decode_exact<GroupSecrets>(gs_bytes->bytes(), "group secrets");
  if (!gs) return std::unexpected(gs.error());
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
  s->set_context(ctx);

  const LeafNode* signer_leaf = s->tree.leaf(gi->signer);
  if (signer_leaf == nullptr) return fail(Kind::InvalidWelcome, "group info signer is blank");
  if (auto ok = cs->verify_with_label(signer_leaf->signature_key, "GroupInfoTBS",
                                      group_info_tbs(*gi), gi->signature);
      !ok)
    return fail(Kind::BadSignature, "group info");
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
  if (path_secret) {
    const NodeIndex lca = tm::common_ancestor(tm::leaf_to_node(*own), tm::leaf_to_node(gi->signer));
    auto ok = derive_path_keys(*cs, s->tree, gi->signer, lca, *path_secret, s->keys);
    if (!ok) return std::unexpected(ok.error());
  }

  EpochSecrets es = derive_epoch(*cs, joiner.bytes(), psk.bytes(), s->ctx_bytes);
  if (!cs->verify_mac(es.confirmation_key.bytes(), ctx.confirmed_transcript_hash,
                      gi->confirmation_tag))
    return fail(Kind::BadTag, "group info confirmation tag");
  s->confirmation_tag = gi->confirmation_tag;
  s->interim = interim_transcript_hash(*cs, ctx.confirmed_transcript_hash, gi->confirmation_tag);
  s->enter_epoch(std::move(es));
  return Group(std::move(s));
}

// --- lookups ---

std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (LeafIndex l : s_->tree.occupied_leaves()) {
    const LeafNode& leaf = *s_->tree.leaf(l);
    out.push_back({l, leaf.credential, leaf.signature_key});
  }
  return out;
}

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
Secret Group::export_secret(std::string_view label, ByteView context, std::size_t length) const {
  return exporter(s_->cs, s_->secrets.exporter_secret.bytes(), label, context, length);
}
Bytes Group::ratchet_tree() const {
  return s_->tree.encode();
}
Bytes Group::tree_hash() const {
  return s_->ctx.tree_hash;
}
void Group::add_external_psk(ByteView id, const Secret& psk) {
  s_->external_psks.insert_or_assign(Bytes(id.begin(), id.end()), psk);
}

// --- saving and restoring ---

Secret Group::save() const {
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
  if (r.u8() != kStateFormat) return fail(Kind::Malformed, "saved group state format");
  auto cs = CipherSuite::get(r.u16());
  if (!cs) return std::unexpected(cs.error());
  auto s = std::make_unique<State>(*cs);
  s->identity = identity ? identity : basic_identity_validator();
  GroupContext ctx;
  decode(r, ctx);
  Bytes tree_bytes = r.opaque();
  s->own_leaf = r.u32();
  Secret signer_bytes(r.opaque());
  std::vector<std::pair<NodeIndex, Secret>> keys;
  Reader kr = r.vec();
  while (kr.more()) {
    const NodeIndex n = kr.u32();
    keys.emplace_back(n, Secret(kr.opaque()));
  }
  for (Secret* x :
       {&s->secrets.sender_data_secret, &s->secrets.exporter_secret, &s->secrets.external_secret,
        &s->secrets.confirmation_key, &s->secrets.membership_key, &s->secrets.resumption_psk,
        &s->secrets.epoch_authenticator, &s->secrets.init_secret})
    *x = Secret(r.opaque());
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
  s->options.handshake_format = hf == 1 ? WireFormat::PublicMessage : WireFormat::PrivateMessage;
  s->options.padding = r.u32();
  s->options.resumption_epochs = r.u32();
  s->active = r.u8() == 1;
  if (!r.finish() || !tree_ok || (hf != 1 && hf != 2))
    return fail(Kind::Malformed, "saved group state");
  if (s->options.padding > (1u << 16)) return fail(Kind::Malformed, "saved group state padding");

  auto tree = RatchetTree::decode(tree_bytes);
  if (!tree) return std::unexpected(tree.error());
  s->tree = std::move(*tree);
  if (s->tree.leaf(s->own_leaf) == nullptr && s->active)
    return fail(Kind::Malformed, "saved group state: own leaf is blank");
  s->set_context(std::move(ctx));
  if (s->tree.tree_hash(*cs) != s->ctx.tree_hash)
    return fail(Kind::Malformed, "saved group state: tree hash differs");
  auto signer = cs->signature_key(signer_bytes.bytes());
  if (!signer) return std::unexpected(signer.error());
  s->signer = std::move(*signer);
  for (auto& [node, bytes] : keys) {
    auto key = cs->parse_private_key(bytes.bytes());
    if (!key) return std::unexpected(key.error());
    s->keys.insert_or_assign(node, std::move(*key));
  }
  s->prune_keys();
  return Group(std::move(s));
}

}  // namespace parlanx::crypto::mls
