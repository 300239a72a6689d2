#include "net/tls/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "rt/notify.h"

namespace parlanx::net::tls {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBioBuffer = 64 * 1024;

// The session's transport buffers: OpenSSL writes its records into `out` and reads the peer's
// from `in`, through a BIO of ours, so that each byte is copied once on its way (a pair of
// memory BIOs would copy it twice: into the pair, then out of it). Both hold kBioBuffer bytes;
// a full `out` makes a write wait for a flush, as a full pair would.
struct Buffers {
  std::unique_ptr<std::uint8_t[]> out = std::make_unique_for_overwrite<std::uint8_t[]>(kBioBuffer);
  std::size_t out_len = 0;  // bytes at the front of `out` to send
  std::unique_ptr<std::uint8_t[]> in = std::make_unique_for_overwrite<std::uint8_t[]>(kBioBuffer);
  std::size_t in_begin = 0, in_end = 0;  // received bytes OpenSSL has not read yet
};

int buffers_write(BIO* bio, const char* data, std::size_t len, std::size_t* written) {
  auto* b = static_cast<Buffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(len, kBioBuffer - b->out_len);
  if (n == 0) {
    BIO_set_retry_write(bio);
    *written = 0;
    return 0;
  }
  std::memcpy(b->out.get() + b->out_len, data, n);
  b->out_len += n;
  *written = n;
  return 1;
}

int buffers_read(BIO* bio, char* data, std::size_t len, std::size_t* read) {
  auto* b = static_cast<Buffers*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(len, b->in_end - b->in_begin);
  if (n == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  std::memcpy(data, b->in.get() + b->in_begin, n);
  b->in_begin += n;
  *read = n;
  return 1;
}

long buffers_ctrl(BIO* bio, int cmd, long, void*) {
  auto* b = static_cast<Buffers*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the stream's own flush sends what is written
    case BIO_CTRL_PENDING:
      return static_cast<long>(b->in_end - b->in_begin);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(b->out_len);
    default:
      return 0;
  }
}

int buffers_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method of the BIO over Buffers, made once; null if the library cannot make it.
const BIO_METHOD* buffers_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "parlanx stream");
    if (m == nullptr) return m;
    if (BIO_meth_set_write_ex(m, buffers_write) != 1 ||
        BIO_meth_set_read_ex(m, buffers_read) != 1 || BIO_meth_set_ctrl(m, buffers_ctrl) != 1 ||
        BIO_meth_set_create(m, buffers_create) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

std::error_code eof_code() {
  return std::error_code(boost::system::error_code(asio::error::eof));
}

// An alert the peer sent after the handshake (TLS 1.3 servers check a client's certificate
// then): its description is the message ("certificate expired", "unknown CA").
class TlsAlertCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls alert"; }
  std::string message(int alert) const override {
    return "the peer sent the TLS alert \"" + description(alert) + "\"";
  }

 private:
  // OpenSSL names the alerts of TLS 1.2 and before; those TLS 1.3 added it may call "unknown".
  static std::string description(int alert) {
    switch (alert) {
      case 109:
        return "missing extension";
      case 116:
        return "certificate required";
      case 120:
        return "no application protocol";
      default:
        break;
    }
    const std::string_view known = SSL_alert_desc_string_long(alert);
    if (known == "unknown") return "number " + std::to_string(alert);
    return std::string(known);
  }
};

// The failure OpenSSL has queued: the alert the peer sent when that ended the session, else a
// protocol error. Clears the queue.
std::error_code session_failure() {
  static const TlsAlertCategory category;
  const unsigned long last = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(last);
  ERR_clear_error();
  if (ERR_GET_LIB(last) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET &&
      reason < SSL_AD_REASON_OFFSET + 256)
    return {reason - SSL_AD_REASON_OFFSET, category};
  return std::make_error_code(std::errc::protocol_error);
}

class TlsStream final : public ByteStream {
 public:
  TlsStream(std::unique_ptr<ByteStream> inner, TlsContext ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {
    ssl_ = SSL_new(ctx_.native());
    const BIO_METHOD* method = buffers_method();
    BIO* bio = ssl_ != nullptr && method != nullptr ? BIO_new(method) : nullptr;
    if (bio != nullptr) {
      BIO_set_data(bio, &buffers_);
      SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO; buffers_ outlives both
    }
  }
  ~TlsStream() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  // Runs the handshake; the role was set on the SSL object before.
  asio::awaitable<std::expected<void, NetError>> handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(ssl_);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      bool pqc_refused = false;
      std::string detail =
          err == SSL_ERROR_SSL ? handshake_failure_text(pqc_refused) : std::string();
      std::error_code ec;
      co_await flush(ec);
      if (r == 1) {
        if (ec) co_return std::unexpected(NetError::tcp("write", ec));
        co_return std::expected<void, NetError>{};
      }
      if (err == SSL_ERROR_WANT_READ) {
        if (ec) co_return std::unexpected(NetError::tcp("write", ec));
        co_await fill(ec);
        if (ec) {
          if (is_eof(ec))
            co_return std::unexpected(
                NetError::tls("the peer closed the connection during the handshake"));
          co_return std::unexpected(NetError::tcp("read", ec));
        }
        continue;
      }
      if (detail.empty()) detail = "handshake failed";
      if (pqc_refused) co_return std::unexpected(NetError::tls_pqc_refused(detail));
      co_return std::unexpected(NetError::tls(detail));
    }
  }

  asio::any_io_executor executor() const override { return inner_->executor(); }

  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> out,
                                         std::error_code& ec) override {
    ec.clear();
    for (;;) {
      if (read_eof_) {
        ec = eof_code();
        co_return 0;
      }
      std::size_t n = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl_, out.data(), out.size(), &n);
      if (r == 1) {
        if (!writing_ && buffers_.out_len > 0) co_await flush(ec);  // e.g. a key update
        ec.clear();
        co_return n;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) {
        read_eof_ = true;
        continue;
      }
      if (err != SSL_ERROR_WANT_READ) {
        ec = session_failure();
        co_return 0;
      }
      if (!writing_ && buffers_.out_len > 0) {
        co_await flush(ec);
        if (ec) co_return 0;
      }
      co_await fill(ec);
      if (ec) co_return 0;
    }
  }

  asio::awaitable<void> write_all(std::span<const std::uint8_t> in, std::error_code& ec) override {
    ec.clear();
    while (!in.empty()) {
      std::size_t n = 0;
      ERR_clear_error();
      int r = SSL_write_ex(ssl_, in.data(), in.size(), &n);
      if (r == 1) {
        in = in.subspan(n);
      } else {
        int err = SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_WANT_WRITE) {
          ec = session_failure();
          co_return;
        }
      }
      // Flush whenever the buffer towards the peer holds a record or more.
      co_await flush(ec);
      if (ec) co_return;
    }
  }

  // The pieces are joined in a buffer kept for the next write, then written as write_all does:
  // the records are the same as for one write_all of their concatenation.
  asio::awaitable<void> write_gather(std::span<const std::span<const std::uint8_t>> pieces,
                                     std::error_code& ec) override {
    joined_.clear();
    for (const auto& p : pieces) joined_.insert(joined_.end(), p.begin(), p.end());
    co_await write_all(joined_, ec);
  }

  asio::awaitable<void> shutdown() override {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    std::error_code ec;
    co_await flush(ec);
    co_await inner_->shutdown();
  }

  void close() override { inner_->close(); }

  std::string negotiated_alpn() const override {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return p ? std::string(reinterpret_cast<const char*>(p), len) : std::string();
  }
  std::string negotiated_group() const override {
    const char* name = SSL_group_to_name(ssl_, SSL_get_negotiated_group(ssl_));
    return name != nullptr ? std::string(name) : std::string();
  }
  std::optional<TlsPeerInfo> tls_peer() const override {
    TlsPeerInfo info;
    info.version = SSL_get_version(ssl_);
    info.alpn = negotiated_alpn();
    info.group = negotiated_group();
    if (const char* sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name))
      info.server_name = sni;
    if (X509* cert = SSL_get1_peer_certificate(ssl_)) {
      unsigned char* der = nullptr;
      const int len = i2d_X509(cert, &der);
      if (len > 0) info.peer_certificate_der.assign(reinterpret_cast<const char*>(der), len);
      OPENSSL_free(der);
      X509_free(cert);
    }
    return info;
  }
  std::string peer_address() const override { return inner_->peer_address(); }
  std::optional<std::uint64_t> bytes_acknowledged() const override {
    return inner_->bytes_acknowledged();
  }
  void reset() override { inner_->reset(); }

 private:
  // The failure's text; `pqc_refused` tells whether the peer lacks what enforce_pqc requires.
  std::string handshake_failure_text(bool& pqc_refused) {
    long verify = SSL_get_verify_result(ssl_);
    const unsigned long last = ERR_peek_last_error();
    std::string queue = openssl_error_text();
    if (verify != X509_V_OK)
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    if (queue.empty()) queue = "handshake failed";
    if (ctx_.enforces_pqc()) {
      std::string why = pqc_refusal(last);
      if (!why.empty()) {
        pqc_refused = true;
        return why + " (" + queue + ")";
      }
    }
    return queue;
  }

  // Says why a handshake under enforce_pqc failed when the peer's lack of X25519MLKEM768 or of
  // TLS 1.3 is the likely cause; "" otherwise.
  std::string pqc_refusal(unsigned long code) const {
    if (ERR_GET_LIB(code) != ERR_LIB_SSL) return {};
    switch (ERR_GET_REASON(code)) {
      case SSL_R_NO_SUITABLE_KEY_SHARE:
      case SSL_R_NO_SHARED_GROUPS:
        return "the client does not offer the key-exchange group X25519MLKEM768, which "
               "enforce_pqc requires";
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        if (ctx_.is_server()) return {};
        return "the server refused the handshake: it may lack the key-exchange group "
               "X25519MLKEM768, which enforce_pqc requires";
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return "the peer does not speak TLS 1.3, which enforce_pqc requires";
      default:
        return {};
    }
  }

  // Moves what OpenSSL wrote towards the peer onto the inner stream. One flush at a time: a
  // second caller waits for the first, then sends what is left. OpenSSL may add records behind
  // the bytes being sent (a reader answering a key update): they stay for the next round.
  asio::awaitable<void> flush(std::error_code& ec) {
    while (writing_) co_await idle_.wait();
    writing_ = true;
    while (buffers_.out_len > 0) {
      const std::size_t n = buffers_.out_len;
      co_await inner_->write_all(std::span<const std::uint8_t>(buffers_.out.get(), n), ec);
      if (ec) break;
      std::memmove(buffers_.out.get(), buffers_.out.get() + n, buffers_.out_len - n);
      buffers_.out_len -= n;
    }
    writing_ = false;
    idle_.notify();
  }

  // Reads from the inner stream into the buffer OpenSSL reads from, behind what it has not
  // read yet.
  asio::awaitable<void> fill(std::error_code& ec) {
    Buffers& b = buffers_;
    if (b.in_begin == b.in_end) {
      b.in_begin = b.in_end = 0;
    } else if (b.in_end == kBioBuffer && b.in_begin > 0) {
      std::memmove(b.in.get(), b.in.get() + b.in_begin, b.in_end - b.in_begin);
      b.in_end -= b.in_begin;
      b.in_begin = 0;
    }
    if (b.in_end == kBioBuffer) co_return;
    std::size_t n = co_await inner_->read_some(
        std::span<std::uint8_t>(b.in.get() + b.in_end, kBioBuffer - b.in_end), ec);
    if (ec) co_return;
    b.in_end += n;
  }

  std::unique_ptr<ByteStream> inner_;
  TlsContext ctx_;
  Buffers buffers_;
  std::vector<std::uint8_t> joined_;  // what write_gather writes
  SSL* ssl_ = nullptr;
  bool writing_ = false;
  bool read_eof_ = false;
  rt::Notify idle_;
};

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> tls_connect(
    std::unique_ptr<ByteStream> inner, const TlsContext& context, std::string server_name) {
  auto stream = std::make_unique<TlsStream>(std::move(inner), context);
  SSL* ssl = stream->ssl();
  SSL_set_connect_state(ssl);
  boost::system::error_code aec;
  auto ip = asio::ip::make_address(server_name, aec);
  bool is_ip = !aec;
  if (!is_ip) {
    if (server_name.empty())
      co_return std::unexpected(NetError::tls("no server name to verify the certificate against"));
    SSL_set_tlsext_host_name(ssl, server_name.c_str());
  }
  if (context.verifies_peer()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ip.to_string().c_str())
                   : X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    if (ok != 1)
      co_return std::unexpected(NetError::tls("invalid server name \"" + server_name + "\""));
  }
  auto r = co_await stream->handshake();
  if (!r) co_return std::unexpected(r.error());
  co_return std::unique_ptr<ByteStream>(std::move(stream));
}

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, NetError>> tls_accept(
    std::unique_ptr<ByteStream> inner, const TlsContext& context) {
  auto stream = std::make_unique<TlsStream>(std::move(inner), context);
  SSL_set_accept_state(stream->ssl());
  auto r = co_await stream->handshake();
  if (!r) co_return std::unexpected(r.error());
  co_return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace parlanx::net::tls
