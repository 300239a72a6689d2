#pragma once
// Reconnection of a lost link this node dialled (a Peer or Edge link with its client settings):
// dial the same settings again under the lost link's connection id, then bring the far side
// back up to date (a peer gets the full subscription sync, any other link the subscriptions
// this node forwarded over it). The link's cancellation token and the processor's drain each
// stop a reconnection that is still dialling.
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "fabric/config/client.h"
#include "fabric/datapath/message_processor.h"
#include "rt/cancellation.h"

namespace parlanx::fabric::datapath {

/// reconnect: true when the link is back under `conn_index` (whatever the replay gave), false
/// when the token, the drain or a failed dial ended it.
boost::asio::awaitable<bool> reconnect(std::shared_ptr<MessageProcessor> processor,
                                       LinkDialer& dialer, config::ClientConfig client_config,
                                       rt::CancellationToken token, std::uint64_t conn_index);

/// make_reconnector gives the processor's reconnection hook over `dialer`.
MessageProcessor::Reconnector make_reconnector(std::shared_ptr<LinkDialer> dialer);

}  // namespace parlanx::fabric::datapath
