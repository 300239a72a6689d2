#pragma once
// TLS contexts over OpenSSL: one-version pinning, cipher suites and key-exchange groups, trust
// (a given CA, with or without the system pool, or no verification at all), client certificates,
// and server certificates picked per handshake by a resolver, so a reloaded certificate applies
// to the next connection without rebuilding anything.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"

struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace parlanx::net::tls {

/// The one TLS version a context is pinned to; unset allows 1.2 and 1.3.
enum class TlsVersion { Tls12, Tls13 };

/// The hybrid post-quantum key-exchange group (ML-KEM-768 with X25519, code point 0x11EC, TLS
/// 1.3 only). The TLS library lacks it; our provider adds it (see crypto_provider.h).
inline constexpr std::string_view kHybridGroup = "X25519MLKEM768";

/// The key-exchange groups of a context that names none, in order of preference. A client sends
/// its key share for the first one; a server that lacks it asks for another by a retry request.
inline constexpr std::string_view kDefaultGroups[] = {"X25519MLKEM768", "X25519", "P-256", "P-384"};

/// The cipher suites of a context that names none, in order of preference: the three TLS 1.3
/// AEAD suites, then the six TLS 1.2 ECDHE AEAD suites (no static-RSA key exchange, no CBC).
inline constexpr std::string_view kDefaultCipherSuites[] = {
    "TLS_AES_256_GCM_SHA384",        "TLS_AES_128_GCM_SHA256",
    "TLS_CHACHA20_POLY1305_SHA256",  "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305",
    "ECDHE-RSA-AES256-GCM-SHA384",   "ECDHE-RSA-AES128-GCM-SHA256",
    "ECDHE-RSA-CHACHA20-POLY1305",
};

/// A certificate chain with its private key, parsed once and checked to belong together.
class CertifiedKey {
 public:
  /// from_pem reads the chain (leaf first) and the key (any PEM private-key label). Fails when a
  /// part does not parse, the chain is empty, or the key does not match the leaf.
  static std::expected<std::shared_ptr<const CertifiedKey>, NetError> from_pem(
      std::string_view chain_pem, std::string_view key_pem);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  x509_st* leaf() const { return chain_.front(); }
  const std::vector<x509_st*>& chain() const { return chain_; }
  evp_pkey_st* key() const { return key_; }

 private:
  CertifiedKey() = default;
  std::vector<x509_st*> chain_;
  evp_pkey_st* key_ = nullptr;
};

/// Picks the certificate for one server handshake from the requested server name ("" without
/// SNI). Returning null fails that handshake. Called on the connection's thread.
using CertResolver = std::function<std::shared_ptr<const CertifiedKey>(std::string_view sni)>;

/// Settings common to both sides.
struct CommonOptions {
  std::optional<TlsVersion> version;       // pin one version; unset: 1.2 and 1.3
  std::vector<std::string> cipher_suites;  // "TLS_*" names for 1.3, OpenSSL names for 1.2;
                                           // empty: kDefaultCipherSuites
  std::vector<std::string> groups;         // "X25519", "P-256", ...; empty: kDefaultGroups
  std::vector<std::string> alpn;           // offered (client) or accepted (server), in order
  /// Limits the key exchange to X25519MLKEM768 alone, in place of `groups`, and the version to
  /// TLS 1.3 (a context pinned to TLS 1.2 is refused). A peer without the group fails the
  /// handshake: there is no fallback to a classical group.
  bool enforce_pqc = false;
};

struct ClientOptions {
  CommonOptions common;
  /// Trust anchors in PEM, added to the system pool when use_system_roots is set.
  std::optional<std::string> ca_pem;
  bool use_system_roots = true;
  /// false: the server certificate is not checked at all (no-verify mode).
  bool verify = true;
  /// A client certificate presented when the server asks for one.
  std::shared_ptr<const CertifiedKey> client_cert;
};

struct ServerOptions {
  CommonOptions common;
  CertResolver certs;
  /// When set, client certificates are requested and verified against these anchors.
  std::optional<std::string> client_ca_pem;
  bool require_client_cert = false;
};

/// A built TLS context, shared by every connection made with it.
class TlsContext {
 public:
  ssl_ctx_st* native() const { return ctx_.get(); }
  bool is_server() const { return server_; }
  bool verifies_peer() const { return verify_; }
  /// enforces_pqc tells whether the context allows X25519MLKEM768 only.
  bool enforces_pqc() const { return enforce_pqc_; }
  const std::vector<std::string>& alpn() const { return alpn_; }

 private:
  friend std::expected<TlsContext, NetError> make_client_context(const ClientOptions&);
  friend std::expected<TlsContext, NetError> make_server_context(const ServerOptions&);

 public:
  struct Holder;  // what the OpenSSL callbacks read, defined in the .cc

 private:
  std::shared_ptr<ssl_ctx_st> ctx_;
  std::shared_ptr<Holder> holder_;  // keeps the resolver alive for the certificate callback
  std::vector<std::string> alpn_;
  bool server_ = false;
  bool verify_ = true;
  bool enforce_pqc_ = false;
};

/// make_client_context builds a client context; a setting the library refuses is a Config error.
std::expected<TlsContext, NetError> make_client_context(const ClientOptions& options);

/// make_server_context builds a server context; `options.certs` is required. Of the suites the
/// client offers, the server takes the first in its own order.
std::expected<TlsContext, NetError> make_server_context(const ServerOptions& options);

/// static_certs resolves every handshake to one fixed certificate.
CertResolver static_certs(std::shared_ptr<const CertifiedKey> key);

}  // namespace parlanx::net::tls
