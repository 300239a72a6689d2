#include "net/acceptor.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "net/log_budget.h"
#include "net/setup_registry.h"
#include "net/tcp.h"
#include "net/tls/tls_stream.h"
#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/runtime.h"
#include "rt/select.h"

namespace parlanx::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kTarget = "parlanx::net::acceptor";
constexpr rt::Duration kLogEvery = std::chrono::seconds(1);
// After connections were closed to free descriptors, the time their closes take to land.
constexpr rt::Duration kRoomMadePause = std::chrono::milliseconds(5);
}  // namespace

// ---- SetupSlot ------------------------------------------------------------------------------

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

void SetupSlot::await_vouch() {
  if (registry_) registry_->await_vouch(id_);
}

std::function<void()> SetupSlot::releaser() const {
  return [registry = registry_, id = id_] {
    if (registry) registry->release(id);
  };
}

// ---- the loop -------------------------------------------------------------------------------

namespace {

struct LoopShared {
  AcceptOptions options;
  std::shared_ptr<ConnectionHandler> on_connection;
  std::shared_ptr<SetupSlot::Registry> in_setup;
  LogBudget refused_log{kLogEvery};
  rt::Clock& clock() const { return options.clock ? *options.clock : rt::system_clock(); }
};

std::string peer_of(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return {};
  const std::string address = ep.address().to_string();
  const std::string port = std::to_string(ep.port());
  return ep.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

struct Spoke {};
asio::awaitable<Spoke> readable(tcp::socket& socket) {
  boost::system::error_code ec;  // an error is the server's to meet when it reads
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  co_return Spoke{};
}

// first_byte waits, when the loop has a first-byte time limit, until the connection has sent
// something (or ended): false when it sent nothing in time, or was closed to make room for a
// newer one.
asio::awaitable<bool> first_byte(tcp::socket& socket, const LoopShared& shared,
                                 const rt::CancellationToken& evicted) {
  if (!shared.options.first_byte_timeout) co_return !evicted.is_cancelled();
  auto speaking = readable(socket);
  auto expiring = shared.clock().sleep(*shared.options.first_byte_timeout);
  auto closing = evicted.cancelled();
  auto ev = co_await rt::select(std::move(speaking), std::move(expiring), std::move(closing));
  if (std::holds_alternative<Spoke>(ev)) co_return true;
  log::debug(kTarget,
             std::holds_alternative<rt::Elapsed>(ev)
                 ? "closing a connection that sent nothing in time"
                 : "closing a connection that sent nothing, to make room for a newer one",
             {{"peer", peer_of(socket)}});
  co_return false;
}

// take_place waits for a place in set-up: false when the connection was closed meanwhile.
// While it waits, the places held too long are taken back for those in line.
asio::awaitable<bool> take_place(const LoopShared& shared, std::uint64_t id,
                                 const rt::CancellationToken& evicted) {
  SetupSlot::Registry& in_setup = *shared.in_setup;
  const std::optional<rt::CancellationToken> granted = in_setup.spoke(id);
  if (!granted) co_return !evicted.is_cancelled();
  struct Given {};
  struct Closing {};
  while (!granted->is_cancelled() && !evicted.is_cancelled()) {
    auto given = rt::named<Given>(granted->cancelled());
    auto closing = rt::named<Closing>(evicted.cancelled());
    if (const std::optional<rt::TimePoint> due = in_setup.eviction_due()) {
      auto aged = shared.clock().sleep_to(*due);
      co_await rt::select(std::move(given), std::move(closing), std::move(aged));
    } else {
      co_await rt::select(std::move(given), std::move(closing));
    }
    in_setup.evict_due();
  }
  co_return !evicted.is_cancelled();
}

// handshake runs the TLS handshake of a connection in set-up: the secured stream, or nothing
// when it failed, ran too long or the connection was closed to make room.
asio::awaitable<std::unique_ptr<ByteStream>> handshake(std::unique_ptr<ByteStream> raw,
                                                       LoopShared& shared,
                                                       const rt::CancellationToken& evicted) {
  rt::Clock& clock = shared.clock();
  const std::string peer = raw->peer_address();
  auto securing = tls::tls_accept(std::move(raw), *shared.options.tls);
  auto expiring = clock.sleep(shared.options.handshake_timeout);
  auto closing = evicted.cancelled();
  auto ev = co_await rt::select(std::move(securing), std::move(expiring), std::move(closing));
  if (std::holds_alternative<rt::Elapsed>(ev)) {
    log::debug(kTarget, "tls handshake timed out", {{"peer", peer}});
    co_return nullptr;
  }
  if (std::holds_alternative<rt::Cancelled>(ev)) {
    log::debug(kTarget, "tls handshake closed to make room for a newer connection",
               {{"peer", peer}});
    co_return nullptr;
  }
  auto& r = std::get<std::expected<std::unique_ptr<ByteStream>, NetError>>(ev);
  if (!r) {
    // A client refused for lacking the post-quantum group is the operator's concern; other
    // failures (scanners, clients that give up) are not.
    if (r.error().pqc_refused()) {
      if (auto left_out = shared.refused_log.admit(clock.now()))
        log::warn(kTarget, "tls handshake failed",
                  {{"peer", peer}, {"error", r.error().text()}, {"left_out", *left_out}});
    } else {
      log::debug(kTarget, "tls handshake failed", {{"peer", peer}, {"error", r.error().text()}});
    }
    co_return nullptr;
  }
  log::debug(kTarget, "tls handshake complete",
             {{"peer", peer}, {"group", (*r)->negotiated_group()}});
  co_return std::move(*r);
}

// set_up takes one accepted connection through its first byte, its place in set-up and its
// handshake, and hands it over.
asio::awaitable<void> set_up(tcp::socket socket, std::shared_ptr<LoopShared> shared,
                             SetupSlot slot) {
  // Until it is handed over, a newer connection may take this one's place.
  const rt::CancellationToken evicted;
  slot.on_evict([evicted] { evicted.cancel(); });
  if (!co_await first_byte(socket, *shared, evicted)) co_return;
  if (!co_await take_place(*shared, SetupSlot::Registry::id_of(slot), evicted)) co_return;
  auto stream = make_tcp_stream(std::move(socket));
  if (shared->options.tls) {
    stream = co_await handshake(std::move(stream), *shared, evicted);
    if (!stream) co_return;
  }
  (*shared->on_connection)(std::move(stream), std::move(slot));
}

// How many descriptors an accepted socket leaves under the process's limit. The system hands out
// the lowest free number, so every number below the socket's is in use: a number close to the
// limit shows a table nearly full at no cost. A low number shows little once connections have
// been closed below it, so after a close call (a number close to the limit, or no descriptor
// left) the open descriptors are counted, until there are well over the reserve free again.
class DescriptorWatch {
 public:
  explicit DescriptorWatch(std::size_t reserved) : reserved_(reserved) {}

  /// short_of tells whether the socket `fd` leaves fewer than the reserve free.
  bool short_of(int fd) {
    if (reserved_ == 0 || fd < 0) return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    if (static_cast<rlim_t>(fd) + reserved_ >= limit.rlim_cur) {
      pressed_ = true;
      return true;
    }
    if (!pressed_) return false;
    const std::optional<std::size_t> open = open_descriptors();
    if (!open) return true;
    if (*open + reserved_ >= limit.rlim_cur) return true;
    if (*open + 2 * reserved_ < limit.rlim_cur) pressed_ = false;  // well clear again
    return false;
  }
  /// press: no descriptor was left.
  void press() { pressed_ = true; }

 private:
  // open_descriptors counts the process's open descriptors; nullopt when they cannot be.
  static std::optional<std::size_t> open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n == 0 ? 0 : n - 1;  // the directory's own descriptor
  }

  const std::size_t reserved_;
  bool pressed_ = false;
};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// The end of serving: the listener was closed, or the loop cancelled.
bool ended_by_owner(const boost::system::error_code& ec, const tcp::acceptor& acceptor) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         !acceptor.is_open();
}

// pause_after: how long the loop waits after a failed accept. When no descriptor was left, it
// makes room first by closing connections that have not proven themselves, as many as the
// reserve, and then waits only for those closes to land.
rt::Duration pause_after(const boost::system::error_code& ec, const LoopShared& shared) {
  if (!out_of_descriptors(ec)) return shared.options.accept_error_pause;
  std::size_t closed = 0;
  while (closed < std::max<std::size_t>(shared.options.reserved_descriptors, 1) &&
         shared.in_setup->make_room_for_newcomer())
    ++closed;
  if (closed == 0) return shared.options.accept_error_pause;
  log::debug(kTarget, "no descriptor left: closed connections that have not proven themselves",
             {{"closed", closed}});
  return std::min(shared.options.accept_error_pause, kRoomMadePause);
}

// admitted tells whether an accepted socket may be served: when it leaves fewer descriptors
// than the reserve, only once another connection has been closed to make room.
bool admitted(tcp::socket& socket, const LoopShared& shared, DescriptorWatch& descriptors,
              LogBudget& short_log) {
  const std::size_t reserved = shared.options.reserved_descriptors;
  if (!descriptors.short_of(socket.native_handle())) return true;
  if (shared.in_setup->make_room_for_newcomer()) {
    log::debug(kTarget, "closed a connection that has not proven itself, to make room");
    return true;
  }
  if (auto left_out = short_log.admit(shared.clock().now()))
    log::warn(kTarget, "refusing a connection: too few file descriptors left",
              {{"reserved", reserved}, {"left_out", *left_out}});
  return false;
}

}  // namespace

asio::awaitable<std::error_code> accept_loop(tcp::acceptor& acceptor, AcceptOptions options,
                                             ConnectionHandler on_connection) {
  // However the loop ends, even cancelled, its connections in set-up are stopped and joined.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto shared = std::make_shared<LoopShared>();
  shared->options = std::move(options);
  shared->on_connection = std::make_shared<ConnectionHandler>(std::move(on_connection));
  shared->in_setup = std::make_shared<SetupSlot::Registry>(
      SetupRules{shared->options.max_in_setup, shared->options.evictable_after,
                 shared->options.unvouched_evictable_after},
      shared->clock());
  const AcceptOptions& o = shared->options;
  LogBudget failure_log(kLogEvery);
  LogBudget short_log(kLogEvery);
  DescriptorWatch descriptors(o.reserved_descriptors);
  rt::JoinSet setting_up(acceptor.get_executor());
  for (;;) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) break;
    boost::system::error_code ec;
    // Each connection goes to the next thread of the runtime, where it is served.
    tcp::socket socket =
        co_await acceptor.async_accept(rt::spread_executor(acceptor.get_executor()),
                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ended_by_owner(ec, acceptor)) break;
      // A connection reset by its peer before it was accepted does not end serving.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      if (out_of_descriptors(ec)) descriptors.press();
      // Nothing else does either: no descriptors left, no memory, a listener in trouble. The
      // loop pauses, so that it neither spins nor floods the log, then accepts again.
      if (auto left_out = failure_log.admit(shared->clock().now()))
        log::warn(kTarget, "accept failed, retrying",
                  {{"error", ec.message()}, {"left_out", *left_out}});
      try {
        co_await shared->clock().sleep_for(pause_after(ec, *shared));
      } catch (const boost::system::system_error&) {
        break;  // cancelled while pausing
      }
      continue;
    }
    if (!admitted(socket, *shared, descriptors, short_log)) {
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(o.nodelay), ec);
    SetupSlot slot = shared->in_setup->admit(shared->in_setup);
    setting_up.spawn(set_up(std::move(socket), shared, std::move(slot)), "connection set-up");
  }
  setting_up.abort_all();
  co_await setting_up.join();
  co_return to_std(asio::error::operation_aborted);
}

}  // namespace parlanx::net
