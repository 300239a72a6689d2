#pragma once
// The awaitable form of the Ctrl-C wait, for code on an Asio event loop. It shares the
// handler and the pipe of wait_for_interrupt (signals.h), so both forms see the same signals.
#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace parlanx::platform {

/// async_wait_for_interrupt installs the SIGINT/SIGTERM handler if needed and completes, on the
/// awaiting coroutine's executor, when one arrives, with its number. One waiter at a time
/// (blocking or awaiting).
boost::asio::awaitable<PlatformResult<int>> async_wait_for_interrupt();

}  // namespace parlanx::platform
