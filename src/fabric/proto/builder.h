#pragma once
// MessageBuilder makes every Subscribe, Unsubscribe and Publish the fabric originates: parts in
// any order, fixed defaults for what is left out, and a refusal without a source and a
// destination.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fabric/proto/error.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::proto {

class MessageBuilder {
 public:
  MessageBuilder() = default;

  // Setters replace any earlier value and return the builder, so calls chain.
  MessageBuilder& source(Name name);
  MessageBuilder& destination(Name name);
  MessageBuilder& identity(std::string_view identity);
  MessageBuilder& subscription_id(std::uint64_t id);
  // The first flag setter creates the flags with their defaults (fanout 1, ttl 8).
  MessageBuilder& recv_from(std::uint64_t conn);
  MessageBuilder& forward_to(std::uint64_t conn);
  MessageBuilder& incoming_conn(std::uint64_t conn);
  MessageBuilder& fanout(std::uint32_t fanout);
  MessageBuilder& ttl(std::uint32_t ttl);
  MessageBuilder& error(bool error);
  /// kova_header takes source, destination (when present), identity (when not empty) and all
  /// the flags of `header`; its version, MAC and signature are not taken.
  MessageBuilder& kova_header(KovaHeader header);
  MessageBuilder& payload(Content content);
  MessageBuilder& application_payload(std::string_view payload_type, Bytes blob);
  MessageBuilder& session_type(SessionType type);
  MessageBuilder& session_message_type(SessionMessageType type);
  MessageBuilder& session_id(std::uint32_t id);
  MessageBuilder& message_id(std::uint32_t id);
  /// metadata adds every pair; a key already present takes the new value.
  MessageBuilder& metadata(const MetadataMap& map);

  // The build operations consume the builder's contents (it is left empty). They fail with
  // BuilderErrorSourceRequired, then BuilderErrorDestinationRequired.
  MessageResult<Message> build_subscribe();
  MessageResult<Message> build_unsubscribe();
  /// build_publish always adds a session header: all zero when neither session type was set,
  /// else the set values with defaults PointToPoint, Msg, session id 0 and a random message id.
  MessageResult<Message> build_publish();

 private:
  KovaHeaderFlags& flags();
  MessageResult<KovaHeader> take_header();
  /// header_missing is the error of a build without a source or a destination.
  std::optional<MessageError> header_missing() const;
  /// fill_header builds the routing header in `h` from the parts header_missing checked, as
  /// KovaHeader::create makes it.
  void fill_header(KovaHeader& h);
  /// clear empties the builder in place, as a fresh one is.
  void clear();

  std::optional<std::uint64_t> subscription_id_;
  std::optional<KovaHeaderFlags> flags_;
  std::optional<Name> source_;
  std::optional<Name> destination_;
  std::optional<Content> content_;
  std::optional<std::string> identity_;
  std::optional<SessionType> session_type_;
  std::optional<SessionMessageType> session_message_type_;
  std::optional<std::uint32_t> session_id_;
  std::optional<std::uint32_t> message_id_;
  MetadataMap metadata_;
};

/// random_message_id draws a uniformly distributed 32-bit identifier from a per-thread
/// generator seeded from the operating system's random source.
std::uint32_t random_message_id();

}  // namespace parlanx::fabric::proto
