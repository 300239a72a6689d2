// Tasks and operations inside log spans: a task's events carry its own span however often it is
// resumed and whoever resumes it, an operation in a span inside it carries both, a cancelled
// operation still ends, and a span the filter turns off leaves the task as it was.
#include "rt/span.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "log/capture.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "rt/task_scope.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace parlanx::rt {
namespace {

std::shared_ptr<const log::Span> span_of(log::Level level, std::string who) {
  return std::make_shared<const log::Span>(level, "t", who, log::Fields{{"task", who}});
}

// The events of one message, each as the values of its "task" and "step" fields.
std::vector<std::string> fields_of(const log::ScopedCapture& capture, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (e.message != message) continue;
    std::string seen;
    for (const auto& f : e.fields) seen += (seen.empty() ? "" : ",") + f.key + "=" + f.value;
    out.push_back(seen);
  }
  return out;
}

asio::awaitable<void> step(Receiver<int>& rx) {
  auto receiving = rx.recv();
  auto got = co_await std::move(receiving);
  log::info("t", "step took", {{"value", got.value_or(-1)}});
}

// The reader takes three items, the third inside a span of its own; the writer's sends resume
// it from the writer's own resumptions.
asio::awaitable<void> reader(Receiver<int> rx) {
  for (int i = 0; i < 2; ++i) {
    auto receiving = rx.recv();
    (void)co_await std::move(receiving);
    log::info("t", "read");
  }
  auto span =
      std::make_shared<const log::Span>(log::Level::Info, "t", "step", log::Fields{{"step", 3}});
  auto stepping = in_span(std::move(span), step(rx));
  co_await std::move(stepping);
  log::info("t", "read");
}

asio::awaitable<void> writer(Sender<int> tx) {
  for (int i = 0; i < 3; ++i) {
    auto sending = tx.send(i);
    (void)co_await std::move(sending);
    log::info("t", "wrote");
  }
}

TEST(InSpan, EachTaskKeepsItsOwnSpanAcrossResumptions) {
  log::ScopedCapture capture(log::Filter::from_spec("info", nullptr));
  Runtime runtime(2);
  TaskScope scope(runtime.executor(), runtime.clock(), "span test");
  auto [tx, rx] = bounded_channel<int>(1);
  scope.spawn(in_span(span_of(log::Level::Info, "reader"), reader(std::move(rx))), "reader");
  scope.spawn(in_span(span_of(log::Level::Info, "writer"), writer(std::move(tx))), "writer");
  runtime.block_on(scope.shutdown(10s));
  EXPECT_EQ(fields_of(capture, "read"), (std::vector<std::string>(3, "task=reader")));
  EXPECT_EQ(fields_of(capture, "wrote"), (std::vector<std::string>(3, "task=writer")));
  EXPECT_EQ(fields_of(capture, "step took"),
            (std::vector<std::string>{"task=reader,step=3,value=2"}));
}

// The caller's cancellation reaches the operation inside its span, which ends.
TEST(InSpan, CancellingTheCallerEndsTheOperation) {
  log::ScopedCapture capture(log::Filter::from_spec("info", nullptr));
  asio::io_context ctx;
  VirtualClock clock(ctx);
  auto [tx, rx] = bounded_channel<int>(1);
  bool timed_out = false;
  auto waiting = [](Receiver<int>& rx) -> asio::awaitable<void> {
    auto receiving = rx.recv();
    (void)co_await std::move(receiving);
    log::info("t", "never");
  };
  struct Ended {};
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto ev =
            co_await select(named<Ended>(in_span(span_of(log::Level::Info, "waiter"), waiting(rx))),
                            clock.sleep(1s));
        timed_out = std::holds_alternative<Elapsed>(ev);
        done = true;
      },
      asio::detached);
  clock.run_until_idle();
  EXPECT_FALSE(done);
  clock.advance(1s);
  clock.run_until_idle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(capture.count(log::Level::Info, "never"), 0u);
  (void)tx;
}

// A span the filter turns off costs the task nothing: its events carry no span.
TEST(InSpan, ADisabledSpanLeavesTheTaskAsItIs) {
  log::ScopedCapture capture(log::Filter::from_spec("info", nullptr));
  asio::io_context ctx;
  auto [tx, rx] = bounded_channel<int>(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  block_on(ctx, in_span(span_of(log::Level::Debug, "reader"), reader(std::move(rx))));
  EXPECT_EQ(fields_of(capture, "read"), (std::vector<std::string>(3, "")));
  EXPECT_EQ(fields_of(capture, "step took"), (std::vector<std::string>{"step=3,value=2"}));
}

}  // namespace
}  // namespace parlanx::rt
