// Accessors, validation and names of the data-plane messages.
#include "fabric/proto/messages.h"

#include <xxhash.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "fabric/proto/codec.h"
#include "fabric/proto/control_plane.h"

namespace parlanx::fabric::proto {

// ---- MAC tags -----------------------------------------------------------------------------

void MacTag::assign_long(std::span<const std::uint8_t> bytes) {
  // The tag has two storage forms told apart by size_ alone: up to kInline bytes lie in buf_
  // itself, and above that buf_ holds the bytes of a pointer to a heap block this tag owns.
  const std::size_t n = bytes.size();
  // size_ is 32 bits wide, so a longer length would be cut short when stored below. The throw
  // comes before any change and leaves the old tag whole.
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("MAC tag too long");
  // The old block goes last: `bytes` may lie in it.
  std::uint8_t* old = size_ > kInline ? heap() : nullptr;
  if (n > kInline) {
    // The allocation comes before buf_ and size_ are touched, so if it throws the tag still has
    // its old value and its old block.
    auto* block = new std::uint8_t[n];
    std::memcpy(block, bytes.data(), n);
    // Only now is the old content of buf_ overwritten, be it inline bytes or the old block's
    // pointer. That pointer survives in `old`, and the input has already been copied.
    std::memcpy(buf_, &block, sizeof block);
  } else if (n != 0) {
    // memmove, not memcpy, because `bytes` may be a part of buf_ itself, as when a tag is
    // shortened to a piece of its own inline bytes. An empty input skips the copy, as its data
    // pointer may be null.
    std::memmove(buf_, bytes.data(), n);
  }
  size_ = static_cast<std::uint32_t>(n);
  // Null when the old tag was inline, in which case this does nothing.
  delete[] old;
}

// Call only while size_ is above kInline: otherwise buf_ holds tag bytes and no pointer. Setting
// size_ to 0 turns the tag into an empty inline one, so the stale pointer left in buf_ is not read
// or freed again.
void MacTag::release_long() noexcept {
  delete[] heap();
  size_ = 0;
}

// ---- enumerations -------------------------------------------------------------------------

namespace {

// Indexed by the enumeration's wire number, so the order is fixed: 1 is "Msg", 17 is "Heartbeat",
// 20 is "RejoinReply". A new type goes at the end, and the size here, in the table below and in
// session_message_type_from_i32 grows with it.
constexpr std::array<std::string_view, 21> kSessionMessageTypeNames = {"Unspecified",
                                                                       "Msg",
                                                                       "MsgAck",
                                                                       "RtxRequest",
                                                                       "RtxReply",
                                                                       "DiscoveryRequest",
                                                                       "DiscoveryReply",
                                                                       "JoinRequest",
                                                                       "JoinReply",
                                                                       "LeaveRequest",
                                                                       "LeaveReply",
                                                                       "GroupUpdate",
                                                                       "GroupWelcome",
                                                                       "GroupClose",
                                                                       "GroupProposal",
                                                                       "GroupAck",
                                                                       "GroupNack",
                                                                       "Heartbeat",
                                                                       "UpdateParticipantState",
                                                                       "RejoinRequest",
                                                                       "RejoinReply"};

// Same order as the table above. An array declared longer than its list compiles, with empty views
// in the remaining places.
constexpr std::array<std::string_view, 21> kSessionMessageTypeProtoNames = {
    "SESSION_MESSAGE_TYPE_UNSPECIFIED",
    "SESSION_MESSAGE_TYPE_MSG",
    "SESSION_MESSAGE_TYPE_MSG_ACK",
    "SESSION_MESSAGE_TYPE_RTX_REQUEST",
    "SESSION_MESSAGE_TYPE_RTX_REPLY",
    "SESSION_MESSAGE_TYPE_DISCOVERY_REQUEST",
    "SESSION_MESSAGE_TYPE_DISCOVERY_REPLY",
    "SESSION_MESSAGE_TYPE_JOIN_REQUEST",
    "SESSION_MESSAGE_TYPE_JOIN_REPLY",
    "SESSION_MESSAGE_TYPE_LEAVE_REQUEST",
    "SESSION_MESSAGE_TYPE_LEAVE_REPLY",
    "SESSION_MESSAGE_TYPE_GROUP_UPDATE",
    "SESSION_MESSAGE_TYPE_GROUP_WELCOME",
    "SESSION_MESSAGE_TYPE_GROUP_CLOSE",
    "SESSION_MESSAGE_TYPE_GROUP_PROPOSAL",
    "SESSION_MESSAGE_TYPE_GROUP_ACK",
    "SESSION_MESSAGE_TYPE_GROUP_NACK",
    "SESSION_MESSAGE_TYPE_HEARTBEAT",
    "SESSION_MESSAGE_TYPE_UPDATE_PARTICIPANT_STATE",
    "SESSION_MESSAGE_TYPE_REJOIN_REQUEST",
    "SESSION_MESSAGE_TYPE_REJOIN_REPLY"};

// A number outside the table gives an empty view, not a failure: decoding keeps unknown
// enumeration numbers, so an enum value here may be one without a name. The views point at string
// literals and stay valid for the whole run.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, std::int32_t v) {
  return v >= 0 && static_cast<std::size_t>(v) < N ? names[static_cast<std::size_t>(v)]
                                                   : std::string_view{};
}

// N is the count of enumerators, which must be numbered from 0 without gaps for the cast to give a
// named one. With N = 3, the numbers 0 to 2 convert, and -1 and 3 give nullopt.
template <class E, std::size_t N>
std::optional<E> in_range(std::int32_t v) {
  if (v >= 0 && static_cast<std::size_t>(v) < N) return static_cast<E>(v);
  return std::nullopt;
}

}  // namespace

std::optional<SessionType> session_type_from_i32(std::int32_t v) {
  return in_range<SessionType, 3>(v);
}
// Accepts 0 to 20, the same range as the two name tables.
std::optional<SessionMessageType> session_message_type_from_i32(std::int32_t v) {
  return in_range<SessionMessageType, 21>(v);
}
std::optional<ConnectionType> connection_type_from_i32(std::int32_t v) {
  return in_range<ConnectionType, 3>(v);
}
std::optional<GroupUpdateOp> group_update_op_from_i32(std::int32_t v) {
  return in_range<GroupUpdateOp, 3>(v);
}
std::optional<ParticipantStatus> participant_status_from_i32(std::int32_t v) {
  return in_range<ParticipantStatus, 2>(v);
}

// Empty for a number that has no name, as in the display_name functions below.
std::string_view protobuf_name(SessionMessageType v) {
  return pick(kSessionMessageTypeProtoNames, to_i32(v));
}
std::string_view protobuf_name(SessionType v) {
  static constexpr std::array<std::string_view, 3> kNames = {
      "SESSION_TYPE_UNSPECIFIED", "SESSION_TYPE_POINT_TO_POINT", "SESSION_TYPE_MULTICAST"};
  return pick(kNames, to_i32(v));
}

std::string_view display_name(SessionType v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Unspecified", "PointToPoint",
                                                             "Multicast"};
  return pick(kNames, to_i32(v));
}
std::string_view display_name(SessionMessageType v) {
  return pick(kSessionMessageTypeNames, to_i32(v));
}
std::string_view display_name(ConnectionType v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Remote", "Peer", "Edge"};
  return pick(kNames, to_i32(v));
}
std::string_view display_name(GroupUpdateOp v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Add", "Remove", "Rejoin"};
  return pick(kNames, to_i32(v));
}
std::string_view display_name(ParticipantStatus v) {
  static constexpr std::array<std::string_view, 2> kNames = {"Online", "Offline"};
  return pick(kNames, to_i32(v));
}

namespace control {
// 0 is "Outgoing" and 1 is "Incoming"; anything else is empty.
std::string_view display_name(RouteDirection v) {
  static constexpr std::array<std::string_view, 2> kNames = {"Outgoing", "Incoming"};
  return pick(kNames, to_i32(v));
}
}  // namespace control

// ---- names --------------------------------------------------------------------------------

std::string name_id_text(std::uint64_t id_0, std::uint64_t id_1) {
  // Both halves must be null. An id with just one null half is an ordinary id and prints in hex.
  if (id_0 == kNullIdHalf && id_1 == kNullIdHalf) return "NULL_COMPONENT";
  // The text takes 36 characters and a terminator, 37 bytes in all, so it fits without being cut.
  char buf[40];
  // Prints the 128 bits, high half first, in the 8-4-4-4-12 grouping of a UUID; the last group is
  // printed in two pieces. With id_0 = 0x1122334455667788 and id_1 = 0x99aabbccddeeff00 the text
  // is 11223344-5566-7788-99aa-bbccddeeff00. The casts are needed because %x reads an unsigned
  // int, not a 64-bit value.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%04x%08x", static_cast<unsigned>(id_0 >> 32),
                static_cast<unsigned>((id_0 >> 16) & 0xFFFF), static_cast<unsigned>(id_0 & 0xFFFF),
                static_cast<unsigned>(id_1 >> 48), static_cast<unsigned>((id_1 >> 32) & 0xFFFF),
                static_cast<unsigned>(id_1 & 0xFFFFFFFF));
  return buf;
}

// An absent name_id reads as the null id, so callers need not tell the two apart. The high half is
// widened before the shift, as shifting a 64-bit value by 64 is undefined. Name::set_id does the
// reverse split.
Id128 EncodedName::id() const {
  if (!name_id) return kNullId;
  return (static_cast<Id128>(name_id->id_0) << 64) | name_id->id_1;
}

// Gives the same text for an absent id as for one whose halves are both null.
std::string EncodedName::id_text() const {
  if (!name_id) return "NULL_COMPONENT";
  return name_id_text(name_id->id_0, name_id->id_1);
}

namespace {

// A name component's hash: XXH64 (seed 0) of its bytes followed by one 0xFF byte.
std::uint64_t component_hash(std::string_view s) {
  // A short text is hashed in one call from a buffer on the stack; the streaming state (made
  // on the heap) only for long ones. Both give the same hash.
  constexpr std::size_t kOnStack = 256;
  // Strictly less, to leave a place for the terminator: 255 bytes fill the buffer exactly with it,
  // and 256 bytes take the streaming path.
  if (s.size() < kOnStack) {
    unsigned char buf[kOnStack];
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The hash of an empty component is then that of the lone 0xFF byte.
    if (!s.empty()) std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = 0xFF;
    return XXH64(buf, s.size() + 1, 0);
  }
  XXH64_state_t* state = XXH64_createState();
  XXH64_reset(state, 0);
  XXH64_update(state, s.data(), s.size());
  const unsigned char terminator = 0xFF;
  XXH64_update(state, &terminator, 1);
  std::uint64_t h = XXH64_digest(state);
  XXH64_freeState(state);
  return h;
}

// The reference points into `n` and holds only while its encoded form is neither replaced nor
// dropped. Each Name method that needs the encoded form goes through here or the overload below,
// so a name with only its string form stops the process there.
const EncodedName& encoded_or_die(const Name& n) {
  if (!n.name) fatal("encoded name missing");
  return *n.name;
}

EncodedName& encoded_or_die(Name& n) {
  if (!n.name) fatal("encoded name missing");
  return *n.name;
}

}  // namespace

// Builds both forms at once: the hashes, which components_equal compares, and the texts, which
// string_components and to_string read. The id is present with null halves rather than absent, the
// same state reset_id leaves behind.
Name Name::from_strings(std::string_view org, std::string_view ns, std::string_view agent) {
  Name n;
  n.name = EncodedName{component_hash(org), component_hash(ns), component_hash(agent),
                       NameId{kNullIdHalf, kNullIdHalf}};
  n.str_name = StringName{std::string(org), std::string(ns), std::string(agent)};
  return n;
}

// A missing encoded form stops the process, whereas an encoded form without an id gives the null
// id.
Id128 Name::id() const {
  return encoded_or_die(*this).id();
}

// The high 64 bits go to id_0, and the cast keeps the low 64 for id_1: an id of 2^64 + 5 is stored
// as 1 and 5. The string form has no id and is not changed.
void Name::set_id(Id128 id) {
  encoded_or_die(*this).name_id =
      NameId{static_cast<std::uint64_t>(id >> 64), static_cast<std::uint64_t>(id)};
}

// Takes the name by value: the caller's own name keeps its id, and passing an rvalue saves the
// copy. It needs the encoded form, as set_id does.
Name Name::with_id(Name name, Id128 id) {
  name.set_id(id);
  return name;
}

// Stores null halves instead of clearing the optional, so the name still has a name_id afterwards.
void Name::reset_id() {
  encoded_or_die(*this).name_id = NameId{kNullIdHalf, kNullIdHalf};
}

// Compares the three hashes only. Two names that differ in their id, or of which one lacks its
// string form, still count as equal. Both must have the encoded form.
bool Name::components_equal(const Name& other) const {
  const EncodedName& a = encoded_or_die(*this);
  const EncodedName& b = encoded_or_die(other);
  return a.component_0 == b.component_0 && a.component_1 == b.component_1 &&
         a.component_2 == b.component_2;
}

// The views point into this name's own strings, so they must not be used after the name is changed
// or destroyed; don't call this on a temporary and keep the result.
std::array<std::string_view, 3> Name::string_components() const {
  if (!str_name) fatal("string name missing");
  return {str_name->str_component_0, str_name->str_component_1, str_name->str_component_2};
}

// Unlike the accessors above, this works on a name in any state and does not stop the process,
// which suits it to logs and error texts.
std::string Name::to_string() const {
  if (!name && !str_name) return "<empty>";
  // The id is taken from the encoded form even when the components come from the string form. A
  // name fresh from from_strings("a", "b", "c") prints as a/b/c/NULL_COMPONENT.
  std::string id = name && name->name_id ? name_id_text(name->name_id->id_0, name->name_id->id_1)
                                         : std::string("NULL_COMPONENT");
  if (str_name) {
    return str_name->str_component_0 + "/" + str_name->str_component_1 + "/" +
           str_name->str_component_2 + "/" + id;
  }
  // Reached only when the string form is absent, and the first check has then made sure the
  // encoded form is there. The components print as their hashes in decimal.
  return std::to_string(name->component_0) + "/" + std::to_string(name->component_1) + "/" +
         std::to_string(name->component_2) + "/" + id;
}

// ---- headers ------------------------------------------------------------------------------

KovaHeader KovaHeader::create(Name source, Name destination, std::string_view identity,
                              std::optional<KovaHeaderFlags> flags) {
  KovaHeader h;
  h.init(std::move(source), std::move(destination), identity, std::move(flags));
  return h;
}

// Overwrites the fields listed here, also in a header already in use, and leaves any other field
// of the header as it was. Optional flags that are unset clear the matching fields.
void KovaHeader::init(Name source_name, Name destination_name, std::string_view identity_text,
                      std::optional<KovaHeaderFlags> flags) {
  // Without flags, the defaults of KovaHeaderFlags apply, also to fanout and ttl.
  const KovaHeaderFlags f = flags.value_or(KovaHeaderFlags{});
  source = std::move(source_name);
  destination = std::move(destination_name);
  identity.assign(identity_text);
  version.assign(kKovaVersion);
  fanout = f.fanout;
  ttl = f.ttl;
  recv_from = f.recv_from;
  forward_to = f.forward_to;
  incoming_conn = f.incoming_conn;
  error = f.error;
}

// Returns a copy, both forms included, which stays valid whatever happens to the header. A caller
// that needs only the hashes and id can use the encoded accessors, which copy no strings.
Name KovaHeader::get_source() const {
  if (!source) fatal("source not found");
  return *source;
}

void KovaHeader::set_source(Name name) {
  source = std::move(name);
}

Name KovaHeader::get_destination() const {
  if (!destination) fatal("destination not found");
  return *destination;
}

void KovaHeader::set_destination(Name name) {
  destination = std::move(name);
}

// A destination that is absent and one without its encoded form stop with different texts.
// Message::validate checks for both beforehand.
EncodedName KovaHeader::get_destination_encoded() const {
  if (!destination) fatal("destination not found");
  if (!destination->name) fatal("destination encoded name not found");
  return *destination->name;
}

// Only the incoming connection is required. recv_from and forward_to are passed on as they stand,
// set or not.
ForwardingInfo KovaHeader::get_forwarding_info() const {
  if (!incoming_conn) fatal("incoming connection not found");
  return ForwardingInfo{recv_from, *incoming_conn, forward_to};
}

// The field may hold a number this code has no name for. It reads as Unspecified here, while the
// field itself keeps the number.
SessionType SessionHeader::typed_session_type() const {
  return session_type_from_i32(to_i32(session_type)).value_or(SessionType::Unspecified);
}

SessionMessageType SessionHeader::typed_session_message_type() const {
  return session_message_type_from_i32(to_i32(session_message_type))
      .value_or(SessionMessageType::Unspecified);
}

// ---- payloads -----------------------------------------------------------------------------

MessageResult<Name> Participant::get_name() const {
  // Returned as an error, not through fatal, so the caller decides what a participant without a
  // name means.
  if (!name) return std::unexpected(MessageError::of(MessageError::Kind::ParticipantNameNotFound));
  return *name;
}

namespace {

// The pointer leads into `c`: nothing is copied, and it holds only while `c` lives and its member
// is not replaced. On a mismatch the error carries `expected` and the text of the member found,
// which is built on that path only.
template <class P>
MessageResult<const P*> command_as(const CommandPayload& c, std::string_view expected) {
  if (const P* p = std::get_if<P>(&c.command_payload_type)) return p;
  return std::unexpected(
      MessageError::invalid_command_payload_type(std::string(expected), c.member_text()));
}

}  // namespace

// This and the accessors below differ only in the type and the kind name given to command_as.
// Asking for a heartbeat when the member is a JoinReplyPayload gives an error whose `expected` is
// "Heartbeat" and whose `got` is that member's text.
MessageResult<const JoinRequestPayload*> CommandPayload::as_join_request_payload() const {
  return command_as<JoinRequestPayload>(*this, "JoinRequest");
}
MessageResult<const JoinReplyPayload*> CommandPayload::as_join_reply_payload() const {
  return command_as<JoinReplyPayload>(*this, "JoinReply");
}
MessageResult<const GroupUpdatePayload*> CommandPayload::as_group_update_payload() const {
  return command_as<GroupUpdatePayload>(*this, "GroupUpdate");
}
MessageResult<const GroupWelcomePayload*> CommandPayload::as_group_welcome_payload() const {
  return command_as<GroupWelcomePayload>(*this, "GroupWelcome");
}
MessageResult<const GroupProposalPayload*> CommandPayload::as_group_proposal_payload() const {
  return command_as<GroupProposalPayload>(*this, "GroupProposal");
}
MessageResult<const HeartbeatPayload*> CommandPayload::as_heartbeat_payload() const {
  return command_as<HeartbeatPayload>(*this, "Heartbeat");
}
MessageResult<const UpdateParticipantStatePayload*>
CommandPayload::as_update_participant_state_payload() const {
  return command_as<UpdateParticipantStatePayload>(*this, "UpdateParticipantState");
}
MessageResult<const RejoinRequestPayload*> CommandPayload::as_rejoin_request_payload() const {
  return command_as<RejoinRequestPayload>(*this, "RejoinRequest");
}
MessageResult<const RejoinReplyPayload*> CommandPayload::as_rejoin_reply_payload() const {
  return command_as<RejoinReplyPayload>(*this, "RejoinReply");
}

ApplicationPayload ApplicationPayload::create(std::string_view payload_type, Bytes blob) {
  return ApplicationPayload{std::string(payload_type), std::move(blob)};
}

// On an lvalue the payload is copied and stays usable. The overload below is chosen for an rvalue
// and moves the blob out.
Content ApplicationPayload::as_content() const& {
  return Content{ContentType{*this}};
}

Content ApplicationPayload::as_content() && {
  return Content{ContentType{std::move(*this)}};
}

// Turns content held by this object alone into a cell that can be shared, along with its encoding.
// With nothing in held_, because the content is shared already or there is none, it does nothing,
// so repeated calls encode once.
void SharedContent::share() {
  if (!held_) return;
  // The encoding has to be made before the move below empties *held_.
  Bytes encoding = encode_to_bytes(*held_);
  shared_ =
      std::make_shared<EncodedContent>(EncodedContent{std::move(*held_), std::move(encoding)});
  // A moved-from optional still counts as set. Without the reset, held_ and shared_ would both
  // appear to hold the content.
  held_.reset();
}

// Brings shared content back into held_ so that it can be changed, and drops the cell with its
// encoding, which would no longer match after a change. shared_ must hold a cell on entry, as both
// branches read it.
Content& SharedContent::own() {
  if (shared_.use_count() == 1) {
    // No other holder is left: whatever they did with the cell happened before they let go of
    // it (the fence pairs with the release of their count), and it may be taken apart. The
    // cell was made as a changeable object, and is only handed out as const.
    std::atomic_thread_fence(std::memory_order_acquire);
    held_.emplace(std::move(const_cast<EncodedContent&>(*shared_).content));
  } else {
    // Others still read the cell, so it is copied and left alone. If the last of them lets go just
    // after the count was read, the cost is one needless copy.
    held_.emplace(shared_->content);
  }
  // Our share is released only after the copy or move is done, as it is what keeps the cell alive
  // until then.
  shared_.reset();
  return *held_;
}

// ---- messages -----------------------------------------------------------------------------

namespace {

// Index 0 is the alternative of a message whose kind was never set. Returning the argument lets
// callers check and use it in one expression.
const MessageType& kind_or_die(const MessageType& t) {
  if (t.index() == 0) fatal("message type not found");
  return t;
}

// The routing header of a Subscribe, Unsubscribe or Publish. Found by the kind's index, a
// publication's first: every message passes here several times, and a visit's call through its
// table cost more than the lookup.
template <class Variant>
auto* header_slot(Variant& t) {
  using Opt = std::conditional_t<std::is_const_v<Variant>, const std::optional<KovaHeader>,
                                 std::optional<KovaHeader>>;
  // All returns must have one type for `auto*` to be deduced, hence the casts; Opt is const when
  // the variant is.
  if (auto* p = std::get_if<Publish>(&t)) [[likely]]
    return static_cast<Opt*>(&p->header);
  if (auto* s = std::get_if<Subscribe>(&t)) return static_cast<Opt*>(&s->header);
  if (auto* u = std::get_if<Unsubscribe>(&t)) return static_cast<Opt*>(&u->header);
  // Null means that the kind has no place for a routing header (a Link, a SubscriptionAck or no
  // kind). A non-null pointer to an empty optional means that the header is missing. Callers must
  // test both, in that order.
  return static_cast<Opt*>(nullptr);
}

}  // namespace

// The numbers in this and the next four tests are positions in MessageType's list of alternatives,
// so reordering that list means changing them. A message with no kind stops the process instead of
// answering false.
bool Message::is_publish() const {
  return kind_or_die(message_type).index() == 3;
}
bool Message::is_subscribe() const {
  return kind_or_die(message_type).index() == 1;
}
bool Message::is_unsubscribe() const {
  return kind_or_die(message_type).index() == 2;
}
bool Message::is_link() const {
  return kind_or_die(message_type).index() == 4;
}
bool Message::is_subscription_ack() const {
  return kind_or_die(message_type).index() == 5;
}

const MessageType& Message::get_type() const {
  return kind_or_die(message_type);
}

const SubscriptionAck& Message::get_subscription_ack() const {
  const auto* ack = std::get_if<SubscriptionAck>(&message_type);
  if (!ack) fatal("message type is not subscription_ack");
  return *ack;
}

// Does not stop the process for a message of another kind, of no kind, or a link of another type:
// each gives nullopt. The payload is returned as a copy.
std::optional<LinkNegotiationPayload> Message::get_link_negotiation_payload() const {
  const auto* link = std::get_if<Link>(&message_type);
  if (!link) return std::nullopt;
  if (const auto* p = std::get_if<LinkNegotiationPayload>(&link->link_type)) return *p;
  return std::nullopt;
}

// The reference points into the message and ends with its kind or header being replaced. Most of
// the accessors below go through here, so they carry the same precondition: a Subscribe,
// Unsubscribe or Publish that has its header.
const KovaHeader& Message::get_kova_header() const {
  const auto* slot = header_slot(message_type);
  if (!slot) fatal("KOVA header not found");
  if (!*slot) fatal("KOVA header missing");
  return **slot;
}

KovaHeader& Message::get_kova_header_mut() {
  auto* slot = header_slot(message_type);
  if (!slot) fatal("KOVA header not found");
  if (!*slot) fatal("KOVA header missing");
  return **slot;
}

Name Message::get_source() const {
  return get_kova_header().get_source();
}
Name Message::get_destination() const {
  return get_kova_header().get_destination();
}

// Copies only the hashes and id, where get_source copies the strings too.
EncodedName Message::get_source_encoded() const {
  const KovaHeader& h = get_kova_header();
  if (!h.source) fatal("source not found");
  if (!h.source->name) fatal("source encoded name not found");
  return *h.source->name;
}

EncodedName Message::get_destination_encoded() const {
  return get_kova_header().get_destination_encoded();
}

std::string Message::get_identity() const {
  return get_kova_header().identity;
}
std::uint32_t Message::get_fanout() const {
  return get_kova_header().fanout;
}
std::uint32_t Message::get_ttl() const {
  return get_kova_header().ttl;
}

// Stops at zero: 2 becomes 1, and 0 stays 0, where a plain decrement would wrap to 4294967295. A
// result of 0 therefore does not tell whether the ttl was 1 or already 0 before.
std::uint32_t Message::decrement_ttl() {
  KovaHeader& h = get_kova_header_mut();
  if (h.ttl > 0) --h.ttl;
  return h.ttl;
}

std::optional<std::uint64_t> Message::get_forward_to() const {
  return get_kova_header().forward_to;
}

std::uint64_t Message::get_incoming_conn() const {
  const KovaHeader& h = get_kova_header();
  if (!h.incoming_conn) fatal("incoming connection not found");
  return *h.incoming_conn;
}

// Only the connection may be missing here; a message without a routing header still stops the
// process.
std::optional<std::uint64_t> Message::try_get_incoming_conn() const {
  return get_kova_header().incoming_conn;
}

// nullopt clears the connection, after which get_incoming_conn stops the process until one is set
// again.
void Message::set_incoming_conn(std::optional<std::uint64_t> conn) {
  get_kova_header_mut().incoming_conn = conn;
}

void Message::clear_routing_hints() {
  // Called for its check alone: a message without a kind stops here, while one that has a kind but
  // no routing header passes through unchanged.
  kind_or_die(message_type);
  if (auto* slot = header_slot(message_type); slot && *slot) {
    (*slot)->recv_from.reset();
    (*slot)->forward_to.reset();
  }
}

std::optional<bool> Message::get_error() const {
  return get_kova_header().error;
}

// Only a Publish has a session header. Another kind and a Publish that lacks it stop with
// different texts.
const SessionHeader& Message::get_session_header() const {
  const auto* pub = std::get_if<Publish>(&message_type);
  if (!pub) fatal("session header not found");
  if (!pub->session) fatal("session header missing");
  return *pub->session;
}

SessionHeader& Message::get_session_header_mut() {
  auto* pub = std::get_if<Publish>(&message_type);
  if (!pub) fatal("session header not found");
  if (!pub->session) fatal("session header missing");
  return *pub->session;
}

SessionType Message::get_session_type() const {
  return get_session_header().typed_session_type();
}

SessionMessageType Message::get_session_message_type() const {
  return get_session_header().typed_session_message_type();
}

std::uint32_t Message::get_message_id() const {
  return get_session_header().message_id;
}
void Message::set_message_id(std::uint32_t id) {
  get_session_header_mut().message_id = id;
}

// The content may be empty, so test it before looking inside, as get_command_payload does.
const SharedContent& Message::get_payload() const {
  const auto* pub = std::get_if<Publish>(&message_type);
  if (!pub) fatal("payload not found");
  return pub->msg;
}

void Message::set_payload(Content content) {
  auto* pub = std::get_if<Publish>(&message_type);
  if (!pub) {
    Content released = std::move(content);  // released before stopping, as callers expect
    (void)released;
    fatal("no payload allowed");
  }
  pub->msg = std::move(content);
}

// Does nothing for the other kinds, so it can be called on a message without checking its kind
// first.
void Message::share_payload() {
  if (auto* pub = std::get_if<Publish>(&message_type)) pub->msg.share();
}

// A message that is not a Publish stops the process in get_payload. Within a Publish, problems
// come back as errors: absent content and content with no member set both read as
// ContentTypeNotSet, application content as NotCommandPayload.
MessageResult<const CommandPayload*> Message::get_command_payload() const {
  const SharedContent& msg = get_payload();
  using K = MessageError::Kind;
  if (!msg || msg->content_type.index() == 0)
    return std::unexpected(MessageError::of(K::ContentTypeNotSet));
  if (const auto* cmd = std::get_if<CommandPayload>(&msg->content_type)) return cmd;
  return std::unexpected(MessageError::of(K::NotCommandPayload));
}

namespace {

// Runs two steps, first finding the command and then `extract`, a member function of
// CommandPayload that picks the wanted type. The error of whichever step fails is returned as it
// is. The pointer leads into `m`, not into the local result, so it outlives this call but not the
// message.
template <class P, class F>
MessageResult<const P*> command_payload_of(const Message& m, F extract) {
  auto cmd = m.get_command_payload();
  if (!cmd) return std::unexpected(cmd.error());
  return ((*cmd)->*extract)();
}

}  // namespace

MessageResult<const JoinRequestPayload*> Message::get_join_request_payload() const {
  return command_payload_of<JoinRequestPayload>(*this, &CommandPayload::as_join_request_payload);
}
MessageResult<const JoinReplyPayload*> Message::get_join_reply_payload() const {
  return command_payload_of<JoinReplyPayload>(*this, &CommandPayload::as_join_reply_payload);
}
MessageResult<const GroupUpdatePayload*> Message::get_group_update_payload() const {
  return command_payload_of<GroupUpdatePayload>(*this, &CommandPayload::as_group_update_payload);
}
MessageResult<const GroupWelcomePayload*> Message::get_group_welcome_payload() const {
  return command_payload_of<GroupWelcomePayload>(*this, &CommandPayload::as_group_welcome_payload);
}
MessageResult<const GroupProposalPayload*> Message::get_group_proposal_payload() const {
  return command_payload_of<GroupProposalPayload>(*this,
                                                  &CommandPayload::as_group_proposal_payload);
}
MessageResult<const HeartbeatPayload*> Message::get_heartbeat_payload() const {
  return command_payload_of<HeartbeatPayload>(*this, &CommandPayload::as_heartbeat_payload);
}
MessageResult<const RejoinReplyPayload*> Message::get_rejoin_reply_payload() const {
  return command_payload_of<RejoinReplyPayload>(*this, &CommandPayload::as_rejoin_reply_payload);
}

// A key already present takes the new value, as in insert_metadata_map.
void Message::insert_metadata(std::string key, std::string value) {
  metadata.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> Message::remove_metadata(std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  // Moved out before the erase, which destroys the entry. Returning an optional keeps an absent
  // key apart from one with an empty value.
  std::string value = std::move(it->second);
  metadata.erase(it);
  return value;
}

bool Message::contains_metadata(std::string_view key) const {
  return metadata.contains(key);
}

void Message::insert_metadata_map(MetadataMap map) {
  // Each entry moves over in its own node (its key is not copied, no node is made), in the
  // map's order, as inserting them one by one would; a key already held takes the new value.
  for (auto it = map.begin(); it != map.end();) {
    // `it++` steps to the next entry before extract takes the current one out of `map`, since an
    // iterator to an extracted entry can no longer be used to walk it.
    auto moved = metadata.insert(map.extract(it++));
    // When the key exists, insert hands the node back in moved.node and changes nothing, so the
    // value is moved across by hand. Inserting {a: 2} into {a: 1} gives {a: 2}, and the returned
    // node is freed with `moved`.
    if (!moved.inserted) moved.position->second = std::move(moved.node.mapped());
  }
}

// Reports the first problem found, going from the outside in: kind, header, source, destination,
// session header. The order settles which error a message with several problems gets, and each
// check makes the dereferences after it valid.
MessageResult<void> Message::validate() const {
  using K = MessageError::Kind;
  auto err = [](K k) { return std::unexpected(MessageError::of(k)); };
  if (message_type.index() == 0) return err(K::MessageTypeNotFound);
  if (const auto* link = std::get_if<Link>(&message_type)) {
    // A Link has no routing header, so it is settled here, before the header checks.
    if (link->link_type.index() == 0) return err(K::LinkTypeNotSet);
    return {};
  }
  const auto* slot = header_slot(message_type);
  if (!slot) return {};  // a SubscriptionAck has nothing further to check
  if (!*slot) return err(K::KovaHeaderNotFound);
  const KovaHeader& h = **slot;
  if (!h.source) return err(K::SourceNotFound);
  // The encoded form is required because the encoded accessors stop without it. A name lacking its
  // string form passes.
  if (!h.source->name) return err(K::SourceEncodedNameNotFound);
  if (!h.destination) return err(K::DestinationNotFound);
  if (!h.destination->name) return err(K::DestinationEncodedNameNotFound);
  // Only a Publish needs a session header. Its content is not checked: a Publish with none passes,
  // and get_command_payload reports it later as ContentTypeNotSet.
  if (const auto* pub = std::get_if<Publish>(&message_type); pub && !pub->session)
    return err(K::SessionHeaderNotFound);
  return {};
}

}  // namespace parlanx::fabric::proto
