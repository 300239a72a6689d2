#pragma once
// The accept side: a listening socket's connections handed out as ByteStreams, after a TLS
// handshake when the server uses TLS. Handshakes run concurrently, each within a time limit; a
// connection whose handshake fails or runs too long is dropped and never handed out.
//
// A connection is "in set-up" from its accept until its server has seen it ask for something
// (the TLS handshake included). The places in set-up are capped. While they are all taken the
// loop accepts nothing: a burst of clients waits in the listen queue and each is taken as a
// place frees, so a client whose request is already on its way is never closed for it. A place
// held longer than a minimum time may go to the next connection (the oldest one in set-up is
// closed), so a flood of peers that connect and say nothing never shuts out a client that
// speaks.
//
// A few file descriptors are kept in reserve: a connection accepted when fewer are left is
// closed at once (a warning at most once a second), so that past the process's limit new
// clients are refused rather than left in the listen queue, and the rest of the program keeps
// descriptors to work with. A failed accept (no descriptors left, no memory) never ends the
// loop: it is logged, at most once a second, and retried after a pause.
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
  rt::Duration handshake_timeout = std::chrono::seconds(10);
  /// At most this many connections in set-up at once (0: no limit). While they are all there,
  /// the next connection waits in the listen queue until one leaves set-up, or until the
  /// oldest has been in set-up for `evictable_after`: that one is closed to make room.
  std::size_t max_in_setup = 0;
  rt::Duration evictable_after = std::chrono::seconds(1);
  /// File descriptors kept free: a connection accepted with fewer left is closed at once.
  std::size_t reserved_descriptors = 16;
  /// How long the loop waits after a failed accept before it accepts again.
  rt::Duration accept_error_pause = std::chrono::milliseconds(100);
  rt::Clock* clock = nullptr;  // null: rt::system_clock()
  bool nodelay = true;
};

/// An accepted connection's place among those in set-up. Its holder releases it once the
/// connection has asked for something (or drops it with the connection); until then the
/// acceptor may take the place back for a newer connection (once it is old enough), and then
/// calls the closer given to on_evict. Move-only; a default-made slot holds no place.
class SetupSlot {
 public:
  struct Registry;
  SetupSlot() = default;
  SetupSlot(std::shared_ptr<Registry> registry, std::uint64_t id);
  SetupSlot(SetupSlot&& o) noexcept;
  SetupSlot& operator=(SetupSlot&& o) noexcept;
  ~SetupSlot();

  /// on_evict sets what closes the connection when its place is taken back: called at most once,
  /// from any thread, so it must be thread-safe (cancelling a token is).
  void on_evict(std::function<void()> close);
  /// release gives the place up: the connection is serving.
  void release();
  bool held() const { return registry_ != nullptr; }

 private:
  std::shared_ptr<Registry> registry_;
  std::uint64_t id_ = 0;
};

using ConnectionHandler = std::function<void(std::unique_ptr<ByteStream>, SetupSlot)>;

/// accept_loop accepts until the listener is closed or the loop is cancelled, handing each ready
/// connection with its set-up slot to `on_connection` (from the acceptor's executor). Handshakes
/// run as the loop's own tasks: when it ends, those still in progress are stopped and joined
/// before it returns. Returns operation_aborted (after a close or a cancellation).
boost::asio::awaitable<std::error_code> accept_loop(boost::asio::ip::tcp::acceptor& acceptor,
                                                    AcceptOptions options,
                                                    ConnectionHandler on_connection);

}  // namespace parlanx::net
