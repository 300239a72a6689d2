#pragma once
// The per-link header MAC: an HMAC-SHA256 tag, made with the link's key, over a fixed binary
// encoding of the link id and the routing fields of a KovaHeader. A node that forwards a message
// signs it again for each link it leaves on.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fabric/datapath/header_mac_error.h"
#include "fabric/datapath/link_ecdh.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::datapath {

/// encode_name_for_mac appends the MAC encoding of an optional Name to `out`.
void encode_name_for_mac(std::vector<std::uint8_t>& out, const std::optional<proto::Name>& name);
/// encode_header_mac_input appends the header MAC input (domain label, link id, source,
/// destination, identity, fanout, recv_from, forward_to, error, ttl) to `out`.
void encode_header_mac_input(std::vector<std::uint8_t>& out, const proto::KovaHeader& header,
                             std::string_view link_id);

/// sign_header_mac replaces the header's tag with a new one for this link. EmptyLinkId, with
/// the header untouched, when the link id is empty.
MacResult<void> sign_header_mac(const LinkMacKey& key, proto::KovaHeader& header,
                                std::string_view link_id);
/// set_header_mac is the unchecked form: the caller has made sure the link id is not empty.
void set_header_mac(const LinkMacKey& key, proto::KovaHeader& header, std::string_view link_id);
/// verify_header_mac checks, in order: EmptyLinkId, MissingTag, InvalidTagLength, then the tag
/// itself (VerificationFailed), compared in constant time. The header is not changed.
MacResult<void> verify_header_mac(const LinkMacKey& key, const proto::KovaHeader& header,
                                  std::string_view link_id);
/// check_header_mac recomputes the tag and compares it with `tag`.
MacResult<void> check_header_mac(const LinkMacKey& key, const proto::KovaHeader& header,
                                 std::string_view link_id, std::span<const std::uint8_t> tag);

/// SharedMacInput: while one lives on this thread, the tags computed on it for `header` (that
/// very object) share the part of their input after the link id (names, identity, routing
/// fields), encoded at the first and kept in place by the others: a fan-out signs one header for
/// each of its targets in turn, and only the key and the link id differ between them. Its holder
/// promises that nothing of `header` the tag covers changes while it lives (the tag itself may);
/// debug builds check it. Held across no suspension. The bytes it kept are wiped at its
/// end when they hold an identity.
class SharedMacInput {
 public:
  explicit SharedMacInput(const proto::KovaHeader& header);
  ~SharedMacInput();
  SharedMacInput(const SharedMacInput&) = delete;
  SharedMacInput& operator=(const SharedMacInput&) = delete;

  const proto::KovaHeader& header() const { return *header_; }
  /// input is the whole MAC input for `link_id`: the tail, encoded at the first call, stays
  /// where it is, and each call writes its own prefix (domain label and link id) into the room
  /// kept before it. Valid until the next call.
  std::span<const std::uint8_t> input(std::string_view link_id);

 private:
  const proto::KovaHeader* header_;
  SharedMacInput* outer_;
  // The room for a prefix (lead_ bytes), then the tail.
  std::vector<std::uint8_t> bytes_;
  std::size_t lead_ = 0;
  bool encoded_ = false;
  bool wipe_ = false;  // the tail holds an identity
};

}  // namespace parlanx::fabric::datapath
