#pragma once
// Lets Beast read and write a ByteStream: the asynchronous read_some / write_some operations
// that Beast's algorithms expect, each run as a coroutine on the stream's executor. Internal to
// the HTTP code.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stream.h"
#include "rt/spawn.h"

namespace parlanx::net::http::detail {

namespace asio = boost::asio;

inline boost::system::error_code to_boost(const std::error_code& ec) {
  if (!ec) return {};
  if (is_eof(ec)) return asio::error::eof;
  if (ec.category() == std::system_category())
    return boost::system::error_code(ec.value(), boost::system::system_category());
  return boost::system::error_code(ec);
}

class BeastStream {
 public:
  using executor_type = asio::any_io_executor;
  explicit BeastStream(ByteStream& stream) : stream_(&stream) {}
  executor_type get_executor() const { return stream_->executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [stream = stream_](auto handler, asio::mutable_buffer buf) {
          launch(stream, std::move(handler), read_op(stream, buf));
        },
        token, first_buffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [stream = stream_](auto handler, asio::const_buffer buf) {
          launch(stream, std::move(handler), write_op(stream, buf));
        },
        token, first_buffer<asio::const_buffer>(buffers));
  }

 private:
  using OpResult = std::pair<std::error_code, std::size_t>;

  // The first non-empty buffer of a sequence (Beast passes one or two).
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (Buffer(*it).size() != 0) return Buffer(*it);
    }
    return Buffer();
  }

  static asio::awaitable<OpResult> read_op(ByteStream* s, asio::mutable_buffer buf) {
    std::error_code ec;
    if (buf.size() == 0) co_return OpResult{ec, 0};
    std::size_t n = co_await s->read_some(
        std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf.data()), buf.size()), ec);
    co_return OpResult{ec, n};
  }

  static asio::awaitable<OpResult> write_op(ByteStream* s, asio::const_buffer buf) {
    std::error_code ec;
    co_await s->write_all(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buf.data()), buf.size()),
        ec);
    co_return OpResult{ec, ec ? std::size_t{0} : buf.size()};
  }

  // Runs `op` on the stream's executor and completes `handler` with its result. The caller's
  // cancellation (a timeout, a close) reaches the read or write underneath.
  template <class Handler>
  static void launch(ByteStream* stream, Handler handler, asio::awaitable<OpResult> op) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    rt::start_operation(
        stream->executor(), std::move(op),
        asio::bind_cancellation_slot(
            slot, [h = std::move(handler)](std::exception_ptr e, OpResult r) mutable {
              if (e) r.first = std::make_error_code(std::errc::operation_canceled);
              std::move(h)(to_boost(r.first), r.second);
            }));
  }

  ByteStream* stream_;
};

}  // namespace parlanx::net::http::detail
