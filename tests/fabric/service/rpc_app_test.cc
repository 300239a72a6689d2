// KOVARPC over two fabric services on loopback: the server runs on an application of one node,
// the channel on an application of the other, both through AppRpc. The channel's first call
// brings up its persistent session (route over the link, an MLS session opened by the session
// layer's roles, the handshake awaited); later calls reuse it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "log/capture.h"
#include "rpc_pair.h"
#include "rt/notify.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Counts down from the request's first byte to 1, one response each.
class Countdown final : public rpc::ResponseStream {
 public:
  explicit Countdown(int from) : left_(from) {}
  asio::awaitable<std::optional<rpc::RpcResult<proto::Bytes>>> next() override {
    if (left_ <= 0) co_return std::nullopt;
    co_return rpc::RpcResult<proto::Bytes>(proto::Bytes{std::uint8_t(left_--)});
  }

 private:
  int left_;
};

class RpcBetweenServices : public RpcPair {
 protected:
  void register_methods() override {
    server_->register_unary(
        "echo", "Say",
        [](proto::Bytes p, rpc::RpcContext) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
          co_return p;
        });
    server_->register_unary_stream(
        "echo", "Countdown",
        [](proto::Bytes p, rpc::RpcContext)
            -> asio::awaitable<rpc::RpcResult<std::unique_ptr<rpc::ResponseStream>>> {
          co_return std::unique_ptr<rpc::ResponseStream>(
              std::make_unique<Countdown>(p.empty() ? 0 : p[0]));
        });
    // Answers once the test lets it.
    server_->register_unary(
        "echo", "Hold",
        [this](proto::Bytes p, rpc::RpcContext) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
          held_.fetch_add(1);
          auto waiting = release_.wait();
          co_await std::move(waiting);
          co_return p;
        });
  }

  void TearDown() override {
    release_.notify();
    RpcPair::TearDown();
  }

  rpc::RpcResult<proto::Bytes> unary(const std::string& method, proto::Bytes request) {
    return io_.run(channel_->unary_call("echo", method, std::move(request), 10s));
  }

  std::vector<rpc::RpcResult<rpc::RpcResponseItem>> stream(const std::string& method,
                                                           proto::Bytes request) {
    return io_.run([&]() -> asio::awaitable<std::vector<rpc::RpcResult<rpc::RpcResponseItem>>> {
      auto call = channel_->streaming_call("echo", method, std::move(request), 10s);
      std::vector<rpc::RpcResult<rpc::RpcResponseItem>> items;
      for (;;) {
        auto taking = call.next();
        auto item = co_await std::move(taking);
        if (!item) break;
        items.push_back(std::move(*item));
      }
      co_return items;
    }());
  }

  rt::Notify release_;
  std::atomic<int> held_{0};
};

TEST_F(RpcBetweenServices, CallsShareThePersistentSession) {
  log::ScopedCapture capture;
  channel_.emplace(
      rpc::RpcChannel::create(std::make_shared<AppRpc>(caller_->app), callee_->app->name(), conn_));
  auto said = unary("Say", {1, 2, 3});
  ASSERT_TRUE(said.has_value()) << said.error().text();
  EXPECT_EQ(*said, (proto::Bytes{1, 2, 3}));
  EXPECT_EQ(capture.count(log::Level::Debug, "Setting route before creating session"), 1u);
  EXPECT_EQ(capture.count(log::Level::Warn, "Failed to set route"), 0u);
  EXPECT_EQ(capture.count(log::Level::Debug, "Creating persistent session"), 1u);

  auto items = stream("Countdown", {3});
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(items[i].has_value()) << items[i].error().text();
    EXPECT_EQ(items[i]->payload, proto::Bytes{std::uint8_t(3 - i)});
  }
  auto unknown = unary("Missing", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), rpc::RpcCode::Unimplemented);
  EXPECT_EQ(unknown.error().text(), "Method not found: echo/Missing");
  // Every call went over the one session brought up by the first.
  EXPECT_EQ(capture.count(log::Level::Debug, "Creating persistent session"), 1u);
  EXPECT_EQ(caller_->app->session_layer()->num_sessions(), 1u);
}

// The caller's node dials the callee's as a plain client link, which it dials again when it is
// lost. The services' clock is virtual (one clock: the deadlines they send each other agree): it
// follows the wall clock while the test sets things up, and stands still where the test shows
// that no timer is what ends a call.
class RpcOverALostLink : public RpcBetweenServices {
 protected:
  void SetUp() override {
    clock_ = &virtual_clock_;
    link_type_ = config::ConnType::Edge;
    ticking(true);
    RpcBetweenServices::SetUp();
    a_->set_link_state_observer([this](std::uint64_t conn, bool up) {
      std::lock_guard lock(told_mu_);
      told_.emplace_back(conn, up);
    });
    channel_.emplace(rpc::RpcChannel::create(std::make_shared<AppRpc>(caller_->app),
                                             callee_->app->name(), conn_));
  }

  void TearDown() override {
    ticking(true);
    RpcBetweenServices::TearDown();
    ticking(false);
  }

  // ticking: the services' clock moves as the wall clock does (true), or stands still.
  void ticking(bool on) {
    if (on == ticker_.joinable()) return;
    if (!on) {
      ticker_.request_stop();
      ticker_.join();
      return;
    }
    ticker_ = std::jthread([this](std::stop_token stop) {
      auto last = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(2ms);
        const auto now = std::chrono::steady_clock::now();
        virtual_clock_.advance(now - last);
        last = now;
      }
    });
  }

  // cut: the callee's node drops its end of the link.
  void cut() {
    auto link = b_->processor()->forwarder().get_connection(back_);
    ASSERT_TRUE(link && link->cancellation_token());
    link->cancellation_token()->cancel();
  }

  std::vector<std::pair<std::uint64_t, bool>> told() {
    std::lock_guard lock(told_mu_);
    return told_;
  }

  std::jthread ticker_;
  std::mutex told_mu_;
  std::vector<std::pair<std::uint64_t, bool>> told_;
};

// The callee's node drops the link under a call that waits for its answer: the call ends at
// once with Unavailable naming the lost link, long before a session's heartbeat could notice
// the peer's silence. The link is dialled again, and the next call over the channel opens a
// new session over it and is answered.
TEST_F(RpcOverALostLink, ACallEndsAtOnceWhenItsLinkIsLost) {
  auto said = unary("Say", {1});  // the session is up
  ASSERT_TRUE(said.has_value()) << said.error().text();
  ticking(false);
  auto calling =
      asio::co_spawn(io_.io(), channel_->unary_call("echo", "Hold", {7}, 3600s), asio::use_future);
  ASSERT_TRUE(eventually([&] { return held_.load() == 1; }));
  cut();
  ASSERT_EQ(calling.wait_for(10s), std::future_status::ready) << "the call outlived its link";
  auto held = calling.get();
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().code(), rpc::RpcCode::Unavailable);
  EXPECT_EQ(held.error().text(), "The link to the KOVA node is lost (connection " +
                                     std::to_string(conn_) +
                                     "), unable to reconnect in time for this call");

  release_.notify();  // the held handler answers into the session that lost its link
  ticking(true);
  ASSERT_TRUE(eventually([&] { return told().size() == 2; }));
  EXPECT_EQ(told(), (std::vector<std::pair<std::uint64_t, bool>>{{conn_, false}, {conn_, true}}));
  // The callee's node reaches the caller again over the new link (under the same link id).
  const auto link_id = a_->processor()->forwarder().get_connection(conn_)->link_id().value();
  std::optional<std::uint64_t> back;
  ASSERT_TRUE(eventually(
      [&] { return (back = b_->processor()->connection_id_by_link_id(link_id)).has_value(); }));
  ASSERT_TRUE(run_op(io_, callee_->app->set_route(caller_->app->name(), *back)).has_value());
  said = unary("Say", {1, 2});
  ASSERT_TRUE(said.has_value()) << said.error().text();
  EXPECT_EQ(*said, (proto::Bytes{1, 2}));
}

// While the datapath reports the link down, a new call fails at once without a session being
// set up; once it reports it back, calls go through.
TEST_F(RpcOverALostLink, CallsFailAtOnceWhileTheLinkIsDown) {
  log::ScopedCapture capture;
  auto report = a_->processor()->link_state_observer();
  ASSERT_TRUE(report);
  report(conn_, false);
  auto refused = unary("Say", {1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), rpc::RpcCode::Unavailable);
  EXPECT_NE(refused.error().text().find("link to the KOVA node is lost"), std::string::npos)
      << refused.error().text();
  EXPECT_EQ(capture.count(log::Level::Debug, "Creating persistent session"), 0u);

  report(conn_, true);
  auto said = unary("Say", {1});
  ASSERT_TRUE(said.has_value()) << said.error().text();
  // Each change is told once, and only changes.
  report(conn_, true);
  EXPECT_EQ(told(), (std::vector<std::pair<std::uint64_t, bool>>{{conn_, false}, {conn_, true}}));
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
