/*
 * Serves HTTP from a thread of its own, so the test's thread may block on a client while the peer
 * answers. The constructor binds the listener and starts that thread; the test then sets an
 * answer, points its client at url() and reads back the requests. The answer and the recorded
 * requests are shared between the two threads under one mutex.
 */
#pragma once
// A scripted A2A peer on 127.0.0.1 for the client tests: it records every HTTP request and
// answers with the body the test sets (JSON-RPC or HTTP+JSON alike).
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "net/acceptor.h"
#include "net/http/server.h"
#include "net/tcp.h"

namespace parlanx::korvo_a2a::peer_testing {

class ScriptedPeer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  ScriptedPeer()
      : work_(io_.get_executor()),
        server_(
            [this](net::http::Request& req,
                   net::http::Responder& res) -> boost::asio::awaitable<void> {
              Answer answer;
              {
                // The answer is copied and the lock released before the co_await, so a slow
                // response does not hold up a test calling answer() or requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
                answer = answer_;
              }
              net::http::Response r;
              r.status = answer.status;
              r.headers = {{"content-type", "application/json"}};
              r.body = answer.body;
              co_await res.respond(std::move(r));
            },
            net::http::ServerOptions{}, io_.get_executor()) {
    // Port 0 lets the system pick a free port, which is read back before the thread starts, so
    // url() needs no lock.
    auto listener = net::bind_listener(io_.get_executor(), "127.0.0.1:0");
    listener_.emplace(std::move(*listener));
    port_ = listener_->local_endpoint().port();
    serving_ = boost::asio::co_spawn(io_, server_.serve(*listener_, net::AcceptOptions{}),
                                     boost::asio::use_future);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ScriptedPeer() {
    // The close is posted so that it runs on the io_ thread, where the accept loop uses the
    // listener. That thread must keep running through both waits below, as it does the work they
    // wait for, so stop() and join() come last.
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      listener_->close(ec);
    });
    serving_.wait();
    boost::asio::co_spawn(io_, server_.shutdown(std::chrono::seconds(5)), boost::asio::use_future)
        .wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    answer_ = Answer{status, std::move(body)};
  }
  std::vector<net::http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  net::http::Server server_;
  std::optional<boost::asio::ip::tcp::acceptor> listener_;
  std::uint16_t port_ = 0;
  std::future<std::error_code> serving_;
  std::thread thread_;
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<net::http::Request> requests_;
};

}  // namespace parlanx::korvo_a2a::peer_testing
