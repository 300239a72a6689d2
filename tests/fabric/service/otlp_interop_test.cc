// OpenTelemetry export against a collector nobody here wrote: interop/otlp/collector.mjs, a
// grpc-js server that decodes what arrives with the OTLP classes the OpenTelemetry project
// publishes. A KOVARPC call goes between applications of two fabric services on loopback, traced:
// the caller's span travels as a W3C traceparent in the call's metadata and the callee's span
// continues it; the callee emits a metric event. A collector that is down or refuses costs the
// call nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/asio/ip/tcp.hpp>

#include "common/json/document.h"
#include "log/capture.h"
#include "rpc_pair.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "telemetry/pipeline.h"

namespace parlanx::fabric::service::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kCollectorDir = PARLANX_SOURCE_DIR "/interop/otlp";

// The collector peer, and the requests it has printed. With `tls_dir` it serves TLS with the
// server certificate made there.
struct Collector {
  explicit Collector(bool refuse, std::optional<std::filesystem::path> tls_dir = std::nullopt) {
    std::vector<std::string> argv{"node", "collector.mjs"};
    if (refuse) argv.push_back("--refuse");
    if (tls_dir) argv.insert(argv.end(), {"--tls", tls_dir->string()});
    proc.emplace(argv, kCollectorDir);
    auto line = proc->next_line(20s);
    if (!line || !line->starts_with("LISTENING ")) {
      ADD_FAILURE() << "collector did not start: " << line.value_or("no output");
      return;
    }
    endpoint = (tls_dir ? "https://127.0.0.1:" : "http://127.0.0.1:") + line->substr(10);
  }
  // next gives the next request of `kind` ("TRACES" or "METRICS") that `wanted` accepts.
  std::optional<nlohmann::json> next(std::string_view kind,
                                     const std::function<bool(const nlohmann::json&)>& wanted,
                                     std::chrono::milliseconds timeout) {
    const auto until = Steady::now() + timeout;
    while (Steady::now() < until) {
      auto line = proc->next_line(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()));
      if (!line) break;
      if (!line->starts_with(std::string(kind) + " ")) continue;
      auto json = nlohmann::json::parse(line->substr(kind.size() + 1));
      if (wanted(json)) return json;
    }
    return std::nullopt;
  }
  std::optional<test_support::Process> proc;
  std::string endpoint;
};

// The spans of a trace request, each with the resource it came under.
std::vector<std::pair<nlohmann::json, nlohmann::json>> spans_of(const nlohmann::json& request) {
  std::vector<std::pair<nlohmann::json, nlohmann::json>> out;
  for (const auto& rs : request.value("resourceSpans", nlohmann::json::array()))
    for (const auto& ss : rs.value("scopeSpans", nlohmann::json::array()))
      for (const auto& span : ss.value("spans", nlohmann::json::array()))
        out.emplace_back(rs.value("resource", nlohmann::json::object()), span);
  return out;
}

std::string attribute(const nlohmann::json& holder, const std::string& key) {
  for (const auto& kv : holder.value("attributes", nlohmann::json::array()))
    if (kv.value("key", "") == key) return kv["value"].value("stringValue", "");
  return "";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class OtlpInterop : public RpcPair {
 protected:
  void SetUp() override {
    RpcPair::SetUp();
    if (HasFatalFailure()) return;
    channel_.emplace(rpc::RpcChannel::create(std::make_shared<AppRpc>(caller_->app),
                                             callee_->app->name(), conn_));
    ASSERT_TRUE(call().has_value()) << "the session is up before anything is measured";
  }

  // The callee continues the caller's trace in a span of its own and counts the call.
  void register_methods() override {
    server_->register_unary(
        "echo", "Say",
        [this](proto::Bytes p,
               rpc::RpcContext ctx) -> asio::awaitable<rpc::RpcResult<proto::Bytes>> {
          {
            std::lock_guard lock(mu_);
            received_traceparent_ = rpc::find_metadata(ctx.metadata, "traceparent").value_or("");
            metric_emitted_ = Steady::now();
          }
          const telemetry::Metadata carried(ctx.metadata.begin(), ctx.metadata.end());
          telemetry::RemoteParent parent(telemetry::extract_trace_context(carried));
          log::Span span(log::Level::Info, "kova_service", "echo answer", {{"method", "Say"}});
          auto in = span.enter();
          log::info("kova_service", "echo answered", {{"monotonic_counter.echo_answers", 1}});
          co_return p;
        });
  }

  // call makes one traced call: the caller's span is entered while the context is injected.
  rpc::RpcResult<proto::Bytes> call(std::optional<telemetry::SpanContext>* caller = nullptr) {
    log::Span span(log::Level::Info, "kova_service", "fabric call", {{"service", "echo"}});
    telemetry::Metadata carrier;
    {
      auto in = span.enter();
      telemetry::inject_trace_context(carrier);
    }
    proto::MetadataMap metadata(carrier.begin(), carrier.end());
    if (caller) *caller = telemetry::span_context(span);
    return io_.run(channel_->unary_call("echo", "Say", {1, 2}, 10s, std::move(metadata)));
  }

  // timed_calls: the wall time of each of `n` calls, in milliseconds.
  std::vector<double> timed_calls(int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      const auto start = Steady::now();
      auto said = call();
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      EXPECT_TRUE(said.has_value());
    }
    return ms;
  }

  // build_opentelemetry: the export to `endpoint`, metrics every second, on the services'
  // executor.
  std::expected<telemetry::OpenTelemetryPipeline, telemetry::TracingSetupError> build_opentelemetry(
      std::string endpoint) {
    telemetry::OpenTelemetryConfig config;
    config.enabled = true;
    config.endpoint = std::move(endpoint);
    config.service_name = "otlp-interop";
    config.environment = "test";
    config.metrics_interval_secs = 1;
    return telemetry::build_opentelemetry(config, io_.executor(), rt::system_clock());
  }

  // traced_call_arrives: one traced call, flushed; whether both of its spans reach `collector`.
  bool traced_call_arrives(Collector& collector, telemetry::TracingGuard& guard) {
    std::optional<telemetry::SpanContext> caller;
    auto said = call(&caller);
    EXPECT_TRUE(said.has_value());
    if (!said || !caller) return false;
    EXPECT_TRUE(io_.run(guard.force_flush()));
    const std::string trace_hex = telemetry::format_traceparent(*caller).substr(3, 32);
    std::set<std::string> names;
    collector.next(
        "TRACES",
        [&](const nlohmann::json& r) {
          for (const auto& [res, span] : spans_of(r))
            if (span.value("traceId", "") == trace_hex) names.insert(span.value("name", ""));
          return names.size() == 2;
        },
        10s);
    return names == std::set<std::string>{"fabric call", "echo answer"};
  }

  std::mutex mu_;
  std::string received_traceparent_;
  Steady::time_point metric_emitted_;
};

TEST_F(OtlpInterop, ATracedCallArrivesWithItsResourceParentsAndMetric) {
  Collector collector(false);
  ASSERT_FALSE(collector.endpoint.empty());
  log::ScopedCapture capture;
  auto pipeline = build_opentelemetry(collector.endpoint);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().text();
  log::ScopedBridge bridge(pipeline->bridge);

  std::optional<telemetry::SpanContext> caller;
  auto said = call(&caller);
  ASSERT_TRUE(said.has_value()) << said.error().text();
  ASSERT_TRUE(caller.has_value());
  Steady::time_point emitted;
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(received_traceparent_, telemetry::format_traceparent(*caller)) << "W3C traceparent";
    emitted = metric_emitted_;
  }

  // The metric event reaches the collector within one interval (1 s) of being emitted.
  auto metrics = collector.next(
      "METRICS",
      [](const nlohmann::json& r) {
        return r.dump().find("\"echo_answers\"") != std::string::npos;
      },
      5s);
  const double metric_ms =
      std::chrono::duration<double, std::milli>(Steady::now() - emitted).count();
  ASSERT_TRUE(metrics.has_value()) << collector.proc->transcript();
  EXPECT_LT(metric_ms, 1000 + 500) << "more than one interval";
  std::cout << "metric event to collector: " << metric_ms << " ms (interval 1000 ms)\n";
  const auto& metric = (*metrics)["resourceMetrics"][0]["scopeMetrics"][0]["metrics"];
  const auto found = std::find_if(metric.begin(), metric.end(), [](const nlohmann::json& m) {
    return m.value("name", "") == "echo_answers";
  });
  ASSERT_NE(found, metric.end());
  EXPECT_TRUE((*found)["sum"].value("isMonotonic", false));
  EXPECT_EQ((*found)["sum"]["dataPoints"][0].value("asInt", ""), "1");

  // Both spans arrive: the same trace, the callee's span a child of the caller's.
  ASSERT_TRUE(io_.run(pipeline->guard.force_flush()));
  std::optional<nlohmann::json> caller_span, callee_span, resource;
  const std::string trace_hex = telemetry::format_traceparent(*caller).substr(3, 32);
  const std::string span_hex = telemetry::format_traceparent(*caller).substr(36, 16);
  collector.next(
      "TRACES",
      [&](const nlohmann::json& r) {
        for (const auto& [res, span] : spans_of(r)) {
          if (span.value("traceId", "") != trace_hex) continue;
          if (span.value("name", "") == "fabric call") caller_span = span;
          if (span.value("name", "") == "echo answer") callee_span = span;
          resource = res;
        }
        return caller_span && callee_span;
      },
      10s);
  ASSERT_TRUE(caller_span && callee_span) << collector.proc->transcript();
  EXPECT_EQ(caller_span->value("spanId", ""), span_hex);
  EXPECT_EQ(caller_span->value("parentSpanId", ""), "") << "the caller's span begins the trace";
  EXPECT_EQ(callee_span->value("parentSpanId", ""), span_hex);
  EXPECT_EQ(attribute(*callee_span, "method"), "Say");
  EXPECT_EQ(callee_span->value("events", nlohmann::json::array())[0].value("name", ""),
            "echo answered");
  EXPECT_EQ(attribute(*resource, "service.name"), "otlp-interop");
  EXPECT_EQ(attribute(*resource, "service.version"), "v0.1.0");
  EXPECT_EQ(attribute(*resource, "deployment.environment.name"), "test");
  EXPECT_EQ(
      capture.count(log::Level::Warn, "OpenTelemetry export failed, dropping what it carried"), 0u);
  io_.run(pipeline->guard.shutdown());
}

// A collector behind TLS takes the export when the system's trust anchors vouch for its
// certificate (SSL_CERT_FILE names them here), and never sees it when they do not: the failure
// is told, with the reason.
TEST_F(OtlpInterop, ATlsCollectorIsReachedWithTheSystemsTrustAnchors) {
  Collector collector(false, pki_->path());
  ASSERT_TRUE(collector.endpoint.starts_with("https://"));
  log::ScopedCapture capture;
  const std::string_view kFailed = "OpenTelemetry export failed, dropping what it carried";
  {
    test_support::ScopedEnv env("SSL_CERT_FILE", (pki_->path() / "ca.crt").string());
    auto pipeline = build_opentelemetry(collector.endpoint);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().text();
    {
      log::ScopedBridge bridge(pipeline->bridge);
      EXPECT_TRUE(traced_call_arrives(collector, pipeline->guard)) << collector.proc->transcript();
    }
    io_.run(pipeline->guard.shutdown());
    EXPECT_EQ(capture.count(log::Level::Warn, kFailed), 0u);
  }
  {
    test_support::ScopedEnv env("SSL_CERT_FILE", (pki_->path() / "other_ca.crt").string());
    auto pipeline = build_opentelemetry(collector.endpoint);
    ASSERT_TRUE(pipeline.has_value());
    {
      log::ScopedBridge bridge(pipeline->bridge);
      auto said = call();
      ASSERT_TRUE(said.has_value());
      EXPECT_TRUE(io_.run(pipeline->guard.force_flush()));
    }
    io_.run(pipeline->guard.shutdown());
    auto told = capture.find(kFailed);
    ASSERT_TRUE(told.has_value()) << "an untrusted collector is told";
    EXPECT_EQ(told->field("signal"), "traces");
    EXPECT_NE(told->field("error").value_or("").find("certificate"), std::string::npos)
        << told->field("error").value_or("");
  }
}

// Calls take as long with export to a collector that is down, or that refuses every export, as
// with one that takes them; the failures are told once, and the guard still shuts down at once.
TEST_F(OtlpInterop, ACollectorDownOrRefusingLeavesTheCallsTimingUnchanged) {
  constexpr int kCalls = 40;
  log::ScopedCapture capture;
  const double without = median(timed_calls(kCalls));

  // A port nothing listens on.
  std::string down;
  {
    asio::io_context ctx;
    asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    down = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  }
  Collector taking(false), refusing(true);
  ASSERT_FALSE(taking.endpoint.empty());
  ASSERT_FALSE(refusing.endpoint.empty());
  const std::string_view kFailed = "OpenTelemetry export failed, dropping what it carried";
  struct Measured {
    double median_ms = 0;
    std::size_t told = 0;
  };
  // The median call with export to `endpoint`; the guard must shut down at once.
  auto measure = [&](const std::string& name, const std::string& endpoint) -> Measured {
    capture.clear();
    auto pipeline = build_opentelemetry(endpoint);
    EXPECT_TRUE(pipeline.has_value());
    if (!pipeline) return {};
    double with;
    {
      log::ScopedBridge bridge(pipeline->bridge);
      with = median(timed_calls(kCalls));
      EXPECT_TRUE(io_.run(pipeline->guard.force_flush()));
    }
    const auto start = Steady::now();
    io_.run(pipeline->guard.shutdown());
    const double shutdown_ms =
        std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    std::cout << "collector " << name << ": median call " << with << " ms (" << without
              << " ms without export); guard shutdown " << shutdown_ms << " ms\n";
    EXPECT_LT(shutdown_ms, 2000.0);
    return {with, capture.count(log::Level::Warn, kFailed)};
  };

  const Measured up = measure("up", taking.endpoint);
  EXPECT_EQ(up.told, 0u);
  for (const auto& [name, endpoint] :
       {std::pair<std::string, std::string>{"down", down}, {"refusing", refusing.endpoint}}) {
    SCOPED_TRACE(name);
    const Measured failing = measure(name, endpoint);
    EXPECT_GE(failing.told, 1u);
    EXPECT_LE(failing.told, 2u) << "at most one line per signal";
    // Another program busy on a small machine can slow one round of calls: a slowdown the
    // failing collector causes shows again in each of three rounds beside a healthy one.
    bool unchanged = failing.median_ms < up.median_ms * 1.25 + 2.0;
    for (int round = 0; round < 2 && !unchanged; ++round) {
      const double healthy = measure("up", taking.endpoint).median_ms;
      unchanged = measure(name, endpoint).median_ms < healthy * 1.25 + 2.0;
    }
    EXPECT_TRUE(unchanged) << "the failing collector slowed the calls";
  }
}

}  // namespace
}  // namespace parlanx::fabric::service::testing
