#pragma once
// ack_routes plays the datapath for a session's routes and subscriptions: it answers every
// request that reaches `fabric` with a success and records it as "+route name", "-sub name"...
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fabric/datapath/link.h"
#include "fabric/session/subscription_manager.h"

namespace parlanx::fabric::session::testing {

inline std::string agent_name(const proto::Name& n) {
  return n.str_name ? std::string(n.string_components()[2]) : n.to_string();
}

inline boost::asio::awaitable<void> ack_routes(datapath::LinkInbound* fabric,
                                               SubscriptionManager manager,
                                               std::vector<std::string>* requests) {
  for (;;) {
    auto next = fabric->next();
    auto got = co_await std::move(next);
    if (!got || !got->has_value()) co_return;
    const proto::Message m = **got;
    const bool sub = m.is_subscribe();
    const std::uint64_t id = sub ? std::get<proto::Subscribe>(m.message_type).subscription_id
                                 : std::get<proto::Unsubscribe>(m.message_type).subscription_id;
    const bool route = m.get_kova_header().recv_from.has_value();
    requests->push_back(std::string(sub ? "+" : "-") + (route ? "route " : "sub ") +
                        agent_name(m.get_destination()));
    manager.on_subscription_ack(proto::SubscriptionAck{id, true, ""});
  }
}

}  // namespace parlanx::fabric::session::testing
