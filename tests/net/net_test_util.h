#pragma once
// Helpers for the network tests: an io_context on its own thread, coroutines run to completion
// from the test thread, a throw-away PKI made with the openssl tool, and child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tls/context.h"
#include "rt/clock.h"
#include "support/process.h"  // the child processes of the interop tests

namespace parlanx::net::testing {

/// An io_context run by one background thread for the life of the object.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  /// run spawns `op` on the context and waits for its result (at most 20 s). It makes no virtual
  /// call (std::future does), so it is safe while descriptors are used up: UBSan then cannot
  /// check an object's dynamic type and reports a valid one as having an invalid vptr.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;  // unused for void
    auto finish = [&](std::exception_ptr e) {
      std::lock_guard lock(mutex);
      failure = e;
      done = true;
      cv.notify_one();
    };
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e) { finish(e); });
    } else {
      boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
        if (!e) value.emplace(std::move(v));
        finish(e);
      });
    }
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

/// eventually polls `cond` (on the real clock, every 5 ms, for up to `limit`) until it holds, for
/// state that a background thread sets; it gives the last answer.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit;
       waited += std::chrono::milliseconds(5)) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

/// close_listener closes `listener` on the context that owns it, ending its accept loop.
void close_listener(IoThread& io, boost::asio::ip::tcp::acceptor& listener);

/// expect_passed checks that an interop peer's output has a line "PASS <case>" for each case.
void expect_passed(const std::string& out, std::initializer_list<const char*> cases);

/// A temporary directory removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A CA and a server certificate for "localhost" and 127.0.0.1 signed by it, made by the
/// openssl tool: ca.crt, ca.key, server.crt, server.key in `dir`. Also other_ca.crt, a second
/// CA, and other_server.crt, the same server key certified by that second CA.
void make_test_pki(const std::filesystem::path& dir);

std::string read_file(const std::filesystem::path& p);

/// test_client_tls is a client context that trusts only `dir`/ca.crt (from make_test_pki) and
/// offers `alpn`.
tls::TlsContext test_client_tls(const std::filesystem::path& dir,
                                std::vector<std::string> alpn = {});
/// test_server_tls is a server context with `dir`/server.crt and server.key, accepting `alpn`.
tls::TlsContext test_server_tls(const std::filesystem::path& dir,
                                std::vector<std::string> alpn = {});

/// Uses up the process's file descriptors for its lifetime: RLIMIT_NOFILE is lowered to just
/// past the highest descriptor open and every free number below is taken, so that the next
/// accept() or socket() fails with EMFILE. Both are given back at the end.
///
/// The undefined-behaviour sanitizer needs two descriptors to check the dynamic type of an
/// object it has not met before, and reports a false fault without them: what runs meanwhile
/// must have run once before (warm_up_for_exhaustion does the logging and clock parts).
class DescriptorsExhausted {
 public:
  DescriptorsExhausted();
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;
  /// limit is the lowered soft limit.
  unsigned long limit() const { return limit_; }

 private:
  unsigned long saved_soft_ = 0;
  unsigned long limit_ = 0;
  std::vector<int> taken_;
  bool lowered_ = false;
  int stopped_by_ = 0;  // the errno that ended the taking
};

/// warm_up_for_exhaustion logs a warning with the fields a failed accept logs, renders a system
/// error and parks one sleeper on `clock` (moving it 1 ms on), so those run without descriptors
/// later.
void warm_up_for_exhaustion(rt::VirtualClock& clock);

/// A peer that opens a TCP connection to 127.0.0.1:`port` and sends nothing (or only
/// `greeting`, and then nothing), reading until the server closes the connection.
class SilentPeer {
 public:
  SilentPeer(IoThread& io, std::uint16_t port, std::string greeting = {});
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  /// connected tells whether the TCP connection was made.
  bool connected() const;
  /// closed_by_server tells whether the server has closed (or reset) the connection.
  bool closed_by_server() const;

  struct State;

 private:
  IoThread& io_;
  std::shared_ptr<State> state_;
};

}  // namespace parlanx::net::testing
