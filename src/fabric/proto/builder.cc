/*
 * Collects the parts of a message in optionals, so that a part never given stays distinct from one
 * given as zero, and turns them into a Subscribe, Unsubscribe or Publish. Setters only store; the
 * check for a source and a destination waits until a build. The two subscription builds move the
 * whole builder into a local and take the header from that, while the publish build moves its
 * parts straight into the result and then clears the builder. Either way a failed build also loses
 * what was set, so a retry must set every part again.
 */
#include "fabric/proto/builder.h"

#include <random>
#include <utility>

namespace parlanx::fabric::proto {

std::uint32_t random_message_id() {
  // The lambda runs once per thread, on its first draw; later calls share no generator state
  // between threads and so need no lock.
  thread_local std::mt19937 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937(seq);
  }();
  // The generator's result type may be wider than 32 bits, but its values fit, so the cast loses
  // nothing. Zero is a possible draw.
  return static_cast<std::uint32_t>(gen());
}

KovaHeaderFlags& MessageBuilder::flags() {
  // Created only when unset, so fanout(3) followed by ttl(2) keeps both values.
  if (!flags_) flags_.emplace();
  return *flags_;
}

MessageBuilder& MessageBuilder::source(Name name) {
  source_ = std::move(name);
  return *this;
}
MessageBuilder& MessageBuilder::destination(Name name) {
  destination_ = std::move(name);
  return *this;
}
MessageBuilder& MessageBuilder::identity(std::string_view identity) {
  identity_ = std::string(identity);
  return *this;
}
MessageBuilder& MessageBuilder::subscription_id(std::uint64_t id) {
  subscription_id_ = id;
  return *this;
}
MessageBuilder& MessageBuilder::recv_from(std::uint64_t conn) {
  flags().recv_from = conn;
  return *this;
}
MessageBuilder& MessageBuilder::forward_to(std::uint64_t conn) {
  flags().forward_to = conn;
  return *this;
}
MessageBuilder& MessageBuilder::incoming_conn(std::uint64_t conn) {
  flags().incoming_conn = conn;
  return *this;
}
MessageBuilder& MessageBuilder::fanout(std::uint32_t fanout) {
  flags().fanout = fanout;
  return *this;
}
MessageBuilder& MessageBuilder::ttl(std::uint32_t ttl) {
  flags().ttl = ttl;
  return *this;
}
MessageBuilder& MessageBuilder::error(bool error) {
  flags().error = error;
  return *this;
}

// A source, destination or identity missing from the header leaves the earlier one in place, but
// the flags are replaced as a whole: a ttl set before this call is lost, one set after it holds.
MessageBuilder& MessageBuilder::kova_header(KovaHeader header) {
  if (header.source) source_ = std::move(*header.source);
  if (header.destination) destination_ = std::move(*header.destination);
  if (!header.identity.empty()) identity_ = std::move(header.identity);
  // The values are matched by position, so their order must follow that of the members of
  // KovaHeaderFlags.
  flags_ = KovaHeaderFlags{header.recv_from, header.forward_to, header.incoming_conn,
                           header.fanout,    header.ttl,        header.error};
  return *this;
}

MessageBuilder& MessageBuilder::payload(Content content) {
  content_ = std::move(content);
  return *this;
}

MessageBuilder& MessageBuilder::application_payload(std::string_view payload_type, Bytes blob) {
  // Shares content_ with payload(), so the later of the two calls wins.
  content_ = Content{ContentType{ApplicationPayload::create(payload_type, std::move(blob))}};
  return *this;
}

MessageBuilder& MessageBuilder::session_type(SessionType type) {
  session_type_ = type;
  return *this;
}
MessageBuilder& MessageBuilder::session_message_type(SessionMessageType type) {
  session_message_type_ = type;
  return *this;
}
MessageBuilder& MessageBuilder::session_id(std::uint32_t id) {
  session_id_ = id;
  return *this;
}
MessageBuilder& MessageBuilder::message_id(std::uint32_t id) {
  message_id_ = id;
  return *this;
}

MessageBuilder& MessageBuilder::metadata(const MetadataMap& map) {
  for (const auto& [k, v] : map) metadata_.insert_or_assign(k, v);
  return *this;
}

std::optional<MessageError> MessageBuilder::header_missing() const {
  using K = MessageError::Kind;
  if (!source_) return MessageError::of(K::BuilderErrorSourceRequired);
  if (!destination_) return MessageError::of(K::BuilderErrorDestinationRequired);
  return std::nullopt;
}

// Call only after header_missing found nothing: both names are dereferenced unchecked. They are
// moved from but their optionals stay set, so the builder must be cleared or dropped afterwards.
void MessageBuilder::fill_header(KovaHeader& h) {
  // Made in place, as KovaHeader::create makes a header: no header is built to be moved in.
  h.init(std::move(*source_), std::move(*destination_),
         identity_ ? std::string_view(*identity_) : std::string_view(), std::move(flags_));
}

void MessageBuilder::clear() {
  // Member by member: assigning a fresh builder would first zero all of one (a value-initialised
  // temporary) only to move it over this one.
  subscription_id_.reset();
  flags_.reset();
  source_.reset();
  destination_.reset();
  content_.reset();
  identity_.reset();
  session_type_.reset();
  session_message_type_.reset();
  session_id_.reset();
  message_id_.reset();
  // After a move the map's contents are unspecified, so it needs the explicit clear.
  metadata_.clear();
}

MessageResult<KovaHeader> MessageBuilder::take_header() {
  if (auto missing = header_missing()) return std::unexpected(std::move(*missing));
  MessageResult<KovaHeader> out(std::in_place);
  fill_header(*out);
  return out;
}

namespace {

template <class Kind>
MessageResult<Message> build_subscription(MessageResult<KovaHeader> header,
                                          std::optional<std::uint64_t> subscription_id,
                                          MetadataMap metadata) {
  if (!header) return std::unexpected(header.error());
  Message m;
  m.metadata = std::move(metadata);
  // A subscription without an id carries 0, the same as one given id 0.
  m.message_type = Kind{std::move(*header), subscription_id.value_or(0)};
  return m;
}

}  // namespace

MessageResult<Message> MessageBuilder::build_subscribe() {
  // Payload and session parts that were set go down with the local, without an error.
  MessageBuilder b = std::exchange(*this, MessageBuilder{});
  return build_subscription<Subscribe>(b.take_header(), b.subscription_id_, std::move(b.metadata_));
}

MessageResult<Message> MessageBuilder::build_unsubscribe() {
  MessageBuilder b = std::exchange(*this, MessageBuilder{});
  return build_subscription<Unsubscribe>(b.take_header(), b.subscription_id_,
                                         std::move(b.metadata_));
}

MessageResult<Message> MessageBuilder::build_publish() {
  // The message is built in place in the result, its parts moved once from the builder, which
  // is left empty whatever the outcome.
  MessageResult<Message> out(std::in_place);
  if (auto missing = header_missing()) {
    out = std::unexpected(std::move(*missing));
  } else {
    Message& m = *out;
    m.metadata = std::move(metadata_);
    Publish& publish = m.message_type.emplace<Publish>();
    fill_header(publish.header.emplace());
    SessionHeader& session = publish.session.emplace();  // all zero unless a type was given
    // Only the two types count here: session_id(7) alone still gives an all-zero session header.
    // With just session_type set, the message type is Msg, the session id 0 and the message id
    // random.
    if (session_type_ || session_message_type_) {
      session.session_type = session_type_.value_or(SessionType::PointToPoint);
      session.session_message_type = session_message_type_.value_or(SessionMessageType::Msg);
      session.session_id = session_id_.value_or(0);
      // An explicit id of 0 is kept, and the generator is not advanced when an id was given, as
      // value_or would do.
      session.message_id = message_id_ ? *message_id_ : random_message_id();
    }
    publish.msg = std::move(content_);
  }
  // Needed on success too: the moved-from source and destination still test as set, and a second
  // build would pass the check with them.
  clear();
  return out;
}

}  // namespace parlanx::fabric::proto
