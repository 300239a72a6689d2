/*
 * Turns the bytes of one HTTP/2 connection into handler calls and their answers back into frames.
 * The read loop feeds nghttp2, whose callbacks build an H2Stream per request and spawn a task once
 * the client has ended its side. An H2Responder puts its answer in the stream's outbox and wakes
 * the write loop, which pulls frames from nghttp2, and nghttp2 in turn pulls body bytes from the
 * outbox. Bytes already read must be fed before the loops start. The dead_ flag and the closed
 * socket make each loop end the other.
 */
#include "net/http/h2_server.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"
#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/notify.h"
#include "rt/select.h"

namespace parlanx::net::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "parlanx::net::http::server";
constexpr std::uint32_t kMaxConcurrentStreams = 100;
// Used twice: announced to the client in the settings, and enforced per request in cb_header,
// since a client may ignore the announcement.
constexpr std::uint32_t kMaxHeaderList = 64 * 1024;

// One request and its answer. The connection's map and the request's task share ownership, so the
// task can still read the request and the flags after the stream has closed and left the map.
struct H2Stream {
  std::int32_t id = 0;
  Request request;
  std::size_t header_bytes = 0;
  // Once set, the body is incomplete and must not reach the handler; dispatch answers 413 instead.
  bool too_large = false;
  bool dispatched = false;
  bool closed = false;
  // Sending side.
  std::string outbox;
  // The bytes of outbox before this position have already been handed to nghttp2.
  std::size_t outbox_pos = 0;
  // Nothing more will be appended to outbox. The body may still be waiting there, so this does not
  // mean that it was sent.
  bool local_ended = false;
  // nghttp2 found the outbox empty and stopped asking for this stream; only send_data makes it ask
  // again.
  bool deferred = false;
  bool answered = false;
  // Set when the stream closes before its answer was complete (the client reset it): the
  // request's handler is stopped.
  rt::CancellationToken gone;
};

// Owns the socket, the nghttp2 session and the streams. It must be held by a shared_ptr, because
// run and dispatch call shared_from_this.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::unique_ptr<ByteStream> stream, Handler handler, ServerOptions options)
      : stream_(std::move(stream)),
        handler_(std::move(handler)),
        options_(options),
        requests_(std::make_shared<rt::JoinSet>(stream_->executor())) {
    peer_ = stream_->peer_address();
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cb_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, cb_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cb_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cb_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cb_stream_close);
    // The session keeps its own copy of the callback table, so the table can be deleted at once.
    // The raw this comes back as the user pointer in each callback, which is why the class cannot
    // be copied.
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList}};
    // This only queues the frame; the write loop sends it. HTTP/2 requires settings to be the
    // first frame a server sends, so they are submitted before anything else.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  }
  // The last holder may be a request task ending: the join set goes a turn later, once that
  // task has left it, so that it is never destroyed from inside one of its own tasks.
  ~H2Connection() {
    nghttp2_session_del(session_);
    asio::post(stream_->executor(), [requests = std::move(requests_)] {});
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // run serves the connection until it ends. The requests it started end with it: they are
  // stopped and, unless the connection itself was cancelled, awaited before run returns.
  asio::awaitable<void> run(std::string received) {
    using namespace asio::experimental::awaitable_operators;
    // Keeps the connection alive while this coroutine is suspended, whatever its caller does with
    // its own pointer.
    auto self = shared_from_this();
    if (!received.empty() && !feed(received)) {
      stream_->close();
      co_return;
    }
    try {
      // The && waits for both loops to finish. Either one ending brings down the other: the reader
      // sets dead_ and wakes the writer, the writer closes the stream under the reader.
      co_await (read_loop() && write_loop());
    } catch (...) {
      end();
      throw;
    }
    end();
    co_await requests_->join();
  }

  // end marks the connection dead, closes the stream and stops the requests still served.
  void end() {
    dead_ = true;
    // Responders check closed through alive(), so tasks that are still unwinding can no longer
    // submit anything to the session.
    for (auto& [id, s] : streams_) s->closed = true;
    stream_->close();
    requests_->abort_all();
  }

  // What a responder does with its stream.
  bool alive(const H2Stream& s) const { return !dead_ && !s.closed; }

  void respond(H2Stream& s, Response r) {
    // On a dead stream the answer is dropped and answered stays false.
    if (!alive(s)) return;
    s.answered = true;
    std::vector<std::pair<std::string, std::string>> headers;
    // HTTP/2 wants pseudo-header fields before the regular ones, and field names in lower case.
    // The reason phrase is left out because HTTP/2 has no place for it.
    headers.emplace_back(":status", std::to_string(r.status));
    for (auto& [k, v] : r.headers) headers.emplace_back(lower(k), v);
    headers.emplace_back("content-length", std::to_string(r.body.size()));
    // The size was taken for content-length just above; after this move r.body no longer holds the
    // body.
    s.outbox = std::move(r.body);
    s.outbox_pos = 0;
    // Set before submit, so that cb_data_read ends the stream with the last body bytes instead of
    // deferring to wait for more.
    s.local_ended = true;
    submit(s, headers);
  }

  void start_events(H2Stream& s, const Headers& extra) {
    if (!alive(s)) return;
    s.answered = true;
    std::vector<std::pair<std::string, std::string>> headers = {
        {":status", "200"}, {"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
    for (const auto& [k, v] : extra) headers.emplace_back(lower(k), v);
    // The outbox is still empty and local_ended false, so the headers go out and the body is then
    // deferred until the first event.
    submit(s, headers);
  }

  // Appends to the answer's body and returns without waiting for the client to receive it. Empty
  // data with end set just finishes the stream.
  void send_data(H2Stream& s, std::string_view data, bool end) {
    if (!alive(s)) return;
    s.outbox.append(data);
    if (end) s.local_ended = true;
    // A deferred stream is not polled again by nghttp2 until it is resumed. If it is not deferred,
    // the next cb_data_read finds the new bytes by itself.
    if (s.deferred) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    wake_.notify();
  }

  const std::string& peer() const { return peer_; }

 private:
  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  }

  // nghttp2 copies the names and values during the submit call, so the header list may be a local
  // of the caller.
  void submit(H2Stream& s, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [k, v] : headers) {
      nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                              reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(),
                              v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider;
    // Unlike the headers, the stream is kept by raw pointer and read later, whenever frames are
    // produced. The entry in streams_ keeps it alive until cb_stream_close.
    provider.source.ptr = &s;
    provider.read_callback = cb_data_read;
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), &provider);
    wake_.notify();
  }

  // Runs the callbacks synchronously, so requests may be dispatched or refused before it returns.
  // False means that the session failed and the connection must end.
  bool feed(std::string_view bytes) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
    if (rv < 0) {
      log::debug(kTarget, "HTTP/2 connection failed", {{"error", nghttp2_strerror(int(rv))}});
      return false;
    }
    // Receiving can itself produce frames, such as settings or ping acknowledgements, which the
    // write loop has to send.
    wake_.notify();
    return true;
  }

  asio::awaitable<void> read_loop() {
    std::vector<std::uint8_t> buf(16 * 1024);
    while (!dead_) {
      std::error_code ec;
      std::size_t n = co_await stream_->read_some(std::span<std::uint8_t>(buf), ec);
      if (ec || !feed(std::string_view(reinterpret_cast<const char*>(buf.data()), n))) break;
    }
    dead_ = true;
    // The writer may be asleep in wake_.wait(); without this it would not notice dead_, and run
    // would not finish.
    wake_.notify();
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      out.clear();
      // Gathers small frames into one write. The size is checked before each append, so a batch
      // can pass 64 KiB by part of one frame.
      while (!dead_ && out.size() < 64 * 1024) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) {
          if (n < 0) dead_ = true;
          break;
        }
        // The memory behind data belongs to nghttp2 and lasts only until the next send call, so it
        // is copied.
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        std::error_code ec;
        co_await stream_->write_all(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()),
                                          out.size()),
            ec);
        if (ec) break;
        // More frames may have been queued during the write, so the session is asked again before
        // sleeping.
        continue;
      }
      if (dead_) break;
      // The session has nothing left to read or write, as after a completed GOAWAY, so the
      // connection is over.
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)
        break;
      co_await wake_.wait();
    }
    dead_ = true;
    stream_->close();  // ends the read loop
  }

  void dispatch(H2Stream& s) {
    if (s.dispatched) return;
    s.dispatched = true;
    if (s.too_large) {
      Response r;
      r.status = 413;
      respond(s, std::move(r));
      return;
    }
    auto self = shared_from_this();
    // The task takes shared ownership of both connection and stream, since either may otherwise go
    // while the handler runs.
    requests_->spawn(serve_request(self, streams_.at(s.id)), "http/2 request");
  }

  static asio::awaitable<void> serve_request(std::shared_ptr<H2Connection> self,
                                             std::shared_ptr<H2Stream> s);

  static int cb_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    // Only the headers that open a request create a stream. Trailers arrive in a later block, and
    // cb_header adds them to the existing request.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Stream>();
    s->id = frame->hd.stream_id;
    self->streams_[s->id] = std::move(s);
    return 0;
  }

  static int cb_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    H2Stream& s = *it->second;
    // HTTP/2 counts 32 extra bytes per field: ":method" with "GET" adds 7 + 3 + 32 = 42.
    s.header_bytes += namelen + valuelen + 32;
    // This error resets the one stream; the connection and its other requests go on.
    if (s.header_bytes > kMaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s.request.method = std::move(v);
    } else if (n == ":path") {
      s.request.target = std::move(v);
    } else if (n == ":authority") {
      // Handlers look for host, as in HTTP/1.1, so the authority is stored under that name. Other
      // pseudo-header fields, such as :scheme, are dropped.
      s.request.headers.emplace_back("host", std::move(v));
    } else if (!n.starts_with(":")) {
      s.request.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int cb_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    // A request is dispatched only when whole: END_STREAM comes on the headers if there is no
    // body, otherwise on the last data frame or the trailers.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it != self->streams_.end()) self->dispatch(*it->second);
    return 0;
  }

  static int cb_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    H2Stream& s = *it->second;
    // With max_body 10 and chunks of 6, 6 and 3 bytes, the second would make 12 and sets
    // too_large. The third would fit again (9), but the flag keeps it out, so no body with a gap
    // is built.
    if (s.request.body.size() + len > self->options_.max_body) {
      s.too_large = true;
      return 0;
    }
    if (!s.too_large) s.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int cb_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto* self = static_cast<H2Connection*>(user);
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    it->second->closed = true;
    // If the whole answer is already queued, the handler is left to finish by itself.
    if (!it->second->local_ended) it->second->gone.cancel();
    self->streams_.erase(it);
    return 0;
  }

  // Called by nghttp2 for up to length body bytes. With 20000 bytes queued and a length of 16384,
  // the first call copies 16384 and the second 3616, which empties the outbox and, if local_ended
  // is set, also marks the end.
  static ssize_t cb_data_read(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* s = static_cast<H2Stream*>(source->ptr);
    const std::size_t avail = s->outbox.size() - s->outbox_pos;
    const std::size_t n = std::min(avail, length);
    std::memcpy(buf, s->outbox.data() + s->outbox_pos, n);
    s->outbox_pos += n;
    if (s->outbox_pos == s->outbox.size()) {
      s->outbox.clear();
      s->outbox_pos = 0;
    }
    if (s->outbox_pos == 0 && s->outbox.empty() && s->local_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      // Zero bytes without the end flag would not tell nghttp2 to wait; deferring parks the stream
      // until send_data resumes it.
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // Declared before requests_, whose initializer takes the executor from this member, the
  // constructor's parameter having been moved from by then.
  std::unique_ptr<ByteStream> stream_;
  Handler handler_;
  ServerOptions options_;
  rt::Notify wake_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::string peer_;
  bool dead_ = false;
  std::shared_ptr<rt::JoinSet> requests_;  // one task per request being served
};

// The handler's view of one stream. It allows a single answer, whole or events, and its calls only
// queue data, so true means that the stream was still open, not that the client got anything.
class H2Responder final : public Responder {
 public:
  H2Responder(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}

  bool answered() const { return stream_->answered; }

  asio::awaitable<bool> respond(Response response) override {
    if (stream_->answered) co_return false;
    conn_->respond(*stream_, std::move(response));
    co_return conn_->alive(*stream_);
  }
  asio::awaitable<bool> start_events(Headers extra) override {
    if (stream_->answered) co_return false;
    conn_->start_events(*stream_, extra);
    events_ = true;
    co_return conn_->alive(*stream_);
  }
  asio::awaitable<bool> send_event(const SseEvent& event) override {
    if (!events_ || ended_ || !conn_->alive(*stream_)) co_return false;
    conn_->send_data(*stream_, format_sse(event), false);
    co_return true;
  }
  asio::awaitable<void> end_events() override {
    if (!events_ || ended_) co_return;
    ended_ = true;
    // Wakes a deferred stream, so that cb_data_read can report the end with no further bytes.
    conn_->send_data(*stream_, {}, true);
  }
  const std::string& peer() const override { return conn_->peer(); }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> stream_;
  bool events_ = false;
  bool ended_ = false;
};

asio::awaitable<void> H2Connection::serve_request(std::shared_ptr<H2Connection> self,
                                                  std::shared_ptr<H2Stream> s) {
  H2Responder responder(self, s);
  // A caller that resets its stream before the answer stops the handler, and with it the work
  // done for that caller.
  struct Handled {};
  // Empty tags that let the select result tell which branch finished first.
  struct StreamGone {};
  try {
    auto handling = rt::named<Handled>(self->handler_(s->request, responder));
    auto ev = co_await rt::select(std::move(handling), rt::named<StreamGone>(s->gone.cancelled()));
    if (std::holds_alternative<StreamGone>(ev)) co_return;
  } catch (const std::exception& e) {
    log::debug(kTarget, "handler failed", {{"target", s->request.target}, {"error", e.what()}});
  }
  // Covers a handler that threw and one that returned without answering. Once an answer has begun
  // its status is already submitted, so no 500 can replace it.
  if (!responder.answered()) {
    Response r;
    r.status = 500;
    co_await responder.respond(std::move(r));
  }
}

}  // namespace

asio::awaitable<void> serve_h2(std::unique_ptr<ByteStream> stream, std::string received,
                               Handler handler, ServerOptions options) {
  auto conn = std::make_shared<H2Connection>(std::move(stream), std::move(handler), options);
  co_await conn->run(std::move(received));
}

}  // namespace parlanx::net::http::detail
