/*
 * Encodes spans and metric snapshots as OTLP protobuf requests and sends them to a collector with
 * unary gRPC calls. A factory checks the endpoint and builds the connector, then makes an exporter
 * that pairs one encoder with one method path. Each batch is serialized first and then handed to
 * the exporter's own client, which opens its channel on the first call and reuses it until
 * shutdown. Failures to connect or to call go through the rate-limited report and come back as
 * false.
 */
#include "telemetry/otlp.h"

#include <charconv>

#include "net/connector.h"
#include "net/grpc/client.h"
#include "net/tls/context.h"
#include "otlp/metrics_service.pb.h"
#include "otlp/trace_service.pb.h"

namespace parlanx::telemetry {

namespace asio = boost::asio;
namespace pb_common = opentelemetry::proto::common::v1;
namespace pb_trace = opentelemetry::proto::trace::v1;
namespace pb_metrics = opentelemetry::proto::metrics::v1;

namespace {

// value_kind has already parsed the whole text as the chosen type, so the from_chars results need
// no check here. The two functions must keep accepting the same syntax.
void set_value(pb_common::AnyValue& out, const std::string& value) {
  switch (value_kind(value)) {
    case ValueKind::Int: {
      std::int64_t i = 0;
      std::from_chars(value.data(), value.data() + value.size(), i);
      out.set_int_value(i);
      return;
    }
    case ValueKind::Double: {
      double d = 0;
      std::from_chars(value.data(), value.data() + value.size(), d);
      out.set_double_value(d);
      return;
    }
    case ValueKind::Bool:
      out.set_bool_value(value == "true");
      return;
    case ValueKind::Text:
      out.set_string_value(value);
      return;
  }
}

template <class Repeated>
void add_attributes(Repeated& out, const std::vector<log::Field>& fields) {
  for (const auto& f : fields) {
    auto* kv = out.Add();
    kv->set_key(f.key);
    set_value(*kv->mutable_value(), f.value);
  }
}

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& id) {
  // The id goes out as raw bytes, not hex text. The explicit length N keeps zero bytes, which
  // would otherwise end the string early.
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void fill_resource(opentelemetry::proto::resource::v1::Resource& out, const Resource& resource) {
  add_attributes(*out.mutable_attributes(), resource.attributes);
}

// The channel to the collector, opened when an export needs it, through `connector` (TLS for
// an https:// endpoint).
class OtlpClient {
 public:
  // failures_ reads options_.report_every, since the options parameter has been moved from by
  // then. This relies on options_ being declared before failures_, as members are built in
  // declaration order.
  OtlpClient(std::shared_ptr<net::Connector> connector, rt::Clock& clock, OtlpOptions options,
             const char* signal)
      : connector_(std::move(connector)),
        clock_(clock),
        options_(std::move(options)),
        failures_(clock, signal, options_.report_every) {}

  // call sends one Export request; false (reported) when it did not go through.
  asio::awaitable<bool> call(std::string path, std::string body) {
    // The channel is looked for before the connect suspends and stored after it, so calls on one
    // client are expected to come one at a time. A failed connect leaves channel_ empty, and the
    // next call tries again.
    if (!channel_) {
      net::grpc::ChannelOptions opts;
      opts.connect_timeout = options_.connect_timeout;
      opts.clock = &clock_;
      auto connecting = net::grpc::Channel::connect(connector_, options_.endpoint, std::move(opts));
      auto channel = co_await std::move(connecting);
      if (!channel) {
        failures_.failed(channel.error().text());
        co_return false;
      }
      channel_.emplace(std::move(*channel));
    }
    net::grpc::CallOptions call_options;
    call_options.timeout = options_.call_timeout;
    // The call has its own timeout, separate from the connect timeout above, so a first export can
    // take up to both together.
    auto calling = channel_->unary(std::move(path), std::move(body), std::move(call_options));
    auto result = co_await std::move(calling);
    // The report carries the status code name and the message. channel_ is left in place, so the
    // next call goes over the same channel.
    if (!result) {
      failures_.failed(std::string(net::grpc::code_name(result.error().code)) + ": " +
                       result.error().message);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> shutdown() {
    // When no export ever opened a channel there is nothing to close. The reset afterwards means a
    // later call would connect anew instead of using the closed channel.
    if (!channel_) co_return;
    auto closing = channel_->shutdown();
    co_await std::move(closing);
    channel_.reset();
  }

 private:
  std::shared_ptr<net::Connector> connector_;
  rt::Clock& clock_;
  OtlpOptions options_;
  ExportFailures failures_;
  std::optional<net::grpc::Channel> channel_;
};

// An exporter that sends each batch, encoded by `Encode`, to the collector's method `path`.
template <class Batch, std::string (*Encode)(const Resource&, std::string_view, const Batch&)>
class OtlpExporter final : public Exporter<Batch> {
 public:
  // The trailing arguments go straight to the client's constructor, so they must come in its
  // order: connector, clock, options, signal.
  template <class... ClientArgs>
  OtlpExporter(std::string path, Resource resource, std::string scope, ClientArgs&&... client)
      : client_(std::forward<ClientArgs>(client)...),
        path_(std::move(path)),
        resource_(std::move(resource)),
        scope_(std::move(scope)) {}
  asio::awaitable<bool> export_batch(Batch batch) override {
    // Encode runs in full before the call is awaited, so the client gets a finished body and holds
    // no reference to the batch. path_ is copied because later batches need it too.
    auto calling = client_.call(path_, Encode(resource_, scope_, batch));
    co_return co_await std::move(calling);
  }
  // This is a plain function that hands on the client's coroutine, which refers to client_; the
  // exporter must stay alive until it has been awaited.
  asio::awaitable<void> shutdown() override { return client_.shutdown(); }

 private:
  OtlpClient client_;
  std::string path_;
  Resource resource_;
  std::string scope_;
};

// collector_connector: what reaches the collector of an http:// endpoint (TCP) or of an
// https:// one (TLS over TCP, offering HTTP/2, trusting the system's anchors); any other
// endpoint is refused.
std::expected<std::shared_ptr<net::Connector>, std::string> collector_connector(
    const asio::any_io_executor& ex, rt::Clock& clock, const OtlpOptions& options) {
  // The endpoint is checked while the exporter is being made, so a malformed URI or another scheme
  // comes back as an error text at setup instead of failing at each export.
  auto target = net::Target::from_uri(options.endpoint);
  if (!target) return std::unexpected(target.error().text());
  if (target->scheme != "http" && target->scheme != "https")
    return std::unexpected("the OTLP endpoint must be an http:// or https:// URI: " +
                           options.endpoint);
  net::TcpConnectorOptions tcp;
  tcp.connect_timeout = options.connect_timeout;
  // The connector options take the clock by address, so the caller's clock has to outlive the
  // exporter.
  tcp.clock = &clock;
  auto connector = net::make_tcp_connector(ex, tcp);
  if (target->scheme == "http") return connector;
  net::tls::ClientOptions tls;
  // gRPC runs over HTTP/2, so that is the one protocol offered in the TLS handshake.
  tls.common.alpn = {"h2"};
  tls.use_system_roots = true;
  auto context = net::tls::make_client_context(tls);
  if (!context) return std::unexpected(context.error().text());
  return net::make_tls_connector(std::move(connector), std::move(*context));
}

}  // namespace

// All spans of a batch share one resource and one scope, so these are written once and the spans
// are listed beneath them. An empty batch still encodes a request with the resource and scope but
// no spans.
std::string encode_trace_request(const Resource& resource, std::string_view scope,
                                 const std::vector<SpanData>& spans) {
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* rs = request.add_resource_spans();
  fill_resource(*rs->mutable_resource(), resource);
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name(std::string(scope));
  for (const auto& s : spans) {
    auto* span = ss->add_spans();
    span->set_trace_id(bytes_of(s.context.trace_id));
    span->set_span_id(bytes_of(s.context.span_id));
    span->set_trace_state(s.context.trace_state);
    // A root span leaves the field unset, which is how OTLP marks a span without a parent.
    if (s.parent_span_id) span->set_parent_span_id(bytes_of(*s.parent_span_id));
    span->set_flags(s.context.flags);
    span->set_name(s.name);
    span->set_kind(pb_trace::Span::SPAN_KIND_INTERNAL);
    span->set_start_time_unix_nano(static_cast<std::uint64_t>(s.start_unix_nano));
    span->set_end_time_unix_nano(static_cast<std::uint64_t>(s.end_unix_nano));
    add_attributes(*span->mutable_attributes(), s.attributes);
    // For spans fed by the logging bridge, each event's attributes begin with the level and target
    // that on_event puts in front.
    for (const auto& e : s.events) {
      auto* ev = span->add_events();
      ev->set_time_unix_nano(static_cast<std::uint64_t>(e.time_unix_nano));
      ev->set_name(e.name);
      add_attributes(*ev->mutable_attributes(), e.attributes);
    }
    // Spans without an error keep the status unset; nothing is ever sent as an explicit OK.
    if (s.error) span->mutable_status()->set_code(pb_trace::Status::STATUS_CODE_ERROR);
  }
  return request.SerializeAsString();
}

std::string encode_metrics_request(const Resource& resource, std::string_view scope,
                                   const MetricsSnapshot& snapshot) {
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* rm = request.add_resource_metrics();
  fill_resource(*rm->mutable_resource(), resource);
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name(std::string(scope));
  // All points share these two times, because the totals run from the provider's start up to the
  // moment of collection. Cumulative temporality below tells the collector that each export
  // replaces the previous total and is not to be added to it.
  const auto start = static_cast<std::uint64_t>(snapshot.start_unix_nano);
  const auto time = static_cast<std::uint64_t>(snapshot.time_unix_nano);
  for (const auto& m : snapshot.metrics) {
    auto* metric = sm->add_metrics();
    metric->set_name(m.name);
    if (m.kind == InstrumentKind::Histogram) {
      auto* h = metric->mutable_histogram();
      h->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
      for (const auto& p : m.points) {
        auto* dp = h->add_data_points();
        add_attributes(*dp->mutable_attributes(), p.attributes);
        dp->set_start_time_unix_nano(start);
        dp->set_time_unix_nano(time);
        dp->set_count(p.count);
        dp->set_sum(p.sum);
        dp->set_min(p.min);
        dp->set_max(p.max);
        // OTLP wants one more count than bounds: here 16 counts for 15 bounds, the last count
        // being for values above 10000. record sizes its buckets from the same list, so the two
        // stay in step.
        for (auto c : p.bucket_counts) dp->add_bucket_counts(c);
        for (double b : default_histogram_bounds()) dp->add_explicit_bounds(b);
      }
      continue;
    }
    auto* sum = metric->mutable_sum();
    sum->set_aggregation_temporality(pb_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    // Up-down counters are sent as sums too, but flagged as not monotonic, so that a falling total
    // is not taken for a restart.
    sum->set_is_monotonic(m.kind == InstrumentKind::MonotonicCounter);
    for (const auto& p : m.points) {
      auto* dp = sum->add_data_points();
      add_attributes(*dp->mutable_attributes(), p.attributes);
      dp->set_start_time_unix_nano(start);
      dp->set_time_unix_nano(time);
      // The choice is made per metric, not per point, so all its points have one number type. If
      // one point holds 3 and another 0.5, they go out as 3.0 and 0.5; double_value includes the
      // integers as well.
      if (m.is_double)
        dp->set_as_double(p.double_value);
      else
        dp->set_as_int(p.int_value);
    }
  }
  return request.SerializeAsString();
}

std::expected<std::shared_ptr<SpanExporter>, std::string> make_otlp_span_exporter(
    asio::any_io_executor ex, rt::Clock& clock, Resource resource, std::string scope,
    OtlpOptions options) {
  // The connector is built while options is still whole; below, options is moved into the client.
  auto connector = collector_connector(ex, clock, options);
  if (!connector) return std::unexpected(connector.error());
  // The path is the gRPC form of package, service and method, and must match the request type the
  // encoder builds. The last argument is the signal name shown in failure reports.
  return std::make_shared<OtlpExporter<std::vector<SpanData>, encode_trace_request>>(
      "/opentelemetry.proto.collector.trace.v1.TraceService/Export", std::move(resource),
      std::move(scope), std::move(*connector), clock, std::move(options), "traces");
}

std::expected<std::shared_ptr<MetricExporter>, std::string> make_otlp_metric_exporter(
    asio::any_io_executor ex, rt::Clock& clock, Resource resource, std::string scope,
    OtlpOptions options) {
  auto connector = collector_connector(ex, clock, options);
  if (!connector) return std::unexpected(connector.error());
  // This exporter gets a client of its own, so metrics and traces use separate channels and their
  // failures are counted apart.
  return std::make_shared<OtlpExporter<MetricsSnapshot, encode_metrics_request>>(
      "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", std::move(resource),
      std::move(scope), std::move(*connector), clock, std::move(options), "metrics");
}

}  // namespace parlanx::telemetry
