/*
 * Finds a Kubernetes API server and turns the EndpointSlices of one namespace into a stream of
 * items that a caller pulls one at a time. The settings come from a kubeconfig file or, when there
 * is none, from the service account of the pod; they become a TCP or TLS connector, an HTTP client
 * and a watch stream. That stream first lists everything, then watches from the version the
 * listing ended at, and lists again when the server says that version has expired. Failures to
 * connect or to parse arrive as error items and do not end the stream: the next pull resumes from
 * whatever state is left.
 */
#include "fabric/datapath/k8s_client.h"

#include <cctype>
#include <charconv>
#include <deque>
#include <filesystem>

#include "common/json/document.h"
#include "common/json/yaml.h"
#include "common/text.h"
#include "crypto/encoding/base64.h"
#include "log/log.h"
#include "net/connector.h"
#include "net/http/client.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace parlanx::fabric::datapath {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::json::Value;

namespace {

constexpr std::string_view kK8sClientTarget = "kova_datapath::peer_discovery::kubernetes";
// The most slices asked for in one page; list() follows the continue token for the rest, so 1200
// slices take at least three requests.
constexpr int kPageSize = 500;

// Null for a missing member as well as for one of another type, so a lookup can be written
// str(o.find(key)) with a single check. The pointer refers into the document and is good only
// while that lives.
const std::string* str(const Value* v) {
  return v && v->kind() == Value::Kind::String ? &v->as_string() : nullptr;
}

// The entry of a kubeconfig list ("clusters", "users", "contexts") named `name`, its inner
// object (under `field`).
const Value* named(const Value& doc, std::string_view list, std::string_view name,
                   std::string_view field) {
  // With list "contexts", name "dev" and field "context", an entry {name: dev, context: {...}}
  // gives the inner mapping. The first entry with the name wins, and entries that are not mappings
  // are passed over. Callers must still check the kind of what they get.
  const Value* l = doc.find(list);
  if (!l || l->kind() != Value::Kind::Array) return nullptr;
  for (const auto& e : l->as_array()) {
    if (e.kind() != Value::Kind::Object) continue;
    if (auto* n = str(e.find("name")); n && *n == name) return e.find(field);
  }
  return nullptr;
}

// The error carries the path but not the cause, and callers put their own prefix before it.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto r = platform::read_file(path);
  if (!r) return std::unexpected("cannot read " + path.string());
  return *r;
}

// A "-data" member (base64 of the content) or a file member, whichever is present.
std::expected<std::optional<std::string>, std::string> data_or_file(const Value& o,
                                                                    std::string_view data_key,
                                                                    std::string_view file_key,
                                                                    const std::string& base_dir) {
  // Inline data wins over the file member when both are there, and the file is then not read.
  if (auto* d = str(o.find(data_key))) {
    auto bytes = crypto::encoding::base64::decode(*d);
    if (!bytes) return std::unexpected(std::string(data_key) + " is not base64");
    return std::string(bytes->begin(), bytes->end());
  }
  if (auto* f = str(o.find(file_key))) {
    fs::path p(*f);
    // Relative paths count from the directory of the kubeconfig, not from the working directory of
    // the process.
    if (p.is_relative()) p = fs::path(base_dir) / p;
    auto text = read_text(p);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
  }
  // Neither member is there: a success holding no value, which callers store as an unset setting.
  // Only bad base64 or an unreadable file is an error.
  return std::optional<std::string>{};
}

// A namespace goes into the request path: only a DNS label may.
bool is_dns_label(std::string_view s) {
  // 63 is the DNS limit on a label's length. The empty check comes first because front() and
  // back() need at least one character.
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Percent-encodes every byte outside the unreserved set, so "app=web" becomes "app%3Dweb": '=' is
// 0x3D, whose high half gives '3' and low half 'D'. The loop takes unsigned char because isalnum
// is undefined for negative values and the shift must not see a sign.
std::string query_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The list-and-watch over HTTP.
class HttpSliceWatch final : public SliceWatchStream {
 public:
  HttpSliceWatch(std::shared_ptr<net::http::Client> client, std::string collection_url,
                 std::string selector, std::optional<std::string> token,
                 std::optional<std::string> token_file)
      : client_(std::move(client)),
        url_(std::move(collection_url)),
        selector_(std::move(selector)),
        token_(std::move(token)),
        token_file_(std::move(token_file)) {}

  // A state machine over pending_, version_, watch_ and buffer_, tried in that order: hand out a
  // queued item, list when there is no version, open a watch when there is none, take a complete
  // line from the buffer, and only then read more bytes. Each step changes the state and loops. It
  // never returns an empty optional, so the caller decides when to stop and how long to wait after
  // an error item.
  asio::awaitable<std::optional<SliceWatchItem>> next() override {
    for (;;) {
      if (!pending_.empty()) {
        auto item = std::move(pending_.front());
        pending_.pop_front();
        co_return item;
      }
      if (!version_) {
        if (auto failed = co_await list()) co_return error(*failed);
        continue;
      }
      if (!watch_) {
        if (auto failed = co_await open_watch()) co_return error(*failed);
        continue;
      }
      // Chunks need not end where events do. After a chunk holding one whole line and half of the
      // next, the first is taken here and the half stays in buffer_ until a later chunk brings its
      // newline.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (auto failed = take_event(line)) co_return error(*failed);
        continue;
      }
      auto chunk = co_await watch_->next();
      if (!chunk) {
        // version_ is kept, so the next call opens a new watch from the last version seen instead
        // of listing again.
        watch_.reset();
        co_return error("watch failed: " + chunk.error().text());
      }
      if (!*chunk) {  // the server ended the watch (its timeout): watch again from here
        watch_.reset();
        // A half-received line is dropped. Its version was never recorded, so the new watch starts
        // before that event.
        buffer_.clear();
        continue;
      }
      buffer_ += **chunk;
    }
  }

 private:
  static SliceWatchItem error(std::string text) {
    return SliceWatchItem{SliceWatchItem::Error{std::move(text)}};
  }

  net::http::Request request(std::string target_query) {
    // The file is read again before each list page and each watch. Trimming matters because a
    // trailing newline would end up inside the Authorization header.
    if (token_file_) {
      // A rotated token is picked up; a file that cannot be read keeps the last one.
      if (auto t = read_text(*token_file_)) token_ = std::string(common::text::trim(*t));
    }
    net::http::Request req;
    req.target = std::move(target_query);
    req.headers.emplace_back("Accept", "application/json");
    if (token_) req.headers.emplace_back("Authorization", "Bearer " + *token_);
    return req;
  }

  // One whole listing, page by page; the items are queued only once every page came.
  asio::awaitable<std::optional<std::string>> list() {
    // Built aside so that a failure on a later page leaves pending_ and version_ untouched, and
    // the next call starts the listing afresh. The consumer sees Init, one InitApply per slice,
    // then InitDone.
    std::deque<SliceWatchItem> items;
    items.push_back(SliceWatchItem{SliceWatchItem::Init{}});
    std::string cont;
    std::string version;
    int restarts = 0;
    for (;;) {
      std::string url = url_ + "?labelSelector=" + query_escape(selector_) +
                        "&limit=" + std::to_string(kPageSize);
      if (!cont.empty()) url += "&continue=" + query_escape(cont);
      auto resp = co_await client_->request(url, request(""));
      if (!resp) co_return "list failed: " + resp.error().text();
      // Only a 410 on a continued page restarts. Three restarts are allowed; the fourth such
      // answer falls through to the status check below and is reported as HTTP 410. The resize in
      // this branch keeps just the leading Init, so slices from the abandoned pages are not queued
      // twice.
      if (resp->status == 410 && !cont.empty() && ++restarts <= 3) {
        // The continue token expired: start the listing again (a few times, then report it).
        cont.clear();
        items.resize(1);
        continue;
      }
      if (resp->status != 200) co_return "list failed: HTTP " + std::to_string(resp->status);
      // With exceptions turned off, a body that does not parse gives a discarded value, which
      // is_object() rejects like any other wrong shape.
      auto doc = nlohmann::json::parse(resp->body, nullptr, false);
      if (!doc.is_object()) co_return std::string("list failed: the answer is not an object");
      if (auto it = doc.find("items"); it != doc.end() && it->is_array()) {
        for (const auto& obj : *it) {
          auto slice = endpoint_slice_from_json(obj);
          if (!slice) co_return std::string("list failed: an item is not an EndpointSlice");
          items.push_back(SliceWatchItem{SliceWatchItem::InitApply{std::move(*slice)}});
        }
      }
      const auto meta = doc.value("metadata", nlohmann::json::object());
      // Overwritten by each page, so the watch starts from the version the last page reported.
      version = meta.is_object() ? meta.value("resourceVersion", "") : "";
      cont = meta.is_object() ? meta.value("continue", "") : "";
      if (cont.empty()) break;
    }
    items.push_back(SliceWatchItem{SliceWatchItem::InitDone{}});
    // Nothing is lost by replacing the queue: next() lists only once pending_ is empty. Setting
    // version_ is what moves next() on to opening a watch.
    pending_ = std::move(items);
    version_ = version;
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<std::string>> open_watch() {
    // Bookmarks let the server advance version_ while no slice changes, which makes it less likely
    // to have expired when the watch is reopened. The timeout asks the server to end the watch
    // after 300 seconds, which next() treats as a normal end.
    std::string url = url_ + "?watch=1&allowWatchBookmarks=true&timeoutSeconds=300&labelSelector=" +
                      query_escape(selector_) + "&resourceVersion=" + query_escape(*version_);
    auto stream = co_await client_->open(url, request(""));
    if (!stream) co_return "watch failed: " + stream.error().text();
    // An expired version is no error to the caller: with version_ cleared and no failure returned,
    // next() goes round and lists.
    if ((*stream)->status() == 410) {
      relist("watch");
      co_return std::nullopt;
    }
    if ((*stream)->status() != 200)
      co_return "watch failed: HTTP " + std::to_string((*stream)->status());
    watch_ = std::move(*stream);
    // Bytes left over from a watch that failed must not be joined to the first line of this one.
    buffer_.clear();
    co_return std::nullopt;
  }

  void relist(std::string_view where) {
    log::debug(kK8sClientTarget, "k8s resource version expired, listing again",
               {{"during", where}});
    // Clearing version_ is what makes next() list again. The watch and its buffered lines go too,
    // since they follow on from the version being given up.
    if (watch_) watch_->close();
    watch_.reset();
    buffer_.clear();
    version_.reset();
  }

  // One line of the watch: an event object.
  std::optional<std::string> take_event(std::string_view line) {
    // Blank lines carry no event. No value returned means there is nothing to report, whether the
    // event was queued, skipped or led to a new listing.
    if (line.find_first_not_of(" \r\t") == std::string_view::npos) return std::nullopt;
    auto ev = nlohmann::json::parse(line, nullptr, false);
    if (!ev.is_object() || !ev.contains("type") || !ev["type"].is_string())
      return "watch failed: an event is not an object with a type";
    const std::string type = ev["type"];
    const auto& obj = ev.contains("object") ? ev["object"] : nlohmann::json();
    // An ERROR event holds a status rather than a slice, so it is handled before the version and
    // slice are read. Code 410 leads to a quiet new listing; any other code drops the watch but
    // keeps version_, so the next call watches again from there.
    if (type == "ERROR") {
      if (obj.is_object() && obj.value("code", 0) == 410) {
        relist("watch event");
        return std::nullopt;
      }
      watch_.reset();
      return "watch failed: " +
             (obj.is_object() ? obj.value("message", "error event") : "error event");
    }
    if (obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object()) {
      auto rv = obj["metadata"].value("resourceVersion", "");
      // Recorded for bookmarks as well as for slices, and therefore done before the bookmark
      // return below, whose only content is this version.
      if (!rv.empty()) version_ = rv;
    }
    if (type == "BOOKMARK") return std::nullopt;
    auto slice = endpoint_slice_from_json(obj);
    if (!slice) return "watch failed: an event object is not an EndpointSlice";
    // Both mean that this is now the state of the slice, so the consumer gets one kind of item for
    // them. Types other than these and DELETED queue nothing.
    if (type == "ADDED" || type == "MODIFIED")
      pending_.push_back(SliceWatchItem{SliceWatchItem::Apply{std::move(*slice)}});
    else if (type == "DELETED")
      pending_.push_back(SliceWatchItem{SliceWatchItem::Delete{std::move(*slice)}});
    return std::nullopt;
  }

  std::shared_ptr<net::http::Client> client_;
  std::string url_;
  std::string selector_;
  std::optional<std::string> token_;
  std::optional<std::string> token_file_;
  std::deque<SliceWatchItem> pending_;
  std::optional<std::string> version_;  // absent: a listing is due
  // Null when a watch is due to be opened, provided version_ is set.
  std::unique_ptr<net::http::ResponseStream> watch_;
  // Bytes received from the current watch and not yet taken as lines.
  std::string buffer_;
};

}  // namespace

// For logs: the token and the client key show only whether they are set, and the certificates are
// shortened to "Some(..)". A set token prints as Some(<redacted>), an unset one as None.
std::string debug_text(const KubeConfig& c) {
  auto opt = [](const std::optional<std::string>& v, bool secret) -> std::string {
    if (!v) return "None";
    return secret ? "Some(<redacted>)" : "Some(\"" + *v + "\")";
  };
  return "KubeConfig { server: \"" + c.server + "\", ca_pem: " + (c.ca_pem ? "Some(..)" : "None") +
         ", insecure_skip_verify: " + (c.insecure_skip_verify ? "true" : "false") +
         ", token: " + opt(c.token, true) +
         ", client_cert_pem: " + (c.client_cert_pem ? "Some(..)" : "None") +
         ", client_key_pem: " + opt(c.client_key_pem, true) +
         ", namespace: " + opt(c.namespace_name, false) + " }";
}

// Follows the names from current-context to its context, and from there to the cluster and the
// user. The cluster and its server are required. A context whose user is missing or unknown still
// loads, without credentials.
std::expected<KubeConfig, std::string> kubeconfig_from_yaml(std::string_view text,
                                                            const std::string& base_dir) {
  auto doc = common::json::parse_yaml(text);
  if (!doc) return std::unexpected("kubeconfig: " + doc.error().text());
  if (doc->kind() != Value::Kind::Object) return std::unexpected("kubeconfig: not a mapping");
  const std::string* current = str(doc->find("current-context"));
  if (!current) return std::unexpected("kubeconfig: no current-context");
  const Value* ctx = named(*doc, "contexts", *current, "context");
  if (!ctx || ctx->kind() != Value::Kind::Object)
    return std::unexpected("kubeconfig: context \"" + *current + "\" not found");
  const std::string* cluster_name = str(ctx->find("cluster"));
  const Value* cluster = cluster_name ? named(*doc, "clusters", *cluster_name, "cluster") : nullptr;
  if (!cluster || cluster->kind() != Value::Kind::Object)
    return std::unexpected("kubeconfig: the context's cluster not found");
  KubeConfig out;
  if (auto* s = str(cluster->find("server"))) out.server = *s;
  if (out.server.empty()) return std::unexpected("kubeconfig: the cluster has no server");
  if (auto* v = cluster->find("insecure-skip-tls-verify"); v && v->kind() == Value::Kind::Bool)
    out.insecure_skip_verify = v->as_bool();
  auto ca = data_or_file(*cluster, "certificate-authority-data", "certificate-authority", base_dir);
  if (!ca) return std::unexpected("kubeconfig: " + ca.error());
  out.ca_pem = std::move(*ca);
  if (auto* ns = str(ctx->find("namespace"))) out.namespace_name = *ns;
  const std::string* user_name = str(ctx->find("user"));
  const Value* user = user_name ? named(*doc, "users", *user_name, "user") : nullptr;
  if (user && user->kind() == Value::Kind::Object) {
    // An inline token wins over tokenFile and leaves token_file unset, so it stays fixed for the
    // life of a stream. A token from a file also keeps its path, from which later requests read it
    // again.
    if (auto* t = str(user->find("token"))) {
      out.token = *t;
    } else if (auto* tf = str(user->find("tokenFile"))) {
      fs::path p(*tf);
      if (p.is_relative()) p = fs::path(base_dir) / p;
      auto t2 = read_text(p);
      if (!t2) return std::unexpected("kubeconfig: " + t2.error());
      out.token = std::string(common::text::trim(*t2));
      out.token_file = p.string();
    }
    auto cert = data_or_file(*user, "client-certificate-data", "client-certificate", base_dir);
    if (!cert) return std::unexpected("kubeconfig: " + cert.error());
    auto key = data_or_file(*user, "client-key-data", "client-key", base_dir);
    if (!key) return std::unexpected("kubeconfig: " + key.error());
    out.client_cert_pem = std::move(*cert);
    out.client_key_pem = std::move(*key);
  }
  return out;
}

// Needs both service variables, the token and the CA certificate; the namespace file is optional.
// Each missing piece is reported as its own error.
std::expected<KubeConfig, std::string> in_cluster_config(const std::string& account_dir) {
  auto host = platform::get_env("KUBERNETES_SERVICE_HOST");
  auto port = platform::get_env("KUBERNETES_SERVICE_PORT");
  if (!host || !port || host->empty() || port->empty())
    return std::unexpected(std::string("not running in a cluster (no KUBERNETES_SERVICE_HOST)"));
  const fs::path dir(account_dir);
  auto token = read_text(dir / "token");
  if (!token) return std::unexpected(token.error());
  auto ca = read_text(dir / "ca.crt");
  if (!ca) return std::unexpected(ca.error());
  std::uint16_t port_number = 0;
  auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), port_number);
  // The whole text must be a number from 1 to 65535: "70000" fails as out of range, "443x" because
  // parsing stops before the end, and "0" by the last test.
  if (ec != std::errc{} || end != port->data() + port->size() || port_number == 0)
    return std::unexpected("KUBERNETES_SERVICE_PORT \"" + *port + "\" is not a port");
  KubeConfig out;
  out.server = peer_endpoint("https", *host, port_number);
  out.token = std::string(common::text::trim(*token));
  out.token_file = (dir / "token").string();
  out.ca_pem = std::move(*ca);
  if (auto ns = read_text(dir / "namespace"))
    out.namespace_name = std::string(common::text::trim(*ns));
  return out;
}

// A non-empty KUBECONFIG decides the path, and a file it names that cannot be read is an error,
// not a reason to try elsewhere. Otherwise ~/.kube/config is used if it exists, and the in-cluster
// settings if it does not.
std::expected<KubeConfig, std::string> load_kube_config() {
  std::optional<fs::path> path;
  if (auto env = platform::get_env("KUBECONFIG"); env && !env->empty()) {
    // Of a colon-separated list only the first path is used: "/a/cfg:/b/cfg" gives "/a/cfg".
    // Without a colon, find returns npos and substr keeps the whole text.
    path = fs::path(env->substr(0, env->find(':')));
  } else if (auto home = platform::home_dir()) {
    std::error_code ec;
    if (fs::exists(*home / ".kube" / "config", ec)) path = *home / ".kube" / "config";
  }
  if (!path) return in_cluster_config();
  auto text = read_text(*path);
  if (!text) return std::unexpected(text.error());
  return kubeconfig_from_yaml(*text, path->parent_path().string());
}

// Checks the settings and builds the client without sending a request; the listing begins at the
// first next(). Errors returned here are therefore about configuration, while those of the server
// arrive as items. The clock is passed on by address and must outlive the stream.
std::expected<std::unique_ptr<SliceWatchStream>, std::string> open_endpoint_slice_watch(
    const KubeConfig& config, asio::any_io_executor ex, rt::Clock& clock,
    const std::string& namespace_name, const std::string& label_selector) {
  // The namespace goes into the URL path as it is, so it is checked here; the selector goes into
  // the query and is escaped with each request.
  if (!is_dns_label(namespace_name))
    return std::unexpected("namespace \"" + namespace_name + "\" is not a DNS label");
  auto target = net::Target::from_uri(config.server);
  if (!target) return std::unexpected("server \"" + config.server + "\": " + target.error().text());
  std::shared_ptr<net::Connector> connector = net::make_tcp_connector(
      ex, net::TcpConnectorOptions{.connect_timeout = std::chrono::seconds(10), .clock = &clock});
  if (target->scheme == "https") {
    net::tls::ClientOptions tls;
    tls.ca_pem = config.ca_pem;
    tls.verify = !config.insecure_skip_verify;
    // A client certificate is presented only when both halves are there; one alone is ignored
    // without an error.
    if (config.client_cert_pem && config.client_key_pem) {
      auto key = net::tls::CertifiedKey::from_pem(*config.client_cert_pem, *config.client_key_pem);
      if (!key) return std::unexpected("client certificate: " + key.error().text());
      tls.client_cert = std::move(*key);
    }
    auto ctx = net::tls::make_client_context(tls);
    if (!ctx) return std::unexpected("TLS settings: " + ctx.error().text());
    // The TLS connector takes over the TCP one and runs on top of it, so the connect timeout set
    // above still covers the TCP step.
    connector = net::make_tls_connector(std::move(connector), std::move(*ctx));
  } else if (target->scheme != "http") {
    return std::unexpected("server \"" + config.server + "\": not http or https");
  }
  std::string base = config.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto client = std::make_shared<net::http::Client>(
      std::move(connector),
      net::http::ClientOptions{.timeout = std::chrono::seconds(30), .clock = &clock});
  return std::make_unique<HttpSliceWatch>(
      std::move(client),
      base + "/apis/discovery.k8s.io/v1/namespaces/" + namespace_name + "/endpointslices",
      label_selector, config.token, config.token_file);
}

SliceWatchOpener kubernetes_slice_opener(asio::any_io_executor ex, rt::Clock& clock) {
  // The settings are loaded anew at each call, so reopening a watch picks up a changed kubeconfig.
  // The executor is copied but the clock is held by reference, and must outlive the returned
  // function.
  return [ex, &clock](const std::string& ns, const std::string& selector)
             -> std::expected<std::unique_ptr<SliceWatchStream>, std::string> {
    auto config = load_kube_config();
    if (!config) return std::unexpected(config.error());
    return open_endpoint_slice_watch(*config, ex, clock, ns, selector);
  };
}

}  // namespace parlanx::fabric::datapath
