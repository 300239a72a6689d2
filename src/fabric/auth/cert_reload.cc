/*
 * Keeps one certified key in a shared State and replaces it from a file-watcher callback. The
 * first load and each reload go through load_certified_key, so a key is published only after both
 * files were read and accepted together. Readers take a pointer copy under a shared lock and use
 * it without holding the lock.
 */
#include "fabric/auth/cert_reload.h"

#include <mutex>
#include <shared_mutex>

#include "fabric/auth/file_watcher.h"
#include "platform/fs.h"

namespace parlanx::fabric::auth {

struct WatcherCertResolver::State {
  mutable std::shared_mutex mutex;
  std::shared_ptr<const net::tls::CertifiedKey> cert;
  std::unique_ptr<FileWatcher> watcher;

  std::shared_ptr<const net::tls::CertifiedKey> get() const {
    std::shared_lock lock(mutex);
    return cert;
  }
  void set(std::shared_ptr<const net::tls::CertifiedKey> fresh) {
    std::unique_lock lock(mutex);
    // After the swap the parameter holds the old key; it is released after the lock, so freeing a
    // key never blocks readers.
    cert.swap(fresh);
  }  // the old key goes when its last handshake lets go
};

std::expected<std::shared_ptr<const net::tls::CertifiedKey>, net::NetError> load_certified_key(
    const std::string& key_file, const std::string& cert_file) {
  auto key = platform::read_file(key_file);
  if (!key)
    return std::unexpected(net::NetError::config("failed to read key file: " + key.error().text()));
  auto chain = platform::read_file(cert_file);
  if (!chain) {
    return std::unexpected(
        net::NetError::config("failed to read cert file: " + chain.error().text()));
  }
  return net::tls::CertifiedKey::from_pem(*chain, *key);
}

std::expected<std::shared_ptr<WatcherCertResolver>, net::NetError> WatcherCertResolver::make(
    boost::asio::any_io_executor ex, std::string key_file, std::string cert_file) {
  auto first = load_certified_key(key_file, cert_file);
  if (!first) return std::unexpected(first.error());
  auto st = std::make_shared<State>();
  // Written without the lock because nothing else can reach the state yet.
  st->cert = *std::move(first);
  // The reload holds the state weakly: the state owns the watcher that owns the reload.
  std::weak_ptr<State> weak = st;
  auto watcher = FileWatcher::make(
      std::move(ex),
      [weak, key_file, cert_file](const std::string&) -> std::expected<void, std::string> {
        auto fresh = load_certified_key(key_file, cert_file);
        if (!fresh) return std::unexpected(fresh.error().text());
        // A failed load has returned above, leaving the stored key untouched. The lock yields null
        // once the state is gone, and the fresh key is then dropped.
        if (auto s = weak.lock()) s->set(*std::move(fresh));
        return {};
      });
  auto watch_failure = [](const WatchError& e) {
    return std::unexpected(net::NetError::config("watch error: " + e.cause_chain().front()));
  };
  if (!watcher) return watch_failure(watcher.error());
  // Both files must be watched: if either cannot be added, make fails and the loaded key is
  // discarded with the state.
  for (const auto& f : {key_file, cert_file}) {
    if (auto added = (*watcher)->add_file(f); !added) return watch_failure(added.error());
  }
  st->watcher = *std::move(watcher);
  return std::shared_ptr<WatcherCertResolver>(new WatcherCertResolver(std::move(st)));
}

WatcherCertResolver::WatcherCertResolver(std::shared_ptr<State> s) : state_(std::move(s)) {}
WatcherCertResolver::~WatcherCertResolver() = default;

std::shared_ptr<const net::tls::CertifiedKey> WatcherCertResolver::current() const {
  return state_->get();
}

net::tls::CertResolver WatcherCertResolver::resolver() const {
  // Captures the state, not the object, so the callback stays valid after the WatcherCertResolver
  // is destroyed. The name argument is ignored: one key serves every name.
  return [st = state_](std::string_view) { return st->get(); };
}

boost::asio::awaitable<void> WatcherCertResolver::stop() {
  // Only the watching ends; current() goes on returning the last key.
  co_await state_->watcher->stop();
}

}  // namespace parlanx::fabric::auth
