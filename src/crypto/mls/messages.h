/*
 * Defines the messages as plain value types that nest from MlsMessage down to proposals, leaves
 * and extensions. Variants hold the choices, and for proposals, content and messages the wire tag
 * is the variant index plus one, so the order of alternatives is part of the protocol. Optional or
 * type-dependent fields sit side by side in a struct, with a selector saying which are sent.
 * encode_to_bytes and decode_exact are the whole-value entry points; the encode and decode
 * overloads beneath them work on a Writer or Reader that is shared across nested parts.
 */
#pragma once
// The RFC 9420 structures that travel on the wire or enter a hash or signature, with their
// encoders and strict decoders. Decoders refuse out-of-range enumerations, unknown credential
// and proposal types (their bodies cannot be parsed) and, through decode_exact, trailing bytes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/codec.h"
#include "crypto/mls/error.h"

namespace parlanx::crypto::mls {

// The single version that decoding an MlsMessage accepts; other structures read their version
// field without checking it.
inline constexpr std::uint16_t kProtocolVersionMls10 = 1;

// Values follow the order of MlsMessage::body, counted from 1. They are hashed into the transcript
// as well, so they cannot be renumbered locally.
enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

namespace extension_type {
// Extension types are not a closed set: data is length-delimited, so an unknown type decodes and
// is kept.
inline constexpr std::uint16_t kApplicationId = 1;
inline constexpr std::uint16_t kRatchetTree = 2;
inline constexpr std::uint16_t kRequiredCapabilities = 3;
inline constexpr std::uint16_t kExternalPub = 4;
inline constexpr std::uint16_t kExternalSenders = 5;
}  // namespace extension_type

namespace proposal_type {
// These have to match the positions in Proposal::body, because Proposal::type() computes the value
// while decoding switches on the constants.
inline constexpr std::uint16_t kAdd = 1;
inline constexpr std::uint16_t kUpdate = 2;
inline constexpr std::uint16_t kRemove = 3;
inline constexpr std::uint16_t kPsk = 4;
inline constexpr std::uint16_t kReInit = 5;
inline constexpr std::uint16_t kExternalInit = 6;
inline constexpr std::uint16_t kGroupContextExtensions = 7;
}  // namespace proposal_type

// Selects which field of Credential is sent.
inline constexpr std::uint16_t kCredentialBasic = 1;
inline constexpr std::uint16_t kCredentialX509 = 2;

// The data stays opaque at this level; whoever looks up an extension decodes its content
// separately.
struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  friend bool operator==(const Extension&, const Extension&) = default;
};
using Extensions = std::vector<Extension>;
/// find_extension gives the data of the first extension of `type`, or nullptr.
const Bytes* find_extension(const Extensions& exts, std::uint16_t type);

// Only the field that `type` selects is encoded, but equality compares both. Two credentials with
// the same wire bytes can therefore differ if the unused field is filled in one of them.
struct Credential {
  std::uint16_t type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  friend bool operator==(const Credential&, const Credential&) = default;
  // Copies the bytes, so the view need not outlive the call.
  static Credential basic(ByteView identity) {
    return Credential{kCredentialBasic, Bytes(identity.begin(), identity.end()), {}};
  }
};

// Lists of supported code points. Equality and encoding both depend on the order of entries, so
// the same set in another order counts as different.
struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Bounds in seconds since the Unix epoch. Decoding does not compare them with each other or with a
// clock; that is up to the caller.
struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};

// Wire values, and the selector for which of lifetime and parent_hash a leaf carries.
enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

// A member's entry in the tree: its keys, its credential and what it supports. The signature
// covers the other encoded fields and, unless the source is KeyPackage, the group id and leaf
// index too.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  // Decides how the two fields below are treated: an unselected one is not sent and is left at its
  // default when decoded.
  LeafNodeSource source = LeafNodeSource::KeyPackage;
  Lifetime lifetime;  // key_package
  Bytes parent_hash;  // commit
  Extensions extensions;
  Bytes signature;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};

// Lets someone be added while offline. It carries two signatures, the leaf's own and the outer one
// over the whole package, and both have to be renewed when the leaf changes.
struct KeyPackage {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  // Used to encrypt the Welcome secrets to the new member, separate from the leaf's
  // encryption_key, which serves the tree.
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Indices of leaves below this node that were added without learning its private key, so secrets
  // must be encrypted to them separately.
  std::vector<std::uint32_t> unmerged_leaves;
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

using Node = std::variant<LeafNode, ParentNode>;
using OptionalNode = std::optional<Node>;

// The new public key of one node on the path, with its path secret encrypted to those who need it.
struct UpdatePathNode {
  Bytes encryption_key;
  std::vector<HpkeCiphertext> encrypted_path_secret;
  friend bool operator==(const UpdatePathNode&, const UpdatePathNode&) = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  // Path nodes in order from the leaf towards the root.
  std::vector<UpdatePathNode> nodes;
  friend bool operator==(const UpdatePath&, const UpdatePath&) = default;
};

enum class PskType : std::uint8_t { External = 1, Resumption = 2 };

// Names a PSK without holding its value; PskInput in the key schedule pairs the two. The type
// selects psk_id or the three resumption fields, and the nonce goes with either.
struct PreSharedKeyId {
  PskType type = PskType::External;
  Bytes psk_id;                 // external
  std::uint8_t usage = 0;       // resumption
  Bytes psk_group_id;           // resumption
  std::uint64_t psk_epoch = 0;  // resumption
  Bytes psk_nonce;
  friend bool operator==(const PreSharedKeyId&, const PreSharedKeyId&) = default;
};

struct Add {
  KeyPackage key_package;
  friend bool operator==(const Add&, const Add&) = default;
};
// Replaces the sender's own leaf, so it needs no index.
struct Update {
  LeafNode leaf_node;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Remove {
  // Leaf index of the member to remove, not a node array position.
  std::uint32_t removed = 0;
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct PreSharedKey {
  PreSharedKeyId psk;
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};
// The defaults leave cipher_suite at 0, so a sender has to set it.
struct ReInit {
  Bytes group_id;
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  Extensions extensions;
  friend bool operator==(const ReInit&, const ReInit&) = default;
};
struct ExternalInit {
  Bytes kem_output;
  friend bool operator==(const ExternalInit&, const ExternalInit&) = default;
};
// Carries a complete list that replaces the group's extensions, not a change to be merged in.
struct GroupContextExtensions {
  Extensions extensions;
  friend bool operator==(const GroupContextExtensions&, const GroupContextExtensions&) = default;
};

// Append new alternatives at the end only and give them the next constant; inserting one shifts
// the type of those behind it.
struct Proposal {
  std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit, GroupContextExtensions>
      body;
  // Remove is the third alternative, so index 2 gives type 3, which equals proposal_type::kRemove.
  std::uint16_t type() const { return static_cast<std::uint16_t>(body.index() + 1); }
  friend bool operator==(const Proposal&, const Proposal&) = default;
};

struct ProposalOrRef {
  std::variant<Proposal, Bytes> value;  // a proposal, or a ProposalRef
  friend bool operator==(const ProposalOrRef&, const ProposalOrRef&) = default;
};

// The proposals are applied as one step, given in full or by reference. An absent path means the
// commit brings no fresh path secrets.
struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  friend bool operator==(const Commit&, const Commit&) = default;
};

// Member and External are followed by an index on the wire; the other two are not.
enum class SenderType : std::uint8_t {
  Member = 1,
  External = 2,
  NewMemberProposal = 3,
  NewMemberCommit = 4,
};

struct Sender {
  SenderType type = SenderType::Member;
  std::uint32_t index = 0;  // leaf_index (member) or sender_index (external)
  friend bool operator==(const Sender&, const Sender&) = default;
};

// Values follow the order of FramedContent::content, counted from 1.
enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };

// The part that is common to public and private framing and that the sender signs. A default
// object holds empty application data, as Bytes is the first alternative.
struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  std::variant<Bytes, Proposal, Commit> content;  // application data, proposal or commit
  // Derived, not stored, so it cannot contradict the content: a Commit has index 2 and gives 3.
  ContentType content_type() const { return static_cast<ContentType>(content.index() + 1); }
  friend bool operator==(const FramedContent&, const FramedContent&) = default;
};

// Does not know its own content type, so encode and decode take that as an extra argument and the
// generic helpers below cannot be used on it directly.
struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
  friend bool operator==(const FramedContentAuthData&, const FramedContentAuthData&) = default;
};

// Keeps the wire format beside the content, because it enters the transcript hash and the same
// content framed another way must hash differently.
struct AuthenticatedContent {
  WireFormat wire_format = WireFormat::PublicMessage;
  FramedContent content;
  FramedContentAuthData auth;
  friend bool operator==(const AuthenticatedContent&, const AuthenticatedContent&) = default;
};

// The content is readable in transit. The membership tag adds proof that the sender belongs to the
// group's current epoch.
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};

struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  // Stored explicitly, unlike in FramedContent, because the content is still encrypted.
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

// The state members agree on for an epoch. Its encoding feeds the key schedule, so any difference
// between members gives them different secrets.
struct GroupContext {
  std::uint16_t version = kProtocolVersionMls10;
  std::uint16_t cipher_suite = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

// What a joiner needs to know about the group, signed by the member at leaf index `signer`.
struct GroupInfo {
  GroupContext group_context;
  Extensions extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

// The plaintext inside EncryptedGroupSecrets. It lists the ids of the PSKs only, so the joiner
// must already hold their values.
struct GroupSecrets {
  Bytes joiner_secret;
  std::optional<Bytes> path_secret;
  std::vector<PreSharedKeyId> psks;
};

struct EncryptedGroupSecrets {
  // Lets a joiner find its own entry among those in a Welcome.
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
  friend bool operator==(const EncryptedGroupSecrets&, const EncryptedGroupSecrets&) = default;
};

// The group info is encrypted once, under the key and nonce that welcome_key derives from the
// welcome secret.
struct Welcome {
  std::uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

struct MlsMessage {
  std::uint16_t version = kProtocolVersionMls10;
  // The order fixes the wire format numbers, so it must stay in step with WireFormat.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
  // A GroupInfo has index 3 and gives 4, which is WireFormat::GroupInfo.
  WireFormat wire_format() const { return static_cast<WireFormat>(body.index() + 1); }
  friend bool operator==(const MlsMessage&, const MlsMessage&) = default;
};

// Encoders (append to a Writer) and decoders (read from a Reader; failures mark it).
void encode(Writer& w, const Extension& v);
void encode(Writer& w, const Extensions& v);
void encode(Writer& w, const Credential& v);
void encode(Writer& w, const Capabilities& v);
void encode(Writer& w, const LeafNode& v);
void encode(Writer& w, const KeyPackage& v);
void encode(Writer& w, const ParentNode& v);
void encode(Writer& w, const Node& v);
void encode(Writer& w, const UpdatePathNode& v);
void encode(Writer& w, const UpdatePath& v);
void encode(Writer& w, const ProposalOrRef& v);
void encode(Writer& w, const EncryptedGroupSecrets& v);
void encode(Writer& w, const HpkeCiphertext& v);
void encode(Writer& w, const PreSharedKeyId& v);
void encode(Writer& w, const Add& v);
void encode(Writer& w, const Update& v);
void encode(Writer& w, const Remove& v);
void encode(Writer& w, const PreSharedKey& v);
void encode(Writer& w, const ReInit& v);
void encode(Writer& w, const ExternalInit& v);
void encode(Writer& w, const GroupContextExtensions& v);
void encode(Writer& w, const Proposal& v);
void encode(Writer& w, const Commit& v);
void encode(Writer& w, const Sender& v);
void encode(Writer& w, const FramedContent& v);
void encode(Writer& w, const FramedContentAuthData& v, ContentType type);
void encode(Writer& w, const AuthenticatedContent& v);
void encode(Writer& w, const PublicMessage& v);
void encode(Writer& w, const PrivateMessage& v);
void encode(Writer& w, const GroupContext& v);
void encode(Writer& w, const GroupInfo& v);
void encode(Writer& w, const GroupSecrets& v);
void encode(Writer& w, const Welcome& v);
void encode(Writer& w, const MlsMessage& v);
void encode_ratchet_tree(Writer& w, const std::vector<OptionalNode>& nodes);

// Decoders expect a default-constructed target, because lists are appended to and fields that do
// not apply are left alone.
void decode(Reader& r, Extension& v);
void decode(Reader& r, Extensions& v);
void decode(Reader& r, Credential& v);
void decode(Reader& r, Capabilities& v);
void decode(Reader& r, LeafNode& v);
void decode(Reader& r, KeyPackage& v);
void decode(Reader& r, ParentNode& v);
void decode(Reader& r, Node& v);
void decode(Reader& r, UpdatePathNode& v);
void decode(Reader& r, UpdatePath& v);
void decode(Reader& r, ProposalOrRef& v);
void decode(Reader& r, EncryptedGroupSecrets& v);
void decode(Reader& r, HpkeCiphertext& v);
void decode(Reader& r, PreSharedKeyId& v);
void decode(Reader& r, Add& v);
void decode(Reader& r, Update& v);
void decode(Reader& r, Remove& v);
void decode(Reader& r, PreSharedKey& v);
void decode(Reader& r, ReInit& v);
void decode(Reader& r, ExternalInit& v);
void decode(Reader& r, GroupContextExtensions& v);
void decode(Reader& r, Proposal& v);
void decode(Reader& r, Commit& v);
void decode(Reader& r, Sender& v);
void decode(Reader& r, FramedContent& v);
void decode(Reader& r, FramedContentAuthData& v, ContentType type);
void decode(Reader& r, AuthenticatedContent& v);
void decode(Reader& r, PublicMessage& v);
void decode(Reader& r, PrivateMessage& v);
void decode(Reader& r, GroupContext& v);
void decode(Reader& r, GroupInfo& v);
void decode(Reader& r, GroupSecrets& v);
void decode(Reader& r, Welcome& v);
void decode(Reader& r, MlsMessage& v);
/// decode_ratchet_tree reads `optional<Node> ratchet_tree<V>`: refuses an empty tree and a last
/// entry that is blank, then pads with blanks to a full tree (2^(d+1) - 1 nodes).
void decode_ratchet_tree(Reader& r, std::vector<OptionalNode>& nodes);

// Needs an encode overload that takes only the Writer and the value.
template <class T>
Bytes encode_to_bytes(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

/// decode_exact decodes a whole `T` from `in`: Malformed naming `what` on any failure or on
/// trailing bytes.
template <class T>
MlsResult<T> decode_exact(ByteView in, std::string_view what) {
  Reader r(in);
  T v{};
  decode(r, v);
  // Has to precede the return, since a failed decode leaves v partly filled. finish covers both an
  // earlier failure and input left over.
  if (!r.finish()) return fail(MlsError::Kind::Malformed, std::string(what));
  return v;
}

// Signed and hashed inputs.
Bytes leaf_node_tbs(const LeafNode& leaf, ByteView group_id, std::uint32_t leaf_index);
// Gives the package's wire bytes up to, but not including, the outer signature.
Bytes key_package_tbs(const KeyPackage& kp);
Bytes group_info_tbs(const GroupInfo& gi);

}  // namespace parlanx::crypto::mls
