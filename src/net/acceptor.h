#pragma once
// The accept side: a listening socket's connections handed out as ByteStreams, after a TLS
// handshake when the server uses TLS. Handshakes run concurrently, each within a time limit; a
// connection whose handshake fails or runs too long is dropped and never handed out.
//
// The loop accepts every connection at once. With a first-byte time limit, a connection that has
// sent nothing yet costs a descriptor and nothing else: it waits for its first byte, within that
// limit, and holds no place in set-up. Once it has spoken (or at once, without the limit) it is
// "in set-up" until its server has seen it ask for something (the TLS handshake included). The
// places in set-up are capped: a connection that speaks while they are all held waits in line for
// one, so that a burst of clients is served whole, and is never closed for a newer one. A place
// held longer than a minimum time while some wait goes to the first in line (the oldest holder is
// closed), so that peers that speak and then stall cannot shut out a client either.
//
// A few file descriptors are kept in reserve. A connection accepted with fewer left makes room
// by closing one that has not proven itself (see SetupSlot): a silent one first, then one whose
// server waits for a call to vouch for it, then one in set-up for long; when none may go, the
// newcomer is closed at once (a warning at most once a second), so that past the process's
// limit new clients are refused rather than left in the listen queue, and the rest of the
// program keeps descriptors to work with. A failed accept (no descriptors left, no memory)
// never ends the loop: it is logged, at most once a second, and retried after a pause.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "net/tcp.h"
#include "net/tls/context.h"
#include "rt/clock.h"

namespace parlanx::net {

struct AcceptOptions {
  std::optional<tls::TlsContext> tls;
  /// A TLS handshake must end this long after it began.
  rt::Duration handshake_timeout = std::chrono::seconds(10);
  /// Set: a connection waits for its first byte, holding no place in set-up, and is closed
  /// when it has sent nothing this long after its accept. Unset: every connection goes to
  /// set-up at once, and its server sees it before it has sent anything.
  std::optional<rt::Duration> first_byte_timeout;
  /// At most this many connections in set-up at once (0: no limit). While they are all there,
  /// the next one to speak waits in line until one leaves set-up, or until the oldest has been
  /// in set-up for `evictable_after`: that one is closed to make room.
  std::size_t max_in_setup = 0;
  rt::Duration evictable_after = std::chrono::seconds(1);
  /// A connection whose server waits for a call to vouch for it (SetupSlot::await_vouch) may
  /// be closed to make room for a newcomer, when descriptors run short, once this old.
  rt::Duration unvouched_evictable_after = std::chrono::seconds(1);
  /// File descriptors kept free: a connection accepted with fewer left makes room or is closed.
  std::size_t reserved_descriptors = 16;
  /// How long the loop waits after a failed accept before it accepts again.
  rt::Duration accept_error_pause = std::chrono::milliseconds(100);
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  bool nodelay = true;
};

/// An accepted connection's standing with the acceptor until it has proven itself. Its holder
/// releases it once the connection is serving (it has asked for something), or calls
/// await_vouch when its server waits for a call of its own to vouch for it; until it is
/// released the acceptor may close the connection to make room for another (see above), and
/// calls the closer given to on_evict then. Move-only; a default-made slot holds nothing.
class SetupSlot {
 public:
  struct Registry;
  SetupSlot() = default;
  SetupSlot(std::shared_ptr<Registry> registry, std::uint64_t id);
  SetupSlot(SetupSlot&& o) noexcept;
  SetupSlot& operator=(SetupSlot&& o) noexcept;
  ~SetupSlot();

  /// on_evict sets what closes the connection when it is taken back: called at most once,
  /// from any thread, so it must be thread-safe (cancelling a token is).
  void on_evict(std::function<void()> close);
  /// release gives the standing up: the connection is serving, and is never closed for another.
  void release();
  /// await_vouch gives the place in set-up up, to the next in line, and keeps the rest: until
  /// release, the connection may still be closed for a newcomer when descriptors run short.
  void await_vouch();
  /// releaser is release as a function for any thread, to call any number of times, also
  /// after the slot has gone.
  std::function<void()> releaser() const;
  bool held() const { return registry_ != nullptr; }

 private:
  std::shared_ptr<Registry> registry_;
  std::uint64_t id_ = 0;
};

using ConnectionHandler = std::function<void(std::unique_ptr<ByteStream>, SetupSlot)>;

/// accept_loop accepts until the listener is closed or the loop is cancelled, handing each ready
/// connection with its set-up slot to `on_connection`. Each connection's wait for its first
/// byte, for a place and for its handshake runs as a task of the loop's: when the loop ends,
/// those still in progress are stopped and joined before it returns. Returns operation_aborted
/// (after a close or a cancellation).
boost::asio::awaitable<std::error_code> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                    AcceptOptions options,
                                                    ConnectionHandler on_connection);

}  // namespace parlanx::net
