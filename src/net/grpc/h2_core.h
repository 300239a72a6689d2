#pragma once
// The HTTP/2 connection engine shared by the gRPC server and client: an nghttp2 session driven
// by a read loop and a write loop over a ByteStream, both on one strand, plus the per-stream call
// state that server and client calls keep. Internal to the network layer.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/error.h"
#include "net/grpc/framing.h"
#include "net/grpc/status.h"
#include "net/stream.h"
#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/detail/ring.h"
#include "rt/notify.h"
#include "rt/spawn.h"
#include "rt/strand.h"

namespace parlanx::net::grpc::detail {

namespace asio = boost::asio;
/// A connection's strand, made by rt::make_strand: its copies, and the executors asio derives from
/// it for each pending operation of the connection's coroutines, allocate nothing.
using Strand = asio::any_io_executor;

/// Above this many bytes of read-but-unconsumed messages, a stream's flow-control window is not
/// reopened: a slow reader slows its sender down instead of buffering without bound.
inline constexpr std::size_t kInboxHigh = 1 << 20;
/// A writer waits while its stream has more than this queued for sending.
inline constexpr std::size_t kOutboxHigh = 256 * 1024;
/// When a connection's reads count as busy (ReadActivity).
inline constexpr rt::Duration kBusyWindow = std::chrono::milliseconds(100);
inline constexpr std::size_t kBusyReads = 8;
inline constexpr std::size_t kBusyBytes = 16 * 1024;
/// The flow-control windows both ends announce: per stream, and for the whole connection.
inline constexpr std::uint32_t kInitialWindow = 1 << 20;
inline constexpr std::int32_t kConnectionWindow = 16 << 20;

class H2Core;

/// One HTTP/2 stream carrying a gRPC call, shared by the call object and the engine.
struct CallState {
  /// `max_first` bounds the first message received on its own (0: as the others).
  explicit CallState(std::size_t max_receive, std::size_t max_first = 0)
      : deframer(max_receive, max_first) {}

  std::int32_t id = -1;
  // Received head: request headers (server) or response headers (client).
  Metadata headers;
  std::size_t header_bytes = 0;
  int http_status = 0;
  bool head_received = false;
  Metadata trailers;
  bool trailers_received = false;

  // Received body.
  MessageDeframer deframer;
  StringQueue inbox;
  std::size_t inbox_bytes = 0;
  // Buffers of messages already read, handed back by take_received_into: the deframer writes
  // the next messages into them (a few small ones: see keep_spare).
  std::vector<std::string> spare;
  // When the spares go, once the inbox empties (see inbox_emptied).
  rt::detail::GiveBackPace spare_pace;
  std::size_t unconsumed = 0;  // received bytes whose window is not reopened yet
  bool remote_ended = false;   // END_STREAM seen
  bool closed = false;         // the stream is gone (either side)
  std::uint32_t reset_code = 0;
  std::optional<Status> read_error;

  // Sending side: framed messages waiting for DATA frames, in segments whose bytes never move
  // once written (a segment takes more only within its capacity), so that the write loop sends
  // them in place. The front segment's first `outbox_pos` bytes are sent.
  StringQueue outbox;
  std::size_t outbox_pos = 0;
  std::size_t outbox_bytes = 0;  // queued and not yet sent
  std::size_t next_segment = 0;  // the capacity of the next segment (0: the smallest)
  bool local_ended = false;      // no more data will be added
  bool deferred = false;         // the data source is waiting for data
  bool head_sent = false;
  std::vector<std::pair<std::string, std::string>> pending_trailers;
  bool has_trailers = false;
  // Server: once the END_STREAM of the answer is sent and the client is still sending, ask it to
  // stop with RST_STREAM NO_ERROR (the answer is complete; a CANCEL could overtake it).
  bool stop_peer_after_end = false;

  // Call-level completion (client: the received status; server: the sent one).
  std::optional<Status> final_status;
  // Client: cancelled when the call ends, which stops its timers.
  std::optional<rt::CancellationToken> timers;

  rt::Notify signal;  // wakes the call's reader and writer

  std::size_t outbox_queued() const { return outbox_bytes; }
};

/// keep_spare keeps `buffer`, the storage of a message the call has handed over, for a later
/// message: one with storage of its own, up to 1 KiB, while the call keeps fewer than 64.
void keep_spare(CallState& call, std::string&& buffer);
/// inbox_emptied lets a call whose inbox has just emptied give its spare buffers back, and the
/// inbox's array with them, at the pace of a GiveBackPace: a call that took one burst and fell
/// silent holds none of them, and one that keeps taking bursts keeps them but for a few give-backs,
/// ever further apart. A call holding four or fewer keeps them.
void inbox_emptied(CallState& call);

/// ReadSize: the size of a connection's read buffer. The first is small; a read that fills the
/// buffer makes the next one four times larger, up to 64 KiB, when another of the three reads
/// before it at that size filled it too. A connection that says little keeps a few KiB, even after
/// a burst that filled one read (a client's subscriptions), and a busy one soon reads 64 KiB at a
/// time, even when its full reads alternate with short ones.
class ReadSize {
 public:
  static constexpr std::size_t kFirst = 4 * 1024;
  static constexpr std::size_t kLast = 64 * 1024;

  std::size_t bytes() const { return bytes_; }
  /// read: a read took `n` bytes into a buffer of bytes(); true when the next read wants a new
  /// buffer, of the bytes() it has grown to.
  bool read(std::size_t n) {
    const bool filled = n >= bytes_;
    if (filled && (recent_ & 0b111) != 0 && bytes_ < kLast) {
      bytes_ = std::min(bytes_ * 4, kLast);
      recent_ = 0;
      return true;
    }
    recent_ = static_cast<std::uint8_t>((recent_ << 1) | (filled ? 1 : 0));
    return false;
  }

 private:
  std::size_t bytes_ = kFirst;
  std::uint8_t recent_ = 0;  // which of the last reads at this size filled it: bit 0 the last
};

/// ReadActivity: how busy a connection's reads are. A connection that read more than kBusyReads
/// times, or more than kBusyBytes bytes, within the last one or two kBusyWindow is busy: it keeps
/// its read buffer while it waits for its next bytes.
class ReadActivity {
 public:
  explicit ReadActivity(rt::TimePoint now) : window_start_(now) {}
  /// read: a read at `now` took `n` bytes.
  void read(rt::TimePoint now, std::size_t n) {
    if (now - window_start_ >= kBusyWindow) {
      const bool adjoining = now - window_start_ < 2 * kBusyWindow;
      last_reads_ = adjoining ? reads_ : 0;
      last_bytes_ = adjoining ? bytes_ : 0;
      reads_ = bytes_ = 0;
      window_start_ = now;
    }
    ++reads_;
    bytes_ += n;
  }
  bool busy() const {
    return reads_ + last_reads_ > kBusyReads || bytes_ + last_bytes_ > kBusyBytes;
  }

 private:
  rt::TimePoint window_start_;
  std::size_t reads_ = 0, last_reads_ = 0;  // in the current window and the one before it
  std::size_t bytes_ = 0, last_bytes_ = 0;
};

/// The allocator of every nghttp2 session. A session takes its outbound frame buffer (16 KiB and
/// a frame header) at once and writes each frame's own bytes at its start, DATA payloads being
/// sent from the calls' outboxes: such a block (kSlotMin..kSlotMax bytes) comes from page-aligned
/// slots of one reserved region, so that it holds only the pages written, one for most sessions,
/// and goes back with only its first page kept. Everything else, and every block once the region
/// is full, is the C library's.
struct SessionAllocator {
  static constexpr std::size_t kSlotMin = 16 * 1024;
  static constexpr std::size_t kSlotMax = 20 * 1024;
  static nghttp2_mem* mem();
  /// from_slot tells whether `p` lies in a slot.
  static bool from_slot(const void* p);
};

/// Header pairs kept alive for an nghttp2 submit call.
class HeaderList {
 public:
  void add(std::string_view name, std::string_view value);
  nghttp2_nv* data() { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  std::deque<std::string> store_;
  std::vector<nghttp2_nv> nv_;
};

/// The buffers a connection's write loop gathers each write in. The loop clears them for every
/// write and keeps their capacity while it has more to send; when it has nothing left and waits,
/// idle() gives them back at the pace of a GiveBackPace: a connection that sent one burst (the
/// acknowledgements of a client's subscriptions) and fell silent holds none of it, and one that
/// keeps sending keeps them but for a few give-backs, ever further apart. Buffers of at most
/// kKeepBytes bytes and kKeepEntries entries a vector always stay.
struct WriteBuffers {
  static constexpr std::size_t kKeepBytes = 256;
  static constexpr std::size_t kKeepEntries = 8;

  struct Piece {
    const std::uint8_t* data;  // nullptr: `offset` into bytes
    std::size_t offset;
    std::size_t len;
  };
  // The bytes nghttp2 serialises itself, DATA frame headers and small payloads, copied.
  std::string bytes;
  std::vector<Piece> pieces;
  std::vector<std::span<const std::uint8_t>> iov;
  // Held until the write that reads them is done: outbox segments fully taken, and the calls
  // whose front segment it reads.
  std::vector<std::string> sent_segments;
  std::vector<std::shared_ptr<CallState>> pinned;

  /// idle: the write loop, every buffer cleared, is about to wait for more to send; true when
  /// the buffers went back.
  bool idle();

 private:
  rt::detail::GiveBackPace pace_;
};

/// ReceivedFront: a call's oldest received message, left in the inbox for its reader to move
/// straight into where it goes (a coroutine's result), with no move on the way. It leaves the
/// inbox as by H2Core::take_received when the ReceivedFront goes; false when none is waiting.
class ReceivedFront {
 public:
  ReceivedFront(H2Core& core, CallState& call)
      : core_(core),
        call_(call),
        msg_(call.inbox.empty() ? nullptr : &call.inbox.front()),
        bytes_(msg_ != nullptr ? msg_->size() : 0) {}
  ~ReceivedFront();  // in line: once a message is read
  ReceivedFront(const ReceivedFront&) = delete;
  ReceivedFront& operator=(const ReceivedFront&) = delete;

  explicit operator bool() const { return msg_ != nullptr; }
  /// take: the message, to move from once.
  std::string&& take() { return std::move(*msg_); }

 private:
  H2Core& core_;
  CallState& call_;
  std::string* msg_;
  std::size_t bytes_;
};

class H2Core : public std::enable_shared_from_this<H2Core> {
 public:
  H2Core(std::unique_ptr<ByteStream> stream, Strand strand, rt::Clock& clock);
  virtual ~H2Core();
  H2Core(const H2Core&) = delete;
  H2Core& operator=(const H2Core&) = delete;

  const Strand& strand() const { return strand_.executor(); }
  /// on_own_strand tells whether the calling thread runs on the connection's strand now.
  bool on_own_strand() const { return strand_.running_in_this_thread(); }
  rt::Clock& clock() { return clock_; }
  nghttp2_session* session() { return session_; }
  const std::string& peer() const { return peer_; }
  /// tls_peer describes the stream's TLS session (nullopt on clear text).
  const std::optional<TlsPeerInfo>& tls_peer() const { return tls_peer_; }
  /// bytes_acknowledged: what the peer's TCP has acknowledged of the connection so far (see
  /// ByteStream::bytes_acknowledged); any thread.
  std::optional<std::uint64_t> bytes_acknowledged() const { return stream_->bytes_acknowledged(); }
  /// abort is fail() that resets the stream (ByteStream::reset): on the strand.
  void abort(NetError error);
  /// dead may be read from any thread; failure() once dead() was seen true.
  bool dead() const { return dead_.load(std::memory_order_acquire); }
  /// goaway_received tells whether the peer sent GOAWAY (it takes no new streams); any thread.
  bool goaway_received() const { return goaway_received_.load(std::memory_order_acquire); }
  const std::optional<NetError>& failure() const { return failure_; }
  std::size_t num_streams() const { return streams_.size(); }

  /// run drives the connection until it ends (both loops done), then closes the stream.
  asio::awaitable<void> run();

  /// kick wakes the write loop after anything was submitted to the session (on the strand). One
  /// wake-up serves every submission until the write loop next gathers: the rest are free.
  void kick() {
    if (kicked_) return;
    kicked_ = true;
    wake_.notify();
  }

  /// queue_message frames `body` when given, else `message`, into the call's outbox (then
  /// resume() sends it). A message with room in the last segment is framed in line (in the
  /// calls' write coroutines too: once a message sent).
  [[gnu::always_inline]] void queue_message(CallState& call, std::string_view message,
                                            const MessageBody* body) {
    if (body == nullptr && !call.outbox.empty()) {
      std::string& seg = call.outbox.back();
      const std::size_t len = kMessageHeaderLen + message.size();
      if (seg.capacity() - seg.size() >= len) {
        append_message(seg, message);
        call.outbox_bytes += len;
        return;
      }
    }
    queue_message_rest(call, message, body);
  }
  /// queue_message_rest is queue_message whatever the room: a body, or a new segment.
  void queue_message_rest(CallState& call, std::string_view message, const MessageBody* body);
  /// resume restarts a stream's data source after data or the end was queued (in line, in the
  /// calls' read and write coroutines too: once a message sent).
  [[gnu::always_inline]] void resume(CallState& call) {
    if (dead_ || call.closed || call.id < 0) return;
    if (call.deferred) resume_data(call);
    kick();
  }
  /// consumed reopens the window for bytes that the application has taken.
  void consumed(CallState& call, std::size_t bytes);
  /// take_received takes the call's oldest received message, reopening the window once the
  /// call holds less than kInboxHigh; nullopt when none is waiting.
  std::optional<std::string> take_received(CallState& call);
  /// take_received_into is take_received into `out`, whose earlier storage the call keeps
  /// for a later message; false, `out` untouched, when none is waiting.
  bool take_received_into(CallState& call, std::string& out);
  /// reset sends RST_STREAM for a stream that is still open.
  void reset(CallState& call, std::uint32_t error_code);
  /// fail ends the connection with `error`: every stream is woken and sees it closed.
  void fail(NetError error);
  /// goaway sends a final GOAWAY; open streams finish, new ones are refused.
  void goaway(std::uint32_t error_code);
  /// graceful_shutdown announces the end (a GOAWAY notice), then sends the final GOAWAY once a
  /// PING round trip shows the peer has seen it; the connection closes when its streams are done.
  void graceful_shutdown();

  /// ping sends a PING (on the strand); pings_acked counts the acknowledgements received.
  void ping();
  std::uint64_t pings_acked() const { return pings_acked_; }

  /// keepalive pings every `interval` and ends the connection when an ack does not come within
  /// `timeout`. With `only_when_busy`, no ping is sent while no stream is open.
  asio::awaitable<void> keepalive_loop(rt::Duration interval, rt::Duration timeout,
                                       bool only_when_busy);

  nghttp2_data_provider data_provider(CallState& call);

 protected:
  enum class Role { Client, Server };
  /// start_session makes the nghttp2 session for `role` (window updates left to the reads of
  /// the application) and queues our SETTINGS; the connection window is widened to
  /// `connection_window`.
  void start_session(Role role, std::span<const nghttp2_settings_entry> settings,
                     std::int32_t connection_window);

  // Role hooks, called from inside nghttp2 on the strand.
  virtual void on_begin_headers(const nghttp2_frame& frame) = 0;
  virtual void on_headers_done(CallState& call, const nghttp2_frame& frame) = 0;
  virtual void on_body_done(CallState& call) = 0;
  /// After a stream has ended and left streams_.
  virtual void on_stream_closed() {}
  virtual void on_settings() {}
  /// Every frame once sent.
  virtual void on_frame_sent(const nghttp2_frame&) {}
  virtual void on_connection_end() {}
  /// The largest header list accepted from the peer (0: no limit).
  virtual std::size_t max_header_list() const { return 0; }

  std::map<std::int32_t, std::shared_ptr<CallState>> streams_;

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void wake_all();
  /// resume_data restarts a deferred data source (resume's rarer part).
  void resume_data(CallState& call);
  /// taken: a message of `bytes` has left the call's inbox (its front).
  void taken(CallState& call, std::size_t bytes) {
    call.inbox_bytes -= bytes;
    if (call.inbox.empty() || call.unconsumed != 0) [[unlikely]]
      taken_rest(call);
  }
  /// taken_rest is what taken does but once in a while: once the inbox has emptied, and while
  /// received bytes wait for their window.
  void taken_rest(CallState& call);
  friend class ReceivedFront;

  static int cb_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int cb_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int cb_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int cb_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int cb_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static int cb_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t cb_data_read(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                              nghttp2_data_source*, void*);
  static int cb_send_data(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t,
                          nghttp2_data_source*, void*);

  std::unique_ptr<ByteStream> stream_;
  rt::HeldStrand strand_;
  rt::Clock& clock_;
  nghttp2_session* session_ = nullptr;
  rt::Notify wake_;
  // What the write loop threw, for run() to rethrow once both loops have ended.
  std::exception_ptr write_error_;
  // A wake-up of the write loop is on its way (or taken): the loop has not gathered since.
  bool kicked_ = false;
  // The next write, gathered by write_loop and cb_send_data in the order nghttp2 sends: the
  // bytes nghttp2 serialises itself, DATA frame headers and small payloads are copied into
  // `out_.bytes`; larger payloads are sent from the calls' outbox segments in place.
  using Piece = WriteBuffers::Piece;
  void add_copy(const void* data, std::size_t len);
  void add_payload(CallState& call, std::int32_t stream_id, std::size_t len);
  asio::awaitable<bool> write_gathered();
  WriteBuffers out_;
  std::size_t gathered_ = 0;
  std::string peer_;
  std::optional<TlsPeerInfo> tls_peer_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> goaway_received_{false};
  std::optional<NetError> failure_;
  std::uint64_t pings_acked_ = 0;
  bool graceful_ = false;
  bool goaway_sent_ = false;
};

inline ReceivedFront::~ReceivedFront() {
  if (msg_ == nullptr) return;
  call_.inbox.pop_front();
  core_.taken(call_, bytes_);
}

/// on_strand runs `op` on the strand of `core`: directly when already there, else as a child it
/// awaits.
template <class T>
asio::awaitable<T> on_strand(const H2Core& core, asio::awaitable<T> op) {
  const Strand& strand = core.strand();
  if (core.on_own_strand()) co_return co_await std::move(op);
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    co_return co_await rt::run_on(strand, std::move(op));
  } else {
    // A spawned coroutine's result must be default-constructible.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto r = co_await rt::run_on(strand, wrapped(std::move(op)));
    co_return std::move(*r);
  }
}

}  // namespace parlanx::net::grpc::detail
