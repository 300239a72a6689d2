#pragma once
// What the channel's source files share: the state behind an RpcChannel and its clones, and the
// session acquisition's face to the calls (channel.cc builds the state, channel_session.cc fills
// its session slot, call_request.cc and call_stream.cc run the calls). Not a public API.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/rpc/channel.h"
#include "fabric/session/types.h"
#include "rt/join_set.h"
#include "rt/mutex.h"
#include "rt/semaphore.h"

namespace parlanx::fabric::rpc {

namespace channel_internal {

/// The log target of the channel and its calls.
inline constexpr std::string_view kChannelTarget = "kova_rpc::channel";

/// member_key: a name as members are told apart: encoded form only, id reset.
inline proto::Name member_key(proto::Name n) {
  if (n.name) n.reset_id();
  n.str_name.reset();
  return n;
}

/// ActiveSession: the channel's persistent session while its response dispatcher runs.
struct ActiveSession {
  std::shared_ptr<session::SessionController> session;
  std::shared_ptr<PendingResponseTable> pending;
  std::shared_ptr<std::atomic<bool>> dispatcher_done;
};

}  // namespace channel_internal

struct RpcChannel::State {
  explicit State(boost::asio::any_io_executor ex) : tasks(std::move(ex)) {}
  // The channel's tasks: session creation, the response dispatcher of its persistent session,
  // and the request senders of its calls. They go with the channel and its last call.
  rt::JoinSet tasks;
  std::shared_ptr<RpcApp> app;
  std::optional<std::uint64_t> connection_id;
  proto::Name remote;
  std::vector<proto::Name> members;  // duplicates collapsed
  // What a call counts end-of-stream markers against, made once from `members`: each distinct
  // member key (member_key of the member with its id reset) with the name shown for it, in
  // order, and the place of each key.
  std::vector<std::pair<proto::Name, proto::Name>> member_keys;
  std::unordered_map<proto::Name, std::size_t, session::NameHash> member_index;
  bool is_group = false;
  rt::Mutex slot_mu;
  std::optional<channel_internal::ActiveSession> slot;  // under slot_mu
  // The call slots, and the number of calls waiting for one.
  rt::Semaphore call_slots{kMaxConcurrentCalls};
  std::atomic<std::size_t> num_queued{0};
};

namespace channel_internal {

/// live_session: the installed session when it is alive and the slot is free at once; nullopt
/// when the call has to wait for the slot or a session has to be made. A call counts its
/// members from the channel's member_keys, so the members are not copied here.
std::optional<AcquiredSession> live_session(RpcChannel::State& s);

/// unless_link_lost: what `op` yields, or the link's error when the link the channel goes over
/// is down first (at once when it already is: `op` does not start).
boost::asio::awaitable<RpcResult<AcquiredSession>> unless_link_lost(
    const RpcChannel::State& s, boost::asio::awaitable<RpcResult<AcquiredSession>> op);

}  // namespace channel_internal

}  // namespace parlanx::fabric::rpc
