/*
 * Starts gRPC calls over HTTP/2 and carries their messages, keeping one current connection per
 * channel and replacing it when it no longer takes calls. A call passes through a queue place, the
 * rate limit and the choice of connection, then is submitted as a stream whose state is shared by
 * the caller's handle and the connection. That state belongs to the connection's strand: call
 * operations run in place when already there, hop to it otherwise, and the try_ variants just
 * decline. Waiting coroutines sleep on the call's signal and test its flags again on waking. The
 * first final status stored for a call is the one kept.
 */
#include "net/grpc/client.h"

#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

#include "net/grpc/h2_core.h"
#include "net/timeout.h"
#include "rt/join_set.h"
#include "rt/mutex.h"
#include "rt/select.h"
#include "rt/semaphore.h"

namespace parlanx::net::grpc {

namespace asio = boost::asio;
using detail::CallState;
using detail::HeaderList;
using detail::on_strand;

namespace detail {

// The client end of one HTTP/2 connection, owned through shared_ptr. Its tasks hold such a pointer
// too, so it outlives the channel's interest in it until its loops and timers have ended.
class ClientConnection final : public H2Core {
 public:
  // The parameter `strand` is moved into the base, so tasks_ must take its strand from the base's
  // accessor; `this->` is needed because the parameter hides that function's name.
  ClientConnection(std::unique_ptr<ByteStream> stream, Strand strand, rt::Clock& clock,
                   ChannelOptions options, std::string scheme, std::string authority)
      : H2Core(std::move(stream), std::move(strand), clock),
        options_(std::move(options)),
        scheme_(std::move(scheme)),
        authority_(std::move(authority)),
        tasks_(this->strand()) {}

  // Must come before launch, whose loops work on the session made here. The settings turn server
  // push off and size each stream's receive window; the window of the whole connection is a
  // separate argument.
  void start() {
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}, {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindow}};
    start_session(Role::Client, settings, kConnectionWindow);
  }

  const ChannelOptions& options() const { return options_; }
  /// ready: set up, not ended, and no GOAWAY from the server (which takes no new calls then).
  bool ready() const {
    // Also called off the strand, from ChannelCore::usable, hence the atomic flag. A true answer
    // can be out of date at once, so submit asks again on the strand.
    return ready_.load(std::memory_order_acquire) && !dead() && !goaway_received();
  }

  /// tasks holds the connection's own tasks: its loops, keep-alive and the calls' timers.
  rt::JoinSet& tasks() { return tasks_; }

  /// launch starts the connection's loops as its first task.
  void launch() {
    // shared_from_this needs an owning shared_ptr to exist already, so this cannot be done in the
    // constructor.
    auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
    tasks_.spawn_on(strand(), run_all(self), "grpc client connection");
  }

  // Waits until the server's settings arrived or the connection ended.
  asio::awaitable<void> wait_ready() {
    while (!ready_ && !dead()) co_await ready_signal_.wait();
  }

  // Runs on the strand. Opens the stream, registers the call and starts its timers, without
  // waiting for any answer from the server.
  std::expected<std::shared_ptr<CallState>, Status> submit(const std::string& path,
                                                           const CallOptions& o) {
    // The connection may have ended or received a GOAWAY between being chosen for the call and
    // this point.
    if (!ready()) return std::unexpected(unavailable());
    auto st = std::make_shared<CallState>(options_.max_receive_message);
    // HTTP/2 requires the pseudo-headers, those starting with a colon, ahead of all ordinary
    // fields, so the caller's metadata goes last.
    HeaderList h;
    h.add(":method", "POST");
    h.add(":scheme", scheme_);
    h.add(":path", path);
    h.add(":authority", authority_);
    h.add("te", "trailers");
    h.add("content-type", "application/grpc");
    h.add("user-agent", options_.user_agent);
    if (o.timeout) h.add("grpc-timeout", encode_timeout(*o.timeout));
    for (const auto& [k, v] : o.metadata) h.add(k, v);
    // nghttp2 gets the call as a bare pointer for its stream user data; the entry put in streams_
    // below is what holds a reference on the connection's side.
    nghttp2_data_provider prd = data_provider(*st);
    std::int32_t id =
        nghttp2_submit_request(session(), nullptr, h.data(), h.size(), &prd, st.get());
    // A negative id is an nghttp2 error code, for example when the connection has used up its
    // stream ids. Nothing has been registered yet, so there is nothing to undo.
    if (id < 0) return std::unexpected(Status::with(Code::Unavailable, nghttp2_strerror(id)));
    st->id = id;
    st->head_sent = true;
    streams_[id] = st;
    kick();
    // Both limits count from here, so time spent in the request queue, on the rate limit or on
    // connecting is not part of them.
    std::optional<rt::TimePoint> deadline, head_deadline;
    if (o.timeout) deadline = clock().now() + *o.timeout;
    if (options_.request_timeout) head_deadline = clock().now() + *options_.request_timeout;
    if (deadline || head_deadline) {
      auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
      // A child token lets one call's timers be stopped alone, while the end of the connection,
      // through stop_, stops them all.
      st->timers = stop_.child();
      tasks_.spawn_on(strand(), watchdog(self, st, deadline, head_deadline, *st->timers),
                      "grpc call deadline");
    }
    return st;
  }

  Status unavailable() const {
    std::string why = failure() ? failure()->text() : std::string("connection closed");
    return Status::with(Code::Unavailable, why);
  }

  // The status of a finished call, from what was received.
  Status status_of(CallState& st) {
    // The result is stored on first use, so a status set by end_call, or worked out when the
    // response ended, is returned unchanged from then on.
    if (st.final_status) return *st.final_status;
    Status s;
    // The HTTP status is looked at first: with a 503 the code comes from that mapping, whatever
    // grpc-status the response carries.
    if (st.head_received && st.http_status != 200) {
      s = Status::with(code_from_http_status(st.http_status),
                       "Received HTTP status code " + std::to_string(st.http_status));
    } else if (st.remote_ended) {
      // A server may answer with a single header block that also ends the stream. No trailers
      // follow then, and the status is in the headers.
      const Metadata& md = st.trailers_received ? st.trailers : st.headers;
      auto code = metadata_get(md, "grpc-status");
      if (!code) {
        s = Status::with(Code::Internal, "the response has no grpc-status");
      } else {
        int c = std::atoi(std::string(*code).c_str());
        // Numbers outside gRPC's range of codes become Unknown: 17 and -1 both do, while 16 is
        // kept as it is.
        if (c < 0 || c > 16) c = static_cast<int>(Code::Unknown);
        s.code = static_cast<Code>(c);
        if (auto m = metadata_get(md, "grpc-message")) s.message = percent_decode(*m);
        // The two status fields are taken out, and what remains is the server's own metadata,
        // which unary hands on as the result's trailers.
        for (const auto& kv : md) {
          if (kv.first != "grpc-status" && kv.first != "grpc-message") s.trailers.push_back(kv);
        }
      }
    } else if (dead()) {
      // Tested before the reset codes, so a call lost with its connection reports the connection's
      // failure instead of a stream reset.
      s = unavailable();
    } else if (st.reset_code == NGHTTP2_REFUSED_STREAM) {
      s = Status::with(Code::Unavailable, "the server refused the stream");
    } else if (st.reset_code == NGHTTP2_CANCEL) {
      s = Status::with(Code::Cancelled, "the server cancelled the stream");
    } else {
      s = Status::with(Code::Internal,
                       "the stream was reset with error code " + std::to_string(st.reset_code));
    }
    // A server can report success for a response whose messages could not be read here. The read
    // error replaces OK but not an error the server sent.
    if (st.read_error && s.ok()) s = *st.read_error;
    st.final_status = s;
    return s;
  }

  // Ends a call locally with `status` and resets its stream.
  void end_call(CallState& st, Status status) {
    // A call that already has its result is left alone, so a late cancel, a timer or a dropped
    // handle cannot change it.
    if (st.final_status) return;
    st.final_status = std::move(status);
    // The status is stored before the reset, so a status_of reached from here on returns it and
    // not one derived from the reset.
    reset(st, NGHTTP2_CANCEL);
    stop_timers(st);
    // Wakes a coroutine waiting to write, read, get headers or finish, which then sees
    // final_status and returns.
    st.signal.notify();
  }

 protected:
  void on_begin_headers(const nghttp2_frame&) override {}
  void on_headers_done(CallState&, const nghttp2_frame&) override {}
  // Called for its effect: status_of stores the final status while the received data is at hand.
  // Messages may still be unread, which is why readers test remote_ended beside final_status.
  void on_body_done(CallState& st) override {
    status_of(st);
    stop_timers(st);
  }
  void on_settings() override {
    // Set before the notification, so that a waiter sees it on waking. Further SETTINGS frames
    // just repeat both steps.
    ready_ = true;
    ready_signal_.notify();
  }
  // Makes wait_ready test dead() again instead of waiting for settings that will not come.
  void on_connection_end() override { ready_signal_.notify(); }

 private:
  static void stop_timers(CallState& st) {
    // A call with neither a deadline nor a request timeout has no token.
    if (st.timers) st.timers->cancel();
  }

  // The connection's loops; their end stops keep-alive and every call's timers.
  static asio::awaitable<void> run_all(std::shared_ptr<ClientConnection> self) {
    // Keep-alive is a task of its own in the same set, so whoever joins the set waits for it as
    // well.
    if (self->options_.keepalive_interval) {
      self->tasks_.spawn_on(self->strand(), keepalive(self), "grpc client keep-alive");
    }
    co_await self->run();
    // Without this, keep-alive and sleeping watchdogs would stay in tasks_ after the connection's
    // end, and Channel::shutdown would wait on them.
    self->stop_.cancel();
  }

  static asio::awaitable<void> keepalive(std::shared_ptr<ClientConnection> self) {
    const ChannelOptions& o = self->options_;
    // Gives the end of the ping loop its own type, to tell it from the cancellation among the
    // results of the select.
    struct PingsEnded {};
    auto stopped = self->stop_.cancelled();
    // The last argument is inverted: the option says whether to ping while idle, the loop takes
    // the opposite.
    auto pinging = rt::named<PingsEnded>(
        self->keepalive_loop(*o.keepalive_interval, o.keepalive_timeout, !o.keepalive_while_idle));
    co_await rt::select(std::move(stopped), std::move(pinging));
  }

  // Sleeps until `at`; false when `done` comes first.
  static asio::awaitable<bool> sleep_unless(rt::Clock& clock, rt::TimePoint at,
                                            rt::CancellationToken done) {
    auto ended = done.cancelled();
    auto sleeping = clock.sleep_to(at);
    auto ev = co_await rt::select(std::move(ended), std::move(sleeping));
    co_return std::holds_alternative<rt::Elapsed>(ev);
  }

  // Waits in up to two stages, first for the response head, then for the deadline. With a request
  // timeout of 5 s and a deadline of 30 s, it checks for the head at 5 s and sleeps on to 30 s if
  // it is there. With a deadline of 3 s the first stage is skipped, since the deadline comes first
  // anyway; equal times skip it too.
  static asio::awaitable<void> watchdog(std::shared_ptr<ClientConnection> self,
                                        std::shared_ptr<CallState> st,
                                        std::optional<rt::TimePoint> deadline,
                                        std::optional<rt::TimePoint> head_deadline,
                                        rt::CancellationToken done) {
    // Awaited results are kept in named locals: g++ 12 miscompiles a co_await inside a condition.
    if (head_deadline && (!deadline || *head_deadline < *deadline)) {
      const bool fired = co_await sleep_unless(self->clock(), *head_deadline, done);
      // Not fired means the token was cancelled: the call is over or the connection has ended.
      if (!fired || st->final_status) co_return;
      // A head that came in time satisfies this limit, however long the body takes after it;
      // control then goes on to the deadline.
      if (!st->head_received) {
        self->end_call(*st, Status::with(Code::Cancelled, "Timeout expired"));
        co_return;
      }
    }
    if (!deadline) co_return;
    const bool fired = co_await sleep_unless(self->clock(), *deadline, done);
    // Once the server has ended its side, the outcome is settled and the deadline no longer
    // matters, even if messages are still unread.
    if (fired && !st->final_status && !st->remote_ended)
      self->end_call(*st, Status::with(Code::DeadlineExceeded, "Deadline Exceeded"));
  }

  ChannelOptions options_;
  std::string scheme_;
  std::string authority_;
  // Written on the strand when settings arrive, and read from other threads through ready().
  std::atomic<bool> ready_{false};
  rt::Notify ready_signal_;
  // The tasks hold shared pointers to this object, so it is not destroyed while one of them still
  // runs.
  rt::JoinSet tasks_;
  rt::CancellationToken stop_;  // the connection has ended
};

}  // namespace detail

// --- ClientCall ------------------------------------------------------------------------------

ClientCall::ClientCall(std::shared_ptr<CallState> state,
                       std::shared_ptr<detail::ClientConnection> conn)
    : state_(std::move(state)), conn_(std::move(conn)) {}
ClientCall::~ClientCall() {
  abandon();
}
// Moving empties both pointers of the source, so its destructor finds nothing to abandon. The
// other methods need a call that has not been moved from.
ClientCall::ClientCall(ClientCall&&) noexcept = default;
ClientCall& ClientCall::operator=(ClientCall&& other) noexcept {
  // Without this test, self-assignment would abandon the very call being kept.
  if (this != &other) {
    abandon();
    state_ = std::move(other.state_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void ClientCall::abandon() {
  if (!state_ || !conn_) return;
  // A call dropped before its end is reset, so the server stops and the stream's window and
  // buffers are released.
  detail::Strand strand = conn_->strand();
  // Posted because a destructor can run on any thread and cannot await. The strand was copied out
  // first since conn_ is moved into the handler, which keeps call and connection alive until it
  // has run.
  asio::post(strand, [st = std::move(state_), conn = std::move(conn_)] {
    // A call that was finished properly has its final status by now, so dropping its handle resets
    // nothing.
    if (!st->final_status && !st->closed)
      conn->end_call(*st, Status::with(Code::Cancelled, "call dropped"));
  });
}

namespace {

// In line: once a message written.
[[gnu::always_inline]] inline bool call_over(const CallState& st,
                                             const detail::ClientConnection& conn) {
  // The server's end of the response counts as the end for writing too: more messages could not
  // change the outcome.
  return st.final_status.has_value() || st.closed || st.remote_ended || conn.dead();
}

// Writes `body` when given, else `message`; both are lent for the await only.
asio::awaitable<bool> write_impl(std::shared_ptr<CallState> st,
                                 std::shared_ptr<detail::ClientConnection> conn,
                                 std::string_view message, const MessageBody* body = nullptr) {
  if (st->local_ended || call_over(*st, *conn)) co_return false;
  // The limit is tested before queueing and not against the new message's size, so the outbox can
  // exceed kOutboxHigh by one message, and a large message cannot block for ever. The signal also
  // reports other events, hence the loop.
  while (st->outbox_queued() > detail::kOutboxHigh) {
    co_await st->signal.wait();
    if (call_over(*st, *conn)) co_return false;
  }
  conn->queue_message(*st, message, body);
  conn->resume(*st);
  co_return true;
}

// The string lives in this coroutine's frame, which keeps the view given to write_impl valid
// through its waits.
asio::awaitable<bool> write_owned(std::shared_ptr<CallState> st,
                                  std::shared_ptr<detail::ClientConnection> conn,
                                  std::string message) {
  co_return co_await write_impl(std::move(st), std::move(conn), message);
}

// The rest of ClientCall::write(string_view), out of its frame: a wait for room on the strand,
// or a hop to it that takes a copy of the message.
asio::awaitable<bool> write_rest(const std::shared_ptr<CallState>& st,
                                 const std::shared_ptr<detail::ClientConnection>& conn,
                                 std::string_view message, bool on_own_strand) {
  // This function is no coroutine: it returns the inner awaitable, into which `st` and `conn` are
  // copied at once, so its reference parameters need not outlive the call.
  if (on_own_strand) return write_impl(st, conn, message);
  return on_strand(*conn, write_owned(st, conn, std::string(message)));
}

asio::awaitable<void> writes_done_impl(std::shared_ptr<CallState> st,
                                       std::shared_ptr<detail::ClientConnection> conn) {
  if (st->local_ended) co_return;
  // Refuses later writes. The resume matters even with an empty outbox, since the stream's end
  // still has to be sent.
  st->local_ended = true;
  conn->resume(*st);
  co_return;
}

asio::awaitable<Metadata> headers_impl(std::shared_ptr<CallState> st,
                                       std::shared_ptr<detail::ClientConnection> conn) {
  while (!st->head_received && !st->final_status && !st->closed && !conn->dead())
    co_await st->signal.wait();
  // Empty metadata also stands for a response that ended without separate trailers: its one block
  // was the status, which status_of reads as trailers.
  if (!st->head_received || (st->remote_ended && !st->trailers_received)) co_return Metadata{};
  co_return st->headers;
}

asio::awaitable<std::optional<std::string>> read_impl(
    std::shared_ptr<CallState> st, std::shared_ptr<detail::ClientConnection> conn) {
  for (;;) {
    // A final status together with remote_ended is a normal end, where the inbox may still hold
    // messages to hand out. Without remote_ended the call was ended here, and what is left is not
    // delivered.
    if (st->final_status && !st->remote_ended) co_return std::nullopt;  // ended locally
    // Tried ahead of the error and end tests below, so complete messages that arrived before a
    // failure still reach the reader in order.
    if (auto msg = conn->take_received(*st)) co_return msg;
    if (st->read_error) {
      // Resets the stream as well as storing the status, since nothing after a broken message can
      // be used.
      conn->end_call(*st, *st->read_error);
      co_return std::nullopt;
    }
    if (st->remote_ended) {
      if (auto err = st->deframer.finish(); err && !st->final_status) st->final_status = *err;
      co_return std::nullopt;
    }
    if (st->closed || conn->dead()) co_return std::nullopt;
    co_await st->signal.wait();
  }
}

asio::awaitable<Status> finish_impl(std::shared_ptr<CallState> st,
                                    std::shared_ptr<detail::ClientConnection> conn) {
  // Unread messages are dropped: the call is being closed.
  while (!st->final_status && !st->remote_ended && !st->closed && !conn->dead())
    co_await st->signal.wait();
  // The byte count must be cleared with the messages, as the two describe the same inbox.
  if (!st->inbox.empty()) {
    st->inbox.clear();
    st->inbox_bytes = 0;
  }
  if (st->unconsumed != 0) {
    // Bytes received but not read still occupy flow-control window, part of which is shared with
    // the connection's other calls; reporting them consumed gives it back.
    conn->consumed(*st, st->unconsumed);
    st->unconsumed = 0;
  }
  co_return conn->status_of(*st);
}

asio::awaitable<void> cancel_impl(std::shared_ptr<CallState> st,
                                  std::shared_ptr<detail::ClientConnection> conn) {
  // Harmless on a finished call, because end_call keeps the status already there.
  conn->end_call(*st, Status::with(Code::Cancelled, "call cancelled"));
  co_return;
}

}  // namespace

asio::awaitable<bool> ClientCall::write(std::string_view message) {
  // On the connection's strand the message is written in place; a hop to the strand takes a
  // copy with it.
  const bool here = conn_->on_own_strand();
  if (here) {
    // With room in the stream's buffer, no wait and no frame of its own.
    CallState& st = *state_;
    // The same tests as in write_impl, repeated here to spare the common case a nested coroutine.
    // When the outbox is too full, control falls through to write_rest, which waits for room.
    if (st.local_ended || call_over(st, *conn_)) co_return false;
    if (st.outbox_queued() <= detail::kOutboxHigh) {
      conn_->queue_message(st, message, nullptr);
      conn_->resume(st);
      co_return true;
    }
  }
  co_return co_await write_rest(state_, conn_, message, here);
}

asio::awaitable<bool> ClientCall::write(const MessageBody& body) {
  if (conn_->on_own_strand())
    co_return co_await write_impl(state_, conn_, std::string_view(), &body);
  // The hop to the strand takes the bytes with it.
  std::string bytes(body.size(), '\0');
  // The body is written out before the hop, so the caller's object is not touched from the strand.
  // size() must match what write_to produces, as the buffer has exactly that length.
  body.write_to(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
  co_return co_await on_strand(*conn_, write_owned(state_, conn_, std::move(bytes)));
}

// Nothing returned does not mean the end of the stream: the caller may be off the strand, or no
// message may have arrived yet. Awaiting read tells these apart.
std::optional<std::string> ClientCall::try_read() {
  if (!conn_->on_own_strand()) return std::nullopt;
  CallState& st = *state_;
  if (st.final_status && !st.remote_ended) return std::nullopt;  // ended locally: read says so
  return conn_->take_received(st);
}

// As try_read, with the message placed in the caller's string; false leaves the reason open in the
// same way.
bool ClientCall::try_read_into(std::string& out) {
  if (!conn_->on_own_strand()) return false;
  CallState& st = *state_;
  if (st.final_status && !st.remote_ended) return false;  // ended locally: read says so
  return conn_->take_received_into(st, out);
}

// False covers being off the strand, a call that is over and a full outbox. The message has not
// been queued in those cases, so the caller can still pass it to write.
bool ClientCall::try_write(const MessageBody& body) {
  if (!conn_->on_own_strand()) return false;
  CallState& st = *state_;
  if (st.local_ended || call_over(st, *conn_) || st.outbox_queued() > detail::kOutboxHigh)
    return false;
  conn_->queue_message(st, {}, &body);
  conn_->resume(st);
  return true;
}

boost::asio::any_io_executor ClientCall::executor() const {
  return conn_->strand();
}
asio::awaitable<void> ClientCall::writes_done() {
  co_await on_strand(*conn_, writes_done_impl(state_, conn_));
}
asio::awaitable<Metadata> ClientCall::headers() {
  co_return co_await on_strand(*conn_, headers_impl(state_, conn_));
}
asio::awaitable<std::optional<std::string>> ClientCall::read() {
  if (conn_->on_own_strand()) {
    // A message already received is taken without a frame of its own, moved from the inbox
    // straight into the result.
    CallState& st = *state_;
    // The guard matches the first test in read_impl, so a call ended locally does not hand out
    // leftovers on this short path either.
    if (!st.final_status || st.remote_ended)
      if (detail::ReceivedFront msg(*conn_, st); msg) co_return msg.take();
    co_return co_await read_impl(state_, conn_);
  }
  co_return co_await on_strand(*conn_, read_impl(state_, conn_));
}
asio::awaitable<Status> ClientCall::finish() {
  co_return co_await on_strand(*conn_, finish_impl(state_, conn_));
}
asio::awaitable<void> ClientCall::cancel() {
  co_await on_strand(*conn_, cancel_impl(state_, conn_));
}

// --- Channel ---------------------------------------------------------------------------------

namespace detail {

// What every copy of a channel shares: how to make a connection, the current one, the request
// queue and the rate limit.
struct ChannelCore {
  // At least one queue place is made: with a buffer_size of 0 the first acquire in Channel::start
  // would otherwise wait for ever. `queue` reads the member `options`, which must therefore stay
  // declared before it.
  ChannelCore(std::shared_ptr<Connector> c, Target t, ChannelOptions o)
      : connector(std::move(c)),
        target(std::move(t)),
        options(std::move(o)),
        queue(std::max<std::size_t>(options.buffer_size, 1)) {}

  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }

  // The current connection when it takes calls.
  std::shared_ptr<ClientConnection> usable() {
    const std::lock_guard lock(mu);
    // A connection that received a GOAWAY is not usable though its running calls go on, so the
    // next call gets a new one.
    if (closed || !current || !current->ready()) return nullptr;
    return current;
  }

  const std::shared_ptr<Connector> connector;
  const Target target;
  const ChannelOptions options;
  rt::Semaphore queue;   // places in the request queue
  // Held across the whole connection attempt, unlike `mu`, which is held just for short blocks
  // without a co_await. Where both are needed, this one is taken first.
  rt::Mutex connecting;  // one new connection at a time
  std::mutex mu;         // guards what follows
  bool closed = false;
  // Can be a connection that has ended; it stays here until a new one replaces it, which lets
  // Channel::failure report why.
  std::shared_ptr<ClientConnection> current;
  // Every connection made whose tasks may still run, for shutdown to wait on.
  std::vector<std::shared_ptr<ClientConnection>> connections;
  std::optional<rt::TimePoint> window_start;  // the rate limit's current period
  std::uint64_t window_count = 0;
};

}  // namespace detail

namespace {

using detail::ChannelCore;

void close_conn(const std::shared_ptr<detail::ClientConnection>& conn) {
  // Posted because the connection's state belongs to its strand; the handler's copy keeps the
  // connection alive until then.
  asio::post(conn->strand(), [conn] { conn->fail(NetError::closed("the channel was closed")); });
}

// Opens one connection through the core's connector and waits for the server's settings.
asio::awaitable<std::expected<void, NetError>> open_connection(
    std::shared_ptr<ChannelCore> core, std::shared_ptr<detail::ClientConnection>& out) {
  auto stream = co_await core->connector->connect(core->target);
  if (!stream) co_return std::unexpected(stream.error());
  std::string alpn = (*stream)->negotiated_alpn();
  // An empty name means no protocol was negotiated, as on a plain connection, and is accepted; a
  // negotiated one must be h2.
  if (!alpn.empty() && alpn != "h2")
    co_return std::unexpected(NetError::http2("the server chose \"" + alpn + "\" instead of h2"));
  std::string scheme = core->target.scheme, authority = core->target.authority();
  // The origin changes just the scheme and authority sent with requests; the connection itself
  // still goes to the target.
  if (core->options.origin) {
    auto origin = Target::from_uri(*core->options.origin);
    if (!origin) co_return std::unexpected(origin.error());
    scheme = origin->scheme;
    authority = origin->authority();
  }
  detail::Strand strand = rt::make_strand((*stream)->executor());
  auto conn = std::make_shared<detail::ClientConnection>(std::move(*stream), strand, core->clock(),
                                                         core->options, std::move(scheme),
                                                         std::move(authority));
  conn->start();
  // Handed out before the wait below: if the connect timeout cancels this coroutine there,
  // new_connection still has the connection and can close it.
  out = conn;
  conn->launch();
  co_await on_strand(*conn, conn->wait_ready());
  if (!conn->ready()) {
    NetError e =
        conn->failure() ? *conn->failure() : NetError::http2("the connection closed during set-up");
    // The socket had connected by now, so a lost connection is reported as a failed HTTP/2 set-up,
    // with the original text kept. Callers testing is_tcp() get false for it.
    if (e.is_tcp() || std::holds_alternative<NetError::Closed>(e.kind))
      e = NetError::http2("the server did not complete the HTTP/2 set-up: " + e.text());
    co_return std::unexpected(e);
  }
  co_return std::expected<void, NetError>{};
}

// A new connection, within the connect timeout; it becomes the core's current one.
asio::awaitable<std::expected<std::shared_ptr<detail::ClientConnection>, NetError>> new_connection(
    std::shared_ptr<ChannelCore> core) {
  std::shared_ptr<detail::ClientConnection> conn;
  std::expected<void, NetError> r;
  if (const auto limit = core->options.connect_timeout) {
    // open_connection writes through a reference to this frame's `conn`, which stays in place
    // while the race is awaited.
    auto t = co_await net::with_timeout(core->clock(), *limit, open_connection(core, conn));
    if (t)
      r = std::move(*t);
    else
      r = std::unexpected(NetError::timeout("connect"));
  } else {
    r = co_await open_connection(core, conn);
  }
  if (!r) {
    // Null when the failure came before a connection object existed, for instance while connecting
    // the stream.
    if (conn) close_conn(conn);
    co_return std::unexpected(r.error());
  }
  const std::lock_guard lock(core->mu);
  // Tested under the same lock that adds the connection: either close() finds it in the list, or
  // this test sees the channel closed.
  if (core->closed) {
    close_conn(conn);
    co_return std::unexpected(NetError::closed("the channel was closed"));
  }
  // Connections with no task left are forgotten. A replaced one that still serves calls stays
  // listed, so close, abort and shutdown reach it.
  std::erase_if(core->connections, [](const auto& c) { return c->tasks().size() == 0; });
  core->connections.push_back(conn);
  core->current = conn;
  co_return conn;
}

Status channel_closed() {
  return Status::with(Code::Unavailable, "the channel was closed");
}

// The connection a call goes on: the current one, or a new one when it has ended.
asio::awaitable<std::expected<std::shared_ptr<detail::ClientConnection>, Status>>
connection_for_call(std::shared_ptr<ChannelCore> core) {
  if (auto conn = core->usable()) co_return conn;
  // If ten calls find no usable connection, the first one connects while nine wait here; on a
  // success they find its connection with the second usable() test.
  auto guard = co_await core->connecting.lock();
  if (auto conn = core->usable()) co_return conn;  // another call made it meanwhile
  {
    const std::lock_guard lock(core->mu);
    // Spares a connection attempt when the channel was closed while this call waited for the lock.
    if (core->closed) co_return std::unexpected(channel_closed());
  }
  auto made = co_await new_connection(core);
  if (!made) co_return std::unexpected(Status::with(Code::Unavailable, made.error().text()));
  co_return *made;
}

// Waits until the rate limit lets one more call start.
asio::awaitable<void> take_rate_slot(ChannelCore& core) {
  // Counts calls in periods that begin with a call, not at fixed ticks. With 3 calls per 1 s and a
  // period begun at 0 s, calls at 0, 0.2 and 0.4 s pass; one at 0.5 s sleeps until 1 s, where the
  // test against 0 + 1 begins a new period and it passes as the first.
  if (!core.options.rate_limit) co_return;
  const auto [count, period] = *core.options.rate_limit;
  for (;;) {
    rt::TimePoint wake;
    {
      const std::lock_guard lock(core.mu);
      const rt::TimePoint now = core.clock().now();
      if (!core.window_start || now >= *core.window_start + period) {
        core.window_start = now;
        core.window_count = 0;
      }
      if (core.window_count < count) {
        ++core.window_count;
        co_return;
      }
      wake = *core.window_start + period;
    }
    // The lock is released before sleeping. Several sleepers can wake for the same period, so each
    // must compete for a slot again.
    co_await core.clock().sleep_until(wake);
  }
}

}  // namespace

// Connects at once, so a bad target or an unreachable server shows here as a NetError. Later
// connection failures reach callers as an Unavailable status from start.
asio::awaitable<std::expected<Channel, NetError>> Channel::connect(
    std::shared_ptr<Connector> connector, std::string target_uri, ChannelOptions options) {
  auto target = Target::from_uri(target_uri);
  if (!target) co_return std::unexpected(target.error());
  auto core =
      std::make_shared<ChannelCore>(std::move(connector), *std::move(target), std::move(options));
  auto first = co_await new_connection(core);
  if (!first) co_return std::unexpected(first.error());
  co_return Channel(std::move(core));
}

// The strand belongs to the current connection, so the answer changes when a new connection
// replaces it; it is empty when there is none.
asio::any_io_executor Channel::executor() const {
  if (!core_) return {};
  const std::lock_guard lock(core_->mu);
  if (!core_->current) return {};
  return core_->current->strand();
}

// False does not mean that calls will fail: start makes a new connection unless the channel is
// closed.
bool Channel::ready() const {
  return core_ && core_->usable() != nullptr;
}

std::optional<NetError> Channel::failure() const {
  if (!core_) return std::nullopt;
  std::shared_ptr<detail::ClientConnection> conn;
  {
    const std::lock_guard lock(core_->mu);
    conn = core_->current;
  }
  // A connection that is merely refusing new calls after a GOAWAY is not dead, and gives no
  // failure.
  return conn && conn->dead() ? conn->failure() : std::optional<NetError>();
}

std::optional<std::uint64_t> Channel::bytes_acknowledged() const {
  if (!core_) return std::nullopt;
  std::vector<std::shared_ptr<detail::ClientConnection>> open;
  {
    const std::lock_guard lock(core_->mu);
    open = core_->connections;
  }
  // Stays empty unless some connection reports a number: 100, none and 50 give 150. The total can
  // fall later, when new_connection forgets connections that have finished.
  std::optional<std::uint64_t> total;
  for (const auto& conn : open)
    if (auto acked = conn->bytes_acknowledged()) total = total.value_or(0) + *acked;
  return total;
}

void Channel::abort() {
  if (!core_) return;
  std::vector<std::shared_ptr<detail::ClientConnection>> open;
  {
    const std::lock_guard lock(core_->mu);
    // Set in the same locked block that copies the list, so no connection can be added unseen
    // afterwards. The handlers are posted with the lock released.
    core_->closed = true;
    open = core_->connections;
  }
  for (const auto& conn : open)
    asio::post(conn->strand(),
               [conn] { conn->abort(NetError::closed("the channel was aborted")); });
}

// Differs from abort in what is posted: the connections are failed through close_conn instead of
// aborted. It does not wait for them; shutdown does.
void Channel::close() {
  if (!core_) return;
  std::vector<std::shared_ptr<detail::ClientConnection>> open;
  {
    const std::lock_guard lock(core_->mu);
    core_->closed = true;
    open = core_->connections;
  }
  for (const auto& conn : open) close_conn(conn);
}

asio::awaitable<void> Channel::shutdown() {
  if (!core_) co_return;
  // Closing comes first: it makes the loops end, which the joins below wait for, and stops further
  // connections from being added.
  close();
  std::vector<std::shared_ptr<detail::ClientConnection>> all;
  {
    // A connection being made now sees the channel closed and closes itself.
    auto guard = co_await core_->connecting.lock();
    const std::lock_guard lock(core_->mu);
    all = core_->connections;
  }
  // Works on a copy of the list because `mu` must not be held across an await.
  for (const auto& conn : all) co_await conn->tasks().join();
}

asio::awaitable<std::expected<ClientCall, Status>> Channel::start(std::string path,
                                                                  CallOptions options) {
  // The local copy keeps the shared core alive through the waits below, even if this Channel
  // object goes away meanwhile.
  auto core = core_;
  if (!core)
    co_return std::unexpected(Status::with(Code::Unavailable, "the channel is not connected"));
  {
    const std::lock_guard lock(core->mu);
    if (core->closed) co_return std::unexpected(channel_closed());
  }
  // A place in the request queue until the call is on a connection.
  auto place = co_await core->queue.acquire();
  co_await take_rate_slot(*core);
  auto conn = co_await connection_for_call(core);
  if (!conn) co_return std::unexpected(conn.error());
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine's
  // own frame and not in a closure that could be gone first.
  auto impl = [](std::shared_ptr<detail::ClientConnection> conn, std::string path,
                 CallOptions options) -> asio::awaitable<std::expected<ClientCall, Status>> {
    auto st = conn->submit(path, options);
    if (!st) co_return std::unexpected(st.error());
    co_return ClientCall(std::move(*st), conn);
  };
  co_return co_await on_strand(**conn, impl(*conn, std::move(path), std::move(options)));
}

asio::awaitable<std::expected<ClientCall, Status>> Channel::start(std::string path) {
  CallOptions none;
  co_return co_await start(std::move(path), std::move(none));
}

asio::awaitable<std::expected<UnaryResult, Status>> Channel::unary(std::string path,
                                                                   std::string request) {
  CallOptions none;
  co_return co_await unary(std::move(path), std::move(request), std::move(none));
}

asio::awaitable<std::expected<UnaryResult, Status>> Channel::unary(std::string path,
                                                                   std::string request,
                                                                   CallOptions options) {
  auto call = co_await start(std::move(path), std::move(options));
  if (!call) co_return std::unexpected(call.error());
  // The result can be ignored: false means the call is already over, and finish below gives the
  // reason.
  co_await call->write(request);
  co_await call->writes_done();
  UnaryResult out;
  out.headers = co_await call->headers();
  // One message is read; finish drops any further ones and still returns the server's status.
  auto msg = co_await call->read();
  Status status = co_await call->finish();
  // An error status takes precedence over a missing message, and over one that did arrive. Success
  // without a message breaks the unary contract and is reported as Internal.
  if (!status.ok()) co_return std::unexpected(std::move(status));
  if (!msg) co_return std::unexpected(Status::with(Code::Internal, "Missing response message."));
  out.message = std::move(*msg);
  out.trailers = std::move(status.trailers);
  co_return out;
}

}  // namespace parlanx::net::grpc
