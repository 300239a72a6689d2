#pragma once
// Strands held the way coroutines hold their executor: what code that runs tasks serialized
// (a connection and its calls) makes and passes around.
#include <boost/asio/any_io_executor.hpp>

namespace parlanx::rt {

/// make_strand makes a new strand over `ex`, held as an any_io_executor: what runs on it is
/// serialized with everything else there, as with asio::make_strand(ex). Over a plain io_context
/// executor, or a strand over one, the strand is over that concrete executor, so it fits in the
/// any_io_executor itself: a copy of it, and the work-tracking executor that asio derives from it
/// for each operation a coroutine on it has pending, allocate nothing. (A strand over an
/// any_io_executor is too large for that: each such copy is a heap object of its own.)
boost::asio::any_io_executor make_strand(const boost::asio::any_io_executor& ex);

/// is_strand tells whether `ex` is a strand, whichever way it was made.
bool is_strand(const boost::asio::any_io_executor& ex);

/// running_in_this_thread tells whether the calling thread is running a handler of the strand
/// `strand` now; false when `strand` is not a strand.
bool running_in_this_thread(const boost::asio::any_io_executor& strand);

}  // namespace parlanx::rt
