#pragma once
// What both ends of a KOVARPC call agree on: the metadata keys and their values, the status
// codes (RpcCode), the error of the layer (RpcError), the deadline and its text form, and the
// per-call context (RpcContext) that callers build and handlers receive.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fabric/proto/messages.h"
#include "net/grpc/status.h"
#include "rt/clock.h"

namespace parlanx::fabric::session {
class SessionController;
}

namespace parlanx::fabric::rpc {

inline constexpr std::string_view kRpcIdKey = "rpc-id";
inline constexpr std::string_view kDirKey = "kovarpc-dir";
inline constexpr std::string_view kServiceKey = "service";
inline constexpr std::string_view kMethodKey = "method";
inline constexpr std::string_view kTimeoutKey = "kovarpc-timeout";
inline constexpr std::string_view kCodeKey = "kovarpc-code";
inline constexpr std::string_view kDirRequest = "req";
/// "kovarpc-dir" "cancel": the caller dropped the call named by "rpc-id" (an empty message,
/// client to server). The server stops that call's handler and frees its slot; nothing is sent
/// back. This direction is this implementation's own addition to the wire: a peer that does not
/// know it skips the message as a reply-side one, as it skips anything but "req".
inline constexpr std::string_view kDirCancel = "cancel";
inline constexpr std::string_view kPayloadType = "msg";

/// The call timeout that stands in for every deadline not given or not readable: ten hours.
inline constexpr std::chrono::seconds kDefaultCallTimeout{36000};

using WallTime = std::chrono::system_clock::time_point;

/// RpcCode: the gRPC status numbers, as "kovarpc-code" carries them.
using RpcCode = net::grpc::Code;
inline constexpr int kNumRpcCodes = 17;

/// debug_name: the code's debug form ("DeadlineExceeded"), as RpcError's debug text shows it.
std::string_view debug_name(RpcCode code);

/// RpcError: the error of every KOVARPC operation.
struct RpcError {
  /// A point-to-point call's error, and every failure the layer raises: text = message.
  struct Rpc {
    RpcCode code = RpcCode::Unknown;
    std::string message;
    std::optional<std::vector<std::uint8_t>> details;
    /// The call's session was never taken up: nobody answered its invitation.
    bool unanswered = false;
  };
  /// One member's error in a group call: "[origin: {}] {}".
  struct MulticastRpc {
    std::string origin;
    RpcCode code = RpcCode::Unknown;
    std::string message;
    std::optional<std::vector<std::uint8_t>> details;
  };
  /// A group session that closed before every member finished.
  struct MulticastSessionClosed {
    std::size_t completed = 0;
    std::size_t total = 0;
    std::vector<std::string> received;
    std::vector<std::string> missing;
  };
  std::variant<Rpc, MulticastRpc, MulticastSessionClosed> kind;

  /// rpc is the Rpc case without details.
  static RpcError rpc(RpcCode code, std::string message) {
    return RpcError{Rpc{code, std::move(message), std::nullopt}};
  }
  /// code: the case's code (Internal for MulticastSessionClosed).
  RpcCode code() const;
  /// unanswered: the callee never answered the invitation of the call's session (no listener
  /// serves its name, or the listener does not admit the caller), so no call reached it.
  bool unanswered() const;
  /// message: what an error message on the wire carries as its payload.
  std::string message() const;
  /// text: the display text.
  std::string text() const;
  /// debug_text: the case name and its fields.
  std::string debug_text() const;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

/// new_rpc_id: a random version-4 UUID, lower-case hyphenated.
std::string new_rpc_id();

/// parse_status_code: the value of "kovarpc-code" (nullopt: missing); anything that is not a
/// signed 32-bit decimal from 0 to 16 reads as Ok.
RpcCode parse_status_code(const std::optional<std::string>& value);
/// parse_status_code_view: parse_status_code of a value read in place (metadata_value).
RpcCode parse_status_code_view(std::optional<std::string_view> value);

/// format_deadline: seconds since 1970 as the shortest positional decimal that reads back to
/// the same binary64 value ("0" before 1970).
std::string format_deadline(WallTime deadline);
/// deadline_from_metadata reads "kovarpc-timeout": none when missing, unreadable, negative, not
/// finite or beyond the clock's range.
std::optional<WallTime> deadline_from_metadata(const proto::MetadataMap& metadata);

/// Metadata builders; each returns a new map.
proto::MetadataMap stream_request_metadata(const std::string& rpc_id);
proto::MetadataMap rpc_metadata_with_id(const std::string& rpc_id);
proto::MetadataMap rpc_status_metadata(RpcCode code, const std::string& rpc_id);
/// cancel_metadata: the map of a cancel message: "rpc-id" and "kovarpc-dir" "cancel".
proto::MetadataMap cancel_metadata(const std::string& rpc_id);

/// merge_metadata moves every entry of `more` into `into`, each over an entry under the same key.
void merge_metadata(proto::MetadataMap& into, proto::MetadataMap&& more);

/// find_metadata: the value under `key`, if any.
std::optional<std::string> find_metadata(const proto::MetadataMap& metadata, std::string_view key);
/// metadata_value: the value under `key` where it lies in `metadata`, if any: find_metadata
/// without the copy, for a reader that is done with it before the map changes or moves.
std::optional<std::string_view> metadata_value(const proto::MetadataMap& metadata,
                                               std::string_view key);

/// RpcContext: the per-call context.
struct RpcContext {
  proto::Name source;
  proto::Name destination;
  std::string session_id;
  proto::MetadataMap metadata;
  WallTime deadline;

  /// create: empty names, no metadata, deadline now + kDefaultCallTimeout.
  static RpcContext create(rt::Clock& clock);
  /// for_call: the client's context: deadline now + timeout (default when none or when it
  /// overflows), written as "kovarpc-timeout", then the caller's metadata merged over it.
  static RpcContext for_call(rt::Clock& clock, std::optional<rt::Duration> timeout,
                             const std::optional<proto::MetadataMap>& metadata);
  /// from_session: the server's context for a call on `session`.
  static RpcContext from_session(rt::Clock& clock, const session::SessionController& session);
  /// with_metadata merges `metadata` in and computes the deadline again.
  RpcContext with_metadata(rt::Clock& clock, const proto::MetadataMap& more) &&;
  /// with_metadata of a map the caller gives up: its entries move in as they are.
  RpcContext with_metadata(rt::Clock& clock, proto::MetadataMap&& more) &&;
  /// set_deadline stores `at` and writes it as "kovarpc-timeout".
  void set_deadline(WallTime at);
};

/// call_metadata: the metadata of the context RpcContext::for_call makes ("kovarpc-timeout"
/// from the deadline, then the caller's entries), with that deadline, without the rest of a
/// context.
proto::MetadataMap call_metadata(rt::Clock& clock, std::optional<rt::Duration> timeout,
                                 const std::optional<proto::MetadataMap>& metadata);

/// request_metadata: the first request's map: the context's metadata, then "service",
/// "method", "rpc-id" and "kovarpc-dir" written over it.
proto::MetadataMap request_metadata(const RpcContext& context, const std::string& service,
                                    const std::string& method, const std::string& rpc_id);
/// request_metadata of a context the caller gives up: its metadata is the map's start.
proto::MetadataMap request_metadata(RpcContext&& context, const std::string& service,
                                    const std::string& method, const std::string& rpc_id);
/// request_metadata over call metadata (call_metadata) the caller gives up.
proto::MetadataMap request_metadata(proto::MetadataMap&& call, const std::string& service,
                                    const std::string& method, const std::string& rpc_id);

}  // namespace parlanx::fabric::rpc
