/*
 * Gives each message struct a compile-time description of its fields, along with the type traits
 * needed to walk such a description. A Schema specialisation holds a tuple of descriptors. A
 * walker tells the two descriptor kinds apart with IsOneofDesc, reaches the data through the
 * descriptor's member pointer, and classifies the member's type with MemberTypeT, IsOptional,
 * IsList and IsMap. Tables and traits are constants or types, so there is no run-time state and no
 * initialisation order to respect. A field's place in the tuple and its number are independent:
 * the place decides when it is visited, the number identifies it.
 */
#pragma once
// Internal to the fabric_proto library: the field table of every record type. Each table lists
// the fields in writing order with their number and schema name; the codec (codec.cc) and the
// text forms (text.cc) walk these tables at compile time, so the hot path has no per-field
// dispatch at run time beyond a switch on the field number.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fabric/proto/control_plane.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::proto::detail {

/// Schema<T> is specialised for every record: kName (the type name used in texts and decode
/// error paths) and fields (a tuple of Field / Oneof descriptors in writing order). A record
/// may add text_fields when its printed order differs.
template <class T>
struct Schema;

// Holds for a type that has a Schema specialisation with a kName. The primary template is declared
// but not defined, so for a type such as std::string the expression is ill-formed and the concept
// is simply false. Schema<const Name> is not specialised either, so const and references must be
// stripped before the test. A specialisation must be declared before the concept is first tested
// on its type, because the answer may not change within a program.
template <class T>
concept Record = requires {
  Schema<T>::kName;
};

/// Field describes one non-oneof field: member, field number, schema name; `redact` marks a
/// text that holds a credential or configuration and prints as <redacted> when not empty.
template <auto M, std::uint32_t N>
struct Field {
  // The pointer to member is part of the descriptor's type, so a walker can write record.*member
  // and have the access resolved at compile time.
  static constexpr auto member = M;
  // Being static, the number can serve as a template argument or a case label even where the
  // descriptor object itself is only a function parameter. The name and redact below are ordinary
  // data members and are constants only when read from a constexpr table.
  static constexpr std::uint32_t number = N;
  std::string_view name;
  bool redact = false;
  // Has the same form as Oneof::matches, so a walker can ask any descriptor whether it owns a
  // number without knowing its kind. Numbers must therefore be distinct across one record's table.
  // For the field str_name of Name, matches(2) is true and matches(1) is false.
  static constexpr bool matches(std::uint32_t n) { return n == N; }
};

/// Oneof describes a std::variant member whose alternative i + 1 is field number Ns[i]; `kinds`
/// are the alternatives' kind names for texts.
template <auto M, std::uint32_t... Ns>
struct Oneof {
  // Points at the whole variant, so a single descriptor covers all its alternatives. Alternative 0
  // has no number in the list, which leaves it as the state in which no field of the oneof is
  // present.
  static constexpr auto member = M;
  // Translates between variant index and field number: an index k above 0 has the number numbers[k
  // - 1]. The lookup is needed because numbers may have gaps and need not equal the index.
  static constexpr std::array<std::uint32_t, sizeof...(Ns)> numbers{Ns...};
  std::string_view name;
  // Parallel to numbers, so kinds[i] names the alternative numbered numbers[i]. The array length
  // is tied to the number list: too many names do not compile, but too few leave empty names at
  // the end, so both lists must grow together.
  std::array<std::string_view, sizeof...(Ns)> kinds;
  // Folds over the whole number list and is true when one of them equals n. For the payload of
  // ControlMessage, matches(20) is true and matches(12) is false.
  static constexpr bool matches(std::uint32_t n) { return ((n == Ns) || ...); }
};

// Answers false for a Field, and also for a const or reference-qualified Oneof, since the
// specialisation below matches the bare type. Elements taken from a constexpr tuple are const, so
// their qualifiers must be removed before asking.
template <class D>
struct IsOneofDesc : std::false_type {};
// Matches a Oneof over any member and any count of numbers, a list of one included.
template <auto M, std::uint32_t... Ns>
struct IsOneofDesc<Oneof<M, Ns...>> : std::true_type {};

// Builds a descriptor from a member pointer and a number given as template arguments. Each result
// has its own type, which std::tuple deduces, so the tables never spell out their tuple types. The
// name is kept as a view: pass a string literal, as the tables here do, so that the characters
// outlive the table.
template <auto M, std::uint32_t N>
constexpr Field<M, N> field(std::string_view name, bool redact = false) {
  return Field<M, N>{name, redact};
}

// ---- data plane ---------------------------------------------------------------------------

template <>
struct Schema<NameId> {
  static constexpr std::string_view kName = "NameId";
  // The pattern of the plain tables below: one descriptor per field, in writing order. Numbers are
  // scoped to their record, so id_0 here and component_0 of EncodedName can both be 1. Renumbering
  // or reordering an entry changes what is written for the record, while renaming the string
  // changes only the schema name.
  static constexpr auto fields =
      std::tuple{field<&NameId::id_0, 1>("id_0"), field<&NameId::id_1, 2>("id_1")};
};

template <>
struct Schema<EncodedName> {
  static constexpr std::string_view kName = "EncodedName";
  static constexpr auto fields = std::tuple{field<&EncodedName::component_0, 1>("component_0"),
                                            field<&EncodedName::component_1, 2>("component_1"),
                                            field<&EncodedName::component_2, 3>("component_2"),
                                            field<&EncodedName::name_id, 4>("name_id")};
};

template <>
struct Schema<StringName> {
  static constexpr std::string_view kName = "StringName";
  static constexpr auto fields =
      std::tuple{field<&StringName::str_component_0, 1>("str_component_0"),
                 field<&StringName::str_component_1, 2>("str_component_1"),
                 field<&StringName::str_component_2, 3>("str_component_2")};
};

template <>
struct Schema<Name> {
  static constexpr std::string_view kName = "Name";
  static constexpr auto fields =
      std::tuple{field<&Name::name, 1>("name"), field<&Name::str_name, 2>("str_name")};
};

template <>
struct Schema<KovaHeader> {
  static constexpr std::string_view kName = "KovaHeader";
  // The redact flag belongs to the descriptor, not to the member's type or name. For that reason
  // identity is marked here and again in HeaderIntegrityAad; a further record that carries it
  // needs its own mark.
  static constexpr auto fields =
      std::tuple{field<&KovaHeader::source, 1>("source"),
                 field<&KovaHeader::destination, 2>("destination"),
                 field<&KovaHeader::identity, 3>("identity", true),
                 field<&KovaHeader::fanout, 4>("fanout"),
                 field<&KovaHeader::version, 5>("version"),
                 field<&KovaHeader::ttl, 6>("ttl"),
                 field<&KovaHeader::recv_from, 7>("recv_from"),
                 field<&KovaHeader::forward_to, 8>("forward_to"),
                 field<&KovaHeader::incoming_conn, 9>("incoming_conn"),
                 field<&KovaHeader::error, 10>("error"),
                 field<&KovaHeader::header_mac, 11>("header_mac"),
                 field<&KovaHeader::e2e_header_sig, 12>("e2e_header_sig")};
};

template <>
struct Schema<SessionHeader> {
  static constexpr std::string_view kName = "SessionHeader";
  static constexpr auto fields =
      std::tuple{field<&SessionHeader::session_type, 1>("session_type"),
                 field<&SessionHeader::session_message_type, 2>("session_message_type"),
                 field<&SessionHeader::session_id, 3>("session_id"),
                 field<&SessionHeader::message_id, 4>("message_id")};
};

template <>
struct Schema<ParticipantSettings> {
  static constexpr std::string_view kName = "ParticipantSettings";
  static constexpr auto fields =
      std::tuple{field<&ParticipantSettings::sends_data, 1>("sends_data"),
                 field<&ParticipantSettings::receives_data, 2>("receives_data")};
};

template <>
struct Schema<Participant> {
  static constexpr std::string_view kName = "Participant";
  static constexpr auto fields =
      std::tuple{field<&Participant::name, 1>("name"), field<&Participant::settings, 2>("settings"),
                 field<&Participant::status, 3>("status")};
};

template <>
struct Schema<TimerSettings> {
  static constexpr std::string_view kName = "TimerSettings";
  static constexpr auto fields = std::tuple{field<&TimerSettings::timeout, 1>("timeout"),
                                            field<&TimerSettings::max_retries, 2>("max_retries")};
};

template <>
struct Schema<MlsSettings> {
  static constexpr std::string_view kName = "MlsSettings";
  static constexpr auto fields =
      std::tuple{field<&MlsSettings::header_integrity_validation_percent, 1>(
          "header_integrity_validation_percent")};
};

template <>
struct Schema<MlsPayload> {
  static constexpr std::string_view kName = "MlsPayload";
  static constexpr auto fields = std::tuple{field<&MlsPayload::commit_id, 1>("commit_id"),
                                            field<&MlsPayload::mls_content, 2>("mls_content")};
};

// An empty record of namespace NS named N; its text form is its bare name.
#define PARLANX_EMPTY_RECORD(NS, N)                \
  template <>                                      \
  struct Schema<NS N> {                            \
    static constexpr std::string_view kName = #N;  \
    static constexpr auto fields = std::tuple<>{}; \
  };
// The empty first argument leaves the record's name unqualified, in the enclosing namespace. Each
// expansion still defines kName, so the type satisfies Record, and a walk over its empty tuple
// visits nothing. A record that gains a field must leave this list and get a table of its own.
PARLANX_EMPTY_RECORD(, DiscoveryRequestPayload)
PARLANX_EMPTY_RECORD(, DiscoveryReplyPayload)
PARLANX_EMPTY_RECORD(, LeaveRequestPayload)
PARLANX_EMPTY_RECORD(, LeaveReplyPayload)
PARLANX_EMPTY_RECORD(, GroupAckPayload)
PARLANX_EMPTY_RECORD(, GroupNackPayload)

template <>
struct Schema<JoinRequestPayload> {
  static constexpr std::string_view kName = "JoinRequestPayload";
  static constexpr auto fields =
      std::tuple{field<&JoinRequestPayload::timer_settings, 1>("timer_settings"),
                 field<&JoinRequestPayload::channel, 2>("channel"),
                 field<&JoinRequestPayload::control, 3>("control"),
                 field<&JoinRequestPayload::mls_settings, 4>("mls_settings")};
};

template <>
struct Schema<JoinReplyPayload> {
  static constexpr std::string_view kName = "JoinReplyPayload";
  static constexpr auto fields =
      std::tuple{field<&JoinReplyPayload::key_package, 1>("key_package"),
                 field<&JoinReplyPayload::participant, 2>("participant")};
};

template <>
struct Schema<GroupUpdatePayload> {
  static constexpr std::string_view kName = "GroupUpdatePayload";
  static constexpr auto fields =
      std::tuple{field<&GroupUpdatePayload::op, 1>("op"),
                 field<&GroupUpdatePayload::participant, 2>("participant"),
                 field<&GroupUpdatePayload::participants, 3>("participants"),
                 field<&GroupUpdatePayload::mls, 4>("mls")};
};

template <>
struct Schema<GroupWelcomePayload> {
  static constexpr std::string_view kName = "GroupWelcomePayload";
  static constexpr auto fields =
      std::tuple{field<&GroupWelcomePayload::participants, 1>("participants"),
                 field<&GroupWelcomePayload::mls, 2>("mls")};
};

template <>
struct Schema<GroupClosePayload> {
  static constexpr std::string_view kName = "GroupClosePayload";
  static constexpr auto fields =
      std::tuple{field<&GroupClosePayload::participants, 1>("participants")};
};

template <>
struct Schema<GroupProposalPayload> {
  static constexpr std::string_view kName = "GroupProposalPayload";
  static constexpr auto fields =
      std::tuple{field<&GroupProposalPayload::source, 1>("source"),
                 field<&GroupProposalPayload::mls_proposal, 2>("mls_proposal")};
};

template <>
struct Schema<HeartbeatPayload> {
  static constexpr std::string_view kName = "HeartbeatPayload";
  static constexpr auto fields = std::tuple{field<&HeartbeatPayload::epoch, 1>("epoch")};
};

template <>
struct Schema<UpdateParticipantStatePayload> {
  static constexpr std::string_view kName = "UpdateParticipantStatePayload";
  static constexpr auto fields =
      std::tuple{field<&UpdateParticipantStatePayload::participant, 1>("participant"),
                 field<&UpdateParticipantStatePayload::new_state, 2>("new_state"),
                 field<&UpdateParticipantStatePayload::epoch, 3>("epoch")};
};

template <>
struct Schema<RejoinRequestPayload> {
  static constexpr std::string_view kName = "RejoinRequestPayload";
  static constexpr auto fields =
      std::tuple{field<&RejoinRequestPayload::participant, 1>("participant"),
                 field<&RejoinRequestPayload::key_package, 2>("key_package")};
};

// Lists the same names and numbers as MlsPayload but needs its own table, because Schema is
// selected by type and the member pointers belong to a different struct.
template <>
struct Schema<RejoinReplyPayload> {
  static constexpr std::string_view kName = "RejoinReplyPayload";
  static constexpr auto fields =
      std::tuple{field<&RejoinReplyPayload::commit_id, 1>("commit_id"),
                 field<&RejoinReplyPayload::mls_content, 2>("mls_content")};
};

// Entry i names the alternative with field number i + 1, from DiscoveryRequest at 1 to RejoinReply
// at 16. The compiler checks the length against the number list of CommandPayload, but not the
// order: swapping two entries would compile and print the wrong kind. The names omit the Payload
// suffix that the records' own kName values carry.
inline constexpr std::array<std::string_view, 16> kCommandKindNames = {
    "DiscoveryRequest", "DiscoveryReply",
    "JoinRequest",      "JoinReply",
    "LeaveRequest",     "LeaveReply",
    "GroupUpdate",      "GroupWelcome",
    "GroupClose",       "GroupProposal",
    "GroupAck",         "GroupNack",
    "Heartbeat",        "UpdateParticipantState",
    "RejoinRequest",    "RejoinReply"};

template <>
struct Schema<CommandPayload> {
  static constexpr std::string_view kName = "CommandPayload";
  // The numbers run from 1 without a gap, so here the variant index equals the field number: index
  // 7 gives numbers[6], which is 7, and kinds[6], which is GroupUpdate. A new command has to be
  // appended to the variant, to this number list and to kCommandKindNames, in the same position in
  // each.
  static constexpr auto fields =
      std::tuple{Oneof<&CommandPayload::command_payload_type, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                       13, 14, 15, 16>{"command_payload_type", kCommandKindNames}};
};

template <>
struct Schema<ApplicationPayload> {
  static constexpr std::string_view kName = "ApplicationPayload";
  static constexpr auto fields =
      std::tuple{field<&ApplicationPayload::payload_type, 1>("payload_type"),
                 field<&ApplicationPayload::blob, 2>("blob")};
};

template <>
struct Schema<Content> {
  static constexpr std::string_view kName = "Content";
  // Kind names are written by hand and are not taken from the records' kName. The first is
  // AppPayload, although the record's own name in texts is ApplicationPayload.
  static constexpr auto fields = std::tuple{
      Oneof<&Content::content_type, 1, 2>{"content_type", {"AppPayload", "CommandPayload"}}};
};

template <>
struct Schema<LinkNegotiationPayload> {
  static constexpr std::string_view kName = "LinkNegotiationPayload";
  static constexpr auto fields =
      std::tuple{field<&LinkNegotiationPayload::link_id, 1>("link_id"),
                 field<&LinkNegotiationPayload::kova_version, 2>("kova_version"),
                 field<&LinkNegotiationPayload::is_reply, 3>("is_reply"),
                 field<&LinkNegotiationPayload::link_ecdh_public_key, 4>("link_ecdh_public_key"),
                 field<&LinkNegotiationPayload::connection_type, 5>("connection_type"),
                 field<&LinkNegotiationPayload::node_id, 6>("node_id"),
                 field<&LinkNegotiationPayload::deployment_name, 7>("deployment_name"),
                 field<&LinkNegotiationPayload::link_kem_payload, 8>("link_kem_payload")};
};

template <>
struct Schema<Link> {
  static constexpr std::string_view kName = "Link";
  // A oneof with one alternative is still described as a Oneof, so that an unset link (index 0)
  // stays distinct from a negotiation whose fields all hold their defaults (index 1).
  static constexpr auto fields =
      std::tuple{Oneof<&Link::link_type, 1>{"link_type", {"LinkNegotiation"}}};
};

template <>
struct Schema<Subscribe> {
  static constexpr std::string_view kName = "Subscribe";
  static constexpr auto fields =
      std::tuple{field<&Subscribe::header, 1>("header"),
                 field<&Subscribe::subscription_id, 2>("subscription_id")};
};

template <>
struct Schema<Unsubscribe> {
  static constexpr std::string_view kName = "Unsubscribe";
  static constexpr auto fields =
      std::tuple{field<&Unsubscribe::header, 1>("header"),
                 field<&Unsubscribe::subscription_id, 2>("subscription_id")};
};

template <>
struct Schema<Publish> {
  static constexpr std::string_view kName = "Publish";
  static constexpr auto fields =
      std::tuple{field<&Publish::header, 1>("header"), field<&Publish::session, 2>("session"),
                 field<&Publish::msg, 3>("msg")};
};

template <>
struct Schema<SubscriptionAck> {
  static constexpr std::string_view kName = "SubscriptionAck";
  static constexpr auto fields = std::tuple{
      field<&SubscriptionAck::subscription_id, 1>("subscription_id"),
      field<&SubscriptionAck::success, 2>("success"), field<&SubscriptionAck::error, 3>("error")};
};

// The one table here whose writing order is not ascending by number: the kinds with numbers 5 and
// 6 are written before metadata, which is number 4. As the oneof skips 4, index and number part
// ways after the third kind: index 4 gives numbers[3], which is 5, and kinds[3], which is Link.
template <>
struct Schema<Message> {
  static constexpr std::string_view kName = "Message";
  // The kind is written before the metadata entries; texts print metadata first.
  static constexpr auto fields = std::tuple{
      Oneof<&Message::message_type, 1, 2, 3, 5, 6>{
          "message_type", {"Subscribe", "Unsubscribe", "Publish", "Link", "SubscriptionAck"}},
      field<&Message::metadata, 4>("metadata")};
  // Reuses the descriptors of fields in swapped order, so names and numbers are stated once. It
  // has to follow fields, whose value it reads, and a field added there must be added here too or
  // it will be absent from this order.
  static constexpr auto text_fields = std::tuple{std::get<1>(fields), std::get<0>(fields)};
};

template <>
struct Schema<HeaderIntegrityAad> {
  static constexpr std::string_view kName = "HeaderIntegrityAad";
  // Several of these fields share their names with fields of KovaHeader, SessionHeader and
  // ApplicationPayload, but the numbers are this record's own: version is 1 here and 5 in
  // KovaHeader, session_id is 7 here and 3 in SessionHeader. A change to one of those tables does
  // not carry over to this one.
  static constexpr auto fields =
      std::tuple{field<&HeaderIntegrityAad::version, 1>("version"),
                 field<&HeaderIntegrityAad::source, 2>("source"),
                 field<&HeaderIntegrityAad::destination, 3>("destination"),
                 field<&HeaderIntegrityAad::identity, 4>("identity", true),
                 field<&HeaderIntegrityAad::session_type, 5>("session_type"),
                 field<&HeaderIntegrityAad::session_message_type, 6>("session_message_type"),
                 field<&HeaderIntegrityAad::session_id, 7>("session_id"),
                 field<&HeaderIntegrityAad::message_id, 8>("message_id"),
                 field<&HeaderIntegrityAad::payload_type, 9>("payload_type")};
};

// ---- control plane ------------------------------------------------------------------------

template <>
struct Schema<control::ListValue> {
  static constexpr std::string_view kName = "ListValue";
  static constexpr auto fields = std::tuple{field<&control::ListValue::values, 1>("values")};
};

template <>
struct Schema<control::Struct> {
  static constexpr std::string_view kName = "Struct";
  // Two different things are called fields here: the qualified &control::Struct::fields is the
  // data member of the message, while the static constant being defined is the table.
  static constexpr auto fields = std::tuple{field<&control::Struct::fields, 1>("fields")};
};

template <>
struct Schema<control::Value> {
  static constexpr std::string_view kName = "Value";
  // NullValue is a kind with a number of its own, so an explicit null (index 1, number 1) is
  // distinct from a value whose kind was never set (index 0).
  static constexpr auto fields = std::tuple{Oneof<&control::Value::kind, 1, 2, 3, 4, 5, 6>{
      "kind",
      {"NullValue", "NumberValue", "StringValue", "BoolValue", "StructValue", "ListValue"}}};
};

template <>
struct Schema<control::Connection> {
  static constexpr std::string_view kName = "Connection";
  static constexpr auto fields =
      std::tuple{field<&control::Connection::link_id, 1>("link_id"),
                 field<&control::Connection::config_data, 2>("config_data", true)};
};

template <>
struct Schema<control::Route> {
  static constexpr std::string_view kName = "Route";
  static constexpr auto fields = std::tuple{field<&control::Route::name, 1>("name"),
                                            field<&control::Route::link_id, 2>("link_id"),
                                            field<&control::Route::direction, 3>("direction")};
};

template <>
struct Schema<control::ConnectionEntry> {
  static constexpr std::string_view kName = "ConnectionEntry";
  // Repeats config_data and link_id of Connection under other numbers (3 and 4 here, 2 and 1
  // there), and config_data is marked for redaction again because the mark does not follow the
  // name.
  static constexpr auto fields =
      std::tuple{field<&control::ConnectionEntry::id, 1>("id"),
                 field<&control::ConnectionEntry::connection_type, 2>("connection_type"),
                 field<&control::ConnectionEntry::config_data, 3>("config_data", true),
                 field<&control::ConnectionEntry::link_id, 4>("link_id"),
                 field<&control::ConnectionEntry::direction, 5>("direction"),
                 field<&control::ConnectionEntry::peer_node_id, 6>("peer_node_id")};
};

template <>
struct Schema<control::ConfigurationCommand> {
  static constexpr std::string_view kName = "ConfigurationCommand";
  static constexpr auto fields = std::tuple{
      field<&control::ConfigurationCommand::connections_to_create, 1>("connections_to_create"),
      field<&control::ConfigurationCommand::routes_to_set, 2>("routes_to_set"),
      field<&control::ConfigurationCommand::routes_to_delete, 3>("routes_to_delete"),
      field<&control::ConfigurationCommand::connections_to_delete, 4>("connections_to_delete"),
      field<&control::ConfigurationCommand::reconcile, 5>("reconcile"),
      field<&control::ConfigurationCommand::connections_received, 6>("connections_received")};
};

template <>
struct Schema<control::ConnectionAck> {
  static constexpr std::string_view kName = "ConnectionAck";
  static constexpr auto fields =
      std::tuple{field<&control::ConnectionAck::link_id, 1>("link_id"),
                 field<&control::ConnectionAck::success, 2>("success"),
                 field<&control::ConnectionAck::error_msg, 3>("error_msg")};
};

template <>
struct Schema<control::RouteAck> {
  static constexpr std::string_view kName = "RouteAck";
  static constexpr auto fields = std::tuple{field<&control::RouteAck::route, 1>("route"),
                                            field<&control::RouteAck::success, 2>("success"),
                                            field<&control::RouteAck::error_msg, 3>("error_msg")};
};

template <>
struct Schema<control::ConfigurationCommandAck> {
  static constexpr std::string_view kName = "ConfigurationCommandAck";
  static constexpr auto fields = std::tuple{
      field<&control::ConfigurationCommandAck::original_message_id, 1>("original_message_id"),
      field<&control::ConfigurationCommandAck::connections_status, 2>("connections_status"),
      field<&control::ConfigurationCommandAck::routes_status, 3>("routes_status")};
};

template <>
struct Schema<control::Ack> {
  static constexpr std::string_view kName = "Ack";
  // Each control record that has original_message_id gives it number 1. This does not clash with
  // message_id of ControlMessage, also 1, since the numbers belong to different records.
  static constexpr auto fields = std::tuple{
      field<&control::Ack::original_message_id, 1>("original_message_id"),
      field<&control::Ack::success, 2>("success"), field<&control::Ack::messages, 3>("messages")};
};

// The first argument supplies only the qualifier of the specialised type. The record's name alone
// is turned into a string, so kName is RouteListRequest, without control::. The macro is undefined
// right after these two uses to keep it from reaching the files that include this header, so new
// empty records must be declared above that point.
PARLANX_EMPTY_RECORD(control::, RouteListRequest)
PARLANX_EMPTY_RECORD(control::, ConnectionListRequest)
#undef PARLANX_EMPTY_RECORD

template <>
struct Schema<control::RouteEntry> {
  static constexpr std::string_view kName = "RouteEntry";
  static constexpr auto fields =
      std::tuple{field<&control::RouteEntry::name, 1>("name"),
                 field<&control::RouteEntry::connections, 2>("connections")};
};

template <>
struct Schema<control::RouteListResponse> {
  static constexpr std::string_view kName = "RouteListResponse";
  static constexpr auto fields =
      std::tuple{field<&control::RouteListResponse::original_message_id, 1>("original_message_id"),
                 field<&control::RouteListResponse::entries, 2>("entries"),
                 field<&control::RouteListResponse::done, 3>("done")};
};

template <>
struct Schema<control::ConnectionListResponse> {
  static constexpr std::string_view kName = "ConnectionListResponse";
  static constexpr auto fields = std::tuple{
      field<&control::ConnectionListResponse::original_message_id, 1>("original_message_id"),
      field<&control::ConnectionListResponse::entries, 2>("entries"),
      field<&control::ConnectionListResponse::done, 3>("done")};
};

template <>
struct Schema<control::ConnectionDetails> {
  static constexpr std::string_view kName = "ConnectionDetails";
  static constexpr auto fields =
      std::tuple{field<&control::ConnectionDetails::endpoint, 1>("endpoint"),
                 field<&control::ConnectionDetails::external_endpoint, 2>("external_endpoint"),
                 field<&control::ConnectionDetails::tls_required, 3>("tls_required"),
                 field<&control::ConnectionDetails::auth_method, 4>("auth_method"),
                 field<&control::ConnectionDetails::spire_trust_domain, 5>("spire_trust_domain"),
                 field<&control::ConnectionDetails::metadata, 6>("metadata")};
};

template <>
struct Schema<control::RegisterNodeRequest> {
  static constexpr std::string_view kName = "RegisterNodeRequest";
  // The flag on credentials affects the text form alone; the field is listed with its number like
  // the rest.
  static constexpr auto fields =
      std::tuple{field<&control::RegisterNodeRequest::node_id, 1>("node_id"),
                 field<&control::RegisterNodeRequest::connection_details, 2>("connection_details"),
                 field<&control::RegisterNodeRequest::domain_name, 3>("domain_name"),
                 field<&control::RegisterNodeRequest::connections, 4>("connections"),
                 field<&control::RegisterNodeRequest::routes, 5>("routes"),
                 field<&control::RegisterNodeRequest::credentials, 6>("credentials", true)};
};

template <>
struct Schema<control::RegisterNodeResponse> {
  static constexpr std::string_view kName = "RegisterNodeResponse";
  // The lists connections and routes are numbers 3 and 4 here but 4 and 5 in RegisterNodeRequest,
  // so the two tables are not interchangeable.
  static constexpr auto fields = std::tuple{
      field<&control::RegisterNodeResponse::original_message_id, 1>("original_message_id"),
      field<&control::RegisterNodeResponse::success, 2>("success"),
      field<&control::RegisterNodeResponse::connections, 3>("connections"),
      field<&control::RegisterNodeResponse::routes, 4>("routes")};
};

template <>
struct Schema<control::Node> {
  static constexpr std::string_view kName = "Node";
  static constexpr auto fields = std::tuple{field<&control::Node::id, 1>("id")};
};

template <>
struct Schema<control::DeregisterNodeRequest> {
  static constexpr std::string_view kName = "DeregisterNodeRequest";
  static constexpr auto fields =
      std::tuple{field<&control::DeregisterNodeRequest::node, 1>("node")};
};

template <>
struct Schema<control::DeregisterNodeResponse> {
  static constexpr std::string_view kName = "DeregisterNodeResponse";
  static constexpr auto fields = std::tuple{
      field<&control::DeregisterNodeResponse::original_message_id, 1>("original_message_id"),
      field<&control::DeregisterNodeResponse::success, 2>("success")};
};

template <>
struct Schema<control::ControlMessage> {
  static constexpr std::string_view kName = "ControlMessage";
  // Numbers follow the index plus one up to DeregisterNodeResponse (index 10, number 11), then
  // jump: index 11 gives numbers[10], which is 20, and kinds[10], which is
  // ConfigurationCommandAck. The number must therefore be looked up, not computed. For the two
  // empty list requests, the chosen alternative is all the information the payload carries.
  static constexpr auto fields =
      std::tuple{field<&control::ControlMessage::message_id, 1>("message_id"),
                 Oneof<&control::ControlMessage::payload, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20>{
                     "payload",
                     {"ConfigurationCommand", "Ack", "RouteListRequest", "RouteListResponse",
                      "ConnectionListRequest", "ConnectionListResponse", "RegisterNodeRequest",
                      "RegisterNodeResponse", "DeregisterNodeRequest", "DeregisterNodeResponse",
                      "ConfigurationCommandAck"}}};
};

// ---- member type classification -----------------------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
// These traits match exact types, so a const or reference-qualified optional gives false.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
// Boxed and SharedContent are classed together with std::optional, so code that branches on
// IsOptional must restrict itself to operations that all three support.
template <class T>
struct IsOptional<Boxed<T>> : std::true_type {};
// A full specialisation, because SharedContent is named as a type of its own, with no template
// argument from which the contained type could be deduced.
template <>
struct IsOptional<SharedContent> : std::true_type {};

template <class T>
struct IsList : std::false_type {};  // repeated fields; Bytes is a scalar, not a list
// A vector of std::uint8_t also selects this specialisation but gets false, so a byte string is
// handled as one value and not element by element. A vector of std::uint32_t or of std::string
// gets true.
template <class T>
struct IsList<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::uint8_t>> {};

template <class T>
struct IsMap : std::false_type {};
// Hash, equality and allocator are left open, so a map with a custom hasher is still recognised.
// Such a map is iterated in an unspecified order.
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
// Unlike the unordered form, a std::map is iterated in the order of its keys, so equal maps give
// their entries in the same sequence.
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
// MetadataMap owns its table through a pointer and does not derive from std::unordered_map, so
// neither pattern above matches it. Without this line it would be classed as no map at all,
// although it offers the iteration and the insertion of one.
template <>
struct IsMap<MetadataMap> : std::true_type {};

// Left undefined for any argument that is not a pointer to member, so misuse fails to compile.
template <auto M>
struct MemberType;
// Deduces the owning class C and the declared type F from the value of the pointer. The member
// constant of a Field or a Oneof can be passed directly; for a Oneof the result is the whole
// variant type.
template <class C, class F, F C::*M>
struct MemberType<M> {
  using type = F;
};
// Yields the type as declared, with no reference or const added, so it can be handed straight to
// IsOptional, IsList, IsMap or Record, which all match exact types.
template <auto M>
using MemberTypeT = typename MemberType<M>::type;

}  // namespace parlanx::fabric::proto::detail
