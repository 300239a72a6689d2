/*
 * Turns the client and server option structs into OpenSSL contexts, and PEM text into certificate
 * chains with their keys. Both builders install the crypto provider before creating a context,
 * then run the shared setup of versions, suites, groups and ALPN, and add trust anchors last. A
 * client certificate is fixed in its context, while a server asks its resolver during each
 * handshake, through callbacks that read a Holder kept alive by the TlsContext. Settings that are
 * refused come back as a NetError, and the half-built context is freed on return.
 */
#include "net/tls/context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <iterator>

#include "crypto/ct/openssl.h"
#include "net/tls/crypto_provider.h"

namespace parlanx::net::tls {
namespace {

std::string join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

NetError config_error(std::string what) {
  std::string detail = openssl_error_text();
  if (!detail.empty()) what += " (" + detail + ")";
  return NetError::config(std::move(what));
}

// Reads every certificate of a PEM text; an empty result means none parsed.
std::vector<X509*> read_certs(std::string_view pem) {
  // Each pointer carries one reference that the caller must free: add_anchors wraps them one by
  // one, CertifiedKey frees them in its destructor.
  std::vector<X509*> out;
  // The BIO reads the caller's memory in place, and the explicit length means the text needs no
  // terminating zero.
  const crypto::ct::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back(cert);
  ERR_clear_error();  // the end of the text reads as a "no start line" error
  return out;
}

// The server flag matters only for ALPN: a client's offer is stored in the context, while a server
// answers through alpn_select.
std::expected<void, NetError> apply_common(SSL_CTX* ctx, const CommonOptions& o, bool server) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // The range starts as 1.2 to 1.3 and a pin moves one end, so Tls13 gives 1.3 to 1.3.
  int min = TLS1_2_VERSION, max = TLS1_3_VERSION;
  if (o.version == TlsVersion::Tls12) max = TLS1_2_VERSION;
  if (o.version == TlsVersion::Tls13) min = TLS1_3_VERSION;
  if (o.enforce_pqc) {
    // The hybrid group exists in TLS 1.3 only; a TLS 1.2 handshake would fall back to a
    // classical key exchange.
    if (o.version == TlsVersion::Tls12)
      return std::unexpected(NetError::config("enforce_pqc requires TLS 1.3"));
    min = TLS1_3_VERSION;
  }
  if (SSL_CTX_set_min_proto_version(ctx, min) != 1 || SSL_CTX_set_max_proto_version(ctx, max) != 1)
    return std::unexpected(config_error("cannot set the TLS version"));

  // OpenSSL takes TLS 1.3 suites and older ones through separate calls, so the list is split by
  // prefix: TLS_AES_128_GCM_SHA256 goes to v13, ECDHE-RSA-AES128-GCM-SHA256 to v12. Order within
  // each half is kept, as it is the order of preference.
  std::vector<std::string> v13, v12;
  std::vector<std::string> suites = o.cipher_suites;
  if (suites.empty())
    suites.assign(std::begin(kDefaultCipherSuites), std::end(kDefaultCipherSuites));
  for (const auto& s : suites) (s.rfind("TLS_", 0) == 0 ? v13 : v12).push_back(s);
  if (!v13.empty() && SSL_CTX_set_ciphersuites(ctx, join(v13, ':').c_str()) != 1)
    return std::unexpected(
        config_error("unknown TLS 1.3 cipher suite in \"" + join(v13, ':') + "\""));
  if (!v12.empty() && SSL_CTX_set_cipher_list(ctx, join(v12, ':').c_str()) != 1)
    return std::unexpected(
        config_error("unknown TLS 1.2 cipher suite in \"" + join(v12, ':') + "\""));
  if (!o.cipher_suites.empty()) {
    // A pinned version with no suite of its own could never complete a handshake.
    if (min == TLS1_3_VERSION && v13.empty())
      return std::unexpected(NetError::config("no TLS 1.3 cipher suite configured"));
    // This tests the pin and not min, because min is also 1.2 when no version is pinned.
    if (o.version == TlsVersion::Tls12 && v12.empty())
      return std::unexpected(NetError::config("no TLS 1.2 cipher suite configured"));
  }

  std::vector<std::string> groups = o.groups;
  if (o.enforce_pqc)
    groups = {std::string(kHybridGroup)};
  else if (groups.empty())
    groups.assign(std::begin(kDefaultGroups), std::end(kDefaultGroups));
  // The library matches its own group names in any case but a provider's exactly.
  for (auto& g : groups) {
    // Equal sizes make the prefix comparison a whole-name match: "x25519mlkem768" is rewritten to
    // the provider's spelling, while "X25519" is left alone.
    if (g.size() == kHybridGroup.size() &&
        OPENSSL_strncasecmp(g.c_str(), kHybridGroup.data(), g.size()) == 0)
      g = kHybridGroup;
  }
  if (SSL_CTX_set1_groups_list(ctx, join(groups, ':').c_str()) != 1)
    return std::unexpected(config_error("unknown TLS group in \"" + join(groups, ':') + "\""));

  // ALPN's wire form puts a length byte before each name, hence the limit of 1 to 255 bytes. For
  // "h2" and "http/1.1" it is 2, "h2", 8, "http/1.1", 12 bytes in all.
  if (!o.alpn.empty() && !server) {
    std::string wire;
    for (const auto& p : o.alpn) {
      if (p.empty() || p.size() > 255)
        return std::unexpected(NetError::config("bad ALPN protocol"));
      wire += static_cast<char>(p.size());
      wire += p;
    }
    // Unlike most OpenSSL calls, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned>(wire.size())) != 0)
      return std::unexpected(config_error("cannot set ALPN"));
  }
  return {};
}

std::expected<void, NetError> add_anchors(SSL_CTX* ctx, std::string_view pem) {
  auto certs = read_certs(pem);
  if (certs.empty()) return std::unexpected(NetError::config("the CA holds no PEM certificate"));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool ok = true;
  // A failure is only noted in ok, not returned at once, so that the loop still takes ownership of
  // the remaining raw pointers and frees them.
  for (X509* c : certs) {
    // The store takes its own reference, so dropping this one at the end of the round is right
    // whether or not the add succeeded.
    const crypto::ct::X509Ptr owned(c);
    if (X509_STORE_add_cert(store, c) != 1) {
      // A certificate already in the store is not an error.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) ok = false;
      ERR_clear_error();
    }
  }
  if (!ok) return std::unexpected(NetError::config("cannot add the CA certificate"));
  return {};
}

}  // namespace

// The callbacks get this by raw pointer, so a copy of the TlsContext must live as long as
// handshakes made from it can run.
struct TlsContext::Holder {
  CertResolver certs;
  std::vector<std::string> alpn;
};

CertifiedKey::~CertifiedKey() {
  for (X509* c : chain_) X509_free(c);
  // The key is still null when from_pem fails early; EVP_PKEY_free accepts that.
  EVP_PKEY_free(key_);
}

std::expected<std::shared_ptr<const CertifiedKey>, NetError> CertifiedKey::from_pem(
    std::string_view chain_pem, std::string_view key_pem) {
  // The constructor is private, so make_shared cannot be used. From here on, each early return
  // frees whatever was parsed, through the destructor.
  std::shared_ptr<CertifiedKey> out(new CertifiedKey());
  out->chain_ = read_certs(chain_pem);
  if (out->chain_.empty())
    return std::unexpected(NetError::tls("the certificate holds no PEM certificate"));
  const crypto::ct::Bio bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  out->key_ = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (out->key_ == nullptr) {
    // Errors left in the thread's queue could be taken for the failure of a later OpenSSL call.
    ERR_clear_error();
    return std::unexpected(NetError::tls("the private key does not parse"));
  }
  // Only the first certificate is compared with the key, which is why the chain must come leaf
  // first.
  if (X509_check_private_key(out->chain_.front(), out->key_) != 1) {
    ERR_clear_error();
    return std::unexpected(NetError::tls("the private key does not match the certificate"));
  }
  return std::shared_ptr<const CertifiedKey>(std::move(out));
}

// The closure shares ownership of the key and ignores the server name; a null key makes
// cert_callback fail the handshake.
CertResolver static_certs(std::shared_ptr<const CertifiedKey> key) {
  return [key = std::move(key)](std::string_view) { return key; };
}

std::expected<TlsContext, NetError> make_client_context(const ClientOptions& o) {
  install_tls_crypto_provider();
  TlsContext out;
  out.ctx_ = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_client_method()),
                                      crypto::ct::FreeWith<SSL_CTX_free>{});
  if (!out.ctx_) return std::unexpected(config_error("cannot create a TLS context"));
  SSL_CTX* ctx = out.ctx_.get();
  if (auto r = apply_common(ctx, o.common, false); !r) return std::unexpected(r.error());
  out.alpn_ = o.common.alpn;
  out.verify_ = o.verify;
  out.enforce_pqc_ = o.common.enforce_pqc;
  // Without verification ca_pem is not even parsed, so a bad one goes unreported. With it, system
  // roots and given anchors land in the same store and add up.
  if (o.verify) {
    if (o.use_system_roots) SSL_CTX_set_default_verify_paths(ctx);
    if (o.ca_pem) {
      if (auto r = add_anchors(ctx, *o.ca_pem); !r) return std::unexpected(r.error());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (o.client_cert) {
    if (SSL_CTX_use_certificate(ctx, o.client_cert->leaf()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, o.client_cert->key()) != 1)
      return std::unexpected(config_error("cannot use the client certificate"));
    // Index 0 is the leaf, already set above. The add1 call takes its own reference, so the
    // CertifiedKey keeps its own.
    for (std::size_t i = 1; i < o.client_cert->chain().size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, o.client_cert->chain()[i]) != 1)
        return std::unexpected(config_error("cannot use the client certificate chain"));
    }
  }
  return out;
}

namespace {

// Returning 0 fails the handshake, 1 lets it go on. The local shared_ptr holds the certificate
// until the connection has its own references, so the resolver may swap in a new one meanwhile.
int cert_callback(SSL* ssl, void* arg) {
  auto* holder = static_cast<TlsContext::Holder*>(arg);
  const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  std::shared_ptr<const CertifiedKey> key;
  try {
    key = holder->certs(sni ? std::string_view(sni) : std::string_view());
  } catch (...) {
    // An exception must not unwind through OpenSSL's C frames, so a throwing resolver counts as
    // having no certificate.
    return 0;
  }
  if (!key) return 0;
  if (SSL_use_certificate(ssl, key->leaf()) != 1 || SSL_use_PrivateKey(ssl, key->key()) != 1)
    return 0;
  // Adding appends, so any earlier chain is dropped first. This works on the current certificate,
  // hence after SSL_use_certificate.
  SSL_clear_chain_certs(ssl);
  for (std::size_t i = 1; i < key->chain().size(); ++i) {
    if (SSL_add1_chain_cert(ssl, key->chain()[i]) != 1) return 0;
  }
  return 1;
}

int alpn_select(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                unsigned int in_len, void* arg) {
  auto* holder = static_cast<TlsContext::Holder*>(arg);
  // The server's order of preference decides.
  for (const auto& want : holder->alpn) {
    for (unsigned i = 0; i < in_len;) {
      unsigned len = in[i];
      // An entry that claims more bytes than remain ends the scan before anything past the buffer
      // is read.
      if (i + 1 + len > in_len) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *out_len = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      // Steps over the length byte and the name: with "h2" then "http/1.1", i goes from 0 to 3,
      // where the length 8 ends exactly at in_len 12.
      i += 1 + len;
    }
  }
  // With no protocol in common the handshake continues without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::expected<TlsContext, NetError> make_server_context(const ServerOptions& o) {
  install_tls_crypto_provider();
  if (!o.certs) return std::unexpected(NetError::config("a TLS server needs a certificate"));
  TlsContext out;
  out.server_ = true;
  out.ctx_ = std::shared_ptr<SSL_CTX>(SSL_CTX_new(TLS_server_method()),
                                      crypto::ct::FreeWith<SSL_CTX_free>{});
  if (!out.ctx_) return std::unexpected(config_error("cannot create a TLS context"));
  SSL_CTX* ctx = out.ctx_.get();
  if (auto r = apply_common(ctx, o.common, true); !r) return std::unexpected(r.error());
  // The server picks the suite by its own order of preference, not the client's: a client
  // that lists a weaker suite first does not get it while a stronger one is common to both.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  out.alpn_ = o.common.alpn;
  out.enforce_pqc_ = o.common.enforce_pqc;
  // Holds copies of the resolver and the ALPN list, so the callbacks do not depend on the caller's
  // options outliving this call.
  out.holder_ = std::make_shared<TlsContext::Holder>(TlsContext::Holder{o.certs, o.common.alpn});
  SSL_CTX_set_cert_cb(ctx, cert_callback, out.holder_.get());
  if (!o.common.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, alpn_select, out.holder_.get());
  if (o.client_ca_pem) {
    if (auto r = add_anchors(ctx, *o.client_ca_pem); !r) return std::unexpected(r.error());
    // SSL_VERIFY_PEER alone requests a certificate but accepts a client that sends none; the extra
    // flag refuses such a client. One that is sent must verify in both cases.
    int mode = SSL_VERIFY_PEER;
    if (o.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx, mode, nullptr);
  } else {
    // verify_ starts out true, so a server that requests no client certificate has to clear it for
    // verifies_peer.
    out.verify_ = false;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return out;
}

}  // namespace parlanx::net::tls
