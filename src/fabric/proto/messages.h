#pragma once
// The fabric's data-plane messages (package dataplane.proto.v1) as plain value records: fields
// in field-number order, a oneof as a std::variant whose first alternative (std::monostate)
// means unset, optional scalars and message fields as std::optional. Copies behave as deep
// copies: the copies of a name share its string form (Boxed), and the copies of a publication
// whose content was shared (SharedContent) share it, each until a copy changes it.
//
// Enumeration fields keep whatever 32-bit number arrived (an enum class with a fixed underlying
// type holds any int32); the typed readers map unknown numbers to a default.
//
// Accessors whose preconditions a caller establishes (Message::validate, or dispatch on the
// message kind) stop the process with a fixed text when those preconditions are broken; the
// conditions a peer may legitimately produce come back as MessageError values.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "fabric/proto/boxed.h"
#include "fabric/proto/error.h"
#include "fabric/proto/metadata_map.h"

namespace parlanx::fabric::proto {

using Bytes = std::vector<std::uint8_t>;

/// MacTag is the bytes of a header's MAC tag. A tag of up to kInline bytes (every tag a link
/// makes) is held in place, so that decoding, copying and moving a header with one allocates
/// nothing; a longer tag, which only a peer can send, is held on the heap and kept byte for byte.
/// It reads as a byte sequence and compares equal to the same bytes in another tag or a Bytes.
class MacTag {
 public:
  using value_type = std::uint8_t;
  using iterator = const std::uint8_t*;
  using const_iterator = const std::uint8_t*;
  static constexpr std::size_t kInline = 32;

  MacTag() noexcept = default;
  MacTag(std::span<const std::uint8_t> bytes) { assign(bytes); }  // NOLINT: as Bytes converts
  MacTag(const Bytes& bytes) { assign(bytes); }                   // NOLINT: as Bytes converts
  MacTag(const MacTag& other) {
    if (other.size_ > kInline) [[unlikely]] {
      assign_long(other.view());
      return;
    }
    std::memcpy(buf_, other.buf_, kInline);
    size_ = other.size_;
  }
  // A move takes the other's bytes, or its heap block, and leaves it empty.
  MacTag(MacTag&& other) noexcept : size_(std::exchange(other.size_, 0)) {
    std::memcpy(buf_, other.buf_, kInline);
  }
  MacTag& operator=(const MacTag& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  MacTag& operator=(MacTag&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(buf_, other.buf_, kInline);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~MacTag() { release(); }

  /// assign replaces the bytes (`bytes` may be this tag's own).
  void assign(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= kInline && size_ <= kInline) [[likely]] {
      if (bytes.size() == kInline)
        std::memmove(buf_, bytes.data(), kInline);
      else if (!bytes.empty())
        std::memmove(buf_, bytes.data(), bytes.size());
      size_ = static_cast<std::uint32_t>(bytes.size());
      return;
    }
    assign_long(bytes);
  }
  void assign(const std::uint8_t* first, const std::uint8_t* last) {
    assign({first, static_cast<std::size_t>(last - first)});
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* data() const noexcept { return size_ > kInline ? heap() : buf_; }
  const std::uint8_t* begin() const noexcept { return data(); }
  const std::uint8_t* end() const noexcept { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data()[i]; }
  std::span<const std::uint8_t> view() const noexcept { return {data(), size_}; }

  friend bool operator==(const MacTag& a, const MacTag& b) noexcept {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }

 private:
  std::uint8_t* heap() const noexcept {
    std::uint8_t* p = nullptr;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  void release() noexcept {
    if (size_ > kInline) [[unlikely]]
      release_long();
  }
  void assign_long(std::span<const std::uint8_t> bytes);  // either side longer than kInline
  void release_long() noexcept;

  // Up to kInline bytes in place; beyond, the address of the heap block.
  std::uint8_t buf_[kInline]{};
  std::uint32_t size_ = 0;
};

/// A 128-bit name identifier: upper 64 bits in `id_0`, lower in `id_1`.
using Id128 = unsigned __int128;
/// The all-ones identifier stands for "no identifier".
inline constexpr Id128 kNullId = ~Id128{0};
inline constexpr std::uint64_t kNullIdHalf = ~std::uint64_t{0};

/// The version text that KovaHeader::create stamps on every header.
inline constexpr std::string_view kKovaVersion = "2.3.2";

// ---- enumerations -------------------------------------------------------------------------

enum class SessionType : std::int32_t { Unspecified = 0, PointToPoint = 1, Multicast = 2 };

enum class SessionMessageType : std::int32_t {
  Unspecified = 0,
  Msg = 1,
  MsgAck = 2,
  RtxRequest = 3,
  RtxReply = 4,
  DiscoveryRequest = 5,
  DiscoveryReply = 6,
  JoinRequest = 7,
  JoinReply = 8,
  LeaveRequest = 9,
  LeaveReply = 10,
  GroupUpdate = 11,
  GroupWelcome = 12,
  GroupClose = 13,
  GroupProposal = 14,
  GroupAck = 15,
  GroupNack = 16,
  Heartbeat = 17,
  UpdateParticipantState = 18,
  RejoinRequest = 19,
  RejoinReply = 20,
};

enum class ConnectionType : std::int32_t { Remote = 0, Peer = 1, Edge = 2 };
enum class GroupUpdateOp : std::int32_t { Add = 0, Remove = 1, Rejoin = 2 };
enum class ParticipantStatus : std::int32_t { Online = 0, Offline = 1 };

/// The *_from_i32 functions convert a wire number to the enumeration, or nullopt when the
/// number is not one of its values.
std::optional<SessionType> session_type_from_i32(std::int32_t v);
std::optional<SessionMessageType> session_message_type_from_i32(std::int32_t v);
std::optional<ConnectionType> connection_type_from_i32(std::int32_t v);
std::optional<GroupUpdateOp> group_update_op_from_i32(std::int32_t v);
std::optional<ParticipantStatus> participant_status_from_i32(std::int32_t v);

template <class E>
constexpr std::int32_t to_i32(E e) {
  return static_cast<std::int32_t>(e);
}

/// protobuf_name gives the schema's value name ("SESSION_MESSAGE_TYPE_JOIN_REQUEST",
/// "SESSION_TYPE_UNSPECIFIED"), as the session layer writes into its log events; an unknown
/// number gives "".
std::string_view protobuf_name(SessionMessageType v);
std::string_view protobuf_name(SessionType v);

/// display_name gives the value's short name ("JoinRequest", "PointToPoint", "Online"); an
/// unknown number gives "".
std::string_view display_name(SessionType v);
std::string_view display_name(SessionMessageType v);
std::string_view display_name(ConnectionType v);
std::string_view display_name(GroupUpdateOp v);
std::string_view display_name(ParticipantStatus v);

// ---- names --------------------------------------------------------------------------------

struct NameId {
  std::uint64_t id_0 = 0;  // upper 64 bits
  std::uint64_t id_1 = 0;  // lower 64 bits
  bool operator==(const NameId&) const = default;
};

/// name_id_text renders an identifier given as its halves: "NULL_COMPONENT" for the null
/// identifier, otherwise the 16 bytes (id_0 then id_1, big-endian) as a lower-case UUID text.
std::string name_id_text(std::uint64_t id_0, std::uint64_t id_1);

struct EncodedName {
  std::uint64_t component_0 = 0;
  std::uint64_t component_1 = 0;
  std::uint64_t component_2 = 0;
  std::optional<NameId> name_id;

  /// id is the 128-bit identifier; the null identifier when `name_id` is absent.
  Id128 id() const;
  /// id_text is "NULL_COMPONENT" when `name_id` is absent, else name_id_text of its halves.
  std::string id_text() const;
  bool operator==(const EncodedName&) const = default;
};

struct StringName {
  std::string str_component_0;  // organisation
  std::string str_component_1;  // namespace
  std::string str_component_2;  // agent
  bool operator==(const StringName&) const = default;
};

struct Name {
  std::optional<EncodedName> name;
  // Boxed: every message carries names and moves or is copied many times between its hops; a
  // moved name then moves a pointer instead of three strings, and a copy shares them.
  Boxed<StringName> str_name;

  /// from_strings builds both forms: each encoded component is XXH64 (seed 0) of the text's
  /// bytes followed by one 0xFF byte; `name_id` is present and null.
  static Name from_strings(std::string_view org, std::string_view ns, std::string_view agent);

  /// The identifier operations need the encoded form ("encoded name missing" otherwise).
  Id128 id() const;
  void set_id(Id128 id);
  static Name with_id(Name name, Id128 id);
  void reset_id();
  /// components_equal compares the three encoded components only (both forms needed).
  bool components_equal(const Name& other) const;
  /// string_components needs the string form ("string name missing" otherwise).
  std::array<std::string_view, 3> string_components() const;

  /// to_string is the short form "org/ns/agent/ID", "c0/c1/c2/ID" without a string form, or
  /// "<empty>" when neither form is present.
  std::string to_string() const;

  bool operator==(const Name&) const = default;
};

// ---- headers ------------------------------------------------------------------------------

/// KovaHeaderFlags are the routing settings a header is made with.
struct KovaHeaderFlags {
  std::optional<std::uint64_t> recv_from;
  std::optional<std::uint64_t> forward_to;
  std::optional<std::uint64_t> incoming_conn;
  std::uint32_t fanout = 1;
  std::uint32_t ttl = 8;
  std::optional<bool> error;
  bool operator==(const KovaHeaderFlags&) const = default;
};

/// ForwardingInfo is what KovaHeader::get_forwarding_info returns.
struct ForwardingInfo {
  std::optional<std::uint64_t> recv_from;
  std::uint64_t incoming_conn = 0;
  std::optional<std::uint64_t> forward_to;
  bool operator==(const ForwardingInfo&) const = default;
};

struct KovaHeader {
  std::optional<Name> source;
  std::optional<Name> destination;
  std::string identity;  // a bearer credential: text forms print it as <redacted>
  std::uint32_t fanout = 0;
  std::string version;
  std::uint32_t ttl = 0;
  std::optional<std::uint64_t> recv_from;
  std::optional<std::uint64_t> forward_to;
  std::optional<std::uint64_t> incoming_conn;
  std::optional<bool> error;
  std::optional<MacTag> header_mac;
  Boxed<Bytes> e2e_header_sig;  // rare: out of line, so that a header moves in fewer lines

  /// create is the one constructor of a routing header: version "2.3.2"; with no flags fanout
  /// 1, ttl 8 and no hints; no MAC or signature.
  static KovaHeader create(Name source, Name destination, std::string_view identity,
                           std::optional<KovaHeaderFlags> flags = std::nullopt);
  /// init makes this header, in place, what create returns for the same arguments (the MAC,
  /// the signature and the fields create leaves at their defaults are left as they are).
  void init(Name source, Name destination, std::string_view identity,
            std::optional<KovaHeaderFlags> flags = std::nullopt);

  Name get_source() const;  // "source not found" when absent
  void set_source(Name name);
  Name get_destination() const;  // "destination not found" when absent
  void set_destination(Name name);
  EncodedName get_destination_encoded() const;
  std::string get_identity() const { return identity; }
  void set_identity(std::string_view id) { identity = std::string(id); }
  ForwardingInfo get_forwarding_info() const;  // "incoming connection not found" when absent

  bool operator==(const KovaHeader&) const = default;
};

struct SessionHeader {
  SessionType session_type = SessionType::Unspecified;
  SessionMessageType session_message_type = SessionMessageType::Unspecified;
  std::uint32_t session_id = 0;
  std::uint32_t message_id = 0;

  /// The typed readers map a stored number outside the enumeration to Unspecified.
  SessionType typed_session_type() const;
  SessionMessageType typed_session_message_type() const;

  bool operator==(const SessionHeader&) const = default;
};

// ---- session command payloads -------------------------------------------------------------
// The payloads hold their names, participants and MLS parts boxed (out of line): a Content, and
// so every publication, is as large as its largest alternative, and commands are rare.

struct ParticipantSettings {
  bool sends_data = false;
  bool receives_data = false;
  bool operator==(const ParticipantSettings&) const = default;
};

struct Participant {
  std::optional<Name> name;
  std::optional<ParticipantSettings> settings;
  ParticipantStatus status = ParticipantStatus::Online;

  /// get_name copies the name, or ParticipantNameNotFound when it is absent.
  MessageResult<Name> get_name() const;
  bool operator==(const Participant&) const = default;
};

struct TimerSettings {
  std::uint32_t timeout = 0;  // milliseconds
  std::uint32_t max_retries = 0;
  bool operator==(const TimerSettings&) const = default;
};

struct MlsSettings {
  std::uint32_t header_integrity_validation_percent = 0;
  bool operator==(const MlsSettings&) const = default;
};

struct MlsPayload {
  std::uint32_t commit_id = 0;
  Bytes mls_content;
  bool operator==(const MlsPayload&) const = default;
};

struct DiscoveryRequestPayload {
  bool operator==(const DiscoveryRequestPayload&) const = default;
};
struct DiscoveryReplyPayload {
  bool operator==(const DiscoveryReplyPayload&) const = default;
};
struct LeaveRequestPayload {
  bool operator==(const LeaveRequestPayload&) const = default;
};
struct LeaveReplyPayload {
  bool operator==(const LeaveReplyPayload&) const = default;
};
struct GroupAckPayload {
  bool operator==(const GroupAckPayload&) const = default;
};
struct GroupNackPayload {
  bool operator==(const GroupNackPayload&) const = default;
};

struct JoinRequestPayload {
  std::optional<TimerSettings> timer_settings;
  Boxed<Name> channel;
  Boxed<Name> control;
  std::optional<MlsSettings> mls_settings;
  bool operator==(const JoinRequestPayload&) const = default;
};

struct JoinReplyPayload {
  std::optional<Bytes> key_package;
  Boxed<Participant> participant;
  bool operator==(const JoinReplyPayload&) const = default;
};

struct GroupUpdatePayload {
  GroupUpdateOp op = GroupUpdateOp::Add;
  Boxed<Participant> participant;
  std::vector<Participant> participants;
  Boxed<MlsPayload> mls;
  bool operator==(const GroupUpdatePayload&) const = default;
};

struct GroupWelcomePayload {
  std::vector<Participant> participants;
  Boxed<MlsPayload> mls;
  bool operator==(const GroupWelcomePayload&) const = default;
};

struct GroupClosePayload {
  std::vector<Name> participants;
  bool operator==(const GroupClosePayload&) const = default;
};

struct GroupProposalPayload {
  Boxed<Name> source;
  Bytes mls_proposal;
  bool operator==(const GroupProposalPayload&) const = default;
};

struct HeartbeatPayload {
  std::uint64_t epoch = 0;
  bool operator==(const HeartbeatPayload&) const = default;
};

struct UpdateParticipantStatePayload {
  Boxed<Name> participant;
  ParticipantStatus new_state = ParticipantStatus::Online;
  std::uint64_t epoch = 0;
  bool operator==(const UpdateParticipantStatePayload&) const = default;
};

struct RejoinRequestPayload {
  Boxed<Name> participant;
  Bytes key_package;
  bool operator==(const RejoinRequestPayload&) const = default;
};

struct RejoinReplyPayload {
  std::uint32_t commit_id = 0;
  Bytes mls_content;
  bool operator==(const RejoinReplyPayload&) const = default;
};

/// The oneof of a CommandPayload: alternative n (1 to 16) is member n, which travels with
/// session message type n + 4.
using CommandPayloadType =
    std::variant<std::monostate, DiscoveryRequestPayload, DiscoveryReplyPayload, JoinRequestPayload,
                 JoinReplyPayload, LeaveRequestPayload, LeaveReplyPayload, GroupUpdatePayload,
                 GroupWelcomePayload, GroupClosePayload, GroupProposalPayload, GroupAckPayload,
                 GroupNackPayload, HeartbeatPayload, UpdateParticipantStatePayload,
                 RejoinRequestPayload, RejoinReplyPayload>;

struct CommandPayload {
  CommandPayloadType command_payload_type;

  /// kind_name is the set member's kind name ("Heartbeat"), or "None" when unset.
  std::string_view kind_name() const;
  /// member_text is the set member's text form ("Heartbeat(HeartbeatPayload { epoch: 3 })"),
  /// or "None" when unset.
  std::string member_text() const;

  /// Each as_* returns the payload of that kind, or InvalidCommandPayloadType naming the kind
  /// wanted and the member found.
  MessageResult<const JoinRequestPayload*> as_join_request_payload() const;
  MessageResult<const JoinReplyPayload*> as_join_reply_payload() const;
  MessageResult<const GroupUpdatePayload*> as_group_update_payload() const;
  MessageResult<const GroupWelcomePayload*> as_group_welcome_payload() const;
  MessageResult<const GroupProposalPayload*> as_group_proposal_payload() const;
  MessageResult<const HeartbeatPayload*> as_heartbeat_payload() const;
  MessageResult<const UpdateParticipantStatePayload*> as_update_participant_state_payload() const;
  MessageResult<const RejoinRequestPayload*> as_rejoin_request_payload() const;
  MessageResult<const RejoinReplyPayload*> as_rejoin_reply_payload() const;

  bool operator==(const CommandPayload&) const = default;
};

// ---- content ------------------------------------------------------------------------------

struct Content;

struct ApplicationPayload {
  std::string payload_type;
  Bytes blob;

  static ApplicationPayload create(std::string_view payload_type, Bytes blob);
  /// as_content wraps a copy of this payload in a Content; of a payload about to go (a
  /// temporary, or one moved from), it moves the payload in instead.
  Content as_content() const&;
  Content as_content() &&;
  bool operator==(const ApplicationPayload&) const = default;
};

using ContentType = std::variant<std::monostate, ApplicationPayload, CommandPayload>;

struct Content {
  ContentType content_type;
  bool operator==(const Content&) const = default;
};

/// EncodedContent is a content with its encoded body, made once and never changed after: the
/// copies of a publication delivered to many share one.
struct EncodedContent {
  Content content;
  Bytes encoding;  // encode_to_bytes(content)
};

/// SharedContent is the optional content of a publication, with std::optional's face (test,
/// `*`, `->`, emplace, reset, assignment of a content, of std::nullopt or of a
/// std::optional<Content>). A content is held, and copied with its holder, until share() makes
/// it shared: it is then encoded once, and copies take a reference to it and its encoding
/// (EncodedContent) instead of the payload; the codec writes that encoding as it is. Reading
/// never copies; a change (through a non-const `*` or `->`, or emplace) first takes a content of
/// its own, so that the other holders keep what they had. Copies compare equal to the original,
/// shared or not.
class SharedContent {
 public:
  using value_type = Content;

  SharedContent() noexcept = default;
  SharedContent(std::nullopt_t) noexcept {}          // NOLINT(google-explicit-constructor)
  SharedContent(Content c) : held_(std::move(c)) {}  // NOLINT(google-explicit-constructor)
  SharedContent(std::optional<Content> c)            // NOLINT(google-explicit-constructor)
      : held_(std::move(c)) {}

  SharedContent& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  SharedContent& operator=(Content c) {
    shared_.reset();
    held_ = std::move(c);
    return *this;
  }
  SharedContent& operator=(std::optional<Content> c) {
    shared_.reset();
    held_ = std::move(c);
    return *this;
  }

  bool has_value() const noexcept { return held_.has_value() || shared_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The content; as with std::optional, there must be one.
  const Content& operator*() const noexcept { return shared_ ? shared_->content : *held_; }
  const Content* operator->() const noexcept { return &**this; }
  Content& operator*() { return shared_ ? own() : *held_; }
  Content* operator->() { return &**this; }

  template <class... Args>
  Content& emplace(Args&&... args) {
    shared_.reset();
    return held_.emplace(std::forward<Args>(args)...);
  }
  void reset() noexcept {
    held_.reset();
    shared_.reset();
  }

  /// share encodes a held content and makes it shared (see above); a content already shared,
  /// or none, is left as it is.
  void share();
  /// encoding is the encoded body of a shared content; null when the content is held or absent.
  const Bytes* encoding() const noexcept { return shared_ ? &shared_->encoding : nullptr; }

  friend bool operator==(const SharedContent& a, const SharedContent& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.shared_ == b.shared_ || *a == *b;
  }
  friend bool operator==(const SharedContent& a, const Content& b) { return a && *a == b; }
  friend bool operator==(const SharedContent& a, std::nullopt_t) noexcept { return !a; }

 private:
  // own makes a shared content held (moved out of a cell no one else holds, else copied) and
  // returns it.
  Content& own();

  // At most one of the two is set.
  std::optional<Content> held_;
  std::shared_ptr<const EncodedContent> shared_;
};

// ---- link ---------------------------------------------------------------------------------

struct LinkNegotiationPayload {
  std::string link_id;
  std::string kova_version;
  bool is_reply = false;
  Bytes link_ecdh_public_key;
  ConnectionType connection_type = ConnectionType::Remote;
  std::string node_id;
  std::string deployment_name;
  std::optional<Bytes> link_kem_payload;
  bool operator==(const LinkNegotiationPayload&) const = default;
};

using LinkType = std::variant<std::monostate, LinkNegotiationPayload>;

struct Link {
  LinkType link_type;
  bool operator==(const Link&) const = default;
};

// ---- message kinds ------------------------------------------------------------------------

struct Subscribe {
  std::optional<KovaHeader> header;
  std::uint64_t subscription_id = 0;
  bool operator==(const Subscribe&) const = default;
};

struct Unsubscribe {
  std::optional<KovaHeader> header;
  std::uint64_t subscription_id = 0;
  bool operator==(const Unsubscribe&) const = default;
};

struct Publish {
  std::optional<KovaHeader> header;
  std::optional<SessionHeader> session;
  SharedContent msg;
  bool operator==(const Publish&) const = default;
};

struct SubscriptionAck {
  std::uint64_t subscription_id = 0;
  bool success = false;
  std::string error;
  bool operator==(const SubscriptionAck&) const = default;
};

using MessageType =
    std::variant<std::monostate, Subscribe, Unsubscribe, Publish, Link, SubscriptionAck>;

/// HeaderIntegrityAad is the authenticated data of a publication's header. It is encoded (and
/// signed or compared), never sent as a message of its own.
struct HeaderIntegrityAad {
  std::uint32_t version = 0;
  std::optional<Name> source;
  std::optional<Name> destination;
  std::string identity;  // a bearer credential: text forms print it as <redacted>
  SessionType session_type = SessionType::Unspecified;
  SessionMessageType session_message_type = SessionMessageType::Unspecified;
  std::uint32_t session_id = 0;
  std::uint32_t message_id = 0;
  std::string payload_type;
  bool operator==(const HeaderIntegrityAad&) const = default;
};

/// Message is the envelope that travels on every link.
struct Message {
  MetadataMap metadata;
  MessageType message_type;

  // Kind. Each stops with "message type not found" when no kind is set.
  bool is_publish() const;
  bool is_subscribe() const;
  bool is_unsubscribe() const;
  bool is_link() const;
  bool is_subscription_ack() const;
  const MessageType& get_type() const;
  const SubscriptionAck& get_subscription_ack() const;
  std::optional<LinkNegotiationPayload> get_link_negotiation_payload() const;

  // Routing header of a Subscribe, Unsubscribe or Publish: "KOVA header not found" for other
  // kinds, "KOVA header missing" when the header is absent.
  const KovaHeader& get_kova_header() const;
  KovaHeader& get_kova_header_mut();
  Name get_source() const;
  Name get_destination() const;
  EncodedName get_source_encoded() const;
  EncodedName get_destination_encoded() const;
  std::string get_identity() const;
  std::uint32_t get_fanout() const;
  std::uint32_t get_ttl() const;
  /// decrement_ttl lowers ttl by one unless it is 0 and returns the new value.
  std::uint32_t decrement_ttl();
  std::optional<std::uint64_t> get_forward_to() const;
  std::uint64_t get_incoming_conn() const;  // "incoming connection not found" when absent
  std::optional<std::uint64_t> try_get_incoming_conn() const;
  void set_incoming_conn(std::optional<std::uint64_t> conn);
  /// clear_routing_hints drops recv_from and forward_to (kept: incoming_conn); a Link or a
  /// SubscriptionAck is left alone.
  void clear_routing_hints();
  std::optional<bool> get_error() const;

  // Session header of a Publish: "session header not found" for other kinds, "session header
  // missing" when absent.
  const SessionHeader& get_session_header() const;
  SessionHeader& get_session_header_mut();
  SessionType get_session_type() const;
  SessionMessageType get_session_message_type() const;
  std::uint32_t get_message_id() const;
  void set_message_id(std::uint32_t id);

  // Content of a Publish ("payload not found" for other kinds; set_payload: "no payload
  // allowed").
  const SharedContent& get_payload() const;
  void set_payload(Content content);
  /// share_payload makes the content of a Publish shared (SharedContent::share): the copies of
  /// the message made after it share the content and its one encoding. Other kinds, and a
  /// Publish without content, are left as they are.
  void share_payload();
  MessageResult<const CommandPayload*> get_command_payload() const;
  MessageResult<const JoinRequestPayload*> get_join_request_payload() const;
  MessageResult<const JoinReplyPayload*> get_join_reply_payload() const;
  MessageResult<const GroupUpdatePayload*> get_group_update_payload() const;
  MessageResult<const GroupWelcomePayload*> get_group_welcome_payload() const;
  MessageResult<const GroupProposalPayload*> get_group_proposal_payload() const;
  MessageResult<const HeartbeatPayload*> get_heartbeat_payload() const;
  MessageResult<const RejoinReplyPayload*> get_rejoin_reply_payload() const;

  // Metadata; none of these fails.
  void insert_metadata(std::string key, std::string value);
  std::optional<std::string> remove_metadata(std::string_view key);
  bool contains_metadata(std::string_view key) const;
  void insert_metadata_map(MetadataMap map);
  MetadataMap get_metadata_map() const { return metadata; }

  /// validate checks what every later accessor relies on, in order: a kind; for a routing
  /// kind its header, source and destination with their encoded forms, and for a Publish its
  /// session header; for a Link its link type. Returns the first problem found.
  MessageResult<void> validate() const;

  bool operator==(const Message&) const = default;
};

}  // namespace parlanx::fabric::proto
