#pragma once
// Where a task that is spawned starts.
#include <boost/asio/any_io_executor.hpp>

namespace parlanx::rt::detail {

/// task_home is the executor a task spawned over `ex` starts on: called from a thread of a
/// Runtime and `ex` a plain executor of one of that Runtime's contexts, the calling thread's own
/// context (so that what a connection starts stays on its thread); otherwise `ex` itself (a
/// strand stays a strand, and a context no Runtime owns stays where it is).
boost::asio::any_io_executor task_home(const boost::asio::any_io_executor& ex);

/// thread_context is the context the calling thread runs for a Runtime; null on a thread no
/// Runtime runs.
boost::asio::execution_context* thread_context();

}  // namespace parlanx::rt::detail
