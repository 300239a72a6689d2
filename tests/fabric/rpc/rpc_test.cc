// KOVARPC: the call conventions, and calls between two applications on two message processors.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fabric/rpc/channel.h"
#include "fabric/rpc/lib.h"
#include "fabric/rpc/rpc_session.h"
#include "fabric/rpc/server.h"
#include "log/capture.h"
#include "rt/oneshot.h"
#include "support/rpc_two_apps.h"

namespace parlanx::fabric::rpc {
namespace {

using namespace std::chrono_literals;
using testing::TwoApps;
namespace asio = boost::asio;

TEST(RpcConventions, ParseStatusCode) {
  const struct {
    std::optional<std::string> in;
    RpcCode out;
  } kCases[] = {{std::nullopt, RpcCode::Ok},
                {"", RpcCode::Ok},
                {"+", RpcCode::Ok},
                {"007", RpcCode(7)},
                {"+3", RpcCode::InvalidArgument},
                {"-0", RpcCode::Ok},
                {"-3", RpcCode::Ok},
                {"17", RpcCode::Ok},
                {"2147483648", RpcCode::Ok},
                {"x", RpcCode::Ok},
                {"16", RpcCode::Unauthenticated},
                {" 4", RpcCode::Ok}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(parse_status_code(c.in), c.out);
  }
}

TEST(RpcConventions, DeadlineText) {
  const WallTime epoch{};
  EXPECT_EQ(format_deadline(epoch + 1700000000s), "1700000000");
  EXPECT_EQ(format_deadline(epoch + 1700000000s + 250ms), "1700000000.25");
  EXPECT_EQ(format_deadline(epoch - 5s), "0");
  const struct {
    std::string in;
    std::optional<WallTime> out;
  } kCases[] = {{"1e9", epoch + 1000000000s}, {"0", epoch},          {"12.5", epoch + 12500ms},
                {"+2", epoch + 2s},           {"abc", std::nullopt}, {" 5", std::nullopt},
                {"-1", std::nullopt},         {"nan", std::nullopt}, {"inf", std::nullopt},
                {"1e300", std::nullopt},      {"", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(deadline_from_metadata({{"kovarpc-timeout", c.in}}), c.out);
  }
  EXPECT_EQ(deadline_from_metadata({}), std::nullopt);
}

TEST(RpcConventions, MetadataAndErrors) {
  rt::VirtualClock clock;
  auto ctx = RpcContext::for_call(
      clock, std::nullopt, proto::MetadataMap{{"rpc-id", "x"}, {"a2a-dst-did", "did:key:z"}});
  EXPECT_EQ(ctx.deadline, clock.wall_now() + kDefaultCallTimeout);
  auto m = request_metadata(ctx, "svc", "M", "id-1");
  EXPECT_EQ(m["rpc-id"], "id-1");
  EXPECT_EQ(m["kovarpc-dir"], "req");
  EXPECT_EQ(m["service"], "svc");
  EXPECT_EQ(m["a2a-dst-did"], "did:key:z");
  EXPECT_EQ(deadline_from_metadata(m), ctx.deadline);
  EXPECT_EQ(rpc_status_metadata(RpcCode::Internal, "").size(), 1u);
  EXPECT_EQ(rpc_status_metadata(RpcCode::Internal, "r")["kovarpc-code"], "13");
  EXPECT_TRUE(rpc_metadata_with_id("").empty());

  EXPECT_EQ(RpcError::rpc(RpcCode::NotFound, "m").text(), "m");
  EXPECT_EQ((RpcError{RpcError::MulticastRpc{"o", RpcCode::NotFound, "m", std::nullopt}}.text()),
            "[origin: o] m");
  EXPECT_EQ((RpcError{RpcError::MulticastSessionClosed{2, 3, {"a", "b"}, {"c"}}}.text()),
            "Session closed after 2/3 members; received: [a, b], missing: [c]");
  EXPECT_EQ((RpcError{RpcError::MulticastSessionClosed{0, 1, {}, {"c"}}}.text()),
            "Session closed after 0/1 members; received: [], missing: [c]");
  const std::string id = new_rpc_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
}

// A call's context takes a request's metadata over its own, whether the map is lent or given
// up: a key present takes the new value, the deadline is read again, and the entries come out in
// the same order either way.
TEST(RpcConventions, MergedMetadataOverridesAndSetsTheDeadline) {
  rt::VirtualClock clock;
  const proto::MetadataMap more{{"a", "2"},
                                {"b", "a value too long for a short string"},
                                {std::string(kTimeoutKey), format_deadline(clock.wall_now() + 5s)}};
  auto base = [&] {
    return RpcContext::for_call(clock, 30s, proto::MetadataMap{{"a", "1"}, {"c", "3"}});
  };
  RpcContext lent = base().with_metadata(clock, more);
  proto::MetadataMap given_up = more;
  RpcContext moved = base().with_metadata(clock, std::move(given_up));
  for (const RpcContext* ctx : {&lent, &moved}) {
    EXPECT_EQ(ctx->metadata.at("a"), "2");
    EXPECT_EQ(ctx->metadata.at("b"), "a value too long for a short string");
    EXPECT_EQ(ctx->metadata.at("c"), "3");
    EXPECT_EQ(ctx->metadata.size(), 4u);
    EXPECT_EQ(ctx->deadline, deadline_from_metadata(more));
  }
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Entries(lent.metadata.begin(), lent.metadata.end()),
            Entries(moved.metadata.begin(), moved.metadata.end()));
}

// rpc-ids are drawn from random bytes taken a batch at a time: ids from several batches are each
// a well-formed version-4 UUID, and none repeats.
TEST(RpcConventions, RpcIdsStayDistinctAcrossRandomDraws) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_rpc_id();
    SCOPED_TRACE(id);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(RpcConventions, ChannelMembers) {
  asio::io_context io;
  rt::VirtualClock clock(io);
  auto none = RpcChannel::new_with_members(nullptr, {}, false, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), RpcCode::InvalidArgument);
  EXPECT_EQ(none.error().text(), "members must not be empty");
  auto a = proto::Name::from_strings("o", "n", "a");
  auto two = RpcChannel::new_with_members(nullptr, {a, a}, false, std::nullopt);
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().text(), "P2P channel requires exactly one member");
}

// A call that does not read its replies loses its entry past the queue's bound; the others are
// not held up.
TEST(RpcConventions, PendingResponseQueueIsBounded) {
  PendingResponseTable table;
  auto slow = table.register_pending_response("slow");
  auto other = table.register_pending_response("other");
  for (std::size_t i = 0; i < kCallQueueCapacity; ++i)
    ASSERT_TRUE(table.deliver_pending_response("slow", ReceivedMessage{}));
  EXPECT_FALSE(slow.overflowed->load());
  EXPECT_FALSE(table.deliver_pending_response("slow", ReceivedMessage{}));
  EXPECT_TRUE(slow.overflowed->load());
  EXPECT_FALSE(table.deliver_pending_response("slow", ReceivedMessage{}));  // its entry is gone
  EXPECT_TRUE(table.deliver_pending_response("other", ReceivedMessage{}));
  EXPECT_FALSE(table.deliver_pending_response("unknown", ReceivedMessage{}));
  // A registration under an id already held ends the earlier queue.
  auto again = table.register_pending_response("other");
  EXPECT_TRUE(other.responses.try_recv().has_value());
  EXPECT_EQ(other.responses.try_recv().error(), rt::TryRecvError::Closed);
  table.clear_pending_responses();
  EXPECT_EQ(again.responses.try_recv().error(), rt::TryRecvError::Closed);
  // Once the session is over, a call that registers late is not left waiting for its deadline.
  auto late = table.register_pending_response("late");
  EXPECT_EQ(late.responses.try_recv().error(), rt::TryRecvError::Closed);
  EXPECT_FALSE(table.failure().has_value());
  // A session that lost its peer ends every queue with the reason, which the calls report.
  PendingResponseTable lost;
  auto waiting = lost.register_pending_response("w");
  lost.fail_pending_responses(RpcError::rpc(RpcCode::Unavailable, "Peer p is unavailable"));
  EXPECT_EQ(waiting.responses.try_recv().error(), rt::TryRecvError::Closed);
  ASSERT_TRUE(lost.failure().has_value());
  EXPECT_EQ(lost.failure()->code(), RpcCode::Unavailable);
  EXPECT_EQ(lost.register_pending_response("x").responses.try_recv().error(),
            rt::TryRecvError::Closed);
}

// A value read in place is the value find_metadata copies, and reads as the same status code.
TEST(RpcConventions, MetadataValueReadsInPlace) {
  const proto::MetadataMap m{{"rpc-id", "0b1c"}, {"kovarpc-code", "5"}, {"empty", ""}};
  const struct {
    std::string_view key;
    std::optional<std::string_view> out;
  } kCases[] = {{"rpc-id", "0b1c"},
                {"kovarpc-code", "5"},
                {"empty", ""},
                {"missing", std::nullopt},
                {"rpc-i", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    const auto in_place = metadata_value(m, c.key);
    EXPECT_EQ(in_place, c.out);
    EXPECT_EQ(find_metadata(m, c.key), c.out ? std::optional<std::string>(*c.out) : std::nullopt);
    if (in_place) {
      EXPECT_EQ(in_place->data(), m.at(std::string(c.key)).data());  // not a copy
    }
  }
  const std::optional<std::string> kCodes[] = {std::nullopt, "",   "+", "007", "+3",         "-0",
                                               "-3",         "17", "x", "16",  "2147483648", " 4"};
  for (const auto& code : kCodes) {
    SCOPED_TRACE(code.value_or("<none>"));
    const std::optional<std::string_view> view =
        code ? std::optional<std::string_view>(*code) : std::nullopt;
    EXPECT_EQ(parse_status_code_view(view), parse_status_code(code));
  }
}

// A delivery the table refuses (no entry, a full queue, a table that is over) leaves the message
// with the caller as it was; the id may be a view into a larger text.
TEST(RpcConventions, RefusedDeliveryLeavesTheMessage) {
  auto message = [] {
    ReceivedMessage m;
    m.payload = proto::Bytes{1, 2, 3};
    m.metadata.emplace("rpc-id", "abc");
    return m;
  };
  auto intact = [](const ReceivedMessage& m) {
    return m.payload == proto::Bytes{1, 2, 3} && m.metadata.size() == 1 &&
           m.metadata.at("rpc-id") == "abc";
  };
  PendingResponseTable table;
  auto call = table.register_pending_response("abc");
  const std::string text = "abcdef";
  const std::string_view id = std::string_view(text).substr(0, 3);

  ReceivedMessage unknown = message();
  EXPECT_FALSE(table.deliver_pending_response(std::string_view(text), std::move(unknown)));
  EXPECT_TRUE(intact(unknown));

  ReceivedMessage first = message();
  ASSERT_TRUE(table.deliver_pending_response(id, std::move(first)));
  for (std::size_t i = 1; i < kCallQueueCapacity; ++i)
    ASSERT_TRUE(table.deliver_pending_response(id, ReceivedMessage{}));
  ReceivedMessage over = message();
  EXPECT_FALSE(table.deliver_pending_response(id, std::move(over)));
  EXPECT_TRUE(intact(over));
  EXPECT_TRUE(call.overflowed->load());
  // What went in before the overflow is still there for the call, first the first.
  auto got = call.responses.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(intact(*got));

  // The overflow dropped the entry; a new one under the id goes with the table's end.
  auto late = table.register_pending_response("abc");
  table.clear_pending_responses();
  ReceivedMessage after = message();
  EXPECT_FALSE(table.deliver_pending_response(id, std::move(after)));
  EXPECT_TRUE(intact(after));
}

// A long reply stream holds a bounded number of unconfirmed replies: past the window it waits for
// the oldest before taking the next item, and it ends once every reply is confirmed.
TEST(RpcConventions, ReplyStreamHoldsABoundedWindowOfCompletions) {
  asio::io_context io;
  auto [tx, rx] = rt::bounded_channel<session::SessionMessage>(4096);
  const proto::Name caller = proto::Name::from_strings("o", "n", "caller");
  auto controller = std::make_shared<session::SessionController>(session::ControllerParts{
      proto::Name::from_strings("o", "n", "server"), caller, caller, session::SessionConfig{}, 1,
      tx, rt::CancellationToken{}, nullptr, nullptr});
  class Numbers final : public ResponseStream {
   public:
    asio::awaitable<std::optional<RpcResult<proto::Bytes>>> next() override {
      if (taken == 1000) co_return std::nullopt;
      ++taken;
      co_return RpcResult<proto::Bytes>(proto::Bytes{1});
    }
    int taken = 0;
  } numbers;
  RpcSession reply{controller, "r-1", caller};
  std::optional<RpcResult<void>> done;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto sending = reply.send_response_stream(numbers);
        done.emplace(co_await std::move(sending));
      },
      asio::detached);
  std::vector<session::AckSender> unconfirmed;
  auto take_sent = [&] {
    rt::run_until_idle(io);
    while (auto m = rx.try_recv())
      if (auto* on = m->get<session::SessionMessage::OnMessage>(); on && on->ack_tx)
        unconfirmed.push_back(std::move(*on->ack_tx));
  };
  take_sent();
  EXPECT_EQ(unconfirmed.size(), kReplyWindow);
  EXPECT_EQ(numbers.taken, int(kReplyWindow));
  std::size_t sent = unconfirmed.size();
  while (!done && !unconfirmed.empty()) {
    std::vector<session::AckSender> now;
    now.swap(unconfirmed);
    for (auto& ack : now) (void)ack.send(session::AckResult{});
    take_sent();
    EXPECT_LE(unconfirmed.size(), kReplyWindow);
    sent += unconfirmed.size();
  }
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_EQ(sent, 1001u);  // every item and the end-of-stream marker
}

// ---- two applications ----------------------------------------------------------------------

class RpcCalls : public TwoApps {
 protected:
  void SetUp() override {
    TwoApps::SetUp();
    server_ = std::make_unique<RpcServer>(bob_, bob_name_, std::nullopt, bob_->source(), options_);
    server_->register_unary(
        "svc", "Echo", [](proto::Bytes p, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
          co_return p;
        });
    server_->register_unary(
        "svc", "Fail", [](proto::Bytes p, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
          const int code = p.empty() ? 2 : p[0];
          co_return std::unexpected(
              RpcError::rpc(RpcCode(code), "failed with " + std::to_string(code)));
        });
    server_->register_unary(
        "svc", "Meta", [](proto::Bytes, RpcContext c) -> asio::awaitable<RpcResult<proto::Bytes>> {
          const std::string v = c.metadata["x-test"];
          co_return proto::Bytes(v.begin(), v.end());
        });
    server_->register_unary(
        "svc", "Slow",
        [this](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
          ++slow_started_;
          struct Live {
            explicit Live(int& n) : n(n) { ++n; }
            ~Live() { --n; }
            int& n;
          } live(slow_running_);
          auto sleeping = clock_.sleep_for(100000s);
          co_await std::move(sleeping);
          co_return proto::Bytes{1};
        });
    server_->register_unary_stream(
        "svc", "Count",
        [this](proto::Bytes p,
               RpcContext) -> asio::awaitable<RpcResult<std::unique_ptr<ResponseStream>>> {
          co_return std::unique_ptr<ResponseStream>(
              std::make_unique<Counter>(p.empty() ? 0 : p[0], clock_, streams_running_));
        });
    server_->register_unary(
        "svc", "Nap",
        [this](proto::Bytes p, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
          auto sleeping = clock_.sleep_for(1s);
          co_await std::move(sleeping);
          co_return p;
        });
    server_->register_unary(
        "svc", "Throw", [](proto::Bytes, RpcContext) -> asio::awaitable<RpcResult<proto::Bytes>> {
          throw std::runtime_error("handler broke");
          co_return proto::Bytes{};
        });
    server_->register_unary_stream(
        "svc", "ThrowMidStream",
        [this](proto::Bytes,
               RpcContext) -> asio::awaitable<RpcResult<std::unique_ptr<ResponseStream>>> {
          co_return std::unique_ptr<ResponseStream>(
              std::make_unique<Counter>(253, clock_, streams_running_));
        });
    spawn(server_->serve(), served_);
    settle();
    channel_.emplace(RpcChannel::create(alice_, bob_name_, std::nullopt));
  }
  void TearDown() override {
    rt::block_on(io_, server_->shutdown());
    settle();
    TwoApps::TearDown();
  }

  // Counter streams n items (0..n-1); 255 means forever, one item per 10 s; 254 fails after two
  // items, 253 throws after two. `live` counts the streams in existence.
  class Counter final : public ResponseStream {
   public:
    Counter(int n, rt::Clock& clock, int& live) : n_(n), clock_(clock), live_(live) { ++live_; }
    ~Counter() override { --live_; }
    asio::awaitable<std::optional<RpcResult<proto::Bytes>>> next() override {
      if (n_ == 255) {
        if (i_ > 0) {
          auto sleeping = clock_.sleep_for(10s);
          co_await std::move(sleeping);
        }
        co_return RpcResult<proto::Bytes>(proto::Bytes{std::uint8_t(i_++)});
      }
      if (n_ == 254 && i_ == 2)
        co_return RpcResult<proto::Bytes>(std::unexpected(RpcError::rpc(RpcCode::Aborted, "stop")));
      if (n_ == 253 && i_ == 2) throw std::runtime_error("stream broke");
      if (i_ >= n_) co_return std::nullopt;
      co_return RpcResult<proto::Bytes>(proto::Bytes{std::uint8_t(i_++)});
    }

   private:
    int n_;
    int i_ = 0;
    rt::Clock& clock_;
    int& live_;
  };

  RpcResult<proto::Bytes> call(std::string method, proto::Bytes req,
                               std::optional<rt::Duration> timeout = std::nullopt,
                               std::optional<proto::MetadataMap> md = std::nullopt) {
    std::optional<RpcResult<proto::Bytes>> out;
    spawn(channel_->unary_call("svc", std::move(method), std::move(req), timeout, std::move(md)),
          out);
    for (int i = 0; i < 200 && !out; ++i) settle();
    EXPECT_TRUE(out.has_value());
    if (!out) return std::unexpected(RpcError::rpc(RpcCode::Unknown, "no result"));
    return std::move(*out);
  }

  // live_session_commands: the command channel of the channel's session, up after one call.
  std::optional<session::CommandSender> live_session_commands() {
    auto first = call("Echo", {1});
    EXPECT_TRUE(first.has_value()) << first.error().text();
    std::optional<RpcResult<AcquiredSession>> acquired;
    spawn(channel_->acquire_session(), acquired);
    settle();
    if (!acquired || !acquired->has_value()) return std::nullopt;
    return (*acquired)->session->tx_session();
  }

  // collect reads a streaming call to its end.
  std::vector<RpcResult<RpcResponseItem>> collect(RpcCallStream& s, std::size_t at_most = 100) {
    std::vector<RpcResult<RpcResponseItem>> items;
    std::optional<bool> done;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          while (items.size() < at_most) {
            auto taking = s.next();
            auto item = co_await std::move(taking);
            if (!item) break;
            items.push_back(std::move(*item));
          }
          done = true;
        },
        asio::detached);
    for (int i = 0; i < 200 && !done; ++i) settle();
    EXPECT_TRUE(done.has_value());
    return items;
  }

  // start_shutdown starts the server's shutdown; `down` is set once it has returned.
  void start_shutdown(std::optional<bool>& down) {
    asio::co_spawn(
        io_,
        [this, &down]() -> asio::awaitable<void> {
          auto stopping = server_->shutdown();
          co_await std::move(stopping);
          down = true;
        },
        asio::detached);
  }

  ServerOptions options_;
  std::unique_ptr<RpcServer> server_;
  std::optional<RpcResult<void>> served_;
  std::optional<RpcChannel> channel_;
  int slow_started_ = 0;
  int slow_running_ = 0;     // Slow handlers whose frame is alive
  int streams_running_ = 0;  // Count streams alive on the server
};

TEST_F(RpcCalls, UnaryEchoAndMetadataReuseOneSession) {
  auto r = call("Echo", {1, 2, 3});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (proto::Bytes{1, 2, 3}));
  auto m = call("Meta", {}, std::nullopt, proto::MetadataMap{{"x-test", "hello"}});
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(std::string(m->begin(), m->end()), "hello");
  auto empty = call("Echo", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(alice_->num_sessions_created, 1);
}

TEST_F(RpcCalls, EveryStatusCodeReachesTheCaller) {
  for (int code = 1; code < kNumRpcCodes; ++code) {
    SCOPED_TRACE(code);
    auto r = call("Fail", {std::uint8_t(code)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(int(r.error().code()), code);
    EXPECT_EQ(r.error().text(), "failed with " + std::to_string(code));
  }
}

TEST_F(RpcCalls, UnknownMethod) {
  auto r = call("Nope", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), RpcCode::Unimplemented);
  EXPECT_EQ(r.error().text(), "Method not found: svc/Nope");
}

TEST_F(RpcCalls, ServerStreaming) {
  auto s = channel_->streaming_call("svc", "Count", {3});
  auto items = collect(s);
  ASSERT_EQ(items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(items[i].has_value());
    EXPECT_EQ(items[i]->payload, proto::Bytes{std::uint8_t(i)});
    EXPECT_EQ(items[i]->source.to_string(),
              proto::Name::from_strings("test", "rpc", "bob").to_string());
  }
  auto none = channel_->streaming_call("svc", "Count", {0});
  EXPECT_TRUE(collect(none).empty());
  EXPECT_EQ(call("Count", {0}).error().text(), "No response received");
  // Two items, then the stream's error: no end-of-stream marker.
  auto failing = channel_->streaming_call("svc", "Count", {254});
  auto got = collect(failing);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_FALSE(got[2].has_value());
  EXPECT_EQ(got[2].error().code(), RpcCode::Aborted);
}

TEST_F(RpcCalls, CallerDeadline) {
  std::optional<RpcResult<proto::Bytes>> out;
  spawn(channel_->unary_call("svc", "Slow", {}, 5s), out);
  settle();
  EXPECT_EQ(slow_started_, 1);
  clock_.advance(5s);
  settle();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().code(), RpcCode::DeadlineExceeded);
  EXPECT_EQ(out->error().text(), "Client deadline exceeded while receiving response");
}

TEST_F(RpcCalls, ReplyQueuedPastTheDeadlineEndsTheCallWithTheDeadline) {
  auto s = channel_->streaming_call("svc", "Count", {5}, 5s);
  auto first = collect(s, 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(first[0].has_value());
  settle();  // the other items and the marker wait in the call's queue
  clock_.advance(5s);
  settle();
  auto rest = collect(s);
  ASSERT_EQ(rest.size(), 1u);
  ASSERT_FALSE(rest[0].has_value());
  EXPECT_EQ(rest[0].error().code(), RpcCode::DeadlineExceeded);
  EXPECT_EQ(rest[0].error().text(), "Client deadline exceeded while receiving response");
}

TEST_F(RpcCalls, ServerDeadline) {
  // The caller sends an expired deadline: the handler never runs.
  auto past = call("Slow", {}, std::nullopt, proto::MetadataMap{{"kovarpc-timeout", "0"}});
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text(), "Deadline exceeded");
  EXPECT_EQ(slow_started_, 0);
  // A deadline passing while the handler runs; the caller's own limit is later.
  const auto at = format_deadline(clock_.wall_now() + 3s);
  std::optional<RpcResult<proto::Bytes>> out;
  spawn(channel_->unary_call("svc", "Slow", {}, 60s, proto::MetadataMap{{"kovarpc-timeout", at}}),
        out);
  settle();
  clock_.advance(3s);
  settle();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().code(), RpcCode::DeadlineExceeded);
  EXPECT_EQ(out->error().text(), "Deadline exceeded during RPC execution");
}

TEST_F(RpcCalls, UnreadableTimeoutIsClamped) {
  // A NaN, negative or far-away deadline runs under the server's maximum.
  std::optional<RpcResult<proto::Bytes>> out;
  spawn(channel_->unary_call("svc", "Slow", {}, 100000s,
                             proto::MetadataMap{{"kovarpc-timeout", "1e15"}}),
        out);
  settle();
  clock_.advance(options_.max_deadline);
  settle();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().text(), "Deadline exceeded during RPC execution");
}

TEST_F(RpcCalls, DrainCancelsRunningCalls) {
  std::optional<RpcResult<proto::Bytes>> out;
  spawn(channel_->unary_call("svc", "Slow", {}, 60s), out);
  settle();
  ASSERT_EQ(slow_started_, 1);
  std::optional<bool> down;
  start_shutdown(down);
  for (int i = 0; i < 50 && !down; ++i) settle();
  ASSERT_TRUE(down.has_value());
  // The cancellation races with the session's close; a caller that does not hear it ends at its
  // own deadline.
  if (!out) clock_.advance(60s);
  settle();
  ASSERT_TRUE(served_.has_value());
  EXPECT_TRUE(served_->has_value());
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  // The cancellation races with the session's close: either reaches the caller.
  EXPECT_TRUE(out->error().code() == RpcCode::Cancelled ||
              out->error().code() == RpcCode::DeadlineExceeded)
      << out->error().text();
  // The server serves again with the same handlers, on a new session (the sessions here have
  // no heartbeats: how a caller learns that its old session is gone is tested with the session
  // roles, in mls_test.cc).
  served_.reset();
  spawn(server_->serve(), served_);
  settle();
  EXPECT_EQ(bob_->num_subscribes, 2);
  channel_.emplace(RpcChannel::create(alice_, bob_name_, std::nullopt));
  auto r = call("Echo", {9});
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(RpcCalls, NoHandlerRunsOnceShutdownReturns) {
  std::optional<RpcResult<proto::Bytes>> out;
  spawn(channel_->unary_call("svc", "Slow", {}, 60s), out);
  settle();
  ASSERT_EQ(slow_running_, 1);
  std::optional<int> running_at_end;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        auto stopping = server_->shutdown();
        co_await std::move(stopping);
        running_at_end = slow_running_;
      },
      asio::detached);
  for (int i = 0; i < 50 && !running_at_end; ++i) settle();
  ASSERT_TRUE(running_at_end.has_value());
  EXPECT_EQ(*running_at_end, 0) << "a handler outlived the server's shutdown";
  if (!out) clock_.advance(60s);  // a caller that did not hear the cancellation
  settle();
  EXPECT_TRUE(out.has_value());
}

// The caller's own session removed under a running stream (the peer's going is tested with the
// session roles, in mls_test.cc).
TEST_F(RpcCalls, CallersOwnSessionDroppedMidStreamEndsTheCall) {
  std::vector<RpcResult<RpcResponseItem>> items;
  std::optional<bool> done;
  asio::co_spawn(
      io_,
      [&, s = channel_->streaming_call("svc", "Count", {255})]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto taking = s.next();
          auto item = co_await std::move(taking);
          if (!item) break;
          items.push_back(std::move(*item));
        }
        done = true;
      },
      asio::detached);
  settle();
  ASSERT_EQ(items.size(), 1u);
  auto removed = alice_->session_layer()->remove_session(alice_->last_session_id);
  ASSERT_TRUE(removed.has_value());
  for (int i = 0; i < 20 && !done; ++i) settle();
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(items.size(), 2u);
  ASSERT_FALSE(items[1].has_value());
  EXPECT_EQ(items[1].error().code(), RpcCode::Internal);
  EXPECT_EQ(items[1].error().text(), "Session closed after 0/1 EOS markers");
  // The next call opens a new session.
  auto r = call("Echo", {7});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(alice_->num_sessions_created, 2);
}

// A request that cannot be sent ends its call at once with the send's error, not at the call's
// deadline: here the session's processing has ended by itself and the channel has not seen it yet.
TEST_F(RpcCalls, UnsendableRequestEndsTheCallAtOnce) {
  auto live = live_session_commands();
  ASSERT_TRUE(live.has_value());
  session::CommandSender commands = *live;
  ASSERT_TRUE(commands.try_send(session::SessionMessage::StartDrain{1s}).has_value());
  for (int i = 0; i < 20 && !commands.is_closed(); ++i) settle();
  ASSERT_TRUE(commands.is_closed());
  auto r = call("Echo", {2});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), RpcCode::Internal);
  EXPECT_EQ(r.error().text(), "error sending session internal message to session controller");
}

// A call whose session has no room for its request, or for its request end-of-stream marker,
// at the moment it is made is sent as room comes, and is answered as any call is.
TEST_F(RpcCalls, RequestWaitsForRoomInTheSession) {
  auto live = live_session_commands();
  ASSERT_TRUE(live.has_value());
  // The session's channel is filled, with commands it answers without effect, right before the
  // call in the same turn, so that the session cannot take them first: `room` places are left.
  auto fill_then_call = [](session::CommandSender commands, std::size_t room, RpcChannel channel,
                           proto::Bytes request) -> asio::awaitable<RpcResult<proto::Bytes>> {
    for (std::size_t i = 0; i + room < session::kSessionChannelCapacity; ++i) {
      auto [tx, rx] = rt::oneshot<std::vector<proto::Participant>>();
      if (!commands.try_send(session::SessionMessage::GetParticipantsList{std::move(tx)}))
        co_return std::unexpected(RpcError::rpc(RpcCode::Unknown, "no room to fill"));
    }
    auto calling = channel.unary_call("svc", "Echo", std::move(request));
    co_return co_await std::move(calling);
  };
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(room);
    std::optional<RpcResult<proto::Bytes>> r;
    const proto::Bytes request{std::uint8_t(2 + room)};
    spawn(fill_then_call(*live, room, *channel_, request), r);
    for (int i = 0; i < 200 && !r; ++i) settle();
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value()) << r->error().text();
    EXPECT_EQ(**r, request);
  }
  // Nothing is left waiting once the calls are answered and their closing markers sent.
  for (int i = 0; i < 20 && channel_->num_tasks() > 1; ++i) settle();
  EXPECT_EQ(channel_->num_tasks(), 1u);  // the session's response dispatcher
}

TEST_F(RpcCalls, SessionCreationFailure) {
  alice_->fail_create = true;
  auto r = call("Echo", {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), RpcCode::Unavailable);
  alice_->fail_create = false;
  EXPECT_TRUE(call("Echo", {1}).has_value());
}

// A dropped call leaves no entry on the client, and its server stream stops: the caller tells
// the server, which ends the handler.
TEST_F(RpcCalls, AbandonedCallLeavesNoEntryAndStopsTheServerStream) {
  {
    auto s = channel_->streaming_call("svc", "Count", {255});
    auto items = collect(s, 1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(streams_running_, 1);
  }
  settle();
  auto pending = rt::block_on(io_, [&]() -> asio::awaitable<std::size_t> {
    auto acquiring = channel_->acquire_session();
    auto acquired = co_await std::move(acquiring);
    co_return acquired ? acquired->pending->size() : 99;
  }());
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(streams_running_, 0) << "the server streams on for nobody";
  // A call that has ended sends no cancel; one dropped before it started sends nothing either.
  log::ScopedCapture capture;
  {
    auto finished = channel_->streaming_call("svc", "Count", {2});
    EXPECT_EQ(collect(finished).size(), 2u);
  }
  { auto never = channel_->streaming_call("svc", "Count", {255}); }
  settle();
  EXPECT_EQ(capture.count(log::Level::Trace, "Skipping cancel for no running call"), 0u);
  EXPECT_EQ(capture.count(log::Level::Debug, "Cancelling call"), 0u);
}

// A hundred streams, each dropped after its first item: every one stops on the server and frees
// its slot, so the calls past the channel's cap of 64 still run, and nothing runs for nobody.
TEST_F(RpcCalls, AHundredAbandonedStreamsLeaveNothingRunning) {
  for (int i = 0; i < 100; ++i) {
    auto s = channel_->streaming_call("svc", "Count", {255});
    auto items = collect(s, 1);
    ASSERT_EQ(items.size(), 1u) << i;
    ASSERT_TRUE(items[0].has_value()) << i << ": " << items[0].error().text();
  }
  settle();
  EXPECT_EQ(streams_running_, 0) << "the server streams on for nobody";
  EXPECT_TRUE(call("Echo", {3}).has_value());
}

// A handler that throws, before its answer or in the middle of a stream, answers Internal at
// once: the caller does not wait for its deadline.
TEST_F(RpcCalls, ThrowingHandlerAnswersInternal) {
  log::ScopedCapture capture;
  auto r = call("Throw", {}, 3600s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), RpcCode::Internal);
  EXPECT_EQ(r.error().text(), "Internal error in RPC handler");
  auto s = channel_->streaming_call("svc", "ThrowMidStream", {}, 3600s);
  auto items = collect(s);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items[0].has_value() && items[1].has_value());
  ASSERT_FALSE(items[2].has_value());
  EXPECT_EQ(items[2].error().code(), RpcCode::Internal);
  // The exception's text stays in the server's log.
  auto logged = capture.find("RPC handler threw");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->field("error"), "handler broke");
  EXPECT_EQ(streams_running_, 0);
  EXPECT_TRUE(call("Echo", {4}).has_value());
}

// A burst past the concurrent-call cap (the server's, and the channel's) is queued on the client
// and served: every call naps a second on the server, so that the burst meets the cap.
TEST_F(RpcCalls, BurstPastTheCallCapIsQueuedAndServed) {
  constexpr int kCalls = 100;
  std::vector<std::optional<RpcResult<proto::Bytes>>> out(kCalls);
  for (int i = 0; i < kCalls; ++i)
    spawn(channel_->unary_call("svc", "Nap", {std::uint8_t(i)}, 60s), out[i]);
  for (int second = 0; second < 10; ++second) {
    settle();
    clock_.advance(1s);
  }
  settle();
  int served = 0;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(out[i].has_value()) << i;
    ASSERT_TRUE(out[i]->has_value()) << i << ": " << out[i]->error().text();
    served += **out[i] == proto::Bytes{std::uint8_t(i)};
  }
  EXPECT_EQ(served, kCalls);
  EXPECT_EQ(alice_->num_sessions_created, 1);
}

// Calls waiting for a slot keep their deadline; past the queue's bound a call is refused.
TEST_F(RpcCalls, QueuedCallsKeepTheirDeadlineAndTheQueueIsBounded) {
  std::vector<std::optional<RpcResult<proto::Bytes>>> running(kMaxConcurrentCalls);
  for (auto& r : running) spawn(channel_->unary_call("svc", "Slow", {}, 100s), r);
  settle();
  ASSERT_EQ(slow_started_, int(kMaxConcurrentCalls));
  std::vector<std::optional<RpcResult<proto::Bytes>>> queued(kMaxQueuedCalls);
  for (auto& q : queued) spawn(channel_->unary_call("svc", "Echo", {1}, 10s), q);
  settle();
  auto refused = call("Echo", {2}, 10s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), RpcCode::ResourceExhausted);
  EXPECT_EQ(refused.error().text(), "Too many calls waiting on the channel");
  clock_.advance(10s);
  settle();
  for (auto& q : queued) {
    ASSERT_TRUE(q.has_value());
    ASSERT_FALSE(q->has_value());
    EXPECT_EQ(q->error().text(), "Client deadline exceeded while waiting for a call slot");
  }
  EXPECT_FALSE(running[0].has_value());
  clock_.advance(90s);
  settle();
  for (auto& r : running) EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(call("Echo", {3}).has_value());
}

// A request that repeats the rpc-id of a running call, or of one that ended moments ago, is
// refused; the concurrent-call cap answers ResourceExhausted.
TEST_F(RpcCalls, ReplayAndCallCap) {
  std::optional<RpcResult<AcquiredSession>> acquired_out;
  spawn(channel_->acquire_session(), acquired_out);
  settle();
  ASSERT_TRUE(acquired_out && acquired_out->has_value());
  auto acquired = &**acquired_out;
  auto reg = acquired->pending->register_pending_response("fixed-id");
  RpcContext ctx = RpcContext::for_call(clock_, std::nullopt, std::nullopt);
  auto send = [&](std::string method) {
    auto sent = rt::block_on(io_, [&]() -> asio::awaitable<bool> {
      auto publishing = publish_on(acquired->session, bob_name_, {5},
                                   request_metadata(ctx, "svc", method, "fixed-id"));
      auto published = co_await std::move(publishing);
      co_return published.has_value();
    }());
    ASSERT_TRUE(sent);
  };
  auto next_code = [&]() -> std::optional<std::string> {
    for (int i = 0; i < 20; ++i) {
      settle();
      if (auto m = reg.responses.try_recv())
        return find_metadata(m->metadata, kCodeKey).value_or("none");
    }
    return std::nullopt;
  };
  send("Echo");
  EXPECT_EQ(next_code(), "none");  // the response
  EXPECT_EQ(next_code(), "0");     // its end-of-stream marker
  send("Echo");
  EXPECT_EQ(next_code(), "6");
  clock_.advance(options_.replay_window + 1s);
  send("Echo");
  EXPECT_EQ(next_code(), "none");
  EXPECT_EQ(next_code(), "0");
}

// Messages that are not requests, or requests without an rpc-id, a service or a method, are
// skipped without a reply.
TEST_F(RpcCalls, NonRequestsAreSkippedUnanswered) {
  log::ScopedCapture capture;
  std::optional<RpcResult<AcquiredSession>> acquired_out;
  spawn(channel_->acquire_session(), acquired_out);
  settle();
  ASSERT_TRUE(acquired_out && acquired_out->has_value());
  auto& acquired = **acquired_out;
  auto reg = acquired.pending->register_pending_response("r-1");
  const struct {
    const char* what;
    proto::MetadataMap metadata;
    const char* logged;
  } kCases[] = {
      {"no rpc-id",
       {{"kovarpc-dir", "req"}, {"service", "svc"}, {"method", "Echo"}},
       "Skipping message with missing or empty rpc-id"},
      {"empty rpc-id",
       {{"rpc-id", ""}, {"kovarpc-dir", "req"}, {"service", "svc"}, {"method", "Echo"}},
       "Skipping message with missing or empty rpc-id"},
      {"direction in capitals",
       {{"rpc-id", "r-1"}, {"kovarpc-dir", "REQ"}, {"service", "svc"}, {"method", "Echo"}},
       "Skipping server response (no pending stream)"},
      {"no direction",
       {{"rpc-id", "r-1"}, {"service", "svc"}, {"method", "Echo"}},
       "Skipping server response (no pending stream)"},
      {"empty method",
       {{"rpc-id", "r-1"}, {"kovarpc-dir", "req"}, {"service", "svc"}, {"method", ""}},
       "Skipping message missing service or method key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    auto sent = rt::block_on(io_, [&]() -> asio::awaitable<bool> {
      auto publishing = publish_on(acquired.session, bob_name_, {1}, c.metadata);
      auto published = co_await std::move(publishing);
      co_return published.has_value();
    }());
    ASSERT_TRUE(sent);
    settle();
    EXPECT_EQ(capture.count(log::Level::Trace, c.logged), 1u);
    EXPECT_EQ(reg.responses.try_recv().error(), rt::TryRecvError::Empty);
  }
}

class RpcCallCap : public RpcCalls {
 protected:
  void SetUp() override {
    options_.max_calls_per_session = 1;
    RpcCalls::SetUp();
  }
};

// A session whose answers can no longer be delivered (its caller has gone, so nothing is
// acknowledged) does not hold the server's shutdown for longer than the close timeout: the
// calls still waiting for their "Server shutting down" answer to be delivered end with the
// session's close, within the same timeout, rather than one timeout after another.
class RpcShortClose : public RpcCalls {
 protected:
  void SetUp() override {
    options_.close_timeout = 2s;
    RpcCalls::SetUp();
  }
};

TEST_F(RpcShortClose, AnUndeliverableAnswerHoldsTheShutdownOneCloseTimeoutAtMost) {
  std::optional<RpcResult<proto::Bytes>> out;
  spawn(channel_->unary_call("svc", "Slow", {}, 60s), out);
  settle();
  ASSERT_EQ(slow_started_, 1);
  // The caller's sessions go: nothing bob sends on the call's session is acknowledged again.
  channel_.reset();
  rt::block_on(io_, [this]() -> asio::awaitable<void> {
    auto closing = alice_->session_layer()->shutdown(100ms);
    co_await std::move(closing);
  }());
  std::optional<bool> down;
  start_shutdown(down);
  settle();
  for (int i = 0; i < 21 && !down; ++i) {
    clock_.advance(100ms);
    settle();
  }
  EXPECT_TRUE(down.has_value()) << "the shutdown outlived its close timeout";
  EXPECT_EQ(slow_running_, 0);
  // The rest of the shutdown, for a test that fails above.
  for (int i = 0; i < 100 && !down; ++i) {
    clock_.advance(100ms);
    settle();
  }
  ASSERT_TRUE(down.has_value());
}

// A caller's sessions past its limit: their first request is refused with the reason and the
// session closed, while the sessions it holds are served on. (The limit is made 2 here so that
// the test opens three sessions, not the default's 129.)
class RpcSessionCap : public RpcCalls {
 protected:
  void SetUp() override {
    options_.max_sessions_per_caller = 2;
    RpcCalls::SetUp();
  }
  RpcResult<proto::Bytes> call_on(RpcChannel& channel, proto::Bytes req) {
    std::optional<RpcResult<proto::Bytes>> out;
    spawn(channel.unary_call("svc", "Echo", std::move(req), 30s), out);
    for (int i = 0; i < 200 && !out; ++i) settle();
    if (!out) return std::unexpected(RpcError::rpc(RpcCode::Unknown, "no result"));
    return std::move(*out);
  }
};

TEST_F(RpcSessionCap, ACallerPastItsSessionsIsRefused) {
  EXPECT_EQ(ServerOptions{}.max_sessions_per_caller, kDefaultMaxSessionsPerCaller);
  log::ScopedCapture capture;
  auto second = std::make_optional(RpcChannel::create(alice_, bob_name_, std::nullopt));
  auto third = RpcChannel::create(alice_, bob_name_, std::nullopt);
  ASSERT_TRUE(call("Echo", {1}).has_value());
  ASSERT_TRUE(call_on(*second, {2}).has_value());
  auto refused = call_on(third, {3});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), RpcCode::ResourceExhausted);
  EXPECT_EQ(refused.error().message(), "Too many sessions from this caller (at most 2 at once)");
  EXPECT_EQ(capture.count(log::Level::Warn, "Refusing a session over the per-caller session limit"),
            1u);
  // The first two are served on as before.
  EXPECT_TRUE(call("Echo", {4}).has_value());
  EXPECT_TRUE(call_on(*second, {5}).has_value());
}

// A dropped stream frees its server slot at once.
TEST_F(RpcCallCap, DroppedStreamFreesItsSlot) {
  {
    auto s = channel_->streaming_call("svc", "Count", {255});
    ASSERT_EQ(collect(s, 1).size(), 1u);
  }
  settle();
  auto r = call("Echo", {1});
  ASSERT_TRUE(r.has_value()) << r.error().text();
}

TEST_F(RpcCallCap, SecondCallOnTheSessionIsRefused) {
  std::optional<RpcResult<proto::Bytes>> slow;
  spawn(channel_->unary_call("svc", "Slow", {}, 60s), slow);
  settle();
  auto r = call("Echo", {1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), RpcCode::ResourceExhausted);
  clock_.advance(60s);
  settle();
}

TEST_F(TwoApps, SessionWrapperReceivesClosesAndTimesOut) {
  log::ScopedCapture capture;
  session::SessionConfig sc;
  sc.session_type = proto::SessionType::PointToPoint;
  sc.interval = 1s;
  sc.max_retries = 5;
  auto mine = alice_->session_layer()->insert_session(sc, alice_name_, bob_name_, bob_name_, 9);
  auto theirs = bob_->session_layer()->insert_session(sc, bob_name_, alice_name_, alice_name_, 9);
  ASSERT_TRUE(mine && theirs);
  auto sender = theirs->controller.lock();
  auto wrapper = SessionWrapper::create(std::move(*mine));
  ASSERT_TRUE(wrapper.has_value());
  auto send = [&](proto::Bytes b) {
    auto ok = rt::block_on(io_, [&]() -> asio::awaitable<bool> {
      auto publishing = publish_on(sender, alice_name_, std::move(b), {{"k", "v"}});
      auto published = co_await std::move(publishing);
      co_return published.has_value();
    }());
    ASSERT_TRUE(ok);
    settle();
  };
  using Got = session::SessionResult<ReceivedMessage>;
  auto receive = [&](std::optional<rt::Duration> timeout, rt::Duration advance) {
    std::optional<Got> got;
    spawn(wrapper->recv(clock_, timeout), got);
    settle();
    if (!got && advance > rt::Duration::zero()) {
      clock_.advance(advance);
      settle();
    }
    return got;
  };
  send({7});
  auto first = receive(0s, 0s);  // queued: a zero timeout still takes it
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->payload, proto::Bytes{7});
  EXPECT_EQ((*first)->metadata.at("k"), "v");
  auto timed_out = receive(2s, 2s);
  ASSERT_TRUE(timed_out && !timed_out->has_value());
  EXPECT_TRUE(timed_out->error().is<session::SessionError::ReceiveTimeout>());
  send({8});
  auto later = receive(std::nullopt, 0s);
  ASSERT_TRUE(later && later->has_value());
  EXPECT_EQ((*later)->payload, proto::Bytes{8});
  // Closed: deleted from the layer, then every receive reports the end.
  auto closed = rt::block_on(io_, [&]() -> asio::awaitable<bool> {
    auto closing = wrapper->close(*alice_);
    auto r = co_await std::move(closing);
    co_return r.has_value();
  }());
  EXPECT_TRUE(closed);
  settle();
  auto after = receive(std::nullopt, 0s);
  ASSERT_TRUE(after && !after->has_value());
  EXPECT_TRUE(after->error().is<session::SessionError::SessionClosed>());
  // Closing a session that already ended (its peer ended it) is the normal end: it succeeds,
  // with nothing above DEBUG.
  auto again = rt::block_on(io_, [&]() -> asio::awaitable<bool> {
    auto closing = wrapper->close(*alice_);
    auto r = co_await std::move(closing);
    co_return r.has_value();
  }());
  EXPECT_TRUE(again);
  EXPECT_FALSE(capture.find("Failed to delete session"));
  auto ended_before = capture.find("Session already ended");
  ASSERT_TRUE(ended_before.has_value());
  EXPECT_EQ(ended_before->level, log::Level::Debug);

  // A session whose processing ends by itself (here: drained) ends the wait too.
  auto other = alice_->session_layer()->insert_session(sc, alice_name_, bob_name_, bob_name_, 10);
  ASSERT_TRUE(other.has_value());
  auto controller = other->controller.lock();
  auto drained = SessionWrapper::create(std::move(*other));
  ASSERT_TRUE(drained.has_value());
  std::optional<Got> ended;
  spawn(drained->recv(clock_), ended);
  settle();
  EXPECT_FALSE(ended.has_value());
  session::CommandSender commands = controller->tx_session();
  ASSERT_TRUE(commands.try_send(session::SessionMessage::StartDrain{1s}).has_value());
  for (int i = 0; i < 5 && !ended; ++i) {
    clock_.advance(kLivenessCheck);
    settle();
  }
  ASSERT_TRUE(ended.has_value());
  ASSERT_FALSE(ended->has_value());
  EXPECT_TRUE(ended->error().is<session::SessionError::SessionClosed>());
}

TEST_F(TwoApps, ServerRunEndsOnlyWhenItsChannelCloses) {
  auto [tx, rx] = rt::bounded_channel<session::AppNotice>(session::kAppNotifyCapacity);
  auto source = std::make_shared<NotificationSource>(std::move(rx));
  RpcServer server(bob_, bob_name_, std::nullopt, source);
  std::optional<RpcResult<void>> served;
  spawn(server.serve(), served);
  settle();
  std::optional<RpcResult<void>> second;
  spawn(server.serve(), second);
  settle();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error().text(), "server already running");
  // A session error is logged and the server goes on.
  (void)tx.try_send(session::AppNotice(std::unexpected(session::SessionError::SessionClosed{})));
  settle();
  EXPECT_FALSE(served.has_value());
  { auto gone = std::move(tx); }
  settle();
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(served->has_value());
  EXPECT_EQ(served->error().text(), "notification channel closed");
}

TEST_F(TwoApps, SubscribeFailureEndsTheRun) {
  log::ScopedCapture capture;
  bob_->fail_subscribe = true;
  RpcServer server(bob_, bob_name_, std::nullopt, bob_->source());
  std::optional<RpcResult<void>> first;
  spawn(server.serve(), first);
  settle();
  ASSERT_TRUE(first.has_value());
  auto& r = *first;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "Failed to subscribe to " + bob_name_.to_string() + ": subscription refused");
  bob_->fail_subscribe = false;
  // The source came back: the next run starts.
  std::optional<RpcResult<void>> served;
  spawn(server.serve(), served);
  settle();
  EXPECT_FALSE(served.has_value());
  rt::block_on(io_, server.shutdown());
  settle();
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(served->has_value());
  EXPECT_EQ(capture.count(log::Level::Info,
                          "Server received drain signal, waiting for 0 tasks to complete"),
            1u);
  EXPECT_EQ(capture.count(log::Level::Info, "All session tasks completed successfully"), 1u);
  EXPECT_EQ(capture.count(log::Level::Debug, "Server shutdown complete, ready to restart"), 1u);
}

}  // namespace
}  // namespace parlanx::fabric::rpc
