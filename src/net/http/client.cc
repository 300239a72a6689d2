/*
 * Sends an HTTP/1.1 request over a stream obtained from a Connector and returns either the whole
 * answer or a ResponseStream to pull the body from. Both ways parse the URL, connect, write the
 * request and read with Beast through a BeastStream, under the client's optional time limit. For a
 * streamed answer that limit ends once the head is read. Failures come back as NetError values.
 */
#include "net/http/client.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/http/beast_stream.h"
#include "net/tcp.h"
#include "net/timeout.h"

namespace parlanx::net::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

struct Url {
  Target target;
  std::string host_header;
  std::string path;  // path and query, "/" at least
};

// Splits the URL by hand for what the request itself needs. With "u@host:81?a=1#b" after the
// scheme, host_header becomes "host:81" and path "/?a=1".
std::expected<Url, NetError> parse_url(std::string_view url) {
  auto t = Target::from_uri(url);
  if (!t) return std::unexpected(t.error());
  Url out;
  out.target = *t;
  std::string_view rest = url.substr(url.find("://") + 3);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  // User info must not reach the Host header. The last '@' is the divider, so one inside the user
  // info does no harm.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  out.host_header = std::string(authority);
  out.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A fragment is never sent to a server.
  if (auto hash = out.path.find('#'); hash != std::string::npos) out.path.resize(hash);
  if (out.path.empty() || out.path.front() == '?') out.path.insert(0, "/");
  return out;
}

// Moves the body out of `req`, but leaves its method and headers, and do_request still reads the
// method afterwards. Host and User-Agent are filled in only when the caller gave none.
bhttp::request<bhttp::string_body> make_request(const Url& url, Request& req,
                                                const ClientOptions& o) {
  bhttp::request<bhttp::string_body> r;
  r.method_string(req.method);
  r.target(url.path);
  r.version(11);
  // insert, unlike set, keeps repeated names as separate fields.
  for (const auto& [k, v] : req.headers) r.insert(k, v);
  if (r.find(bhttp::field::host) == r.end()) r.set(bhttp::field::host, url.host_header);
  if (r.find(bhttp::field::user_agent) == r.end()) r.set(bhttp::field::user_agent, o.user_agent);
  // Replaces a Connection header from the caller, as the stream is not used for a second request.
  r.set(bhttp::field::connection, "close");
  r.body() = std::move(req.body);
  // Sets the body's length header. An empty POST or PUT still announces Content-Length 0, while a
  // GET without a body goes out with none.
  if (!r.body().empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
    r.prepare_payload();
  return r;
}

// Makes owned strings, since the fields' views die with the parser. A name received twice gives
// two entries.
Headers copy_headers(const bhttp::fields& f) {
  Headers out;
  for (const auto& field : f)
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return out;
}

NetError io_error(const boost::system::error_code& ec, const char* op) {
  // end_of_stream serves only to get at Beast's HTTP error category. Parse errors, an exceeded
  // body limit and an answer cut short by the peer fall in it; other errors are reported as
  // transport failures of `op`.
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category())
    return NetError::http(ec.message());
  return NetError::tcp(op, to_std(ec));
}

// Arguments are taken by value so that the coroutine's frame owns them across its suspensions.
asio::awaitable<std::expected<Response, NetError>> do_request(std::shared_ptr<Connector> connector,
                                                              Url url, Request req,
                                                              ClientOptions o) {
  auto stream = co_await connector->connect(url.target);
  if (!stream) co_return std::unexpected(stream.error());
  detail::BeastStream io(**stream);
  auto breq = make_request(url, req, o);
  boost::system::error_code ec;
  co_await bhttp::async_write(io, breq, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec, "write"));
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // A body longer than this fails the read instead of filling memory.
  parser.body_limit(o.max_body);
  // An answer to HEAD may carry a Content-Length but has no body; without this the read would wait
  // for bytes that never come.
  if (req.method == "HEAD") parser.skip(true);
  co_await bhttp::async_read(io, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec, "read"));
  auto& res = parser.get();
  Response out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  out.headers = copy_headers(res.base());
  out.body = std::move(res.body());
  (*stream)->close();
  co_return out;
}

// Call read_head once, successfully, before next; until then status() is 0 and headers() is empty.
// Both share buf_ and parser_, because reading the head can already pull in the first bytes of the
// body.
class BeastResponseStream final : public ResponseStream {
 public:
  BeastResponseStream(std::unique_ptr<ByteStream> stream)
      : stream_(std::move(stream)), io_(*stream_) {
    // The body is handed out in pieces of at most 16 KiB, so its total length needs no cap here.
    parser_.body_limit(boost::none);
  }
  int status() const override { return status_; }
  const Headers& headers() const override { return headers_; }
  void close() override { stream_->close(); }

  asio::awaitable<std::expected<void, NetError>> read_head() {
    boost::system::error_code ec;
    co_await bhttp::async_read_header(io_, buf_, parser_,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec, "read"));
    status_ = static_cast<int>(parser_.get().result_int());
    headers_ = copy_headers(parser_.get().base());
    co_return std::expected<void, NetError>{};
  }

  // Yields the next piece of the body, or nullopt at its end. An empty string is not the end: a
  // read may consume only framing, such as a chunk header.
  asio::awaitable<std::expected<std::optional<std::string>, NetError>> next() override {
    if (parser_.is_done()) co_return std::optional<std::string>();
    chunk_.resize(16 * 1024);
    // The parser advances this pointer and lowers the size as it writes, so both are set anew on
    // every call.
    parser_.get().body().data = chunk_.data();
    parser_.get().body().size = chunk_.size();
    boost::system::error_code ec;
    co_await bhttp::async_read_some(io_, buf_, parser_,
                                    asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only says that the chunk is full; the next call goes on from there.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(io_error(ec, "read"));
    // The size left in the body is the unused room: 16384 offered and 12288 left means 4096 bytes
    // arrived.
    std::size_t n = chunk_.size() - parser_.get().body().size;
    if (n == 0 && parser_.is_done()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::string(chunk_.data(), n));
  }

  bhttp::response_parser<bhttp::buffer_body>& parser() { return parser_; }

 private:
  // Must stay declared before io_, which is built from *stream_.
  std::unique_ptr<ByteStream> stream_;
  detail::BeastStream io_;
  beast::flat_buffer buf_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::vector<char> chunk_;
  int status_ = 0;
  Headers headers_;
};

asio::awaitable<std::expected<std::unique_ptr<ResponseStream>, NetError>> do_open(
    std::shared_ptr<Connector> connector, Url url, Request req, ClientOptions o) {
  auto stream = co_await connector->connect(url.target);
  if (!stream) co_return std::unexpected(stream.error());
  auto breq = make_request(url, req, o);
  {
    // This adapter only points at the stream and is gone before ownership moves on below.
    detail::BeastStream io(**stream);
    boost::system::error_code ec;
    co_await bhttp::async_write(io, breq, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec, "write"));
  }
  // From here `out` owns the connection, so a failed read_head releases it on return.
  auto out = std::make_unique<BeastResponseStream>(std::move(*stream));
  auto head = co_await out->read_head();
  if (!head) co_return std::unexpected(head.error());
  co_return std::unique_ptr<ResponseStream>(std::move(out));
}

}  // namespace

Client::Client(std::shared_ptr<Connector> connector, ClientOptions options)
    : connector_(std::move(connector)), options_(std::move(options)) {}

namespace {

// Runs `op` under the client's time limit, when it has one.
template <class T>
asio::awaitable<std::expected<T, NetError>> bounded(
    const ClientOptions& o, asio::awaitable<std::expected<T, NetError>> op) {
  // An awaitable does not start until awaited, so the limit covers all of `op`. Errors of `op`
  // itself pass through unchanged; only an expired limit becomes the timeout error. `o` is a
  // reference to the client's options, so the Client must outlive the call.
  if (!o.timeout) co_return co_await std::move(op);
  rt::Clock& clock = o.clock ? *o.clock : rt::system_clock();
  auto r = co_await net::with_timeout(clock, *o.timeout, std::move(op));
  if (!r) co_return std::unexpected(NetError::timeout("http request"));
  co_return std::move(*r);
}

}  // namespace

// A bad URL is reported before any connection is attempted.
asio::awaitable<std::expected<Response, NetError>> Client::request(std::string url, Request req) {
  auto u = parse_url(url);
  if (!u) co_return std::unexpected(u.error());
  co_return co_await bounded(options_,
                             do_request(connector_, std::move(*u), std::move(req), options_));
}

// The limit spans connecting, writing and reading the head; later next() calls run without it.
asio::awaitable<std::expected<std::unique_ptr<ResponseStream>, NetError>> Client::open(
    std::string url, Request req) {
  auto u = parse_url(url);
  if (!u) co_return std::unexpected(u.error());
  co_return co_await bounded(options_,
                             do_open(connector_, std::move(*u), std::move(req), options_));
}

}  // namespace parlanx::net::http
