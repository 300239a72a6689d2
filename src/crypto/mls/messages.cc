/*
 * Converts MLS structures to and from their wire bytes, field by field and in a fixed order, since
 * fields carry no names or tags. Larger structures call the overloads of their parts, and lists go
 * through shared helpers that nest a length-delimited vector. Decoders return nothing: they mark
 * the Reader on bad input and may leave a half-filled value, so a result counts only once the
 * Reader has been checked. Structures that are signed share one body encoder between the wire form
 * and the signed form, which keeps the two from drifting apart.
 */
#include "crypto/mls/messages.h"

#include "crypto/mls/tree_math.h"

namespace parlanx::crypto::mls {

namespace {

void encode_u16s(Writer& w, const std::vector<std::uint16_t>& v) {
  w.vec([&](Writer& b) {
    for (auto x : v) b.u16(x);
  });
}

// Appends without clearing v, so the target has to start empty. No element count is read; the
// extent of the vector ends the loop.
void decode_u16s(Reader& r, std::vector<std::uint16_t>& v) {
  Reader b = r.vec();
  while (b.more()) v.push_back(b.u16());
}

// The encode overload is found by argument-dependent lookup on T, so it works for the types of
// this namespace.
template <class T>
void encode_list(Writer& w, const std::vector<T>& v) {
  w.vec([&](Writer& b) {
    for (const auto& x : v) encode(b, x);
  });
}

template <class T>
void decode_list(Reader& r, std::vector<T>& v) {
  Reader b = r.vec();
  while (b.more()) {
    // A fresh value for each element keeps optional or type-dependent fields of one element from
    // leaking into the next.
    T x{};
    decode(b, x);
    v.push_back(std::move(x));
  }
}

// Writes the leaf without its signature. Both the wire encoder and leaf_node_tbs use it, so a
// field added here is sent and signed alike, and the decoder must follow the same order.
void encode_leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  encode(w, v.credential);
  encode(w, v.capabilities);
  w.u8(static_cast<std::uint8_t>(v.source));
  // Only the field that belongs to the source is written: a lifetime for KeyPackage, a parent hash
  // for Commit, nothing for Update. A value left in the other field is silently dropped.
  switch (v.source) {
    case LeafNodeSource::KeyPackage:
      w.u64(v.lifetime.not_before);
      w.u64(v.lifetime.not_after);
      break;
    case LeafNodeSource::Update:
      break;
    case LeafNodeSource::Commit:
      w.opaque(v.parent_hash);
      break;
  }
  encode(w, v.extensions);
}

// Everything up to the signature, shared by the wire form and key_package_tbs. The nested leaf
// goes in with its own signature, so the outer signature covers that too.
void encode_key_package_body(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  encode(w, v.leaf_node);
  encode(w, v.extensions);
}

// Everything up to the signature, shared by the wire form and group_info_tbs; the signer index and
// the confirmation tag are thereby signed.
void encode_group_info_body(Writer& w, const GroupInfo& v) {
  encode(w, v.group_context);
  encode(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

}  // namespace

// The pointer refers into `exts` and dangles once that vector is changed or destroyed. An
// extension that is present with empty data gives a non-null pointer to empty bytes, so test the
// pointer for presence, not the size.
const Bytes* find_extension(const Extensions& exts, std::uint16_t type) {
  for (const auto& e : exts)
    if (e.type == type) return &e.data;
  return nullptr;
}

void encode(Writer& w, const Extension& v) {
  w.u16(v.type);
  w.opaque(v.data);
}
void decode(Reader& r, Extension& v) {
  v.type = r.u16();
  v.data = r.opaque();
}
void encode(Writer& w, const Extensions& v) {
  encode_list(w, v);
}
void decode(Reader& r, Extensions& v) {
  decode_list(r, v);
}

void encode(Writer& w, const Credential& v) {
  w.u16(v.type);
  if (v.type == kCredentialBasic) {
    w.opaque(v.identity);
  } else {
    // Two levels of length: one around the whole chain and one around each certificate.
    w.vec([&](Writer& b) {
      for (const auto& c : v.certificates) b.opaque(c);
    });
  }
}
void decode(Reader& r, Credential& v) {
  v.type = r.u16();
  if (v.type == kCredentialBasic) {
    v.identity = r.opaque();
  } else if (v.type == kCredentialX509) {
    Reader b = r.vec();
    while (b.more()) v.certificates.push_back(b.opaque());
  } else {
    r.fail();  // the body of an unknown credential type cannot be delimited
  }
}

// The five lists have the same element type and no tag, so only their order tells them apart; a
// swap would still decode but change the meaning.
void encode(Writer& w, const Capabilities& v) {
  encode_u16s(w, v.versions);
  encode_u16s(w, v.cipher_suites);
  encode_u16s(w, v.extensions);
  encode_u16s(w, v.proposals);
  encode_u16s(w, v.credentials);
}
void decode(Reader& r, Capabilities& v) {
  decode_u16s(r, v.versions);
  decode_u16s(r, v.cipher_suites);
  decode_u16s(r, v.extensions);
  decode_u16s(r, v.proposals);
  decode_u16s(r, v.credentials);
}

void encode(Writer& w, const LeafNode& v) {
  encode_leaf_body(w, v);
  w.opaque(v.signature);
}
void decode(Reader& r, LeafNode& v) {
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  decode(r, v.credential);
  decode(r, v.capabilities);
  // Kept as a raw byte until the switch has matched it, so an unknown value never becomes a
  // LeafNodeSource.
  const std::uint8_t source = r.u8();
  switch (source) {
    case 1:
      v.source = LeafNodeSource::KeyPackage;
      v.lifetime.not_before = r.u64();
      v.lifetime.not_after = r.u64();
      break;
    case 2:
      v.source = LeafNodeSource::Update;
      break;
    case 3:
      v.source = LeafNodeSource::Commit;
      v.parent_hash = r.opaque();
      break;
    default:
      r.fail();
      // Without a known source there is no telling which field comes next, so the extensions and
      // signature are not attempted.
      return;
  }
  decode(r, v.extensions);
  v.signature = r.opaque();
}

Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index) {
  Writer w;
  encode_leaf_body(w, leaf);
  // Update and Commit leaves are bound to their group and position, so the signature does not
  // verify if the leaf is moved elsewhere. A KeyPackage leaf is signed before it has a group or an
  // index, so both arguments are ignored for it.
  if (leaf.source != LeafNodeSource::KeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

void encode(Writer& w, const KeyPackage& v) {
  encode_key_package_body(w, v);
  w.opaque(v.signature);
}
void decode(Reader& r, KeyPackage& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  decode(r, v.leaf_node);
  decode(r, v.extensions);
  v.signature = r.opaque();
}
Bytes key_package_tbs(const KeyPackage& kp) {
  Writer w;
  encode_key_package_body(w, kp);
  return w.take();
}

void encode(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  // The entries are leaf indices, not positions in the node array.
  w.vec([&](Writer& b) {
    for (auto l : v.unmerged_leaves) b.u32(l);
  });
}
void decode(Reader& r, ParentNode& v) {
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  Reader b = r.vec();
  while (b.more()) v.unmerged_leaves.push_back(b.u32());
}

void encode(Writer& w, const Node& v) {
  // The tag byte tells leaf from parent: 1 for LeafNode, 2 for ParentNode. Presence is not
  // recorded here; encode_ratchet_tree writes that byte itself.
  if (const auto* leaf = std::get_if<LeafNode>(&v)) {
    w.u8(1);
    encode(w, *leaf);
  } else {
    w.u8(2);
    encode(w, std::get<ParentNode>(v));
  }
}
void decode(Reader& r, Node& v) {
  switch (r.u8()) {
    case 1: {
      // Decoded into a local and then moved, so that the variant switches to the right
      // alternative. The move happens even if the leaf was malformed; only the Reader records
      // that.
      LeafNode leaf;
      decode(r, leaf);
      v = std::move(leaf);
      break;
    }
    case 2: {
      ParentNode parent;
      decode(r, parent);
      v = std::move(parent);
      break;
    }
    default:
      r.fail();
  }
}

// Trims the blanks at the end, which decode_ratchet_tree puts back as padding. With 7 slots and
// the last node in slot 4, 5 entries are written and slots 5 and 6 are implied. A tree of blanks
// alone gives an empty vector, which the decoder refuses.
void encode_ratchet_tree(Writer& w, const std::vector<OptionalNode>& nodes) {
  std::size_t end = nodes.size();
  while (end > 0 && !nodes[end - 1]) --end;  // no blank entries after the last non-blank one
  w.vec([&](Writer& b) {
    for (std::size_t i = 0; i < end; ++i) {
      // Presence byte: a blank inside the tree still takes one byte, because a node's position is
      // its index in the list.
      b.u8(nodes[i] ? 1 : 0);
      if (nodes[i]) encode(b, *nodes[i]);
    }
  });
}

void decode_ratchet_tree(Reader& r, std::vector<OptionalNode>& nodes) {
  Reader b = r.vec();
  while (b.more()) {
    if (b.optional_present()) {
      Node n;
      decode(b, n);
      nodes.emplace_back(std::move(n));
    } else {
      nodes.emplace_back(std::nullopt);
    }
  }
  // Stops before the shape checks, which would otherwise judge entries that were not fully read.
  if (!r.ok()) return;
  // The emptiness test has to come first, since back() on an empty vector is undefined. A blank
  // last entry is refused so that a tree has one encoding only.
  if (nodes.empty() || !nodes.back()) {
    r.fail();
    return;
  }
  // Leaves at even positions, parents at odd ones.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    const bool leaf = std::holds_alternative<LeafNode>(*nodes[i]);
    // Both sides must agree: a parent in slot 3 gives false and false and passes, while a leaf in
    // slot 3 gives true and false and is refused.
    if (leaf != (i % 2 == 0)) {
      r.fail();
      return;
    }
  }
  // Full trees have 1, 3, 7, 15 and so on nodes; this finds the smallest that holds the entries.
  // Five entries step through 1 and 3 and stop at 7.
  std::size_t width = 1;
  while (width < nodes.size()) width = 2 * width + 1;
  // Widths are one less than a power of two, so 2^31 - 1 is the largest that passes and 2^32 - 1
  // is refused. The check comes before the resize, so an oversized width is not allocated.
  if (width > (std::size_t{1} << 31)) {
    r.fail();
    return;
  }
  // The added slots are empty optionals, that is, blank nodes.
  nodes.resize(width);
}

void encode(Writer& w, const HpkeCiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}
void decode(Reader& r, HpkeCiphertext& v) {
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
}

void encode(Writer& w, const UpdatePathNode& v) {
  w.opaque(v.encryption_key);
  // One ciphertext for each recipient node of this path step; the list may be empty.
  encode_list(w, v.encrypted_path_secret);
}
void decode(Reader& r, UpdatePathNode& v) {
  v.encryption_key = r.opaque();
  decode_list(r, v.encrypted_path_secret);
}

void encode(Writer& w, const UpdatePath& v) {
  encode(w, v.leaf_node);
  encode_list(w, v.nodes);
}
void decode(Reader& r, UpdatePath& v) {
  decode(r, v.leaf_node);
  decode_list(r, v.nodes);
}

// These bytes also enter the label in psk_secret, so a change in order or content alters the
// derived secrets and not just the wire format.
void encode(Writer& w, const PreSharedKeyId& v) {
  w.u8(static_cast<std::uint8_t>(v.type));
  if (v.type == PskType::External) {
    w.opaque(v.psk_id);
  } else {
    w.u8(v.usage);
    w.opaque(v.psk_group_id);
    w.u64(v.psk_epoch);
  }
  // Both types carry the nonce, after their own fields.
  w.opaque(v.psk_nonce);
}
void decode(Reader& r, PreSharedKeyId& v) {
  switch (r.u8()) {
    case 1:
      v.type = PskType::External;
      v.psk_id = r.opaque();
      break;
    case 2:
      v.type = PskType::Resumption;
      v.usage = r.u8();
      // Valid usages are 1 to 3. Reading goes on after the mark, which does no harm as the caller
      // discards the value when the Reader has failed.
      if (v.usage < 1 || v.usage > 3) r.fail();
      v.psk_group_id = r.opaque();
      v.psk_epoch = r.u64();
      break;
    default:
      r.fail();
      return;
  }
  v.psk_nonce = r.opaque();
}

// This and the next six pairs handle proposal bodies alone. The type that says which body follows
// is written and read by the Proposal overloads.
void encode(Writer& w, const Add& v) {
  encode(w, v.key_package);
}
void decode(Reader& r, Add& v) {
  decode(r, v.key_package);
}
void encode(Writer& w, const Update& v) {
  encode(w, v.leaf_node);
}
void decode(Reader& r, Update& v) {
  decode(r, v.leaf_node);
}
void encode(Writer& w, const Remove& v) {
  w.u32(v.removed);
}
void decode(Reader& r, Remove& v) {
  v.removed = r.u32();
}
void encode(Writer& w, const PreSharedKey& v) {
  encode(w, v.psk);
}
void decode(Reader& r, PreSharedKey& v) {
  decode(r, v.psk);
}
// The group id, version and suite describe the group that is to replace the present one, not the
// present one.
void encode(Writer& w, const ReInit& v) {
  w.opaque(v.group_id);
  w.u16(v.version);
  w.u16(v.cipher_suite);
  encode(w, v.extensions);
}
void decode(Reader& r, ReInit& v) {
  v.group_id = r.opaque();
  v.version = r.u16();
  v.cipher_suite = r.u16();
  decode(r, v.extensions);
}
void encode(Writer& w, const ExternalInit& v) {
  w.opaque(v.kem_output);
}
void decode(Reader& r, ExternalInit& v) {
  v.kem_output = r.opaque();
}
void encode(Writer& w, const GroupContextExtensions& v) {
  encode(w, v.extensions);
}
void decode(Reader& r, GroupContextExtensions& v) {
  decode(r, v.extensions);
}

void encode(Writer& w, const Proposal& v) {
  w.u16(v.type());
  // Picks the overload for the alternative held, so the body agrees with the type just written,
  // which comes from the same variant.
  std::visit([&](const auto& p) { encode(w, p); }, v.body);
}

namespace {
// Assigning a T makes it the active alternative, so v.type() afterwards gives the type that was
// read.
template <class T>
void decode_body(Reader& r, Proposal& v) {
  T p{};
  decode(r, p);
  v.body = std::move(p);
}
}  // namespace

void decode(Reader& r, Proposal& v) {
  // The constants have to agree with the order of Proposal::body, since encode derives the type
  // from the variant index. Moving an alternative without its constant breaks the round trip.
  switch (r.u16()) {
    case proposal_type::kAdd:
      decode_body<Add>(r, v);
      break;
    case proposal_type::kUpdate:
      decode_body<Update>(r, v);
      break;
    case proposal_type::kRemove:
      decode_body<Remove>(r, v);
      break;
    case proposal_type::kPsk:
      decode_body<PreSharedKey>(r, v);
      break;
    case proposal_type::kReInit:
      decode_body<ReInit>(r, v);
      break;
    case proposal_type::kExternalInit:
      decode_body<ExternalInit>(r, v);
      break;
    case proposal_type::kGroupContextExtensions:
      decode_body<GroupContextExtensions>(r, v);
      break;
    default:
      r.fail();  // an unknown proposal's body cannot be delimited
  }
}

// Tag 1 is a proposal given in full, tag 2 a reference to one sent earlier, carried as opaque
// bytes.
void encode(Writer& w, const ProposalOrRef& v) {
  if (const auto* p = std::get_if<Proposal>(&v.value)) {
    w.u8(1);
    encode(w, *p);
  } else {
    w.u8(2);
    w.opaque(std::get<Bytes>(v.value));
  }
}
void decode(Reader& r, ProposalOrRef& v) {
  switch (r.u8()) {
    case 1: {
      Proposal p;
      decode(r, p);
      v.value = std::move(p);
      break;
    }
    case 2:
      v.value = r.opaque();
      break;
    default:
      r.fail();
  }
}

void encode(Writer& w, const Commit& v) {
  encode_list(w, v.proposals);
  // A presence byte comes before the path, so a commit without one still takes this byte.
  w.u8(v.path ? 1 : 0);
  if (v.path) encode(w, *v.path);
}
void decode(Reader& r, Commit& v) {
  decode_list(r, v.proposals);
  if (r.optional_present()) {
    UpdatePath p;
    decode(r, p);
    v.path = std::move(p);
  }
}

void encode(Writer& w, const Sender& v) {
  w.u8(static_cast<std::uint8_t>(v.type));
  // The two new-member types have no leaf or sender index yet, so none is written; an index set on
  // them is dropped.
  if (v.type == SenderType::Member || v.type == SenderType::External) w.u32(v.index);
}
void decode(Reader& r, Sender& v) {
  const std::uint8_t t = r.u8();
  // The range is checked before the cast: 0 and 5 are refused, and the return leaves type and
  // index untouched.
  if (t < 1 || t > 4) {
    r.fail();
    return;
  }
  v.type = static_cast<SenderType>(t);
  if (v.type == SenderType::Member || v.type == SenderType::External) v.index = r.u32();
}

// confirmed_transcript_hash feeds on this encoding too, so members must produce identical bytes or
// their transcripts part ways.
void encode(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  encode(w, v.sender);
  w.opaque(v.authenticated_data);
  w.u8(static_cast<std::uint8_t>(v.content_type()));
  if (const auto* app = std::get_if<Bytes>(&v.content)) {
    w.opaque(*app);
  } else if (const auto* p = std::get_if<Proposal>(&v.content)) {
    encode(w, *p);
  } else {
    encode(w, std::get<Commit>(v.content));
  }
}

namespace {
void decode_content_body(Reader& r, std::uint8_t type, std::variant<Bytes, Proposal, Commit>& c) {
  switch (type) {
    case 1:
      c = r.opaque();
      break;
    case 2: {
      Proposal p;
      decode(r, p);
      c = std::move(p);
      break;
    }
    case 3: {
      Commit p;
      decode(r, p);
      c = std::move(p);
      break;
    }
    default:
      r.fail();
  }
}
}  // namespace

void decode(Reader& r, FramedContent& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  decode(r, v.sender);
  v.authenticated_data = r.opaque();
  // The argument r.u8() is evaluated before the call starts, so the type byte is consumed first
  // and the body reads on from there.
  decode_content_body(r, r.u8(), v.content);
}

// The type is passed in because this structure does not record it. It must be the content type of
// the accompanying FramedContent, or a tag would be written or expected wrongly.
void encode(Writer& w, const FramedContentAuthData& v, ContentType type) {
  w.opaque(v.signature);
  if (type == ContentType::Commit) w.opaque(v.confirmation_tag);
}
void decode(Reader& r, FramedContentAuthData& v, ContentType type) {
  v.signature = r.opaque();
  if (type == ContentType::Commit) v.confirmation_tag = r.opaque();
}

void encode(Writer& w, const AuthenticatedContent& v) {
  w.u16(static_cast<std::uint16_t>(v.wire_format));
  encode(w, v.content);
  encode(w, v.auth, v.content.content_type());
}
void decode(Reader& r, AuthenticatedContent& v) {
  const std::uint16_t wf = r.u16();
  // Formats 1 to 5 exist. The cast below stays well defined for other values because the enum has
  // a fixed underlying type.
  if (wf < 1 || wf > 5) r.fail();
  v.wire_format = static_cast<WireFormat>(wf);
  decode(r, v.content);
  // Has to follow the content, whose decoded variant tells whether a confirmation tag is present.
  decode(r, v.auth, v.content.content_type());
}

void encode(Writer& w, const PublicMessage& v) {
  encode(w, v.content);
  encode(w, v.auth, v.content.content_type());
  // Only members hold the membership key, so other senders have no tag to give. The decoder can
  // apply the same test because the sender is already read by then.
  if (v.content.sender.type == SenderType::Member) w.opaque(v.membership_tag);
}
void decode(Reader& r, PublicMessage& v) {
  decode(r, v.content);
  decode(r, v.auth, v.content.content_type());
  if (v.content.sender.type == SenderType::Member) v.membership_tag = r.opaque();
}

void encode(Writer& w, const PrivateMessage& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  // The content type travels in the clear, since the receiver cannot learn it from the ciphertext
  // before decrypting.
  w.u8(static_cast<std::uint8_t>(v.content_type));
  w.opaque(v.authenticated_data);
  w.opaque(v.encrypted_sender_data);
  w.opaque(v.ciphertext);
}
void decode(Reader& r, PrivateMessage& v) {
  v.group_id = r.opaque();
  v.epoch = r.u64();
  const std::uint8_t t = r.u8();
  if (t < 1 || t > 3) r.fail();
  v.content_type = static_cast<ContentType>(t);
  v.authenticated_data = r.opaque();
  v.encrypted_sender_data = r.opaque();
  v.ciphertext = r.opaque();
}

// This encoding is also the group_context input of the key schedule, so each field here influences
// the epoch's secrets.
void encode(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  encode(w, v.extensions);
}
void decode(Reader& r, GroupContext& v) {
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  decode(r, v.extensions);
}

void encode(Writer& w, const GroupInfo& v) {
  encode_group_info_body(w, v);
  w.opaque(v.signature);
}
void decode(Reader& r, GroupInfo& v) {
  decode(r, v.group_context);
  decode(r, v.extensions);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
}
Bytes group_info_tbs(const GroupInfo& gi) {
  Writer w;
  encode_group_info_body(w, gi);
  return w.take();
}

void encode(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret);
  w.u8(v.path_secret ? 1 : 0);
  // A missing path_secret differs from an empty one: the first writes the byte 0 alone, the second
  // the byte 1 and an empty opaque.
  if (v.path_secret) w.opaque(*v.path_secret);
  encode_list(w, v.psks);
}
void decode(Reader& r, GroupSecrets& v) {
  v.joiner_secret = r.opaque();
  if (r.optional_present()) v.path_secret = r.opaque();
  decode_list(r, v.psks);
}

void encode(Writer& w, const EncryptedGroupSecrets& v) {
  w.opaque(v.new_member);
  encode(w, v.encrypted_group_secrets);
}
void decode(Reader& r, EncryptedGroupSecrets& v) {
  v.new_member = r.opaque();
  decode(r, v.encrypted_group_secrets);
}

// The secrets are listed per new member, while the encrypted group info appears once and is shared
// by them.
void encode(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  encode_list(w, v.secrets);
  w.opaque(v.encrypted_group_info);
}
void decode(Reader& r, Welcome& v) {
  v.cipher_suite = r.u16();
  decode_list(r, v.secrets);
  v.encrypted_group_info = r.opaque();
}

void encode(Writer& w, const MlsMessage& v) {
  w.u16(v.version);
  // The format is derived from the alternative held, so the tag and the body cannot disagree.
  w.u16(static_cast<std::uint16_t>(v.wire_format()));
  std::visit([&](const auto& b) { encode(w, b); }, v.body);
}
void decode(Reader& r, MlsMessage& v) {
  v.version = r.u16();
  // Another version may lay out the rest differently, so nothing after the version is read.
  if (v.version != kProtocolVersionMls10) {
    r.fail();
    return;
  }
  // The cases follow the order of MlsMessage::body counted from 1: Welcome has index 2, is written
  // as 3 and is read by case 3.
  switch (r.u16()) {
    case 1: {
      PublicMessage m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case 2: {
      PrivateMessage m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case 3: {
      Welcome m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case 4: {
      GroupInfo m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    case 5: {
      KeyPackage m;
      decode(r, m);
      v.body = std::move(m);
      break;
    }
    default:
      r.fail();
  }
}

}  // namespace parlanx::crypto::mls
