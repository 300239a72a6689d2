#include "net/acceptor.h"

#include <sys/resource.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/log_budget.h"
#include "net/tls/tls_stream.h"
#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace parlanx::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "parlanx::net::acceptor";
constexpr rt::Duration kLogEvery = std::chrono::seconds(1);
}  // namespace

// ---- SetupSlot ------------------------------------------------------------------------------

struct SetupSlot::Registry {
  explicit Registry(std::size_t cap) : cap(cap) {}

  struct Entry {
    std::uint64_t id;
    std::function<void()> close;
    rt::TimePoint since;
  };

  // evictable_at: nullopt while there is room in set-up; once every place is held, when the
  // oldest may be taken back (`age` after it was admitted).
  std::optional<rt::TimePoint> evictable_at(rt::Duration age) {
    const std::lock_guard lock(mu);
    if (cap == 0 || order.size() < cap) return std::nullopt;
    return rt::deadline_after(order.front().since, age);
  }

  // evict_oldest takes the oldest place back and closes its connection.
  void evict_oldest() {
    std::function<void()> evicted;
    {
      const std::lock_guard lock(mu);
      if (order.empty()) return;
      evicted = std::move(order.front().close);
      index.erase(order.front().id);
      order.pop_front();
    }
    if (evicted) evicted();
  }

  // admit gives a new connection its place; the loop has made room for it first.
  SetupSlot admit(const std::shared_ptr<Registry>& self, rt::TimePoint now) {
    std::uint64_t id = 0;
    {
      const std::lock_guard lock(mu);
      id = ++next_id;
      index.emplace(id, order.insert(order.end(), Entry{id, nullptr, now}));
    }
    return SetupSlot(self, id);
  }

  // set_closer gives the closer of a place still held; a place already taken back runs it now.
  void set_closer(std::uint64_t id, std::function<void()> close) {
    {
      const std::lock_guard lock(mu);
      auto it = index.find(id);
      if (it != index.end()) {
        it->second->close = std::move(close);
        return;
      }
    }
    if (close) close();
  }

  void release(std::uint64_t id) {
    {
      const std::lock_guard lock(mu);
      auto it = index.find(id);
      if (it == index.end()) return;
      order.erase(it->second);
      index.erase(it);
    }
    freed.notify();
  }

  std::mutex mu;
  const std::size_t cap;
  std::uint64_t next_id = 0;
  std::list<Entry> order;  // oldest first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index;
  rt::Notify freed;  // a place was given up
};

SetupSlot::SetupSlot(std::shared_ptr<Registry> registry, std::uint64_t id)
    : registry_(std::move(registry)), id_(id) {}

SetupSlot::SetupSlot(SetupSlot&& o) noexcept : registry_(std::move(o.registry_)), id_(o.id_) {}

SetupSlot& SetupSlot::operator=(SetupSlot&& o) noexcept {
  if (this != &o) {
    release();
    registry_ = std::move(o.registry_);
    id_ = o.id_;
  }
  return *this;
}

SetupSlot::~SetupSlot() {
  release();
}

void SetupSlot::on_evict(std::function<void()> close) {
  if (registry_) registry_->set_closer(id_, std::move(close));
}

void SetupSlot::release() {
  if (!registry_) return;
  registry_->release(id_);
  registry_.reset();
}

// ---- the loop -------------------------------------------------------------------------------

namespace {

struct LoopShared {
  std::shared_ptr<ConnectionHandler> on_connection;
  LogBudget refused_log{kLogEvery};
};

asio::awaitable<void> handshake_then_hand_over(std::unique_ptr<ByteStream> raw,
                                               AcceptOptions options,
                                               std::shared_ptr<LoopShared> shared, SetupSlot slot) {
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  const std::string peer = raw->peer_address();
  // A newer connection may take this one's place while the handshake runs.
  const rt::CancellationToken evicted;
  slot.on_evict([evicted] { evicted.cancel(); });
  auto handshake = tls::tls_accept(std::move(raw), *options.tls);
  auto expiring = clock.sleep(options.handshake_timeout);
  auto closing = evicted.cancelled();
  auto ev = co_await rt::select(std::move(handshake), std::move(expiring), std::move(closing));
  if (std::holds_alternative<rt::Elapsed>(ev)) {
    log::debug(kTarget, "tls handshake timed out", {{"peer", peer}});
    co_return;
  }
  if (std::holds_alternative<rt::Cancelled>(ev)) {
    log::debug(kTarget, "tls handshake closed to make room for a newer connection",
               {{"peer", peer}});
    co_return;
  }
  auto& r = std::get<std::expected<std::unique_ptr<ByteStream>, NetError>>(ev);
  if (!r) {
    // A client refused for lacking the post-quantum group is the operator's concern; other
    // failures (scanners, clients that give up) are not.
    if (r.error().pqc_refused()) {
      if (auto left_out = shared->refused_log.admit(clock.now()))
        log::warn(kTarget, "tls handshake failed",
                  {{"peer", peer}, {"error", r.error().text()}, {"left_out", *left_out}});
    } else {
      log::debug(kTarget, "tls handshake failed", {{"peer", peer}, {"error", r.error().text()}});
    }
    co_return;
  }
  log::debug(kTarget, "tls handshake complete",
             {{"peer", peer}, {"group", (*r)->negotiated_group()}});
  (*shared->on_connection)(std::move(*r), std::move(slot));
}

// make_room returns once the next connection can have a place in set-up: at once when there is
// room; else when a place is given up, or, for a connection waiting in the listen queue, once
// the oldest has held its place for `age`: that one is then taken back (its connection closed).
// Until then nothing is accepted, so a burst of clients waits in the listen queue instead of
// being closed on arrival. Throws when cancelled or when the listener is closed.
asio::awaitable<void> make_room(tcp::acceptor& acceptor, SetupSlot::Registry& in_setup,
                                rt::Clock& clock, rt::Duration age) {
  struct Freed {};
  struct Waiting {};
  for (;;) {
    if (!in_setup.evictable_at(age)) co_return;
    auto freed = rt::named<Freed>(in_setup.freed.wait());
    auto waiting =
        rt::named<Waiting>(acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable));
    auto ev = co_await rt::select(std::move(freed), std::move(waiting));
    if (std::holds_alternative<Freed>(ev)) continue;
    const std::optional<rt::TimePoint> due = in_setup.evictable_at(age);
    if (!due) co_return;
    if (clock.now() >= *due) {
      in_setup.evict_oldest();
      co_return;
    }
    auto freed_first = rt::named<Freed>(in_setup.freed.wait());
    auto aged = clock.sleep_to(*due);
    co_await rt::select(std::move(freed_first), std::move(aged));
  }
}

// short_of_descriptors tells whether an accepted socket leaves fewer than `reserved` descriptors
// under the process's limit. The system hands out the lowest free number, so every number
// below `fd` is in use.
bool short_of_descriptors(int fd, std::size_t reserved) {
  if (reserved == 0 || fd < 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + reserved >= limit.rlim_cur;
}

// The end of serving: the listener was closed, or the loop cancelled.
bool ended_by_owner(const boost::system::error_code& ec, const tcp::acceptor& acceptor) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         !acceptor.is_open();
}

}  // namespace

asio::awaitable<std::error_code> accept_loop(tcp::acceptor& acceptor, AcceptOptions options,
                                             ConnectionHandler on_connection) {
  // However the loop ends, even cancelled, its handshakes in progress are stopped and joined.
  co_await asio::this_coro::throw_if_cancelled(false);
  rt::Clock& clock = options.clock ? *options.clock : rt::system_clock();
  auto shared = std::make_shared<LoopShared>();
  shared->on_connection = std::make_shared<ConnectionHandler>(std::move(on_connection));
  auto in_setup = std::make_shared<SetupSlot::Registry>(options.max_in_setup);
  LogBudget failure_log(kLogEvery);
  LogBudget short_log(kLogEvery);
  rt::JoinSet handshakes(acceptor.get_executor());
  for (;;) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;
    bool interrupted = false;
    // Only a full set-up waits here: with room, the loop goes straight to the accept.
    if (in_setup->evictable_at(options.evictable_after)) {
      try {
        co_await make_room(acceptor, *in_setup, clock, options.evictable_after);
      } catch (const boost::system::system_error&) {
        interrupted = true;
      }
    }
    if (interrupted) {
      // Cancelled, or the listener closed, while waiting for room: serving ends. Any other
      // failure of the wait is the accept's to meet.
      const asio::cancellation_state now = co_await asio::this_coro::cancellation_state;
      if (now.cancelled() != asio::cancellation_type::none || !acceptor.is_open()) break;
    }
    boost::system::error_code ec;
    // Each connection goes to the next thread of the runtime, where it is served.
    tcp::socket socket =
        co_await acceptor.async_accept(rt::spread_executor(acceptor.get_executor()),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ended_by_owner(ec, acceptor)) break;
      // A connection reset by its peer before it was accepted does not end serving.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      // Nothing else does either: no descriptors left, no memory, a listener in trouble. The
      // loop pauses, so that it neither spins nor floods the log, then accepts again.
      if (auto left_out = failure_log.admit(clock.now()))
        log::warn(kTarget, "accept failed, retrying",
                  {{"error", ec.message()}, {"left_out", *left_out}});
      try {
        co_await clock.sleep_for(options.accept_error_pause);
      } catch (const boost::system::system_error&) {
        break;  // cancelled while pausing
      }
      continue;
    }
    if (short_of_descriptors(socket.native_handle(), options.reserved_descriptors)) {
      if (auto left_out = short_log.admit(clock.now()))
        log::warn(kTarget, "refusing a connection: too few file descriptors left",
                  {{"reserved", options.reserved_descriptors}, {"left_out", *left_out}});
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(options.nodelay), ec);
    auto stream = make_tcp_stream(std::move(socket));
    SetupSlot slot = in_setup->admit(in_setup, clock.now());
    if (!options.tls) {
      (*shared->on_connection)(std::move(stream), std::move(slot));
      continue;
    }
    handshakes.spawn(handshake_then_hand_over(std::move(stream), options, shared, std::move(slot)),
                     "tls handshake");
  }
  handshakes.abort_all();
  co_await handshakes.join();
  co_return to_std(asio::error::operation_aborted);
}

}  // namespace parlanx::net
