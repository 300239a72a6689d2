/*
 * Turns call errors, status codes, deadlines and metadata into the forms that cross the wire or
 * reach a log, and back again. A client's deadline starts in `call_deadline`, becomes text through
 * `format_deadline`, and is read again by `deadline_from_metadata` when the server builds its
 * context from the session's metadata. Unreadable input is never an error here: a bad status reads
 * as Ok and a bad deadline gives way to `kDefaultCallTimeout`. Contexts and maps are passed along
 * by move where the caller gives them up, and the order of writes decides whose value wins under a
 * shared key.
 */
#include "fabric/rpc/lib.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "crypto/ct/random_pool.h"
#include "crypto/uuid/uuid.h"
#include "fabric/session/session_controller.h"

namespace parlanx::fabric::rpc {

namespace {

// Indexed by the numeric code, so the order must follow the gRPC numbers: entry 4 is
// "DeadlineExceeded". A name left out at the end would still compile and show as empty text.
constexpr std::array<std::string_view, kNumRpcCodes> kCodeNames = {
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

std::string join(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out += ", ";
    out += texts[i];
  }
  return out;
}

// Shows the size only, never the bytes. Details that are present but empty give "Some(0 bytes)",
// which stays distinct from "None".
std::string details_text(const std::optional<std::vector<std::uint8_t>>& d) {
  return d ? fmt::format("Some({} bytes)", d->size()) : "None";
}

// now + d on the wall clock, or nullopt when the sum leaves the clock's range.
std::optional<WallTime> wall_after(WallTime now, rt::Duration d) {
  using D = WallTime::duration;
  if (d < rt::Duration::zero()) return std::nullopt;
  const auto dd = std::chrono::duration_cast<D>(d);
  // Compared by subtraction, since adding first could overflow before the check. `dd` is not
  // negative here, so the subtraction stays in range: with a maximum of 1000, now 100 and dd 950,
  // 100 > 50 gives nullopt.
  if (now.time_since_epoch() > D::max() - dd) return std::nullopt;
  return now + dd;
}

}  // namespace

std::string_view debug_name(RpcCode code) {
  // A negative value turns into a huge index here, so the one bound below covers both ends.
  const auto i = static_cast<std::size_t>(code);
  return i < kCodeNames.size() ? kCodeNames[i] : "Unknown";
}

RpcCode RpcError::code() const {
  if (auto* r = std::get_if<Rpc>(&kind)) return r->code;
  if (auto* m = std::get_if<MulticastRpc>(&kind)) return m->code;
  return RpcCode::Internal;
}

bool RpcError::unanswered() const {
  auto* r = std::get_if<Rpc>(&kind);
  return r && r->unanswered;
}

std::string RpcError::message() const {
  if (auto* r = std::get_if<Rpc>(&kind)) return r->message;
  if (auto* m = std::get_if<MulticastRpc>(&kind)) return m->message;
  return "multicast session closed prematurely";
}

// Unlike `message`, names the origin of a member's error and spells out the counts of a closed
// session, as in "Session closed after 1/3 members; received: [a], missing: [b, c]".
std::string RpcError::text() const {
  if (auto* r = std::get_if<Rpc>(&kind)) return r->message;
  if (auto* m = std::get_if<MulticastRpc>(&kind))
    return fmt::format("[origin: {}] {}", m->origin, m->message);
  // The two cases above have returned, so this is the one alternative left; a case added to the
  // variant needs its own branch before this line, here and in `debug_text`.
  const auto& c = std::get<MulticastSessionClosed>(kind);
  return fmt::format("Session closed after {}/{} members; received: [{}], missing: [{}]",
                     c.completed, c.total, join(c.received), join(c.missing));
}

// The {:?} fields come out quoted and escaped, so a line break or quote inside a message cannot
// blur the field borders.
std::string RpcError::debug_text() const {
  if (auto* r = std::get_if<Rpc>(&kind))
    return fmt::format("Rpc {{ code: {}, message: {:?}, details: {} }}", debug_name(r->code),
                       r->message, details_text(r->details));
  if (auto* m = std::get_if<MulticastRpc>(&kind))
    return fmt::format("MulticastRpc {{ origin: {:?}, code: {}, message: {:?}, details: {} }}",
                       m->origin, debug_name(m->code), m->message, details_text(m->details));
  const auto& c = std::get<MulticastSessionClosed>(kind);
  return fmt::format(
      "MulticastSessionClosed {{ completed: {}, total: {}, received: [{}], "
      "missing: [{}] }}",
      c.completed, c.total, join(c.received), join(c.missing));
}

std::string new_rpc_id() {
  // The random bytes come from the thread's pool of secure random bytes: a draw from the
  // generator for each call cost more than the rest of the call's bookkeeping.
  std::array<std::uint8_t, 16> random;
  crypto::ct::pooled_random_bytes(random);
  return crypto::uuid::v4_from(random).to_string();
}

RpcCode parse_status_code(const std::optional<std::string>& value) {
  if (!value) return RpcCode::Ok;
  return parse_status_code_view(std::string_view(*value));
}

// Accepts one optional sign and then digits only, with leading zeros allowed: "+7" and "007" both
// give PermissionDenied, while "17", "-1", "4 " and a lone "-" give Ok.
RpcCode parse_status_code_view(std::optional<std::string_view> value) {
  if (!value || value->empty()) return RpcCode::Ok;
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return RpcCode::Ok;
  std::int64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return RpcCode::Ok;
    n = n * 10 + (ch - '0');
    // Stops long input before `n` can overflow: `n` is at most 2147483648 when the next digit
    // multiplies it, which fits easily in 64 bits. The extra 1 lets the magnitude of the lowest
    // 32-bit value through until the sign is applied.
    if (n > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return RpcCode::Ok;
  }
  if (negative) n = -n;
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
    return RpcCode::Ok;
  if (n < 0 || n >= kNumRpcCodes) return RpcCode::Ok;
  return static_cast<RpcCode>(n);
}

std::string format_deadline(WallTime deadline) {
  const auto since = deadline.time_since_epoch();
  // The "0" reads back as the instant 1970 began, a deadline long past, and not as a missing one
  // that would earn the default timeout.
  if (since <= WallTime::duration::zero()) return "0";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Whole seconds and the remainder are converted apart because a present-day nanosecond count
  // exceeds 2^53 and would be rounded before the division. 1500000000 ns becomes 1 + 0.5 and
  // prints "1.5". The sum is still a double, with steps of about 0.24 microseconds near 1.7e9
  // seconds, so single nanoseconds do not survive the round trip.
  const double seconds = double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf.data(), end);
}

std::optional<WallTime> deadline_from_metadata(const proto::MetadataMap& metadata) {
  auto it = metadata.find(kTimeoutKey);
  if (it == metadata.end()) return std::nullopt;
  std::string_view text = it->second;
  // from_chars takes no leading '+'; one is allowed before a digit or a point.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  // Only decimal syntax: no "inf", "nan" or hexadecimal forms.
  for (char ch : text)
    if (!((ch >= '0' && ch <= '9') || ch == '.' || ch == 'e' || ch == 'E' || ch == '-' ||
          ch == '+'))
      return std::nullopt;
  double seconds = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  // The whole text must be consumed: "1-2" passes the character filter, but parsing stops after
  // the 1 and it is refused. "1e3" is read in full as 1000 seconds.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  // A negative, infinite or unrepresentable number is no deadline (the caller then applies its
  // own default), never an instant before 1970 or an overflow.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  const double ns = std::nearbyint(seconds * 1e9);
  using D = WallTime::duration;
  // Must come before the cast to int64, which is undefined for a value out of range. The test is
  // >= because the largest 64-bit count rounds up to 2^63 as a double, a value that no longer
  // fits.
  if (ns >= double(std::chrono::duration_cast<std::chrono::nanoseconds>(D::max()).count()))
    return std::nullopt;
  return WallTime{} + std::chrono::duration_cast<D>(std::chrono::nanoseconds(std::int64_t(ns)));
}

std::optional<std::string> find_metadata(const proto::MetadataMap& metadata, std::string_view key) {
  auto found = metadata_value(metadata, key);
  if (!found) return std::nullopt;
  return std::string(*found);
}

std::optional<std::string_view> metadata_value(const proto::MetadataMap& metadata,
                                               std::string_view key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Built entry by entry: an initializer list would be copied from, string by string.
proto::MetadataMap stream_request_metadata(const std::string& rpc_id) {
  proto::MetadataMap m;
  m.emplace(kRpcIdKey, rpc_id);
  m.emplace(kDirKey, kDirRequest);
  return m;
}

proto::MetadataMap cancel_metadata(const std::string& rpc_id) {
  proto::MetadataMap m;
  m.emplace(kRpcIdKey, rpc_id);
  m.emplace(kDirKey, kDirCancel);
  return m;
}

// Both paths leave `more` empty. With {a:1, b:2} in `into` and {b:3, c:4} in `more`, the result is
// {a:1, b:3, c:4}. The two must be different maps, since the loop runs until `more` is empty.
void merge_metadata(proto::MetadataMap& into, proto::MetadataMap&& more) {
  // Into an empty map (a session of no metadata of its own), the whole map moves in at once.
  if (into.empty()) {
    into.swap(more);
    return;
  }
  // Each entry moves in whole, in the map's order: a key already present takes the new value, a
  // new key comes in as its node, with nothing allocated or copied.
  while (!more.empty()) {
    auto node = more.extract(more.begin());
    if (auto it = into.find(node.key()); it != into.end())
      it->second = std::move(node.mapped());
    else
      into.insert(std::move(node));
  }
}

// An empty id adds no entry at all, so a reader finds the key missing and not an empty value.
proto::MetadataMap rpc_metadata_with_id(const std::string& rpc_id) {
  proto::MetadataMap m;
  if (!rpc_id.empty()) m.emplace(kRpcIdKey, rpc_id);
  return m;
}

proto::MetadataMap rpc_status_metadata(RpcCode code, const std::string& rpc_id) {
  proto::MetadataMap m = rpc_metadata_with_id(rpc_id);
  // Written as the decimal number that `parse_status_code` reads, so DeadlineExceeded travels as
  // "4".
  m.emplace(kCodeKey, std::to_string(static_cast<unsigned>(code)));
  return m;
}

RpcContext RpcContext::create(rt::Clock& clock) {
  // The empty name is hashed once, not for every call.
  static const proto::Name kEmpty = proto::Name::from_strings("", "", "");
  RpcContext c;
  c.source = kEmpty;
  c.destination = kEmpty;
  // Sets the field alone; the metadata gets its timeout entry only through `set_deadline`.
  c.deadline = clock.wall_now() + kDefaultCallTimeout;
  return c;
}

namespace {
// call_deadline: now + timeout (the default when none, or when the sum overflows).
WallTime call_deadline(rt::Clock& clock, std::optional<rt::Duration> timeout) {
  const auto now = clock.wall_now();
  // A negative timeout also comes back as nullopt and takes the default, while zero gives a
  // deadline of now.
  auto at = wall_after(now, timeout.value_or(kDefaultCallTimeout));
  return at ? *at : now + kDefaultCallTimeout;
}

// add_caller_metadata writes the caller's entries over `into`.
void add_caller_metadata(proto::MetadataMap& into,
                         const std::optional<proto::MetadataMap>& metadata) {
  if (metadata)
    for (const auto& [k, v] : *metadata) into.insert_or_assign(k, v);
}
}  // namespace

RpcContext RpcContext::for_call(rt::Clock& clock, std::optional<rt::Duration> timeout,
                                const std::optional<proto::MetadataMap>& metadata) {
  RpcContext c = create(clock);
  // Comes before the caller's entries so that theirs win. A timeout entry among them replaces the
  // text only; the `deadline` field keeps the value computed from `timeout`.
  c.set_deadline(call_deadline(clock, timeout));
  add_caller_metadata(c.metadata, metadata);
  return c;
}

proto::MetadataMap call_metadata(rt::Clock& clock, std::optional<rt::Duration> timeout,
                                 const std::optional<proto::MetadataMap>& metadata) {
  // The map RpcContext::for_call builds, entry by entry in the same order.
  proto::MetadataMap m;
  m.insert_or_assign(std::string(kTimeoutKey), format_deadline(call_deadline(clock, timeout)));
  add_caller_metadata(m, metadata);
  return m;
}

RpcContext RpcContext::from_session(rt::Clock& clock, const session::SessionController& session) {
  RpcContext c;
  c.source = session.source();
  c.destination = session.destination();
  c.session_id = std::to_string(session.session_id());
  c.metadata = session.metadata();
  c.deadline = deadline_from_metadata(c.metadata).value_or(clock.wall_now() + kDefaultCallTimeout);
  return c;
}

RpcContext RpcContext::with_metadata(rt::Clock& clock, const proto::MetadataMap& more) && {
  // The merge empties the map it is given, so it works on a copy and the caller's map stays whole.
  proto::MetadataMap copy = more;
  return std::move(*this).with_metadata(clock, std::move(copy));
}

RpcContext RpcContext::with_metadata(rt::Clock& clock, proto::MetadataMap&& more) && {
  merge_metadata(metadata, std::move(more));
  // Read from the merged map because `more` may have brought a new timeout. If no readable one is
  // present, the earlier deadline is dropped and the default runs afresh from now.
  deadline = deadline_from_metadata(metadata).value_or(clock.wall_now() + kDefaultCallTimeout);
  return std::move(*this);
}

void RpcContext::set_deadline(WallTime at) {
  deadline = at;
  metadata.insert_or_assign(std::string(kTimeoutKey), format_deadline(at));
}

namespace {
// with_request_keys writes the request's own keys over `m`.
proto::MetadataMap with_request_keys(proto::MetadataMap m, const std::string& service,
                                     const std::string& method, const std::string& rpc_id) {
  // Overwrites and does not merely insert, so a caller's own "method" or "rpc-id" entry cannot
  // redirect the request. `m` is taken by value: the const overload of `request_metadata` pays for
  // a copy, the other two move their map in.
  m.insert_or_assign(std::string(kServiceKey), service);
  m.insert_or_assign(std::string(kMethodKey), method);
  m.insert_or_assign(std::string(kRpcIdKey), rpc_id);
  m.insert_or_assign(std::string(kDirKey), std::string(kDirRequest));
  return m;
}
}  // namespace

proto::MetadataMap request_metadata(const RpcContext& context, const std::string& service,
                                    const std::string& method, const std::string& rpc_id) {
  return with_request_keys(context.metadata, service, method, rpc_id);
}

proto::MetadataMap request_metadata(RpcContext&& context, const std::string& service,
                                    const std::string& method, const std::string& rpc_id) {
  return with_request_keys(std::move(context.metadata), service, method, rpc_id);
}

proto::MetadataMap request_metadata(proto::MetadataMap&& call, const std::string& service,
                                    const std::string& method, const std::string& rpc_id) {
  return with_request_keys(std::move(call), service, method, rpc_id);
}

}  // namespace parlanx::fabric::rpc
