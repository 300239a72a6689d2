#pragma once
// WatcherCertResolver: the TLS identity given as a PEM key file and a PEM certificate-chain
// file, kept current while the process runs. When either file changes (written in place or
// replaced by a rename), both are read again and the new certified key is swapped in; handshakes
// that start afterwards use it. A reload that fails (a half-written file, a key that does not
// belong to the certificate) keeps the key in use, and the next change is tried again.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/error.h"
#include "net/tls/context.h"

namespace parlanx::fabric::auth {

class WatcherCertResolver {
 public:
  /// make reads both files and builds the certified key, then watches the two files on `ex`.
  /// Failures are Config errors: "failed to read key file: ...", "failed to read cert file:
  /// ...", the TLS library's refusal of the pair, or the watcher's "watch error: ...".
  static std::expected<std::shared_ptr<WatcherCertResolver>, net::NetError> make(
      boost::asio::any_io_executor ex, std::string key_file, std::string cert_file);
  ~WatcherCertResolver();

  /// current is the certified key in use.
  std::shared_ptr<const net::tls::CertifiedKey> current() const;
  /// resolver gives the TLS server's certificate resolver: every handshake reads current().
  net::tls::CertResolver resolver() const;
  /// stop ends the watching and waits for it.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  explicit WatcherCertResolver(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

/// load_certified_key reads the key file, then the chain file, and builds the certified key.
std::expected<std::shared_ptr<const net::tls::CertifiedKey>, net::NetError> load_certified_key(
    const std::string& key_file, const std::string& cert_file);

}  // namespace parlanx::fabric::auth
