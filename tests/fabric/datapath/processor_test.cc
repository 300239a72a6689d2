// The message processor end to end: local applications, links between processors over
// in-memory streams (negotiated, header MACs checked), dispatch, acknowledgements, the
// connection tasks and their clean-up, and the faults mended on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fabric/datapath/error_payload.h"
#include "fabric/datapath/forwarding.h"
#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/reconnect.h"
#include "log/capture.h"
#include "mesh_fakes.h"

namespace parlanx::fabric::datapath::testing {
namespace {

proto::Message with_recv_from(proto::Message m, std::uint64_t conn) {
  m.get_kova_header_mut().recv_from = conn;
  return m;
}
proto::Message with_forward_to(proto::Message m, std::uint64_t conn) {
  m.get_kova_header_mut().forward_to = conn;
  return m;
}

std::size_t count_field(const log::ScopedCapture& cap, std::string_view field,
                        std::string_view value) {
  std::size_t n = 0;
  for (const auto& e : cap.events())
    if (e.field(field) == std::optional<std::string>(value)) ++n;
  return n;
}

// One node with two applications: `sub`, whose subscription of "x" (id 5) is acknowledged, and
// `pub`.
struct SubscribedPair {
  World w;
  std::shared_ptr<MessageProcessor> p = w.add("n1");
  App sub = w.app(p);
  App pub = w.app(p);
  SubscribedPair() {
    sub.send(subscribe("x", 5));
    EXPECT_EQ(sub.acks().size(), 1u);
  }
};

TEST(Processor, LocalPublishReachesLocalSubscriberAndAcks) {
  World w;
  auto p = w.add("n1");
  auto sub = w.app(p);
  auto pub = w.app(p);
  sub.send(subscribe("x", 5));
  auto acks = sub.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].subscription_id, 5u);
  EXPECT_TRUE(acks[0].success);

  auto m = publish("x", "hello");
  m.get_kova_header_mut().header_mac = proto::Bytes(32, 1);  // a local app never sees a MAC
  pub.send(std::move(m));
  auto got = sub.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), "hello");
  EXPECT_FALSE(got[0].get_kova_header().header_mac);
  EXPECT_EQ(got[0].get_kova_header().incoming_conn, pub.conn->conn_id);
  EXPECT_EQ(got[0].get_ttl(), 8u) << "local messages keep their ttl";

  // A subscription id of 0 asks for no acknowledgement.
  sub.send(subscribe("y", 0));
  EXPECT_TRUE(sub.acks().empty());
}

// A receive loop looks its targets up through holds on the tables that it lets go before it
// waits: once it is idle, a connection removed from the table has no record left anywhere, so
// that its outbound channel closes and its reader sees the end.
TEST(Processor, AnIdleLoopKeepsNoRemovedConnectionAlive) {
  SubscribedPair pair;
  auto& [w, p, sub, pub] = pair;
  pub.send(publish("x", "first"));
  ASSERT_EQ(sub.messages().size(), 1u);
  ASSERT_TRUE(p->forwarder().connections().remove(sub.conn->conn_id));
  w.run();
  auto after = sub.conn->from_datapath.try_recv();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), rt::TryRecvError::Closed);
  // The publisher's next message finds the table as it is now: its target is gone, which the
  // publisher is told.
  pub.send(publish("x", "second"));
  auto told = pub.received();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].has_value());
}

// Many publications queued at once are taken from the queue in bursts, in order, none lost.
TEST(Processor, QueuedPublicationsAreDeliveredInOrder) {
  SubscribedPair pair;
  auto& [w, p, sub, pub] = pair;
  constexpr int kCount = 300;  // several bursts
  asio::co_spawn(
      w.io,
      [to = pub.conn->to_datapath]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
          auto sending = to.send_message(publish("x", std::to_string(i)));
          co_await std::move(sending);
        }
      },
      rt::log_failure("queue"));
  w.run();
  auto got = sub.messages();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(payload_of(got[i]), std::to_string(i));
}

// Messages queued together are served in their turn whichever way each goes: those that need
// no wait by the receive loop's poll, one that has to wait (here the notice of an error to the
// local application that sent it) by the loop's body, and those after it by the poll again.
TEST(Processor, QueuedMessagesAreServedInTurnWhenOneOfThemWaits) {
  SubscribedPair pair;
  auto& [w, p, sub, pub] = pair;
  // Queued in one step: the loop takes them in one burst.
  for (const auto& [to, text] : std::vector<std::pair<std::string, std::string>>{
           {"x", "0"}, {"nobody", "lost"}, {"x", "1"}, {"nobody", "lost too"}, {"x", "2"}}) {
    InboundItem item(publish(to, text));
    ASSERT_TRUE(pub.conn->to_datapath.try_send(item, 1));
  }
  w.run();
  std::vector<std::string> delivered;
  for (const auto& m : sub.messages()) delivered.push_back(payload_of(m));
  EXPECT_EQ(delivered, (std::vector<std::string>{"0", "1", "2"}));
  auto told = pub.received();
  ASSERT_EQ(told.size(), 2u) << "one error for each message nobody subscribed to";
  for (const auto& item : told) EXPECT_FALSE(item.has_value());
}

// try_next takes what is queued without waiting, frees its share of the byte budget (a writer
// waiting for room goes on), and reports the end once every writer is gone.
TEST(InboundQueue, TryNextTakesWhatIsQueued) {
  asio::io_context io;
  LinkLimits limits;
  limits.inbound_byte_budget = 1;  // one item at a time
  auto [writer, inbound] = make_inbound_queue(8, limits);
  std::optional<InboundItem> out;
  EXPECT_FALSE(inbound->try_next(out)) << "nothing queued";
  bool second_sent = false;
  asio::co_spawn(
      io,
      [&, w = std::move(writer)]() mutable -> asio::awaitable<void> {
        auto first = w.send_message(publish("x", "1"));
        co_await std::move(first);
        auto second = w.send_message(publish("x", "2"));
        second_sent = co_await std::move(second);
      },
      rt::log_failure("writer"));
  io.poll();  // the writer waits for room: poll, not run
  EXPECT_FALSE(second_sent) << "the budget holds the second back";
  ASSERT_TRUE(inbound->try_next(out));
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ(payload_of(**out), "1");
  io.restart();
  io.poll();
  EXPECT_TRUE(second_sent);
  ASSERT_TRUE(inbound->try_next(out));
  EXPECT_EQ(payload_of(**out), "2");
  ASSERT_TRUE(inbound->try_next(out)) << "the writer is gone: the end is known";
  EXPECT_FALSE(out.has_value());
}

// Several writers waiting for room at once: each take of the reader lets the next one in, and
// none is left waiting once all is taken. Closing the inbound end releases a waiting writer,
// whose send fails.
TEST(InboundQueue, WritersWaitingForRoomGoOnOneTakeAtATimeOrFailOnClose) {
  for (const bool close_early : {false, true}) {
    SCOPED_TRACE(close_early);
    asio::io_context io;
    LinkLimits limits;
    limits.inbound_byte_budget = 1;  // one item at a time
    auto [writer, inbound] = make_inbound_queue(8, limits);
    constexpr int kWriters = 3;
    std::vector<std::optional<bool>> sent(kWriters + 1);
    for (int i = 0; i <= kWriters; ++i)
      asio::co_spawn(
          io,
          [&sent, i, w = writer]() mutable -> asio::awaitable<void> {
            auto sending = w.send_message(publish("x", std::to_string(i)));
            sent[i] = co_await std::move(sending);
          },
          rt::log_failure("writer"));
    { auto gone = std::move(writer); }
    io.poll();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::optional<bool>(true)), 1);
    if (close_early) {
      inbound->close();
      io.restart();
      io.poll();
      EXPECT_EQ(std::count(sent.begin(), sent.end(), std::optional<bool>(false)), kWriters)
          << "the writers that waited for room are released, their sends failed";
      continue;
    }
    std::set<std::string> taken;
    std::optional<InboundItem> out;
    for (int n = 1; n <= kWriters + 1; ++n) {
      ASSERT_TRUE(inbound->try_next(out));
      ASSERT_TRUE(out && out->has_value());
      taken.insert(payload_of(**out));
      io.restart();
      io.poll();
      EXPECT_EQ(std::count(sent.begin(), sent.end(), std::optional<bool>(true)),
                std::min(n + 1, kWriters + 1));
    }
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kWriters + 1));
    ASSERT_TRUE(inbound->try_next(out)) << "every writer is gone: the end is known";
    EXPECT_FALSE(out.has_value());
  }
}

// A writer and a reader on two threads, with room for one item: the writer, waiting for room
// over and over, is always woken by the take that makes it (nothing stalls), and every item
// arrives in order.
TEST(InboundQueue, AWriterWaitingForRoomOnAnotherThreadIsAlwaysWoken) {
  constexpr int kItems = 3000;
  LinkLimits limits;
  limits.inbound_byte_budget = 1;
  auto [writer, inbound] = make_inbound_queue(8, limits);
  asio::io_context writing;
  asio::co_spawn(
      writing,
      [w = std::move(writer)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          auto sending = w.send_message(publish("x", std::to_string(i)));
          if (!co_await std::move(sending)) co_return;
        }
      },
      rt::log_failure("writer"));
  std::thread writer_thread([&] { writing.run_for(std::chrono::seconds(60)); });
  asio::io_context reading;
  int received = 0;
  bool in_order = true;
  asio::co_spawn(
      reading,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto next = inbound->next_boxed();
          BoxedInbound got = co_await std::move(next);
          if (!got) co_return;
          in_order = in_order && got->has_value() && payload_of(**got) == std::to_string(received);
          ++received;
        }
      },
      rt::log_failure("reader"));
  reading.run_for(std::chrono::seconds(60));
  writer_thread.join();
  EXPECT_EQ(received, kItems);
  EXPECT_TRUE(in_order);
}

TEST(Processor, FanoutOneGoesToOneSubscriberOtherValuesToAll) {
  World w;
  auto p = w.add("n1");
  std::vector<App> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(w.app(p));
    subs.back().send(subscribe("x", 10 + i));
    subs.back().received();
  }
  auto pub = w.app(p);
  const struct {
    std::uint32_t fanout;
    std::size_t receivers;
  } kCases[] = {{1, 1}, {0, 3}, {2, 3}, {256, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.fanout);
    pub.send(publish("x", "m", c.fanout));
    std::size_t n = 0;
    for (auto& s : subs) n += s.messages().size();
    EXPECT_EQ(n, c.receivers);
  }
}

TEST(Processor, MalformedMessagesAreReportedToTheAppNotFatal) {
  World w;
  auto p = w.add("n1");
  auto app = w.app(p);
  log::ScopedCapture cap;
  // An untyped message, and a publication without a session header: refused as malformed.
  app.send(proto::Message{});
  proto::Message no_session = publish("x", "m");
  std::get<proto::Publish>(no_session.message_type).session.reset();
  app.send(std::move(no_session));
  auto items = app.received();
  ASSERT_EQ(items.size(), 2u);
  for (auto& item : items) {
    ASSERT_FALSE(item.has_value());
    EXPECT_EQ(item.error().code, net::grpc::Code::Internal);
    auto payload = ErrorPayload::from_json(item.error().message);
    ASSERT_TRUE(payload) << item.error().message;
    EXPECT_EQ(payload->error, "message processing error: malformed message");
    EXPECT_FALSE(payload->session_context);
  }
  EXPECT_EQ(count_field(cap, "monotonic_counter.num_messages_by_type", "1"), 2u);
  // The connection is still served.
  app.send(subscribe("x", 1));
  EXPECT_EQ(app.acks().size(), 1u);
}

TEST(Processor, NoSubscriberErrorCarriesTheSessionContext) {
  World w;
  auto p = w.add("n1");
  auto app = w.app(p);
  app.send(publish("nobody", "m"));
  auto items = app.received();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].has_value());
  auto payload = ErrorPayload::from_json(items[0].error().message);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->error.starts_with("message processing error: no matching found for ["));
  ASSERT_TRUE(payload->session_context);
  EXPECT_EQ(payload->session_context->session_id, 7u);
  EXPECT_EQ(payload->session_context->message_id, 9u);
  EXPECT_EQ(payload->session_context->session_message_type, 1);
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing

namespace parlanx::fabric::datapath::testing {
namespace {

// A publication from a local application on one processor reaches a subscriber on another
// over a negotiated link whose headers are signed and checked (both ends strict), classical
// and hybrid.
TEST(ProcessorLinks, PublicationCrossesANegotiatedMacCheckedLink) {
  for (bool pqc : {false, true}) {
    SCOPED_TRACE(pqc ? "hybrid" : "classical");
    World w;
    auto a = w.add("a");
    auto b = w.add("b");
    config::ClientConfig cfg;
    cfg.connection_type = ConnType::Remote;
    cfg.tls_setting.config.enforce_pqc = pqc;
    auto link = w.connect(a, "b", cfg);
    ASSERT_TRUE(link) << link.error().text();
    auto a_side = a->forwarder().get_connection(*link);
    ASSERT_TRUE(a_side && a_side->link_mac_key());
    auto b_id = b->connection_id_by_link_id(cfg.link_id);
    ASSERT_TRUE(b_id);
    auto b_side = b->forwarder().get_connection(*b_id);
    ASSERT_TRUE(b_side && b_side->link_mac_key());
    EXPECT_EQ(*a_side->link_mac_key(), *b_side->link_mac_key()) << "both ends hold one key";
    EXPECT_EQ(b_side->remote_node_id(), "a");
    EXPECT_EQ(a_side->remote_node_id(), "b");

    auto sub = w.app(b);
    sub.send(subscribe("x", 3));
    ASSERT_EQ(sub.acks().size(), 1u);
    // The route on a: the name is reachable through the link (a control connection's entry).
    auto control = w.app(a, true);
    control.send(with_recv_from(subscribe("x", 4), *link));
    ASSERT_EQ(control.acks().size(), 1u);

    log::ScopedCapture cap;
    auto pub = w.app(a);
    pub.send(publish("x", "over the link"));
    auto got = sub.messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(payload_of(got[0]), "over the link");
    EXPECT_EQ(got[0].get_ttl(), 7u) << "one hop";
    EXPECT_FALSE(got[0].get_kova_header().header_mac) << "stripped before the local application";
    EXPECT_EQ(cap.count(log::Level::Error, "KOVA header integrity verification failed"), 0u);
  }
}

TEST(ProcessorLinks, ASubscriptionForwardedToALinkIsAcknowledgedFromThere) {
  World w;
  auto a = w.add("a");
  auto b = w.add("b");
  auto link = w.connect(a, "b", ConnType::Edge);
  ASSERT_TRUE(link) << link.error().text();
  auto b_id = *b->connection_id_by_link_id(a->forwarder().get_connection(*link)->link_id().value());
  EXPECT_EQ(b->forwarder().get_connection(b_id)->connection_type(), ConnType::Edge);

  // a's application subscribes to a name that lives behind b: the subscription is recorded
  // for it on a and forwarded over the link, where b records it for the link.
  auto sub = w.app(a);
  sub.send(with_forward_to(subscribe("far", 21), *link));
  auto acks = sub.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].success) << acks[0].error;
  EXPECT_EQ(a->remote_subscriptions().get_subscriptions(*link).size(), 1u);
  auto on_b = b->forwarder().subscriptions().match_all(name("far"), kNoConnection, kAllKinds);
  ASSERT_TRUE(on_b);
  EXPECT_EQ(*on_b, std::vector<std::uint64_t>{b_id});

  // A publication on b now reaches a's application, signed by b and checked by a.
  auto pub = w.app(b);
  pub.send(publish("far", "back"));
  auto got = sub.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), "back");
  EXPECT_EQ(a->peer_forwarder()->num_pending_acks(), 0u);
}

// A dialled link whose remote never answers: the starter learns it after the negotiation
// timeout, on the virtual clock.
class SilentDialer final : public LinkDialer {
 public:
  asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig&,
                                                 rt::CancellationToken) override {
    auto [tx, rx] = rt::bounded_channel<ResponseItem>(8);
    keep_ = tx;
    auto [out_tx, out_rx] = rt::bounded_channel<proto::Message>(8);
    sink_ = out_rx;
    co_return LinkEnds{inbound_from_responses(std::move(rx)), ClientChannel{out_tx}, {}, {}};
  }
  std::optional<rt::Sender<ResponseItem>> keep_;
  std::optional<rt::Receiver<proto::Message>> sink_;
};

TEST(ProcessorLinks, NegotiationTimesOutOnTheVirtualClock) {
  World w;
  auto a = w.add("a");
  SilentDialer dialer;
  log::ScopedCapture cap;
  std::optional<DataPathResult<std::uint64_t>> out;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        out =
            co_await a->connect_dataplane_client(dialer, config::ClientConfig::with_endpoint("s"));
      },
      rt::log_failure("connect"));
  w.run();
  w.advance(4s);
  EXPECT_FALSE(out);
  w.advance(1s);
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text(), "link negotiation error timed out waiting for link negotiation");
  EXPECT_EQ(cap.count(log::Level::Error, "link negotiation failed, closing connection"), 1u);
  EXPECT_EQ(count_field(cap, "counter.num_active_connections", "-1"), 0u)
      << "a link that never registered is not counted";
  EXPECT_EQ(a->forwarder().connections().snapshot()->len(), 0u);
}

// HeldDialer dials the World's processors by endpoint; what the dialler sends on its first
// `held` links reaches the node only once `hold` has passed on the virtual clock, as on a link
// whose first bytes wait behind a busy node.
class HeldDialer final : public LinkDialer {
 public:
  HeldDialer(World& w, int held, rt::Duration hold) : world_(w), held_(held), hold_(hold) {}
  // The world's processors borrow this dialer (a lost link is dialled again through it): they
  // are shut down before it goes.
  ~HeldDialer() override { world_.shutdown(); }
  asio::awaitable<DataPathResult<LinkEnds>> dial(const config::ClientConfig& config,
                                                 rt::CancellationToken) override {
    ++num_dials;
    auto node = world_.nodes.find(config.endpoint);
    if (node == world_.nodes.end())
      co_return std::unexpected(DataPathError{DataPathError::ConfigurationError{"no such node"}});
    auto [from_dialler, relayed] = rt::bounded_channel<proto::Message>(kLinkChannelCapacity);
    auto [to_node, node_reads] = rt::bounded_channel<proto::Message>(kLinkChannelCapacity);
    auto response = node->second->accept_open_channel(inbound_from_messages(std::move(node_reads)),
                                                      "10.0.0.1:4000", "10.0.0.2:46357");
    if (!response)
      co_return std::unexpected(DataPathError{DataPathError::GrpcError{response.error()}});
    const rt::Duration wait = num_dials <= held_ ? hold_ : rt::Duration::zero();
    asio::co_spawn(
        world_.io,
        [](rt::Receiver<proto::Message> in, rt::Sender<proto::Message> out, rt::Clock& clock,
           rt::Duration wait) -> asio::awaitable<void> {
          if (wait > rt::Duration::zero()) co_await clock.sleep(wait);
          for (;;) {
            auto m = co_await in.recv();
            if (!m) co_return;
            auto sending = out.send(std::move(*m));
            if (!co_await std::move(sending)) co_return;
          }
        }(std::move(relayed), std::move(to_node), world_.clock, wait),
        rt::log_failure("held relay"));
    co_return LinkEnds{inbound_from_responses(std::move(*response)),
                       ClientChannel{std::move(from_dialler)}, "10.0.0.1:4000", "10.0.0.2:46357"};
  }
  int num_dials = 0;

 private:
  World& world_;
  int held_;
  rt::Duration hold_;
};

// The results of a dialling client's first and last attempts.
struct Attempts {
  std::optional<DataPathResult<std::uint64_t>> first, last;
};

// dial_until_final starts a dialling client of `from`: it dials, up to three times a second
// apart, until a link comes up or the node refuses it for good (refused credentials).
void dial_until_final(World& w, const std::shared_ptr<MessageProcessor>& from, LinkDialer& dialer,
                      const config::ClientConfig& cfg, Attempts& out) {
  asio::co_spawn(
      w.io,
      [&w, from, &dialer, cfg, &out]() -> asio::awaitable<void> {
        for (int attempt = 1; attempt <= 3; ++attempt) {
          auto dialling = from->connect_dataplane_client(dialer, cfg);
          out.last = co_await std::move(dialling);
          if (!out.first) out.first = *out.last;
          if (*out.last || out.last->error().refused_credentials()) co_return;
          auto pause = w.clock.sleep(1s);
          co_await std::move(pause);
        }
      },
      rt::log_failure("dialling client"));
}

// shut_down drains `node` with a grace of a second on the virtual clock; whether it ended.
bool shut_down(World& w, const std::shared_ptr<MessageProcessor>& node) {
  bool done = false;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        co_await node->shutdown(1s);
        done = true;
      },
      rt::log_failure("drain"));
  w.run();
  w.advance(1s);
  return done;
}

// Mend: a link a remote opened that did not come up was answered PERMISSION_DENIED whatever
// the cause, and a dialler takes that as refused credentials, which is final: one slow
// negotiation ended the dialling client's attempts for good. A time-out or a drain now answers
// UNAVAILABLE, and the client that dials again once the node answers has its link; a refusal of
// who the dialler is (another deployment) is still PERMISSION_DENIED, and final.
TEST(ProcessorLinks, OnlyARefusalOfWhoTheDiallerIsIsFinal) {
  enum class Answer { TimesOut, Drains, RefusesDeployment };
  const struct {
    const char* name;
    Answer answer;
    std::optional<net::grpc::Code> status;  // what ends the dialler's first negotiation
  } kCases[] = {
      {"negotiation timed out", Answer::TimesOut, net::grpc::Code::Unavailable},
      {"node drained", Answer::Drains, net::grpc::Code::Unavailable},
      {"another deployment", Answer::RefusesDeployment, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    auto b_settings = in_deployment("blue");
    b_settings.negotiation_timeout = 2s;
    auto b = w.add("b", b_settings);
    auto a = w.add("a", in_deployment(c.answer == Answer::RefusesDeployment ? "green" : "blue"));
    HeldDialer dialer(w, c.answer == Answer::RefusesDeployment ? 0 : 1, 3s);
    a->set_reconnector(make_reconnector(borrow(dialer)));
    config::ClientConfig cfg;
    cfg.endpoint = "b";
    cfg.connection_type = c.answer == Answer::RefusesDeployment ? ConnType::Peer : ConnType::Edge;
    log::ScopedCapture cap;
    Attempts tried;
    dial_until_final(w, a, dialer, cfg, tried);
    w.run();
    if (c.answer == Answer::Drains) {
      ASSERT_TRUE(shut_down(w, b));
    } else {
      w.advance(2s);
    }
    const auto& first = tried.first;
    const auto& last = tried.last;
    ASSERT_TRUE(first);
    if (c.status) {
      ASSERT_FALSE(*first);
      const auto* negotiation = first->error().get<DataPathError::NegotiationError>();
      ASSERT_TRUE(negotiation) << first->error().text();
      EXPECT_EQ(negotiation->status, c.status) << first->error().text();
      EXPECT_FALSE(first->error().refused_credentials()) << first->error().text();
    }
    w.advance(5s);
    ASSERT_TRUE(last);
    switch (c.answer) {
      case Answer::TimesOut:
        // The node answered the second dial: the link is up at both ends.
        ASSERT_TRUE(*last) << last->error().text();
        EXPECT_EQ(dialer.num_dials, 2);
        EXPECT_TRUE(a->forwarder().get_connection(**last));
        EXPECT_TRUE(b->connection_id_by_link_id(cfg.link_id));
        break;
      case Answer::Drains:
        EXPECT_FALSE(*last) << "nothing answers a drained node";
        break;
      case Answer::RefusesDeployment:
        // The link negotiated, then the node refused the dialler as its peer: final.
        EXPECT_TRUE(*last);
        EXPECT_EQ(cap.count(log::Level::Warn, "connection rejected by remote, will not reconnect"),
                  1u);
        w.advance(30s);
        EXPECT_EQ(dialer.num_dials, 1) << "the refused link was not dialled again";
        break;
    }
  }
}

// Mend: a configured count of seconds too large for a duration no longer wraps to a negative
// bound (which timed every link out at once): it leaves negotiation unbounded.
TEST(ProcessorLinks, AHugeNegotiationTimeoutIsClampedNotWrapped) {
  constexpr std::uint64_t kFits = 9'223'372'036;  // the most whole seconds a duration holds
  const struct {
    std::uint64_t secs;
    rt::Duration want;
  } kCases[] = {
      {0, rt::Duration::zero()},
      {5, 5s},
      {kFits, std::chrono::seconds(kFits)},
      {kFits + 1, rt::Duration::max()},
      {std::uint64_t{1} << 63, rt::Duration::max()},
      {~std::uint64_t{0}, rt::Duration::max()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(negotiation_timeout_from_secs(c.secs), c.want);
  }

  World w;
  auto a = w.add(
      "a", ProcessorSettings::with_server(
               "a", "", true, negotiation_timeout_from_secs(~std::uint64_t{0}), false, false));
  SilentDialer dialer;
  std::optional<DataPathResult<std::uint64_t>> out;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        out =
            co_await a->connect_dataplane_client(dialer, config::ClientConfig::with_endpoint("s"));
      },
      rt::log_failure("connect"));
  w.run();
  w.advance(std::chrono::hours(24));
  EXPECT_FALSE(out) << "still negotiating, not timed out";
  // Only the drain ends it (while the dialer is still there to close the link).
  EXPECT_TRUE(*start(w, a->shutdown(1s)));
  ASSERT_TRUE(out);
  EXPECT_FALSE(*out);
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing

namespace parlanx::fabric::datapath::testing {
namespace {

// A remote node played by the test: it negotiates, then sends what each case needs.
class RawLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = w.add("node");
    raw.emplace(w.raw(node));
    auto outcome = raw->negotiate(ConnType::Remote);
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_TRUE(raw->id());
  }
  World w;
  std::shared_ptr<MessageProcessor> node;
  std::optional<RawPeer> raw;
};

// Mend: routing hints from the network are cleared; only local connections may set them.
TEST_F(RawLinkTest, RoutingHintsFromALinkAreCleared) {
  auto app = w.app(node);
  // recv_from naming the local application would make the subscription count as looped back;
  // forward_to would make this node forward it. Both are ignored from a link.
  auto m =
      with_forward_to(with_recv_from(subscribe("x", 11), app.conn->conn_id), app.conn->conn_id);
  raw->send(std::move(m));
  auto on_node = node->forwarder().subscriptions().match_all(name("x"), kNoConnection, kAllKinds);
  ASSERT_TRUE(on_node);
  EXPECT_EQ(*on_node, std::vector<std::uint64_t>{*raw->id()}) << "recorded for the link itself";
  auto acks = raw->messages();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(std::get<proto::SubscriptionAck>(acks[0].message_type).success);
}

TEST_F(RawLinkTest, TtlIsLoweredPerHopAndExhaustedMessagesDropped) {
  auto sub = w.app(node);
  sub.send(subscribe("x", 1));
  sub.received();
  log::ScopedCapture cap;
  raw->send(publish("x", "dies", 1, 1));
  raw->send(publish("x", "lives", 1, 2));
  auto got = sub.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), "lives");
  EXPECT_EQ(got[0].get_ttl(), 1u);
  EXPECT_EQ(got[0].get_kova_header().incoming_conn, raw->id());
  EXPECT_EQ(cap.count(log::Level::Debug, "dropping message: TTL expired"), 1u);
}

TEST_F(RawLinkTest, HeaderChecksDropBadMessagesAndKeepTheLink) {
  auto sub = w.app(node);
  sub.send(subscribe("x", 1));
  sub.received();
  log::ScopedCapture cap;
  auto tampered = publish("x", "tampered");
  (void)sign_header_mac(*raw->conn->link_mac_key(), tampered.get_kova_header_mut(), raw->link_id);
  tampered.get_kova_header_mut().ttl = 30;
  raw->send(std::move(tampered), false);
  raw->send(publish("x", "unsigned"), false);
  raw->send(subscribe("y", 2), false);  // strict: an unsigned subscription is refused too
  raw->send(publish("x", "good"));
  auto got = sub.messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(payload_of(got[0]), "good");
  auto errors = cap.events();
  std::vector<std::string> texts;
  for (const auto& e : errors)
    if (e.message == "KOVA header integrity verification failed")
      texts.push_back(*e.field("error"));
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "KOVA header integrity: KOVA header integrity verification failed",
                "KOVA header integrity: missing KOVA header integrity tag",
                "link negotiation error empty HMAC is not allowed in strict verification mode"}));
}

// Mend: acknowledgements count only from the connection the subscription was sent to.
TEST(ProcessorAcks, AnAckFromAnotherConnectionIsIgnored) {
  World w;
  auto node = w.add("node");
  auto r1 = w.raw(node, "link-1");
  auto r2 = w.raw(node, "link-2");
  ASSERT_TRUE(r1.negotiate(ConnType::Remote));
  ASSERT_TRUE(r2.negotiate(ConnType::Remote));
  auto app = w.app(node);
  app.send(with_forward_to(subscribe("far", 77), *r1.id()));
  auto forwarded = r1.messages();
  ASSERT_EQ(forwarded.size(), 1u);
  ASSERT_TRUE(forwarded[0].is_subscribe());

  proto::Message forged;
  forged.message_type = proto::SubscriptionAck{77, true, ""};
  r2.send(forged);
  EXPECT_TRUE(app.acks().empty()) << "the ack came from a connection the subscription never saw";

  proto::Message ack;
  ack.message_type = proto::SubscriptionAck{77, false, "remote said no"};
  r1.send(ack);
  auto acks = app.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_FALSE(acks[0].success);
  // Mend: the text the subscriber gets carries what the remote said.
  EXPECT_EQ(acks[0].error, "remote subscription ack error: remote said no");
}

// Two processors that serve one name to a node, each through an application that subscribes
// its own name: the second is refused by the node's acknowledgement, with the node's reason, and
// publications keep reaching the first; so is an application that subscribes the served name
// as another's.
TEST(ProcessorAcks, ANameServedOnANodeIsNotTakenOver) {
  World w;
  auto node = w.add("node");
  auto first = w.add("first");
  auto second = w.add("second");
  auto first_link = w.connect(first, "node");
  auto second_link = w.connect(second, "node");
  ASSERT_TRUE(first_link && second_link);
  const auto subscribe_as = [](std::string_view source, std::string_view agent, std::uint64_t id) {
    auto m = subscribe(agent, id);
    m.get_kova_header_mut().source = name(source);
    return m;
  };

  auto server = w.app(first);
  server.send(with_forward_to(subscribe_as("agent", "agent", 5), *first_link));
  auto acks = server.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(acks[0].success) << acks[0].error;

  const std::string kReason =
      "subscription not recorded: org/ns/agent is already served on this node by another "
      "connection";
  auto other = w.app(second);
  const struct {
    const char* what;
    std::string_view source;
  } kCases[] = {{"a second server", "agent"}, {"a subscriber of another's name", "intruder"}};
  std::uint64_t id = 6;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    other.send(with_forward_to(subscribe_as(c.source, "agent", id++), *second_link));
    acks = other.acks();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_FALSE(acks[0].success);
    EXPECT_NE(acks[0].error.find(kReason), std::string::npos) << acks[0].error;
  }

  auto caller = w.app(node);
  for (int i = 0; i < 4; ++i) caller.send(publish("agent", "call " + std::to_string(i)));
  EXPECT_EQ(server.messages().size(), 4u);
  EXPECT_TRUE(other.messages().empty());
}

TEST(ProcessorAcks, SilentForwardConnectionIsRetriedThenReportedOnTheVirtualClock) {
  World w;
  auto node = w.add("node");
  auto r1 = w.raw(node);
  ASSERT_TRUE(r1.negotiate(ConnType::Remote));
  auto app = w.app(node);
  log::ScopedCapture cap;
  app.send(with_forward_to(subscribe("far", 5), *r1.id()));
  EXPECT_EQ(r1.messages().size(), 1u);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    w.advance(5s);
    EXPECT_EQ(r1.messages().size(), 1u) << "re-sent after the wait of attempt " << attempt - 1;
  }
  EXPECT_TRUE(app.acks().empty());
  w.advance(5s);
  auto acks = app.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_FALSE(acks[0].success);
  EXPECT_EQ(acks[0].error,
            "remote subscription ack error: remote subscription ack timed out after 3 retries");
  EXPECT_EQ(cap.count(log::Level::Debug, "remote sub ack timeout, retrying"), 3u);
  EXPECT_EQ(node->peer_forwarder()->num_pending_acks(), 0u);
}

// Mend: a target that refuses a message (strict, no key yet) fails that message; the link it
// came on is not closed.
TEST(ProcessorSend, StrictRefusalByATargetIsAPerMessageFailure) {
  World w;
  auto node = w.add("node");
  auto [tx, rx] = rt::bounded_channel<proto::Message>(8);
  DataplaneConnection strict(ClientChannel{tx}, ConnType::Remote);
  strict = std::move(strict).with_require_header_mac(true);
  const auto target = node->forwarder().connections().insert(std::move(strict));
  auto app = w.app(node);
  app.send(with_forward_to(publish("x", "m"), target));
  auto items = app.received();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].has_value());
  auto payload = ErrorPayload::from_json(items[0].error().message);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->error,
            "message processing error: link negotiation error strict header MAC required but "
            "link HMAC session is not installed");
  EXPECT_EQ(rx.size(), 0u);
  app.send(subscribe("still-here", 1));
  EXPECT_EQ(app.acks().size(), 1u) << "the application's connection is still served";
}

// A Peer connection of `node` whose queue, of one message, is full.
struct FullQueue {
  rt::Sender<proto::Message> tx;
  rt::Receiver<proto::Message> rx;
  std::uint64_t id;
};
FullQueue full_peer_queue(MessageProcessor& node) {
  auto [tx, rx] = rt::bounded_channel<proto::Message>(1);
  const auto id =
      node.forwarder().connections().insert(DataplaneConnection(ClientChannel{tx}, ConnType::Peer));
  EXPECT_TRUE(tx.try_send(publish("x", "fills the queue")));
  return FullQueue{std::move(tx), std::move(rx), id};
}

// Mend: a send to a link whose queue stays full fails after the send timeout; another
// connection is not held up meanwhile.
TEST(ProcessorSend, AStalledLinkFailsTheSendAfterTheTimeoutAndBlocksNoOther) {
  World w;
  auto node = w.add("node");
  auto [tx, rx, id] = full_peer_queue(*node);
  auto other = w.app(node);

  std::optional<DataPathResult<void>> first, second;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        first = co_await node->send_to_connection(publish("x", "waits"), id);
      },
      rt::log_failure("send"));
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> {
        second = co_await node->send_to_connection(publish("x", "passes"), other.conn->conn_id);
      },
      rt::log_failure("send"));
  w.run();
  EXPECT_FALSE(first);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  w.advance(5s);
  ASSERT_TRUE(first);
  ASSERT_FALSE(*first);
  EXPECT_TRUE(first->error().is<DataPathError::ConnectionSendError>());
}

// A publication whose target's queue is full waits for room and goes to that target alone (the
// routing hint it came with holds, however the name matches). A queue that takes nothing for its
// stall bound (a peer's link: a longer bound than a reader's) loses the publication, and the
// publisher is told of no error.
TEST(ProcessorSend, APublicationToAFullQueueWaitsForRoomAndGoesToItsTargetAlone) {
  log::ScopedCapture cap;  // the warnings of the stall
  World w;
  auto node = w.add("node");
  auto [tx, rx, target] = full_peer_queue(*node);
  auto sub = w.app(node);
  sub.send(subscribe("x", 5));
  ASSERT_EQ(sub.acks().size(), 1u);
  auto app = w.app(node);
  app.send(with_forward_to(publish("x", "waits"), target));
  EXPECT_EQ(rx.size(), 1u) << "still full";
  ASSERT_TRUE(rx.try_recv());
  w.run();
  auto got = rx.try_recv();
  ASSERT_TRUE(got) << "in once there was room";
  EXPECT_EQ(payload_of(*got), "waits");
  EXPECT_FALSE(got->get_kova_header().forward_to) << "hints are not passed on";

  ASSERT_TRUE(tx.try_send(publish("x", "fills the queue again")));
  app.send(with_forward_to(publish("x", "lost"), target));
  const ProcessorSettings settings;
  w.advance(settings.stall_bound);
  EXPECT_EQ(rx.size(), 1u) << "a peer's link waits longer than a reader's";
  EXPECT_EQ(cap.count(log::Level::Warn,
                      "dropping publications for a connection whose outbound queue is full"),
            0u);
  w.advance(settings.peer_stall_bound - settings.stall_bound);
  EXPECT_EQ(cap.count(log::Level::Warn,
                      "dropping publications for a connection whose outbound queue is full"),
            1u);
  ASSERT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv()) << "dropped once the queue took nothing for the stall bound";
  EXPECT_TRUE(sub.messages().empty()) << "the name's subscriber is not the target";
  EXPECT_TRUE(app.received().empty()) << "the publisher is told of no error";
}

TEST(ProcessorSend, HeadersByConnectionKind) {
  World w;
  auto node = w.add("node");
  auto key = *LinkMacKey::from_bytes(proto::Bytes(32, 7));
  auto make = [&](ConnType kind, bool strict, bool with_key, std::optional<std::string> link) {
    auto [tx, rx] = rt::bounded_channel<proto::Message>(4);
    DataplaneConnection c(ClientChannel{tx}, kind);
    c = std::move(c).with_require_header_mac(strict);
    if (with_key) c.set_link_mac_key(key);
    if (link) c = std::move(c).with_link_id(*link);
    return std::pair{node->forwarder().connections().insert(std::move(c)), std::move(rx)};
  };
  const struct {
    const char* name;
    ConnType kind;
    bool strict, with_key;
    std::optional<std::string> link;
    std::optional<std::string> error;  // nullopt: sent
    bool signed_;
  } kCases[] = {
      {"keyed remote", ConnType::Remote, false, true, "l1", std::nullopt, true},
      {"keyed edge", ConnType::Edge, true, true, "l1", std::nullopt, true},
      {"strict remote without key", ConnType::Remote, true, false, "l1",
       "link negotiation error strict header MAC required but link HMAC session is not installed",
       false},
      {"peer is never signed", ConnType::Peer, true, false, "l1", std::nullopt, false},
      {"keyed remote, empty link id", ConnType::Remote, false, true, "",
       "header MAC requires completed link negotiation on connection ", false},
      {"keyed remote, no link id", ConnType::Remote, false, true, std::nullopt,
       "header MAC requires completed link negotiation on connection ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [id, rx] = make(c.kind, c.strict, c.with_key, c.link);
    auto m = with_recv_from(publish("x", "m"), 3);
    m.get_kova_header_mut().header_mac = proto::Bytes(32, 9);
    std::optional<DataPathResult<void>> out;
    asio::co_spawn(
        w.io,
        [&, m]() mutable -> asio::awaitable<void> {
          out = co_await node->send_to_connection(std::move(m), id);
        },
        rt::log_failure("send"));
    w.run();
    ASSERT_TRUE(out);
    if (c.error) {
      ASSERT_FALSE(*out);
      EXPECT_TRUE(out->error().text().starts_with(*c.error)) << out->error().text();
      continue;
    }
    ASSERT_TRUE(*out) << out->error().text();
    auto sent = rx.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_FALSE(sent->get_kova_header().recv_from) << "routing hints cleared";
    if (c.signed_) {
      EXPECT_TRUE(verify_header_mac(key, sent->get_kova_header(), *c.link));
    } else {
      EXPECT_EQ(sent->get_kova_header().header_mac, proto::Bytes(32, 9)) << "left as it was";
    }
  }
  // An acknowledgement goes out unchanged, even to a strict link without a key.
  auto [strict_id, strict_rx] = make(ConnType::Remote, true, false, "l1");
  proto::Message ack;
  ack.message_type = proto::SubscriptionAck{1, true, ""};
  std::optional<DataPathResult<void>> out;
  asio::co_spawn(
      w.io,
      [&]() -> asio::awaitable<void> { out = co_await node->send_to_connection(ack, strict_id); },
      rt::log_failure("send"));
  w.run();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(strict_rx.try_recv(), ack);
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing

namespace parlanx::fabric::datapath::testing {
namespace {

std::vector<std::string> active_deltas(const log::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& e : cap.events())
    if (auto v = e.field("counter.num_active_connections")) out.push_back(*v);
  return out;
}

// The metric events keep their form (info, no message, telemetry=true) under the processor's
// target, but a node's log filter leaves them out unless a directive names their filter target.
TEST(MetricEvents, ANodesFilterLeavesThemOutUnlessNamed) {
  const std::string named = std::string(kMetricsFilterTarget) + "=info";
  const struct {
    std::optional<std::string> spec;
    bool metrics;
    bool processor_info;
  } kCases[] = {
      {std::nullopt, false, false},
      {"info", false, true},
      {"kova_datapath=debug", false, true},
      {"info," + named, true, true},
      {"warn, " + named, false, false},  // written under the processor's target: at info only
      {"info," + std::string(kMetricsFilterTarget) + "=off", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec.value_or("<unset>"));
    auto filter = log::Filter::from_env_value(c.spec, nullptr);
    metric_events_off_unless_named(filter, c.spec);
    log::ScopedCapture cap(std::move(filter));
    EXPECT_EQ(log::enabled(log::Level::Info, "kova_datapath::message_processing"),
              c.processor_info);
    World w;
    auto p = w.add("n1");
    auto sub = w.app(p);
    auto pub = w.app(p);
    sub.send(subscribe("x", 5));
    pub.send(publish("x", "p"));
    ASSERT_EQ(sub.messages().size(), 2u) << "the ack and the publication";
    std::size_t metrics = 0;
    for (const auto& e : cap.events()) {
      if (e.field("telemetry") != std::optional<std::string>("true")) continue;
      ++metrics;
      EXPECT_EQ(e.level, log::Level::Info);
      EXPECT_EQ(e.target, "kova_datapath::message_processing");
      EXPECT_EQ(e.message, "");
    }
    if (c.metrics)
      EXPECT_GE(metrics, 5u) << "one connection, then three counters per message";
    else
      EXPECT_EQ(metrics, 0u);
  }
}

// Mends: a refused peer upgrade ends the link's task before its receive loop and the link
// leaves the table; the active-connections counter is +1 at registration and -1 at the end.
TEST(ProcessorTasks, ARefusedPeerUpgradeEndsTheLinkBeforeItsLoop) {
  const struct {
    const char* name;
    std::string local_node, remote_node, remote_deployment;
    std::string status;
  } kCases[] = {
      {"self", "node", "node", "blue", "self-connection rejected: same node_id"},
      {"both ids empty", "", "", "blue", "self-connection rejected: same node_id"},
      {"self in another deployment", "node", "node", "green",
       "self-connection rejected: same node_id"},
      {"other deployment", "node", "other", "green", "deployment_name mismatch"},
      {"deployment differing in case", "node", "other", "Blue", "deployment_name mismatch"},
      {"no remote deployment", "node", "other", "", "deployment_name mismatch"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    auto s = ProcessorSettings::defaults(c.local_node, false);
    s.deployment_name = "blue";
    auto node = w.add(c.local_node, s);
    auto raw = w.raw(node);
    log::ScopedCapture cap;
    ASSERT_TRUE(raw.negotiate(ConnType::Peer, false, c.remote_node, c.remote_deployment));
    auto items = raw.received();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_EQ(items[0].error().code, net::grpc::Code::PermissionDenied);
    EXPECT_EQ(items[0].error().message, c.status);
    EXPECT_EQ(node->forwarder().connections().snapshot()->len(), 0u);
    EXPECT_FALSE(node->peer_forwarder()->is_peer(0));
    EXPECT_EQ(active_deltas(cap), (std::vector<std::string>{"1", "-1"}));
    raw.send(subscribe("x", 1), false);
    EXPECT_EQ(cap.count(log::Level::Debug, "received message from connection"), 0u)
        << "no receive loop ran";
  }
}

TEST(ProcessorTasks, PeersSyncTheirSubscriptionsAndRouteEachOther) {
  World w;
  auto a = w.add("a", in_deployment("blue"));
  auto b = w.add("b", in_deployment("blue"));
  admit(b, {"a"});  // b's discovery reported a: a's link may become a peer link
  auto b_app = w.app(b);
  b_app.send(subscribe("on-b", 101));
  ASSERT_EQ(b_app.acks().size(), 1u);
  auto link = w.connect(a, "b", ConnType::Peer);
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_TRUE(a->peer_forwarder()->is_peer(*link));
  auto b_id = *b->connection_id_by_link_id(*a->forwarder().get_connection(*link)->link_id());
  EXPECT_EQ(b->forwarder().get_connection(b_id)->connection_type(), ConnType::Peer);
  // b's full sync told a about "on-b"; a's application's later subscription is forwarded to b.
  auto a_app = w.app(a);
  a_app.send(subscribe("on-a", 202));
  ASSERT_EQ(a_app.acks().size(), 1u);
  EXPECT_TRUE(a_app.acks().empty());
  a_app.send(publish("on-b", "a to b"));
  b_app.send(publish("on-a", "b to a"));
  auto at_b = b_app.messages();
  auto at_a = a_app.messages();
  ASSERT_EQ(at_b.size(), 1u);
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(payload_of(at_b[0]), "a to b");
  EXPECT_EQ(payload_of(at_a[0]), "b to a");
  // A subscription this node forwarded that comes back is not recorded again (loop
  // prevention), and is not acknowledged as success (mend).
  auto raw = w.raw(a);
  ASSERT_TRUE(raw.negotiate(ConnType::Remote));
  raw.send(subscribe("on-a", own_forwarding_id("a", name("on-a"))));
  auto back = raw.messages();
  ASSERT_EQ(back.size(), 1u);
  const auto& ack = std::get<proto::SubscriptionAck>(back[0].message_type);
  EXPECT_FALSE(ack.success);
  EXPECT_EQ(ack.error,
            "remote subscription ack error: subscription not recorded: already "
            "forwarded by this node");
}

TEST(ProcessorTasks, DroppedLinkIsCleanedAndTheControlPlaneTold) {
  World w;
  auto node = w.add("node");
  auto control = w.app(node, true);
  auto raw = w.raw(node);
  ASSERT_TRUE(raw.negotiate(ConnType::Remote));
  const auto id = *raw.id();
  // The link notice of a new Remote link.
  auto notices = control.messages();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].get_link_negotiation_payload()->link_id, "raw-link");
  raw.send(subscribe("x", 1));
  raw.send(subscribe("y", 2));
  raw.messages();
  // Each subscription from a remote link is reported to the control plane.
  auto reports = control.messages();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].is_subscribe());
  EXPECT_EQ(reports[0].get_kova_header().get_destination(), name("x"));

  log::ScopedCapture cap;
  raw.close();
  auto lost = control.messages();
  ASSERT_EQ(lost.size(), 2u);
  std::set<std::string> names;
  for (const auto& m : lost) {
    ASSERT_TRUE(m.is_unsubscribe());
    EXPECT_EQ(m.get_kova_header().recv_from, id);
    EXPECT_EQ(m.get_kova_header().ttl, 8u);
    names.insert(m.get_kova_header().get_destination().to_string());
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(cap.count(log::Level::Debug, "end of stream"), 1u);
  EXPECT_EQ(cap.count(log::Level::Debug, "close connection"), 1u);
  EXPECT_EQ(active_deltas(cap), std::vector<std::string>{"-1"});
  EXPECT_EQ(node->forwarder().connections().snapshot()->len(), 1u) << "only the control plane";
  EXPECT_FALSE(node->forwarder().subscriptions().match_all(name("x"), kNoConnection, kAllKinds));
}

// Mend: the notices of a dropped connection are bounded, and the drain cuts them short.
TEST(ProcessorTasks, DropNoticesAreBoundedAndRacedAgainstTheDrain) {
  for (bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "drain" : "bound");
    World w;
    auto node = w.add("node");
    // A control plane that never reads: the link notice and the subscription reports fill
    // most of its channel, the lost-subscription notices then wait for room.
    auto control = w.app(node, true);
    auto raw = w.raw(node);
    ASSERT_TRUE(raw.negotiate(ConnType::Remote));
    for (std::uint64_t i = 0; i < 300; ++i) raw.send(subscribe("n" + std::to_string(i), i + 1));
    log::ScopedCapture cap;
    raw.close();
    EXPECT_EQ(node->forwarder().connections().snapshot()->len(), 1u) << "tables cleaned at once";
    EXPECT_EQ(active_deltas(cap).size(), 0u) << "still telling the control plane";
    if (drain) {
      std::optional<bool> done;
      asio::co_spawn(
          w.io,
          [&]() -> asio::awaitable<void> {
            co_await node->shutdown(30s);
            done = true;
          },
          rt::log_failure("shutdown"));
      w.run();
      EXPECT_TRUE(done) << "the drain did not wait for the notices";
    } else {
      w.advance(10s);
      EXPECT_EQ(cap.count(log::Level::Warn, "connection drop notices cut short"), 1u);
    }
    EXPECT_EQ(active_deltas(cap).front(), "-1");
  }
}

TEST(ProcessorTasks, StatusesFromTheRemoteDecideOnReconnection) {
  const struct {
    net::grpc::Code code;
    int reconnects;
    const char* event;
  } kCases[] = {
      {net::grpc::Code::PermissionDenied, 0, "connection rejected by remote, will not reconnect"},
      {net::grpc::Code::Unavailable, 1, "error receiving messages"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(net::grpc::code_name(c.code));
    World w;
    auto a = w.add("a");
    auto b = w.add("b");
    int reconnects = 0;
    a->set_reconnector([&](std::shared_ptr<MessageProcessor>, config::ClientConfig,
                           rt::CancellationToken, std::uint64_t) -> asio::awaitable<bool> {
      ++reconnects;
      co_return false;
    });
    auto link = w.connect(a, "b", ConnType::Edge);
    ASSERT_TRUE(link);
    auto b_id = *b->connection_id_by_link_id(*a->forwarder().get_connection(*link)->link_id());
    log::ScopedCapture cap;
    ASSERT_TRUE(b->forwarder().get_connection(b_id)->try_send_status(
        net::grpc::Status::with(c.code, "go away")));
    w.run();
    EXPECT_EQ(reconnects, c.reconnects);
    EXPECT_EQ(cap.find(c.event).has_value(), true);
    EXPECT_FALSE(a->forwarder().get_connection(*link)) << "dropped after all";
  }
}

TEST(ProcessorTasks, DisconnectCancelsTheLinkAndGivesBackItsSettings) {
  World w;
  auto a = w.add("a");
  auto b = w.add("b");
  config::ClientConfig cfg;
  cfg.connection_type = ConnType::Remote;
  cfg.endpoint = "b";
  auto link = w.connect(a, "b", cfg);
  ASSERT_TRUE(link);
  auto b_id = *b->connection_id_by_link_id(cfg.link_id);

  log::ScopedCapture cap;
  auto unknown = a->disconnect(99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().debug_text(), "DisconnectionError(99)");
  EXPECT_EQ(cap.count(log::Level::Error, "error handling disconnect: connection unknown"), 1u);

  // The accepted side has no settings to give back, but its link ends all the same.
  auto accepted = b->disconnect(b_id);
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(accepted.error().is<DataPathError::DisconnectionError>());
  w.run();
  EXPECT_FALSE(b->forwarder().get_connection(b_id));
  EXPECT_FALSE(a->forwarder().get_connection(*link)) << "a saw its stream end";

  auto link2 = w.connect(a, "b", cfg);
  ASSERT_TRUE(link2);
  auto given = a->disconnect(*link2);
  ASSERT_TRUE(given);
  EXPECT_EQ(*given, cfg);
}

TEST(ProcessorTasks, NothingStartsAfterShutdown) {
  World w;
  auto node = w.add("node");
  w.shutdown();
  EXPECT_TRUE(
      node->register_local_connection(false).error().is<DataPathError::AlreadyClosedError>());
  log::ScopedCapture cap;
  auto [tx, rx] = rt::bounded_channel<proto::Message>(4);
  auto answer =
      node->accept_open_channel(inbound_from_messages(std::move(rx)), std::nullopt, std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, net::grpc::Code::Unavailable);
  EXPECT_EQ(answer.error().message, "error processing stream: AlreadyClosedError");
  EXPECT_EQ(cap.count(log::Level::Error, "error starting new processing stream"), 1u);
  EXPECT_FALSE(tx.try_send(proto::Message{})) << "the stream is closed to its sender";
  EXPECT_EQ(node->num_tasks(), 0u);
}

TEST(ProcessorTasks, ShutdownDrainsLinksAndLocalConnections) {
  World w;
  auto a = w.add("a");
  auto b = w.add("b");
  auto app = w.app(a);
  ASSERT_TRUE(w.connect(a, "b", ConnType::Edge));
  EXPECT_GE(a->num_tasks(), 2u);
  log::ScopedCapture cap;
  w.shutdown();
  EXPECT_EQ(a->num_tasks(), 0u);
  EXPECT_EQ(b->num_tasks(), 0u);
  EXPECT_GE(cap.count(log::Level::Info, "shutting down stream on drain"), 2u);
}

}  // namespace
}  // namespace parlanx::fabric::datapath::testing
