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

/// HeldStrand keeps an executor that is asked again and again whether the calling thread runs
/// on it (a connection's strand): what kind of strand it holds is found once, when it is made,
/// so that each running_in_this_thread asks that strand directly. It answers as the free
/// function does, false when the executor is not a strand. It stays where it was made (its
/// answer points into the executor it holds).
class HeldStrand {
 public:
  explicit HeldStrand(boost::asio::any_io_executor ex);
  HeldStrand(const HeldStrand&) = delete;
  HeldStrand& operator=(const HeldStrand&) = delete;

  const boost::asio::any_io_executor& executor() const { return ex_; }
  bool running_in_this_thread() const { return running_(strand_); }

 private:
  boost::asio::any_io_executor ex_;
  const void* strand_ = nullptr;            // the strand within ex_, as its own type
  bool (*running_)(const void*) = nullptr;  // asks it
};

}  // namespace parlanx::rt
