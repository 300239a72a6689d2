// The fabric's tracing set-up: the formatter switches, and the spans of the fabric's operations
// and tasks, exported as a trace while two services serve a KOVARPC call between their
// applications.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fabric/service/tracing.h"
#include "log/capture.h"
#include "rpc_pair.h"
#include "telemetry/bridge.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(TracingSetup, FormatterSwitches) {
  TracingConfiguration config;
  const log::LineFormat defaults = tracing_line_format(config, true);
  EXPECT_TRUE(defaults.color);
  EXPECT_TRUE(defaults.thread_names) << "on by default";
  EXPECT_FALSE(defaults.thread_ids);
  EXPECT_TRUE(defaults.line_numbers);
  config.display_thread_names = false;
  config.display_thread_ids = true;
  const log::LineFormat switched = tracing_line_format(config, false);
  EXPECT_FALSE(switched.thread_names);
  EXPECT_TRUE(switched.thread_ids);
}

// Keeps every span it is given.
class KeptSpans final : public telemetry::SpanExporter {
 public:
  asio::awaitable<bool> export_batch(std::vector<telemetry::SpanData> batch) override {
    std::lock_guard lock(mu);
    for (auto& s : batch) spans.push_back(std::move(s));
    co_return true;
  }
  asio::awaitable<void> shutdown() override { co_return; }
  std::mutex mu;
  std::vector<telemetry::SpanData> spans;
};

// Two services traced from their start: the filter lets the fabric's info spans through, and
// the session loops' debug ones.
class NamedSpans : public RpcPair {
 protected:
  NamedSpans() { tracer_->attach(processor_); }

  void register_methods() override {
    server_->register_unary(
        "echo", "Say",
        [](proto::Bytes p, rpc::RpcContext) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
          co_return p;
        });
  }

  // The services and their applications are gone: every span has ended, and is exported.
  void TearDown() override {
    RpcPair::TearDown();
    io_.run(processor_->shutdown(5s));
    expect_the_named_spans();
  }

  // expect_the_named_spans: each operation and task named below is a span, under its parent.
  void expect_the_named_spans() {
    std::map<std::string, std::vector<const telemetry::SpanData*>> by_name;
    std::map<telemetry::SpanId, const telemetry::SpanData*> by_id;
    for (const auto& s : exported_->spans) {
      by_name[s.name].push_back(&s);
      by_id[s.context.span_id] = &s;
    }
    auto parents_of = [&](const std::string& name) {
      std::set<std::string> out;
      for (const auto* s : by_name[name]) {
        auto it = s->parent_span_id ? by_id.find(*s->parent_span_id) : by_id.end();
        out.insert(it == by_id.end() ? "-" : it->second->name);
      }
      return out;
    };
    const std::map<std::string, std::set<std::string>> kParents = {
        {"run", {"-"}},
        {"run_server", {"run"}},
        {"connect", {"-"}},
        {"create_app_with_direction", {"-"}},
        {"create_app_with_direction_and_persistence", {"create_app_with_direction"}},
        {"process_messages", {"create_app_with_direction_and_persistence"}},
        {"listen_from_sessions", {"create_app_with_direction_and_persistence"}},
        {"create_session", {"-"}},
        {"handle_message_from_kova", {"process_messages"}},
    };
    for (const auto& [name, parents] : kParents) {
      SCOPED_TRACE(name);
      EXPECT_EQ(parents_of(name), parents);
    }
    EXPECT_FALSE(by_name["session_controller_processing_loop"].empty());
  }

  log::ScopedCapture capture_{
      log::Filter::from_spec("info,kova_session::session_controller=debug", nullptr)};
  std::shared_ptr<KeptSpans> exported_ = std::make_shared<KeptSpans>();
  std::shared_ptr<telemetry::TracerProvider> tracer_ = std::make_shared<telemetry::TracerProvider>(
      telemetry::Resource{}, "t", telemetry::Sampler(1.0), rt::system_clock());
  std::shared_ptr<telemetry::BatchSpanProcessor> processor_ =
      std::make_shared<telemetry::BatchSpanProcessor>(io_.executor(), rt::system_clock(), exported_,
                                                      telemetry::BatchOptions{});
  log::ScopedBridge bridge_{std::make_shared<telemetry::Bridge>(tracer_, nullptr)};
};

TEST_F(NamedSpans, TheFabricsOperationsAndTasksAreExportedAsSpans) {
  channel_.emplace(
      rpc::RpcChannel::create(std::make_shared<AppRpc>(caller_->app), callee_->app->name(), conn_));
  auto said = io_.run(channel_->unary_call("echo", "Say", {1, 2}, 10s, {}));
  ASSERT_TRUE(said.has_value()) << said.error().text();
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
