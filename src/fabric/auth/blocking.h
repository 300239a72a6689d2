#pragma once
// run_blocking: runs a short blocking job (a file write with fsync) on the blocking pool of the
// runtime the caller runs on, off its io threads, and resumes the caller when it is done.
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace parlanx::fabric::auth {

/// run_blocking runs `job` on the blocking pool; the result is the exception the job threw, if
/// any.
boost::asio::awaitable<std::exception_ptr> run_blocking(std::function<void()> job);

}  // namespace parlanx::fabric::auth
