#pragma once
// What a receiver does with bytes from a peer, shared by the malformed-input test and the fuzz
// harness: decode; on success validate; once valid, use every accessor that validation makes
// safe, print the message and check that re-encoding is stable. None of this may stop the
// process, whatever the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "fabric/proto/codec.h"

namespace parlanx::fabric::proto::test_util {

inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "receiver check failed: %s\n", what);
  std::abort();
}

inline void use_valid_message(Message& m) {
  const MessageType& kind = m.get_type();
  (void)to_text(m);
  if (std::holds_alternative<Link>(kind)) {
    require(m.get_link_negotiation_payload().has_value(), "link payload");
    return;
  }
  if (std::holds_alternative<SubscriptionAck>(kind)) {
    (void)m.get_subscription_ack();
    return;
  }
  (void)m.get_source().id();
  (void)m.get_destination().to_string();
  require(m.get_source_encoded() == *m.get_kova_header().source->name, "source copy");
  (void)m.get_destination_encoded().id_text();
  (void)m.get_source().components_equal(m.get_destination());
  (void)m.get_identity();
  m.clear_routing_hints();
  (void)m.try_get_incoming_conn();
  m.set_incoming_conn(1);
  (void)m.get_kova_header().get_forwarding_info();
  (void)m.decrement_ttl();
  if (!m.is_publish()) return;
  (void)m.get_session_type();
  (void)m.get_session_message_type();
  (void)m.get_payload();
  if (auto cmd = m.get_command_payload(); cmd) {
    (void)(*cmd)->member_text();
    if (auto jr = (*cmd)->as_join_request_payload(); jr && (*jr)->channel) {
      (void)(*jr)->channel->to_string();
    }
  }
  (void)m.get_group_update_payload();
  (void)m.get_join_reply_payload();
}

/// receive runs the receiver's steps over `bytes`; returns whether they formed a valid Message.
inline bool receive(std::span<const std::uint8_t> bytes) {
  auto ctrl = decode_control_message(bytes);
  if (ctrl) {
    // Compared as bytes: a Struct number may be NaN, which equals nothing.
    Bytes again = encode_to_bytes(*ctrl);
    auto back = decode_control_message(again);
    require(back.has_value() && encode_to_bytes(*back) == again, "control re-encoding");
    (void)to_text(*ctrl);
  } else {
    require(!ctrl.error().text().empty(), "control error text");
  }

  auto m = decode_message(bytes);
  // A stream's reader decodes through the names it kept: the first read keeps them, the second
  // copies them, and both give what the plain decode gives.
  NameMemo memo;
  for (int pass = 0; pass < 2; ++pass) {
    Message through;
    auto merged = merge(through, bytes, memo);
    require(merged.has_value() == m.has_value(), "decode with kept names");
    if (m)
      require(through == *m, "value with kept names");
    else
      require(merged.error().text() == m.error().text(), "error with kept names");
  }
  if (!m) {
    require(!m.error().text().empty(), "error text");
    return false;
  }
  Bytes again = encode_to_bytes(*m);
  require(again.size() == encoded_len(*m), "encoded length");
  // A stream's writer writes the names it kept: the same bytes, the first time and the next.
  NameEncodings names;
  for (int pass = 0; pass < 2; ++pass) {
    const SizedEncoding<Message> sized(*m, names);
    Bytes out(sized.size());
    require(sized.write_to(out).has_value() && out == again, "encoding with kept names");
  }
  auto back = decode_message(again);
  require(back.has_value() && *back == *m, "message re-encoding");
  if (!m->validate()) return false;
  use_valid_message(*m);
  return true;
}

}  // namespace parlanx::fabric::proto::test_util
