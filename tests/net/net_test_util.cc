/*
 * Fixtures that the network tests share: scratch directories, throw-away certificates, TLS
 * contexts, a client that goes quiet, and a process with no free descriptors. make_test_pki writes
 * PEM files into a directory, and the two TLS helpers read them back from it, so it must run
 * first. The peer and listener helpers do their socket work through IoThread::run, which keeps it
 * on the context's thread while the test thread waits. warm_up_for_exhaustion belongs before a
 * DescriptorsExhausted is constructed.
 */
#include "net_test_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <random>
#include <sstream>
#include "log/log.h"
#include "support/process.h"

namespace parlanx::net::testing {

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("parlanx-net-" + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
void sh(const std::string& cmd) {
  ASSERT_EQ(test_support::run_shell(cmd + " >/dev/null 2>&1").status, 0) << cmd;
}
}  // namespace

void warm_up_for_exhaustion(rt::VirtualClock& clock) {
  const std::error_code emfile(EMFILE, std::system_category());
  log::warn("parlanx::net::testing", "warming up before descriptors run out",
            {{"error", emfile.message()}, {"left_out", std::size_t{0}}});
  boost::asio::io_context io;
  auto slept = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await clock.sleep_for(std::chrono::milliseconds(1));
      },
      boost::asio::use_future);
  // poll runs the coroutine until it is parked on the clock. Advancing first would move time
  // before the sleeper had set its deadline, and run would then wait for a tick that never comes.
  io.poll();
  clock.advance(std::chrono::milliseconds(1));
  io.run();
  slept.get();
}

DescriptorsExhausted::DescriptorsExhausted() {
  int highest = 2;
  // The listing includes the iterator's own descriptor, which is free again after the loop. With 0
  // to 5 open, the iterator gets 6, so highest is 6 and the limit 7; dup then takes 6 and the next
  // dup fails.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  saved_soft_ = r.rlim_cur;
  limit_ = static_cast<unsigned long>(highest) + 1;
  r.rlim_cur = limit_;
  lowered_ = setrlimit(RLIMIT_NOFILE, &r) == 0;
  for (;;) {
    const int fd = ::dup(2);
    if (fd < 0) break;
    taken_.push_back(fd);
  }
  // Saved at once, before another call can overwrite errno.
  stopped_by_ = errno;
}

DescriptorsExhausted::~DescriptorsExhausted() {
  for (int fd : taken_) ::close(fd);
  rlimit r{};
  // Read again so that only the soft limit changes and the hard limit stays as it is.
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = saved_soft_;
  setrlimit(RLIMIT_NOFILE, &r);
  // Checked only now: a failed check prints, which may need a descriptor.
  EXPECT_TRUE(lowered_);
  EXPECT_EQ(stopped_by_, EMFILE);
}

// Shared by the peer and its coroutines, so the socket outlives a pending read. The flags are
// atomic because the context's thread sets them while the test thread reads them.
struct SilentPeer::State {
  explicit State(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::tcp::socket socket;
  std::atomic<bool> connected{false};
  std::atomic<bool> closed{false};
};

namespace {
// Takes the state by value: the coroutine runs detached, and its frame must own a reference.
boost::asio::awaitable<void> wait_for_close(std::shared_ptr<SilentPeer::State> s) {
  char buf[64];
  boost::system::error_code ec;
  while (!ec) {
    co_await s->socket.async_read_some(boost::asio::buffer(buf),
                                       boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // operation_aborted comes from the peer closing its own socket, so it does not count as a close
  // by the server.
  if (ec != boost::asio::error::operation_aborted) s->closed = true;
}
}  // namespace

SilentPeer::SilentPeer(IoThread& io, std::uint16_t port, std::string greeting)
    : io_(io), state_(std::make_shared<State>(io.io())) {
  // The closure holding the captures is a temporary, which is enough because run blocks until the
  // coroutine ends.
  io.run([s = state_, port, greeting = std::move(greeting)]() -> boost::asio::awaitable<void> {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    co_await s->socket.async_connect(server,
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // A failed connect or greeting does not throw; connected() just stays false.
    if (ec) co_return;
    if (!greeting.empty())
      co_await boost::asio::async_write(
          s->socket, boost::asio::buffer(greeting),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;
    s->connected = true;
    boost::asio::co_spawn(s->socket.get_executor(), wait_for_close(s), boost::asio::detached);
  }());
}

SilentPeer::~SilentPeer() {
  // Closing on the context's thread avoids racing with the pending read, which this ends. The
  // IoThread must still be running here.
  io_.run([s = state_]() -> boost::asio::awaitable<void> {
    boost::system::error_code ec;
    s->socket.close(ec);
    co_return;
  }());
}

bool SilentPeer::connected() const {
  return state_->connected;
}
bool SilentPeer::closed_by_server() const {
  return state_->closed;
}

void close_listener(IoThread& io, boost::asio::ip::tcp::acceptor& listener) {
  io.run([&]() -> boost::asio::awaitable<void> {
    boost::system::error_code ec;
    listener.close(ec);
    co_return;
  }());
}

void expect_passed(const std::string& out, std::initializer_list<const char*> cases) {
  // The newline makes the name match to its end: "PASS get_all" does not satisfy "get".
  for (const char* c : cases)
    EXPECT_NE(out.find(std::string("PASS ") + c + "\n"), std::string::npos) << c << "\n" << out;
}

tls::TlsContext test_client_tls(const std::filesystem::path& dir, std::vector<std::string> alpn) {
  tls::ClientOptions co;
  co.common.alpn = std::move(alpn);
  co.ca_pem = read_file(dir / "ca.crt");
  co.use_system_roots = false;
  auto ctx = tls::make_client_context(co);
  EXPECT_TRUE(ctx.has_value()) << ctx.error().text();
  return *ctx;
}

tls::TlsContext test_server_tls(const std::filesystem::path& dir, std::vector<std::string> alpn) {
  auto key =
      tls::CertifiedKey::from_pem(read_file(dir / "server.crt"), read_file(dir / "server.key"));
  EXPECT_TRUE(key.has_value());
  tls::ServerOptions so;
  so.common.alpn = std::move(alpn);
  so.certs = tls::static_certs(*key);
  auto ctx = tls::make_server_context(so);
  EXPECT_TRUE(ctx.has_value()) << ctx.error().text();
  return *ctx;
}

void make_test_pki(const std::filesystem::path& dir) {
  std::string d = dir.string();
  auto ca = [&](const std::string& name) {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" +
       name + "' -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".crt");
  };
  ca("ca");
  ca("other_ca");
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " +
     d + "/server.key -out " + d + "/server.csr");
  // The temporary stream is flushed and closed at the end of this statement, before openssl reads
  // the file.
  std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
     "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.crt");
  // Signs the same request again, so this certificate differs from server.crt in its issuer but
  // not in its key or host names.
  sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/other_ca.crt -CAkey " + d +
     "/other_ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d +
     "/other_server.crt");
}

}  // namespace parlanx::net::testing
