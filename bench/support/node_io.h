#pragma once
// NodeIo: a node's threads, as the program runs them: a Runtime of half the CPUs the process may
// use (one at 2 cores), whose first thread runs the processor and the applications and whose
// others take the node's connections in turn, accepted and dialled alike. For benchmarks that
// run each node of a pair as a process of its own would run it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/runtime.h"

namespace parlanx::bench {

class NodeIo {
 public:
  boost::asio::any_io_executor executor() const { return runtime_.executor(); }
  /// run waits for `op` on the node's threads (never from one of them).
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

 private:
  mutable rt::Runtime runtime_;
};

}  // namespace parlanx::bench
