/*
 * Implements ByteStream over a TCP socket, along with fallbacks for streams lacking their own
 * gathering write or readiness wait, and the parsing and binding of listen addresses. Asio
 * operations report through error codes, which to_std converts for callers. Inside the TCP stream,
 * wait_readable may leave an error that the next read_some must deliver, and write_gather calls
 * sendmsg directly, keeping its scratch array in the object. Writes must therefore not overlap.
 * The descriptor is mirrored in an atomic so that acknowledgement counts can be asked for from
 * other threads.
 */
#include "net/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp.h"

namespace parlanx::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// System and generic codes both carry errno values here, so both become std::system_category codes
// and compare equal to the matching std::errc. Others, such as asio's end of file, keep their own
// category through Boost's conversion, which is_eof relies on.
std::error_code to_std(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return std::error_code(ec.value(), std::system_category());
  return std::error_code(ec);
}

bool is_eof(const std::error_code& ec) {
  static const std::error_code kEof = std::error_code(boost::system::error_code(asio::error::eof));
  return ec == kEof;
}

// The fallback completes at once without waiting, so a caller simply goes on to its read.
// TcpStream overrides it with a real wait.
asio::awaitable<void> ByteStream::wait_readable() {
  co_return;
}

// A single piece is passed on without a copy. Otherwise the pieces are joined so that write_all is
// called once: 9 and 100 bytes become one write of 109. The joined buffer lives in the coroutine's
// frame until that write completes.
asio::awaitable<void> ByteStream::write_gather(
    std::span<const std::span<const std::uint8_t>> pieces, std::error_code& ec) {
  if (pieces.size() == 1) {
    co_await write_all(pieces.front(), ec);
    co_return;
  }
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  std::vector<std::uint8_t> joined;
  joined.reserve(total);
  for (const auto& p : pieces) joined.insert(joined.end(), p.begin(), p.end());
  co_await write_all(joined, ec);
}

namespace {

// IPv6 addresses get brackets so that the port's colon stands apart, as in "[::1]:8080";
// parse_socket_address reads the same form.
std::string format_endpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket s) : socket_(std::move(s)) {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    // A socket whose peer can no longer be read leaves peer_ empty instead of throwing.
    if (!ec) peer_ = format_endpoint(ep);
    if (socket_.is_open()) fd_.store(socket_.native_handle(), std::memory_order_release);
  }
  asio::any_io_executor executor() const override {
    // asio's get_executor is not a const member, hence the cast.
    return const_cast<tcp::socket&>(socket_).get_executor();
  }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                         std::error_code& ec) override {
    // Delivers the kept error once and clears it, so a further read goes to the socket again.
    if (peek_error_) {
      ec = std::exchange(peek_error_, {});
      co_return 0;
    }
    boost::system::error_code bec;
    std::size_t n = co_await socket_.async_read_some(
        asio::buffer(out.data(), out.size()), asio::redirect_error(asio::use_awaitable, bec));
    ec = to_std(bec);
    co_return ec ? 0 : n;
  }
  asio::awaitable<void> wait_readable() override {
    // A read that peeks at one byte: it waits as reads do (no change to what the reactor
    // watches), and leaves the byte for read_some. The end or a failure it finds is kept for
    // read_some to report: the reactor takes such a peek for a drained socket and would not ask
    // the socket again before its next readiness, which after the end never comes.
    boost::system::error_code bec;
    co_await socket_.async_receive(asio::buffer(&peeked_, 1), tcp::socket::message_peek,
                                   asio::redirect_error(asio::use_awaitable, bec));
    if (bec) peek_error_ = to_std(bec);
  }
  bool waits_readable() const override { return true; }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> in, std::error_code& ec) override {
    boost::system::error_code bec;
    co_await asio::async_write(socket_, asio::buffer(in.data(), in.size()),
                               asio::redirect_error(asio::use_awaitable, bec));
    ec = to_std(bec);
  }
  asio::awaitable<void> write_gather(std::span<const std::span<const std::uint8_t>> pieces,
                                     std::error_code& ec) override;
  asio::awaitable<void> shutdown() override {
    boost::system::error_code ec;
    // Closes the sending side alone: the peer sees the end of the data, while reads here can go
    // on. A failure is ignored.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  void close() override {
    // Cleared before the socket is closed, so that a call to bytes_acknowledged starting after
    // this gets nullopt rather than asking about a number the system may have given to another
    // descriptor.
    fd_.store(-1, std::memory_order_release);
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  void reset() override {
    fd_.store(-1, std::memory_order_release);
    boost::system::error_code ec;
    // Lingering for zero seconds makes the close drop unsent data and send a reset instead of the
    // normal ending. No shutdown comes first, since that would begin the normal ending.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
  }
  std::string peer_address() const override { return peer_; }
  std::optional<std::uint64_t> bytes_acknowledged() const override {
    const int fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) return std::nullopt;
    return tcp_bytes_acked(fd);
  }

 private:
  tcp::socket socket_;
  std::string peer_;
  // The socket's descriptor, read by bytes_acknowledged from any thread; -1 once closed.
  std::atomic<int> fd_{-1};
  bool non_blocking_ = false;
  std::uint8_t peeked_ = 0;     // wait_readable's, never read
  std::error_code peek_error_;  // what wait_readable found instead of bytes
  std::vector<iovec> iov_;      // write_gather's, reused
};

// One sendmsg takes up to kMaxIov pieces; the socket is made non-blocking so that a full send
// buffer ends the call (EAGAIN) and the writer waits for room instead.
asio::awaitable<void> TcpStream::write_gather(std::span<const std::span<const std::uint8_t>> pieces,
                                              std::error_code& ec) {
  constexpr std::size_t kMaxIov = 1024;
  ec.clear();
  boost::system::error_code bec;
  if (!non_blocking_) {
    socket_.native_non_blocking(true, bec);
    if (bec) {
      ec = to_std(bec);
      co_return;
    }
    non_blocking_ = true;
  }
  std::size_t first = 0;  // the first piece not fully written
  std::size_t skip = 0;   // bytes of it already written
  // A member, not in the coroutine's frame: one writer at a time, and a frame stays small.
  std::vector<iovec>& iov = iov_;
  // Sized for the largest batch this call can need. Later batches may be shorter, so count, not
  // the vector's size, tells sendmsg how many entries are filled.
  iov.resize(std::min(pieces.size(), kMaxIov));
  while (first < pieces.size()) {
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < kMaxIov; ++i, ++count) {
      // Only the first piece can be partly written, so the offset applies to it alone; later ones
      // go from their start.
      const std::size_t off = i == first ? skip : 0;
      iov[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + off);
      iov[count].iov_len = pieces[i].size() - off;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it the
    // SIGPIPE could end the process.
    const ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = std::error_code(errno, std::system_category());
        co_return;
      }
      // Nothing was taken by the failed call, so first and skip stand, and the next pass builds
      // the same batch again once there is room.
      co_await socket_.async_wait(tcp::socket::wait_write,
                                  asio::redirect_error(asio::use_awaitable, bec));
      if (bec) {
        ec = to_std(bec);
        co_return;
      }
      continue;
    }
    // Moves the position past what was sent. With pieces of 10, 20 and 30 bytes and 25 sent, the
    // first is done and skip becomes 15, so the next call starts with the last 5 bytes of the
    // second. Empty pieces that follow are then stepped over, which spares a further call with
    // nothing to send.
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0 && first < pieces.size()) {
      const std::size_t rest = pieces[first].size() - skip;
      if (left < rest) {
        skip += left;
        left = 0;
      } else {
        left -= rest;
        ++first;
        skip = 0;
      }
    }
    while (first < pieces.size() && pieces[first].size() == 0) ++first;
  }
}

}  // namespace

std::unique_ptr<ByteStream> make_tcp_stream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

// Takes an address literal with a port, IPv6 in brackets: "[::1]:80" gives host "::1" and port
// "80". Every failure is returned as a configuration error quoting the whole text.
std::expected<tcp::endpoint, NetError> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // Rejects a missing bracket, and a closing one not followed by a colon, such as "[::1]". The
    // size test comes before the character is read.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(
          NetError::config("invalid socket address \"" + std::string(text) + "\""));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected(
          NetError::config("invalid socket address \"" + std::string(text) + "\""));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon, so another one in the host means IPv6 without brackets,
    // where address and port cannot be told apart.
    if (host.find(':') != std::string_view::npos)
      return std::unexpected(
          NetError::config("invalid socket address \"" + std::string(text) + "\""));
  }
  unsigned long value = 0;
  // Five digits at most keep the value to 99999, so the sum below cannot overflow; 65536 and up
  // are caught after the loop. Port 0 passes, which on binding lets the system choose one.
  if (port.empty() || port.size() > 5)
    return std::unexpected(NetError::config("invalid port in \"" + std::string(text) + "\""));
  for (char c : port) {
    if (c < '0' || c > '9')
      return std::unexpected(NetError::config("invalid port in \"" + std::string(text) + "\""));
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535)
    return std::unexpected(NetError::config("invalid port in \"" + std::string(text) + "\""));
  boost::system::error_code ec;
  // Only literals are understood and no name is looked up, so "localhost:80" fails here, as does
  // an empty host.
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec)
    return std::unexpected(NetError::config("invalid IP address in \"" + std::string(text) + "\""));
  return tcp::endpoint(addr, static_cast<unsigned short>(value));
}

std::expected<tcp::acceptor, NetError> bind_listener(const asio::any_io_executor& ex,
                                                     std::string_view address) {
  auto ep = parse_socket_address(address);
  if (!ep) return std::unexpected(ep.error());
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(ep->protocol(), ec);
  // Each step runs only if those before it succeeded, so ec keeps the first failure. The reuse
  // option has to be set before bind to have an effect there; it lets a restarted server bind
  // while old connections on the port still linger.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(*ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(NetError::tcp("bind", to_std(ec)));
  return acceptor;
}

}  // namespace parlanx::net
