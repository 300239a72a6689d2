// Fuzz harness for the gRPC server's HTTP/2 input: the bytes a client could send (after the
// connection preface, which is prepended so the fuzzer reaches frames) run through a server
// connection with the echo service, over an in-memory stream. Nothing may crash, leak or hang.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "echo_service.h"
#include "net/grpc/server.h"
#include "net/stream.h"

namespace {

namespace asio = boost::asio;

// Yields the input in chunks of varying size, then the end of the stream; swallows writes.
class ScriptedStream final : public parlanx::net::ByteStream {
 public:
  ScriptedStream(asio::any_io_executor ex, std::string input)
      : ex_(std::move(ex)), input_(std::move(input)) {}
  asio::any_io_executor executor() const override { return ex_; }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                         std::error_code& ec) override {
    co_await asio::post(ex_, asio::use_awaitable);  // a read never completes inline
    if (closed_ || pos_ >= input_.size()) {
      ec = std::error_code(boost::system::error_code(asio::error::eof));
      co_return 0;
    }
    std::size_t n =
        std::min({out.size(), input_.size() - pos_, std::size_t{1} + (pos_ * 7919) % 512});
    std::copy_n(input_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<void> write_all(std::span<const std::uint8_t>, std::error_code& ec) override {
    ec = closed_ ? std::make_error_code(std::errc::broken_pipe) : std::error_code();
    co_return;
  }
  asio::awaitable<void> shutdown() override { co_return; }
  void close() override { closed_ = true; }
  std::string peer_address() const override { return "127.0.0.1:1"; }

 private:
  asio::any_io_executor ex_;
  std::string input_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  asio::io_context io;
  parlanx::net::grpc::ServerOptions options;
  options.max_receive_message = 4096;
  options.max_header_list_size = 8192;
  parlanx::net::grpc::Server server(parlanx::net::testing::echo_service(), options,
                                    io.get_executor());
  std::string input = kPreface + std::string(reinterpret_cast<const char*>(data), size);
  asio::co_spawn(io,
                 server.serve_connection(
                     std::make_unique<ScriptedStream>(io.get_executor(), std::move(input))),
                 asio::detached);
  // Bounded: every read completes, and the end of the input ends the connection.
  io.run_for(std::chrono::seconds(5));
  return 0;
}
