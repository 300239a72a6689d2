#pragma once
// Helpers for the network tests: an io_context on its own thread, coroutines run to completion
// from the test thread, a throw-away PKI made with the openssl tool, and child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "net/tls/context.h"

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

  /// run spawns `op` on the context and waits for its result (at most 20 s).
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto fut = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return fut.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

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

/// A child process with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& cwd);
  ~Child();
  /// read_line reads one line of the child's output (nullopt at its end or after 30 s).
  std::optional<std::string> read_line();
  /// read_all reads the rest of the output.
  std::string read_all();
  /// wait closes the child's input and waits for its exit status.
  int wait();
  /// pid is the child's process id (-1 when it could not be started).
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace parlanx::net::testing
