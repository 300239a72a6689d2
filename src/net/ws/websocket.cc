#include "net/ws/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/text.h"
#include "log/log.h"
#include "rt/cancellation.h"
#include "rt/channel.h"
#include "rt/join_set.h"
#include "rt/select.h"

namespace parlanx::net::ws {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSocketTarget = "parlanx::net::ws";

// One frame, encoded, on its way to the write loop.
struct Outgoing {
  std::string bytes;
  bool is_pong = false;
  bool is_close = false;
  // A close that fails the connection: the stream is shut down without waiting for the peer.
  bool failing = false;
};

}  // namespace

struct WebSocket::Core {
  Core(std::unique_ptr<ByteStream> s, Role r, Settings st)
      : stream(std::move(s)),
        executor(stream->executor()),
        role(r),
        settings(st),
        peer(stream->peer_address()),
        data(st.send_queue == 0 ? 1 : st.send_queue) {}

  std::unique_ptr<ByteStream> stream;
  asio::any_io_executor executor;
  const Role role;
  const Settings settings;
  const std::string peer;

  // Automatic replies and failing closes, written before anything in `data`.
  rt::UnboundedChannel<Outgoing> control;
  rt::BoundedChannel<Outgoing> data;
  std::atomic<std::size_t> pending_pongs{0};

  rt::CancellationToken stop;         // abort(): end now
  rt::CancellationToken reader_done;  // the peer's close, the stream's end or a read failure
  rt::CancellationToken writer_done;  // the write loop has ended

  std::mutex mu;
  bool close_queued = false;  // a close frame is queued: nothing more may be
  std::optional<WsError> write_error;

  std::optional<MaskKey> mask() const {
    if (role == Role::Client) return random_mask_key();
    return std::nullopt;
  }

  // Why nothing more can be sent.
  WsError send_error() {
    std::lock_guard lock(mu);
    if (write_error) return *write_error;
    return WsError{WsError::Closed{}};
  }

  // Marks a close as queued; false when one already was.
  bool claim_close() {
    std::lock_guard lock(mu);
    if (close_queued) return false;
    close_queued = true;
    return true;
  }

  bool closing() {
    std::lock_guard lock(mu);
    return close_queued;
  }

  void queue_control(Outgoing o) { (void)control.try_send(std::move(o)); }

  void end_writer(std::optional<WsError> error) {
    {
      std::lock_guard lock(mu);
      if (error && !write_error) write_error = std::move(error);
      close_queued = true;
    }
    data.close();
    control.close();
    writer_done.cancel();
  }
};

namespace {

// Reads and drops what the peer still sends until it ends the stream.
asio::awaitable<void> drain(ByteStream& stream) {
  std::array<std::uint8_t, 4096> scratch;
  for (;;) {
    std::error_code ec;
    co_await stream.read_some(scratch, ec);
    if (ec) co_return;
  }
}

// The end of the closing handshake once this side's close frame is written. Normally the
// peer's close (or the stream's end) is awaited, then the sending half is shut down. A close
// that fails the connection shuts down at once and then drops what the peer still sends: the
// reader has stopped, and closing with unread bytes would reset the connection, which can
// destroy the close frame before the peer reads it. Both waits end at close_timeout.
asio::awaitable<void> finish_close(WebSocket::Core& c, bool failing) {
  rt::Clock& clock = c.settings.clock ? *c.settings.clock : rt::system_clock();
  struct ReaderDone {};
  struct Drained {};
  if (!failing) {
    co_await rt::select(c.stop.cancelled(), rt::named<ReaderDone>(c.reader_done.cancelled()),
                        clock.sleep(c.settings.close_timeout));
  }
  if (c.stop.is_cancelled()) co_return;
  co_await c.stream->shutdown();
  if (failing)
    co_await rt::select(c.stop.cancelled(), rt::named<Drained>(drain(*c.stream)),
                        clock.sleep(c.settings.close_timeout));
}

// Frames queued at the same time are written together, up to this many bytes, so that a
// stream of small messages does not cost one system call each.
constexpr std::size_t kBatchBytes = 64 * 1024;

asio::awaitable<std::error_code> write_bytes(ByteStream& stream, std::string_view bytes) {
  std::error_code ec;
  co_await stream.write_all(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                            ec);
  co_return ec;
}

// The next queued frame without waiting, automatic replies first.
std::optional<Outgoing> try_next(WebSocket::Core& c) {
  if (auto ctl = c.control.try_recv()) return std::move(*ctl);
  if (auto msg = c.data.try_recv()) return std::move(*msg);
  return std::nullopt;
}

asio::awaitable<void> write_loop(std::shared_ptr<WebSocket::Core> c) {
  std::optional<WsError> failure;
  std::string batch;
  for (;;) {
    std::optional<Outgoing> item = try_next(*c);
    if (!item) {
      struct Control {
        std::optional<Outgoing> value;
      };
      struct Data {
        std::optional<Outgoing> value;
      };
      auto ev = co_await rt::select(c->stop.cancelled(), rt::named<Control>(c->control.recv()),
                                    rt::named<Data>(c->data.recv()));
      if (auto* got = std::get_if<Control>(&ev)) item = std::move(got->value);
      if (auto* got = std::get_if<Data>(&ev)) item = std::move(got->value);
      if (!item) break;  // stopped, or a channel closed: only abort() does that
    }
    if (c->stop.is_cancelled()) break;
    if (item->is_pong) c->pending_pongs.fetch_sub(1);

    // Gather what else is queued behind this frame, up to a close frame.
    std::optional<Outgoing> close_item;
    std::string_view out = item->bytes;
    if (item->is_close) {
      close_item = std::move(item);
      out = {};
    } else if (item->bytes.size() < kBatchBytes) {
      bool gathered = false;
      while (out.size() < kBatchBytes) {
        std::optional<Outgoing> more = try_next(*c);
        if (!more) break;
        if (more->is_pong) c->pending_pongs.fetch_sub(1);
        if (more->is_close) {
          close_item = std::move(more);
          break;
        }
        if (!gathered) {
          batch.assign(item->bytes);
          gathered = true;
        }
        batch += more->bytes;
        out = batch;
      }
    }
    if (!out.empty()) {
      if (auto ec = co_await write_bytes(*c->stream, out)) {
        if (!c->stop.is_cancelled()) failure = WsError::io(NetError::tcp("write", ec));
        break;
      }
    }
    if (close_item) {
      if (auto ec = co_await write_bytes(*c->stream, close_item->bytes)) {
        if (!c->stop.is_cancelled()) failure = WsError::io(NetError::tcp("write", ec));
        break;
      }
      co_await finish_close(*c, close_item->failing);
      break;
    }
  }
  c->end_writer(std::move(failure));
}

}  // namespace

namespace {
// The settings the write side keeps: the hold on a place is the reader's alone.
Settings without_hold(Settings s) {
  s.until_first_message.reset();
  return s;
}
}  // namespace

struct WebSocket::Reader {
  Reader(Role role, const Settings& s, std::string buffered)
      : decoder(role, first_limit(s)),
        max_message_size(s.max_message_size),
        until_first_message(s.until_first_message),
        buf(std::max({s.read_chunk, buffered.size(), std::size_t{1024}})) {
    std::copy(buffered.begin(), buffered.end(), buf.begin());
    end = buffered.size();
  }
  static std::size_t first_limit(const Settings& s) {
    if (s.max_first_message_size == 0) return s.max_message_size;
    return std::min(s.max_first_message_size, s.max_message_size);
  }
  // The first message is in: the usual limit from now on, and the hold goes.
  void first_message_read() {
    if (first_read) return;
    first_read = true;
    decoder.set_max_message_size(max_message_size);
    until_first_message.reset();
  }
  Decoder decoder;
  const std::size_t max_message_size;
  std::shared_ptr<void> until_first_message;
  bool first_read = false;
  std::vector<std::uint8_t> buf;
  std::size_t pos = 0;
  std::size_t end = 0;
  std::optional<WsError> terminal;
};

WebSocket::WebSocket(std::unique_ptr<ByteStream> stream, Role role, Settings settings,
                     std::string buffered)
    : core_(std::make_shared<Core>(std::move(stream), role, without_hold(settings))),
      reader_(std::make_unique<Reader>(role, settings, std::move(buffered))),
      tasks_(std::make_unique<rt::JoinSet>(core_->executor)) {
  tasks_->spawn(write_loop(core_), "websocket write loop");
}

// The write loop goes with the socket: abort() ends it, and the join set stops whatever of it is
// still pending when the socket is destroyed.
WebSocket::~WebSocket() {
  if (core_) abort();
}

WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    if (core_) abort();
    core_ = std::move(other.core_);
    reader_ = std::move(other.reader_);
    tasks_ = std::move(other.tasks_);
  }
  return *this;
}

Role WebSocket::role() const {
  return core_->role;
}
const std::string& WebSocket::peer_address() const {
  return core_->peer;
}

void WebSocket::abort() {
  auto c = core_;
  if (c->stop.is_cancelled()) return;
  c->stop.cancel();
  c->control.close();
  c->data.close();
  c->reader_done.cancel();
  // The stream is touched on its own executor only.
  asio::post(c->executor, [c] { c->stream->close(); });
}

void WebSocket::reset() {
  auto c = core_;
  if (!c || c->stop.is_cancelled()) return;
  asio::post(c->executor, [c] { c->stream->reset(); });
  abort();
}

std::optional<std::uint64_t> WebSocket::bytes_acknowledged() const {
  return core_ ? core_->stream->bytes_acknowledged() : std::nullopt;
}

asio::awaitable<WsResult<Message>> WebSocket::read() {
  Core& c = *core_;
  Reader& r = *reader_;
  for (;;) {
    if (r.terminal) {
      r.until_first_message.reset();  // no message is coming
      co_return std::unexpected(*r.terminal);
    }
    if (c.stop.is_cancelled()) co_return std::unexpected(WsError{WsError::Closed{}});

    std::span<const std::uint8_t> in(r.buf.data() + r.pos, r.end - r.pos);
    auto decoded = r.decoder.decode(in);
    r.pos = r.end - in.size();
    if (!decoded) {
      const auto& p = std::get<WsError::Protocol>(decoded.error().kind);
      if (c.claim_close()) {
        Outgoing o;
        append_frame(o.bytes, Opcode::Close, close_payload(p.close_code, ""), c.mask());
        o.is_close = true;
        o.failing = true;
        c.queue_control(std::move(o));
      }
      r.terminal = decoded.error();
      c.reader_done.cancel();
      continue;
    }
    if (*decoded) {
      Event& ev = **decoded;
      switch (ev.opcode) {
        case Opcode::Text:
        case Opcode::Binary:
          r.first_message_read();
          co_return Message{ev.opcode == Opcode::Text ? MessageType::Text : MessageType::Binary,
                            std::move(ev.payload)};
        case Opcode::Ping: {
          if (c.closing()) break;
          if (c.pending_pongs.fetch_add(1) >= c.settings.max_pending_pongs) {
            c.pending_pongs.fetch_sub(1);
            log::debug(kSocketTarget, "dropping auto control frame",
                       {{"error", "no available capacity"}});
            break;
          }
          Outgoing o;
          append_frame(o.bytes, Opcode::Pong, ev.payload, c.mask());
          o.is_pong = true;
          c.queue_control(std::move(o));
          break;
        }
        case Opcode::Close: {
          if (c.claim_close()) {
            Outgoing o;
            const std::string payload =
                ev.close_code ? close_payload(*ev.close_code, ev.payload) : std::string();
            append_frame(o.bytes, Opcode::Close, payload, c.mask());
            o.is_close = true;
            c.queue_control(std::move(o));
          }
          r.terminal = WsError{WsError::PeerClosed{ev.close_code, std::move(ev.payload)}};
          c.reader_done.cancel();
          break;
        }
        default:  // pongs
          break;
      }
      continue;
    }

    // Everything buffered is used up: read more.
    r.pos = r.end = 0;
    std::error_code ec;
    const std::size_t n = co_await c.stream->read_some(std::span<std::uint8_t>(r.buf), ec);
    if (ec == std::errc::operation_canceled) {
      // This read was cancelled (a select it was a branch of finished first): the connection
      // is untouched and the next read goes on where this one stopped.
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none && !c.stop.is_cancelled())
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (ec) {
      if (c.stop.is_cancelled())
        r.terminal = WsError{WsError::Closed{}};
      else if (is_eof(ec))
        r.terminal = WsError{WsError::EndOfStream{}};
      else
        r.terminal = WsError::io(NetError::tcp("read", ec));
      c.reader_done.cancel();
      continue;
    }
    r.end = n;
  }
}

asio::awaitable<WsResult<void>> WebSocket::send(MessageType type, std::string data) {
  Core& c = *core_;
  if (c.closing()) co_return std::unexpected(c.send_error());
  Outgoing o;
  o.bytes.reserve(data.size() + 14);
  append_frame(o.bytes, type == MessageType::Text ? Opcode::Text : Opcode::Binary, data, c.mask());
  auto sent = co_await c.data.send(std::move(o));
  if (!sent) co_return std::unexpected(c.send_error());
  co_return WsResult<void>{};
}

asio::awaitable<WsResult<void>> WebSocket::send_binary(std::string data) {
  co_return co_await send(MessageType::Binary, std::move(data));
}

asio::awaitable<WsResult<void>> WebSocket::send_text(std::string data) {
  co_return co_await send(MessageType::Text, std::move(data));
}

asio::awaitable<WsResult<void>> WebSocket::ping(std::string payload) {
  Core& c = *core_;
  if (payload.size() > kMaxControlPayload)
    co_return std::unexpected(WsError::invalid("ping payload over 125 bytes"));
  if (c.closing()) co_return std::unexpected(c.send_error());
  Outgoing o;
  append_frame(o.bytes, Opcode::Ping, payload, c.mask());
  auto sent = co_await c.data.send(std::move(o));
  if (!sent) co_return std::unexpected(c.send_error());
  co_return WsResult<void>{};
}

asio::awaitable<WsResult<void>> WebSocket::close(std::uint16_t code, std::string reason) {
  Core& c = *core_;
  if (!is_sendable_close_code(code))
    co_return std::unexpected(WsError::invalid("close code " + std::to_string(code)));
  if (reason.size() > kMaxControlPayload - 2 || !common::text::is_valid_utf8(reason))
    co_return std::unexpected(WsError::invalid("close reason"));
  if (!c.claim_close()) co_return std::unexpected(c.send_error());
  Outgoing o;
  append_frame(o.bytes, Opcode::Close, close_payload(code, reason), c.mask());
  o.is_close = true;
  auto sent = co_await c.data.send(std::move(o));
  if (!sent) co_return std::unexpected(c.send_error());
  co_return WsResult<void>{};
}

asio::awaitable<void> WebSocket::finished() {
  co_await core_->writer_done.cancelled();
}

}  // namespace parlanx::net::ws
