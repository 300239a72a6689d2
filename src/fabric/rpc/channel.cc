/*
 * Builds a channel's shared state from a member list without opening a session, and answers simple
 * queries on it. Both factories end in new_with_members, whose member tables later tell a call how
 * many end markers to expect and from whom.
 */
#include "fabric/rpc/channel.h"

#include <utility>

#include "crypto/uuid/uuid.h"
#include "fabric/rpc/channel_state.h"

namespace parlanx::fabric::rpc {

using channel_internal::member_key;

RpcChannel RpcChannel::create(std::shared_ptr<RpcApp> app, proto::Name remote,
                              std::optional<std::uint64_t> connection_id) {
  std::vector<proto::Name> one{std::move(remote)};
  // Dereferenced unchecked: one member with is_group false passes both argument checks.
  return *new_with_members(std::move(app), std::move(one), false, connection_id);
}

RpcResult<RpcChannel> RpcChannel::new_with_members(std::shared_ptr<RpcApp> app,
                                                   std::vector<proto::Name> members, bool is_group,
                                                   std::optional<std::uint64_t> connection_id) {
  if (members.empty())
    return std::unexpected(RpcError::rpc(RpcCode::InvalidArgument, "members must not be empty"));
  if (!is_group && members.size() != 1)
    return std::unexpected(
        RpcError::rpc(RpcCode::InvalidArgument, "P2P channel requires exactly one member"));
  auto s = std::make_shared<State>(app->executor());
  for (auto& m : members) {
    bool seen = false;
    for (const auto& k : s->members) seen = seen || k == m;
    if (!seen) s->members.push_back(std::move(m));
  }
  // Works on copies, so `members` keeps its ids; next() resets a reply's source the same way
  // before its key lookup.
  for (auto shown : s->members) {
    if (shown.name) shown.reset_id();
    auto key = member_key(shown);
    // The index is the key's position in member_keys, which eos_seen shares: A gets 0, B gets 1,
    // and a repeated key adds nothing, leaving two expected.
    if (s->member_index.emplace(key, s->member_keys.size()).second)
      s->member_keys.emplace_back(std::move(key), std::move(shown));
  }
  if (is_group) {
    auto own = app->name().string_components();
    s->remote = proto::Name::from_strings(own[0], own[1], crypto::uuid::v4_string());
  } else {
    s->remote = s->members.front();
  }
  // Moved only now, since the executor and the group name are read from `app` above.
  s->app = std::move(app);
  s->connection_id = connection_id;
  s->is_group = is_group;
  return RpcChannel(std::move(s));
}

const proto::Name& RpcChannel::remote() const {
  return state_->remote;
}
bool RpcChannel::is_group() const {
  return state_->is_group;
}
std::size_t RpcChannel::num_tasks() const {
  return state_->tasks.size();
}

}  // namespace parlanx::fabric::rpc
