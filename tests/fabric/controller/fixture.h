/*
 * Lets a test play the control plane by hand against a real controller. Opening a stream makes two
 * bounded channels: the node's halves go back to the controller as a ControlStream, and the
 * opposite halves are kept in Plane::ends for the test. Nothing progresses by itself: the
 * fixture's helpers queue work or a message, then run the world, and only then read the results.
 * make must come before start or stop has a controller to act on, and registered does the whole
 * sequence up to an accepted registration.
 */
#pragma once
// The controller's test fixtures: a World of processors on a virtual clock (the datapath
// tests' in-memory links), a controller on its node "node", and a scripted control plane: each
// stream the controller opens is a pair of in-memory channels the test reads and writes.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fabric/auth/error.h"
#include "fabric/controller/controller.h"
#include "support/datapath_fakes.h"

namespace parlanx::fabric::controller::testing {

namespace asio = boost::asio;
namespace pc = proto::control;
using datapath::testing::World;
using namespace std::chrono_literals;

/// One stream as the control plane holds it.
struct PlaneEnd {
  rt::Receiver<OutboundItem> from_node;
  // Optional so that close can drop the sender; send dereferences it, so it must not be called
  // after close.
  std::optional<rt::Sender<OutboundItem>> to_node;

  /// messages drains what the node sent so far.
  std::vector<ControlMessage> messages() {
    std::vector<ControlMessage> out;
    // Reading consumes: a second call returns only what arrived since the first. Items that carry
    // an error instead of a message are skipped.
    while (auto item = from_node.try_recv())
      if (item->has_value()) out.push_back(std::move(**item));
    return out;
  }
  void send(ControlMessage m) { (void)to_node->try_send(OutboundItem(std::move(m))); }
  /// close ends the control plane's half, as a control plane that goes away.
  void close() { to_node.reset(); }
};

/// The scripted opener's state: the streams opened so far, and a failure to give instead.
struct Plane {
  std::vector<std::shared_ptr<PlaneEnd>> ends;
  // Stays set until the test clears it, so each later open fails too, and it takes precedence over
  // hang.
  std::optional<ControllerError> fail;
  bool hang = false;  // an open that never completes
  // Sender of the channel a hung open waits on; a value sent here ends the wait, and the open then
  // fails with Canceled.
  std::optional<rt::Sender<int>> never;
  // Counts failed and hung opens as well, so it can exceed ends.size().
  int attempts = 0;
};

inline asio::awaitable<ControllerResult<ControlStream>> open_scripted(
    std::shared_ptr<Plane> plane) {
  ++plane->attempts;
  if (plane->fail) co_return std::unexpected(*plane->fail);
  if (plane->hang) {
    auto [tx, rx] = rt::bounded_channel<int>(1);
    plane->never = tx;
    auto waiting = rx.recv();
    (void)co_await std::move(waiting);
    co_return std::unexpected(ControllerError::Canceled{});
  }
  auto [out_tx, out_rx] = rt::bounded_channel<OutboundItem>(kOutboundCapacity);
  auto [in_tx, in_rx] = rt::bounded_channel<OutboundItem>(kOutboundCapacity);
  // Stored before the stream is handed over, so ends.back() is the newest stream once an open has
  // succeeded.
  plane->ends.push_back(std::make_shared<PlaneEnd>(PlaneEnd{std::move(out_rx), std::move(in_tx)}));
  co_return ControlStream{std::move(out_tx), inbound_from_items(std::move(in_rx))};
}

/// A provider whose first `failures` tokens fail.
class FlakyProvider final : public auth::AuthProvider {
 public:
  explicit FlakyProvider(int failures) : failures_(failures) {}
  auth::AuthResult<std::string> get_id() const override { return std::string("node"); }
  auth::AuthResult<std::string> get_token() const override {
    ++calls;
    // With failures 2, calls 1 and 2 fail and call 3 returns "token-3": the number in the token
    // counts the failed calls too.
    if (calls <= failures_)
      return std::unexpected(auth::AuthError{auth::AuthError::HmacKeyMissing{}});
    return "token-" + std::to_string(calls);
  }
  bool has_signing_keys() const override { return false; }
  auth::AuthResult<auth::SigningKeyPair> signing_keys() const override {
    return std::unexpected(auth::AuthError{auth::AuthError::HmacKeyMissing{}});
  }
  auth::AuthResult<void> install_signing_keys(auth::SigningKeyPair) override {
    return std::unexpected(auth::AuthError{auth::AuthError::HmacKeyMissing{}});
  }
  std::optional<auth::ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<auth::AuthProvider>> with_exported_identity(
      const auth::ExportedIdentity&) const override {
    return std::unexpected(auth::AuthError{auth::AuthError::HmacKeyMissing{}});
  }
  // Mutable because get_token is const yet has to count.
  mutable int calls = 0;

 private:
  int failures_;
};

inline config::ClientConfig control_plane(std::string endpoint) {
  config::ClientConfig c;
  c.endpoint = std::move(endpoint);
  return c;
}

inline ControlMessage msg(pc::ControlPayload p, std::string id = "m-1") {
  return ControlMessage{std::move(id), std::move(p)};
}

// The message id is a fixed "x", not one copied from the node's request.
inline pc::RegisterNodeResponse accepted() {
  pc::RegisterNodeResponse r;
  r.original_message_id = "x";
  r.success = true;
  return r;
}

// Copies out the payloads of type T in arrival order and ignores other kinds.
template <class T>
std::vector<T> payloads(const std::vector<ControlMessage>& ms) {
  std::vector<T> out;
  for (const auto& m : ms)
    if (const auto* p = std::get_if<T>(&m.payload)) out.push_back(*p);
  return out;
}

class ControllerFixture : public ::testing::Test {
 protected:
  ControllerFixture() {
    node = world.add("node");
    peer = world.add("peer");
  }
  ~ControllerFixture() override { stop(); }

  // Hands the controller over through ctl because ASSERT_TRUE needs a function that returns void.
  void make(ControllerConfig cfg, std::shared_ptr<auth::AuthProvider> provider = nullptr) {
    Controller::Options options;
    // The opener shares the Plane, so changes a test makes to fail or hang after this call affect
    // later opens.
    options.opener = [p = plane](const config::ClientConfig&) { return open_scripted(p); };
    // Aliasing an empty shared_ptr gives a pointer that owns nothing; the dialer belongs to world,
    // which must outlive the controller.
    std::shared_ptr<datapath::LinkDialer> dialer(std::shared_ptr<void>(), &world.dialer);
    auto made = Controller::create(cfg, "node-1", std::string("example.org"), node, {}, {},
                                   std::move(provider), dialer, std::move(options));
    ASSERT_TRUE(made.has_value());
    ctl = std::move(*made);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    // An optional lets T lack a default constructor and shows whether the operation finished.
    std::optional<T> out;
    asio::co_spawn(
        world.io, [&]() -> asio::awaitable<void> { out = co_await std::move(op); },
        rt::log_failure("test op"));
    world.run();
    EXPECT_TRUE(out.has_value()) << "the operation did not finish";
    return std::move(*out);
  }

  ControllerResult<void> start() { return run(ctl->start()); }

  void stop() {
    // Makes a second call harmless, so a test may stop the controller itself before the destructor
    // does.
    if (!ctl) return;
    bool done = false;
    asio::co_spawn(
        world.io,
        [&]() -> asio::awaitable<void> {
          auto stopping = ctl->stop();
          (void)co_await std::move(stopping);
          done = true;
        },
        rt::log_failure("stop"));
    // Stopping may wait on timers, so virtual time moves one second per unfinished round, up to 40
    // seconds in all.
    for (int i = 0; i < 40 && !done; ++i) {
      world.run();
      if (!done) world.advance(1s);
    }
    EXPECT_TRUE(done);
    ctl.reset();
    // Lets handlers left over from the controller's destruction run while the world still exists.
    world.run();
  }

  /// registered: the controller started with one control plane, whose stream has registered.
  std::shared_ptr<PlaneEnd> registered(ControllerConfig cfg = {}) {
    if (cfg.clients.empty()) cfg.clients.push_back(control_plane("cp"));
    make(cfg);
    EXPECT_TRUE(start().has_value());
    // Drops what was sent during start, so later reads see only newer messages.
    auto end = plane->ends.back();
    (void)end->messages();
    end->send(msg(accepted()));
    world.run();
    return end;
  }

  /// command sends `cmd` on `end` and gives the acknowledgement.
  std::optional<pc::ConfigurationCommandAck> command(PlaneEnd& end, pc::ConfigurationCommand cmd,
                                                     std::string id = "cmd") {
    end.send(msg(std::move(cmd), id));
    world.run();
    // This drains the stream, so other messages that arrived with the acknowledgement are
    // discarded. No acknowledgement, or more than one, gives nullopt.
    auto acks = payloads<pc::ConfigurationCommandAck>(end.messages());
    if (acks.size() != 1) return std::nullopt;
    return acks[0];
  }

  // Declared first so that it is destroyed last, after the controller and processors that use it.
  World world;
  std::shared_ptr<datapath::MessageProcessor> node;
  std::shared_ptr<datapath::MessageProcessor> peer;
  std::shared_ptr<Plane> plane = std::make_shared<Plane>();
  std::unique_ptr<Controller> ctl;
};

}  // namespace parlanx::fabric::controller::testing
