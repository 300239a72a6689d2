#include "net/grpc/h2_core.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "rt/join_set.h"

namespace parlanx::net::grpc::detail {

namespace {

// The slots of SessionAllocator: one region reserved at first use, for kSlots blocks (the pages
// are taken as they are written), handed out in order and reused last in, first out.
class Slots {
 public:
  static constexpr std::size_t kPage = 4096;
  static constexpr std::size_t kSlot = SessionAllocator::kSlotMax;
  static constexpr std::size_t kSlots = 1 << 16;  // 1.25 GiB of address space

  static Slots& get() {
    static Slots slots;
    return slots;
  }

  void* take() {
    if (base_ == nullptr) return nullptr;
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      void* p = free_.back();
      free_.pop_back();
      return p;
    }
    if (used_ == kSlots) return nullptr;
    return base_ + kSlot * used_++;
  }

  void give(void* p) {
    // The first page is written again by the next session; the rest go back to the system.
    madvise(static_cast<char*>(p) + kPage, kSlot - kPage, MADV_DONTNEED);
    std::lock_guard lock(mutex_);
    free_.push_back(p);
  }

  bool owns(const void* p) const {
    const auto* b = static_cast<const char*>(p);
    return base_ != nullptr && b >= base_ && b < base_ + kSlot * kSlots;
  }

 private:
  Slots() {
    void* p = mmap(nullptr, kSlot * kSlots, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) base_ = static_cast<char*>(p);
  }

  char* base_ = nullptr;  // never unmapped: sessions may outlive static destruction
  std::mutex mutex_;
  std::size_t used_ = 0;
  std::vector<void*> free_;
};

void* session_malloc(std::size_t size, void*) {
  if (size >= SessionAllocator::kSlotMin && size <= SessionAllocator::kSlotMax)
    if (void* p = Slots::get().take()) return p;
  return std::malloc(size);
}

void session_free(void* p, void*) {
  if (Slots::get().owns(p))
    Slots::get().give(p);
  else
    std::free(p);
}

void* session_calloc(std::size_t n, std::size_t size, void*) {
  return std::calloc(n, size);
}

void* session_realloc(void* p, std::size_t size, void* user) {
  // nghttp2 takes its frame buffer by growing an empty one.
  if (p == nullptr) return session_malloc(size, user);
  if (!Slots::get().owns(p)) return std::realloc(p, size);
  void* q = std::malloc(size);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(size, Slots::kSlot));
  Slots::get().give(p);
  return q;
}

}  // namespace

nghttp2_mem* SessionAllocator::mem() {
  static nghttp2_mem mem{nullptr, session_malloc, session_free, session_calloc, session_realloc};
  return &mem;
}

bool SessionAllocator::from_slot(const void* p) {
  return Slots::get().owns(p);
}

void HeaderList::add(std::string_view name, std::string_view value) {
  const std::string& n = store_.emplace_back(name);
  const std::string& v = store_.emplace_back(value);
  nv_.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(),
                           v.size(), NGHTTP2_NV_FLAG_NONE});
}

H2Core::H2Core(std::unique_ptr<ByteStream> stream, Strand strand, rt::Clock& clock)
    : stream_(std::move(stream)), strand_(std::move(strand)), clock_(clock) {
  peer_ = stream_->peer_address();
  tls_peer_ = stream_->tls_peer();
}

H2Core::~H2Core() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void H2Core::start_session(Role role, std::span<const nghttp2_settings_entry> settings,
                           std::int32_t connection_window) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, cb_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, cb_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, cb_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, cb_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, cb_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, cb_frame_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, cb_send_data);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (role == Role::Server)
    nghttp2_session_server_new3(&session_, cbs, this, opt, SessionAllocator::mem());
  else
    nghttp2_session_client_new3(&session_, cbs, this, opt, SessionAllocator::mem());
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window);
}

nghttp2_data_provider H2Core::data_provider(CallState& call) {
  nghttp2_data_provider p;
  p.source.ptr = &call;
  p.read_callback = cb_data_read;
  return p;
}

asio::awaitable<void> H2Core::run() {
  auto self = shared_from_this();
  // The write loop is a task of its own beside this coroutine, which runs the read loop itself:
  // one coroutine and no parallel group fewer, for the connection's whole life. Nothing cancels
  // the write loop: the end of the read loop fails the connection, which ends it.
  rt::JoinSet writer(strand());
  writer.spawn_on(strand(), write_loop(), "h2 write loop");
  std::exception_ptr read_error;
  try {
    co_await read_loop();
  } catch (...) {
    read_error = std::current_exception();
    fail(NetError::closed("the connection was stopped"));
  }
  if (!dead_) fail(NetError::closed("the connection was stopped"));
  // The wait for the write loop's end is not cancelled with this coroutine: it comes soon.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await writer.join();
  if (read_error) std::rethrow_exception(read_error);
  if (write_error_) std::rethrow_exception(std::exchange(write_error_, nullptr));
  stream_->close();
  dead_ = true;
  wake_all();
  on_connection_end();
}

asio::awaitable<void> H2Core::read_loop() {
  // Left unwritten until a read fills it, a buffer holds only the pages reads touched. A read
  // that leaves the socket drained gives the buffer back, unless the connection is busy
  // (ReadActivity), when the stream can wait for the next bytes without one: a connection that says
  // little holds none while its peer is silent, and one that keeps receiving keeps its buffer (a
  // wait without one costs each wake-up more). A busy connection that falls silent keeps its buffer
  // until its next read.
  const bool give_back = stream_->waits_readable();
  ReadSize size;
  std::unique_ptr<std::uint8_t[]> buf;
  bool wait_first = false;  // the buffer went back: wait for bytes before taking one
  ReadActivity activity(clock_.now());
  while (!dead_) {
    if (buf == nullptr) {
      if (wait_first) {
        wait_first = false;
        co_await stream_->wait_readable();
        if (dead_) break;
      }
      buf = std::make_unique_for_overwrite<std::uint8_t[]>(size.bytes());
    }
    std::error_code ec;
    std::size_t n =
        co_await stream_->read_some(std::span<std::uint8_t>(buf.get(), size.bytes()), ec);
    if (ec) {
      if (!dead_) {
        if (is_eof(ec))
          fail(NetError::closed("the peer closed the connection"));
        else
          fail(NetError::tcp("read", ec));
      }
      break;
    }
    if (give_back) activity.read(clock_.now(), n);
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.get(), n);
    if (rv < 0) {
      fail(NetError::http2(nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    kick();
    // nghttp2 has taken what it read: the old buffer holds nothing it needs.
    const bool drained = n < size.bytes();
    if (size.read(n)) {
      buf.reset();
    } else if (drained && give_back && !activity.busy()) {
      buf.reset();
      wait_first = true;
    }
  }
  kick();
}

namespace {
// A write gathers up to this many bytes, in at most kMaxPieces pieces.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kMaxPieces = 1000;
// DATA payloads shorter than this are copied beside their frame header: one piece fewer costs
// the kernel more than the copy does.
constexpr std::size_t kCopyBelow = 512;
// Outbox segments grow from the first size to the last as a call sends more.
constexpr std::size_t kFirstSegment = 1024;
constexpr std::size_t kLastSegment = 16 * 1024;
}  // namespace

asio::awaitable<void> H2Core::write_loop() {
  try {
    for (;;) {
      out_.bytes.clear();
      out_.pieces.clear();
      gathered_ = 0;
      // What is submitted from here on needs a new wake-up.
      kicked_ = false;
      while (gathered_ < kWriteBatch && out_.pieces.size() < kMaxPieces && !dead_) {
        const uint8_t* data = nullptr;
        const std::size_t before = gathered_;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          fail(NetError::http2(nghttp2_strerror(static_cast<int>(n))));
          break;
        }
        if (n == 0) {
          // A DATA frame gathered by cb_send_data returns nothing here: go on while it grew.
          if (gathered_ != before) continue;
          break;
        }
        add_copy(data, static_cast<std::size_t>(n));
      }
      if (gathered_ > 0) {
        if (!co_await write_gathered()) break;
        continue;
      }
      if (dead_) break;
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
        // Both sides are done (GOAWAY exchanged and every stream closed).
        dead_ = true;
        break;
      }
      out_.idle();
      co_await wake_.wait();
    }
  } catch (...) {
    // What the loop threw fails the connection, so that the read loop beside it ends, and run()
    // rethrows it once both have ended.
    write_error_ = std::current_exception();
    fail(NetError::closed("the connection was stopped"));
  }
  out_.sent_segments.clear();
  out_.pinned.clear();
  // Unblock the read loop.
  stream_->close();
}

bool WriteBuffers::idle() {
  const bool over = bytes.capacity() > kKeepBytes || pieces.capacity() > kKeepEntries ||
                    iov.capacity() > kKeepEntries || sent_segments.capacity() > kKeepEntries ||
                    pinned.capacity() > kKeepEntries;
  // The pace counts only the waits that hold more than always stays.
  if (!over || !pace_.due_holding_more()) return false;
  std::string().swap(bytes);
  std::vector<Piece>().swap(pieces);
  std::vector<std::span<const std::uint8_t>>().swap(iov);
  std::vector<std::string>().swap(sent_segments);
  std::vector<std::shared_ptr<CallState>>().swap(pinned);
  return true;
}

asio::awaitable<bool> H2Core::write_gathered() {
  out_.iov.clear();
  const auto* local = reinterpret_cast<const std::uint8_t*>(out_.bytes.data());
  for (const Piece& p : out_.pieces)
    out_.iov.emplace_back(p.data != nullptr ? p.data : local + p.offset, p.len);
  std::error_code ec;
  co_await stream_->write_gather(out_.iov, ec);
  out_.sent_segments.clear();
  out_.pinned.clear();
  if (ec) {
    if (!dead_) fail(NetError::tcp("write", ec));
    co_return false;
  }
  co_return true;
}

void H2Core::add_copy(const void* data, std::size_t len) {
  if (len == 0) return;
  const std::size_t at = out_.bytes.size();
  out_.bytes.append(static_cast<const char*>(data), len);
  gathered_ += len;
  if (!out_.pieces.empty() && out_.pieces.back().data == nullptr &&
      out_.pieces.back().offset + out_.pieces.back().len == at) {
    out_.pieces.back().len += len;
    return;
  }
  out_.pieces.push_back(Piece{nullptr, at, len});
}

void H2Core::add_payload(CallState& call, std::int32_t stream_id, std::size_t len) {
  while (len > 0) {
    std::string& seg = call.outbox.front();
    const std::size_t take = std::min(len, seg.size() - call.outbox_pos);
    const char* from = seg.data() + call.outbox_pos;
    if (take < kCopyBelow) {
      add_copy(from, take);
    } else {
      out_.pieces.push_back(Piece{reinterpret_cast<const std::uint8_t*>(from), 0, take});
      gathered_ += take;
    }
    call.outbox_pos += take;
    call.outbox_bytes -= take;
    len -= take;
    if (call.outbox_pos == seg.size()) {
      // Its heap storage moves with it: what the pieces point at stays where it is.
      out_.sent_segments.push_back(std::move(seg));
      call.outbox.pop_front();
      call.outbox_pos = 0;
    } else if (take >= kCopyBelow && (out_.pinned.empty() || out_.pinned.back()->id != stream_id)) {
      // The call keeps the segment the write reads: it must outlive the write.
      auto it = streams_.find(stream_id);
      if (it != streams_.end()) out_.pinned.push_back(it->second);
    }
  }
}

void H2Core::queue_message_rest(CallState& call, std::string_view message,
                                const MessageBody* body) {
  const std::size_t len = kMessageHeaderLen + (body != nullptr ? body->size() : message.size());
  if (call.outbox.empty() || call.outbox.back().capacity() - call.outbox.back().size() < len) {
    // A new segment: appends never move what the write loop may be sending from the others.
    const std::size_t cap = std::max(call.next_segment, kFirstSegment);
    call.next_segment = std::min(cap * 2, kLastSegment);
    call.outbox.emplace_back().reserve(std::max(cap, len));
  }
  std::string& seg = call.outbox.back();
  if (body != nullptr)
    append_message(seg, *body);
  else
    append_message(seg, message);
  call.outbox_bytes += len;
}

void H2Core::wake_all() {
  for (auto& [id, call] : streams_) {
    call->closed = true;
    call->signal.notify();
  }
  kick();
}

void H2Core::fail(NetError error) {
  if (dead_) return;
  failure_ = std::move(error);
  dead_.store(true, std::memory_order_release);
  wake_all();
  stream_->close();
}

void H2Core::abort(NetError error) {
  if (dead_) return;
  stream_->reset();
  fail(std::move(error));
}

void H2Core::goaway(std::uint32_t error_code) {
  if (dead_ || goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), error_code, nullptr, 0);
  kick();
}

void H2Core::graceful_shutdown() {
  if (dead_ || graceful_) return;
  graceful_ = true;
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  kick();
}

void H2Core::resume_data(CallState& call) {
  call.deferred = false;
  nghttp2_session_resume_data(session_, call.id);
}

std::optional<std::string> H2Core::take_received(CallState& call) {
  // The message leaves with its storage: nothing comes back to keep as a spare.
  ReceivedFront front(*this, call);
  if (!front) return std::nullopt;
  return front.take();
}

namespace {
// The received-message buffers a call keeps for reuse: enough for a burst of small messages
// (about one flow-control chunk of them), at most 64 KiB held by an idle call.
constexpr std::size_t kMaxSpareBuffers = 64;
constexpr std::size_t kMaxSpareCapacity = 1024;
}  // namespace

void keep_spare(CallState& call, std::string&& buffer) {
  if (buffer.capacity() > std::string().capacity() && buffer.capacity() <= kMaxSpareCapacity &&
      call.spare.size() < kMaxSpareBuffers)
    call.spare.push_back(std::move(buffer));
}

void inbox_emptied(CallState& call) {
  if (!call.spare_pace.due(call.spare.size())) return;
  call.spare.clear();
  call.spare.shrink_to_fit();
  call.inbox.give_back();
}

bool H2Core::take_received_into(CallState& call, std::string& out) {
  if (call.inbox.empty()) return false;
  std::string& front = call.inbox.front();
  out.swap(front);
  // `front` now holds the caller's earlier buffer.
  keep_spare(call, std::move(front));
  call.inbox.pop_front();
  taken(call, out.size());
  return true;
}

void H2Core::taken_rest(CallState& call) {
  if (call.inbox.empty()) inbox_emptied(call);
  if (call.unconsumed != 0 && call.inbox_bytes < kInboxHigh) {
    consumed(call, call.unconsumed);
    call.unconsumed = 0;
  }
}

void H2Core::consumed(CallState& call, std::size_t bytes) {
  if (dead_) return;
  if (call.closed || call.id < 0) {
    // The stream is gone, but the connection window still counts the bytes.
    nghttp2_session_consume_connection(session_, bytes);
  } else {
    nghttp2_session_consume(session_, call.id, bytes);
  }
  kick();
}

void H2Core::reset(CallState& call, std::uint32_t error_code) {
  if (dead_ || call.closed || call.id < 0) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id, error_code);
  kick();
}

void H2Core::ping() {
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  kick();
}

asio::awaitable<void> H2Core::keepalive_loop(rt::Duration interval, rt::Duration timeout,
                                             bool only_when_busy) {
  auto self = shared_from_this();
  while (!dead_) {
    co_await clock_.sleep_for(interval);
    if (dead_) break;
    if (only_when_busy && streams_.empty()) continue;
    std::uint64_t before = pings_acked_;
    ping();
    co_await clock_.sleep_for(timeout);
    if (dead_) break;
    if (pings_acked_ == before) {
      goaway(NGHTTP2_NO_ERROR);
      fail(NetError::timeout("keep-alive ping"));
    }
  }
}

// --- nghttp2 callbacks ---------------------------------------------------------------------

int H2Core::cb_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Core*>(user);
  self->on_begin_headers(*frame);
  return 0;
}

int H2Core::cb_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<H2Core*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  CallState& call = *it->second;
  call.header_bytes += namelen + valuelen + 32;
  std::size_t limit = self->max_header_list();
  if (limit != 0 && call.header_bytes > limit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  bool trailers = call.head_received;
  if (!trailers && n == ":status") {
    call.http_status = std::atoi(v.c_str());
    return 0;
  }
  (trailers ? call.trailers : call.headers).emplace_back(std::move(n), std::move(v));
  return 0;
}

int H2Core::cb_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Core*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->on_settings();
      return 0;
    case NGHTTP2_GOAWAY:
      self->goaway_received_.store(true, std::memory_order_release);
      return 0;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
        ++self->pings_acked_;
        if (self->graceful_) self->goaway(NGHTTP2_NO_ERROR);
      }
      return 0;
    case NGHTTP2_HEADERS: {
      auto it = self->streams_.find(frame->hd.stream_id);
      if (it == self->streams_.end()) return 0;
      CallState& call = *it->second;
      bool first = !call.head_received;
      if (first) {
        call.head_received = true;
        self->on_headers_done(call, *frame);
      } else {
        call.trailers_received = true;
      }
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        call.remote_ended = true;
        self->on_body_done(call);
      }
      call.signal.notify();
      return 0;
    }
    case NGHTTP2_DATA: {
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
      auto it = self->streams_.find(frame->hd.stream_id);
      if (it == self->streams_.end()) return 0;
      it->second->remote_ended = true;
      self->on_body_done(*it->second);
      it->second->signal.notify();
      return 0;
    }
    default:
      return 0;
  }
}

int H2Core::cb_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                          size_t len, void* user) {
  auto* self = static_cast<H2Core*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  CallState& call = *it->second;
  if (call.read_error || call.final_status) {
    // Nobody will read it: the call is over on our side. Reopen the window and drop it.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  std::size_t before = call.inbox.size();
  if (auto err =
          call.deframer.feed(std::span<const std::uint8_t>(data, len), call.inbox, call.spare)) {
    call.read_error = *err;
    nghttp2_session_consume(session, stream_id, len + call.unconsumed);
    call.unconsumed = 0;
    call.signal.notify();
    return 0;
  }
  for (std::size_t i = before; i < call.inbox.size(); ++i) call.inbox_bytes += call.inbox[i].size();
  call.unconsumed += len;
  if (call.inbox_bytes < kInboxHigh) {
    nghttp2_session_consume(session, stream_id, call.unconsumed);
    call.unconsumed = 0;
  }
  if (call.inbox.size() != before) call.signal.notify();
  return 0;
}

int H2Core::cb_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<H2Core*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<CallState> call = it->second;
  self->streams_.erase(it);
  call->closed = true;
  call->reset_code = error_code;
  if (call->unconsumed != 0) {
    nghttp2_session_consume_connection(self->session_, call->unconsumed);
    call->unconsumed = 0;
  }
  call->signal.notify();
  self->on_stream_closed();
  return 0;
}

int H2Core::cb_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<H2Core*>(user);
  self->on_frame_sent(*frame);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  CallState& call = *it->second;
  if (call.stop_peer_after_end && !call.remote_ended && !call.closed) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t H2Core::cb_data_read(nghttp2_session* session, int32_t stream_id, uint8_t*, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void*) {
  // The payload is not copied here: NO_COPY has nghttp2 call cb_send_data, which gathers the
  // frame from the stream's outbox into the next write. Nothing changes the outbox in between
  // (both calls happen within one nghttp2_session_mem_send).
  auto* call = static_cast<CallState*>(source->ptr);
  std::size_t avail = call->outbox_queued();
  std::size_t n = std::min(avail, length);
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (avail == n && call->local_ended) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (call->has_trailers) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      HeaderList list;
      for (const auto& [k, v] : call->pending_trailers) list.add(k, v);
      nghttp2_submit_trailer(session, stream_id, list.data(), list.size());
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    call->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

int H2Core::cb_send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd,
                         size_t length, nghttp2_data_source* source, void* user) {
  auto* self = static_cast<H2Core*>(user);
  auto* call = static_cast<CallState*>(source->ptr);
  if (length > call->outbox_queued()) return NGHTTP2_ERR_CALLBACK_FAILURE;
  const std::size_t padlen = frame->data.padlen;
  self->add_copy(framehd, 9);
  if (padlen > 0) {
    const auto pad = static_cast<std::uint8_t>(padlen - 1);
    self->add_copy(&pad, 1);
  }
  self->add_payload(*call, frame->hd.stream_id, length);
  if (padlen > 1) {
    const std::string zeros(padlen - 1, '\0');
    self->add_copy(zeros.data(), zeros.size());
  }
  if (length > 0) call->signal.notify();
  return 0;
}

}  // namespace parlanx::net::grpc::detail
