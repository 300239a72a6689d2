// The provider as the TLS library uses it: key generation and the KEM through EVP, and whole
// TLS 1.3 handshakes in memory (two SSL objects joined by BIO pairs, with a hook that can edit
// the bytes in flight), including shares that an attacker changed on the way.
#include "crypto/tls_hybrid/provider.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/tls_hybrid/x25519_mlkem768.h"

namespace parlanx::crypto::tls_hybrid {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every error on the calling thread's queue, with its data, in one line.
std::string drain_errors() {
  std::string out;
  const char* data = nullptr;
  int flags = 0;
  while (unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
    if (data != nullptr && (flags & ERR_TXT_STRING) != 0) out += std::string(" (") + data + ")";
  }
  return out;
}

class TlsHybridProvider : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Asking for the default provider activates the library's fallback first; an explicit load
    // of any provider would turn that fallback off.
    ASSERT_TRUE(OSSL_PROVIDER_available(nullptr, "default"));
    auto prov = load_provider(nullptr);
    ASSERT_TRUE(prov.has_value()) << prov.error().text();
    auto again = load_provider(nullptr);
    ASSERT_TRUE(again.has_value()) << "a second load gives a second reference";
    OSSL_PROVIDER_unload(*again);
    hybrid_ = *prov;
  }
  static void TearDownTestSuite() { OSSL_PROVIDER_unload(hybrid_); }
  static inline OSSL_PROVIDER* hybrid_ = nullptr;
  void TearDown() override { ERR_clear_error(); }

  using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

  // Key or parameter generation the way the TLS library starts a key share.
  static PkeyPtr generate(bool keypair, const char* group = "X25519MLKEM768") {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519MLKEM768", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    bool ok =
        ctx != nullptr &&
        (keypair ? EVP_PKEY_keygen_init(ctx.get()) : EVP_PKEY_paramgen_init(ctx.get())) == 1 &&
        EVP_PKEY_CTX_set_group_name(ctx.get(), group) == 1 &&
        (keypair ? EVP_PKEY_keygen(ctx.get(), &key) : EVP_PKEY_paramgen(ctx.get(), &key)) == 1;
    if (!ok) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
    return PkeyPtr(key, EVP_PKEY_free);
  }
};

TEST_F(TlsHybridProvider, KemThroughEvp) {
  auto client = generate(true);
  ASSERT_NE(client, nullptr) << drain_errors();
  unsigned char* share = nullptr;
  std::size_t share_len = EVP_PKEY_get1_encoded_public_key(client.get(), &share);
  ASSERT_EQ(share_len, kClientShareLen);
  Bytes client_share(share, share + share_len);
  OPENSSL_free(share);
  EXPECT_EQ(EVP_PKEY_get_security_bits(client.get()), 192);

  auto server_key = generate(false);
  ASSERT_NE(server_key, nullptr) << drain_errors();
  ASSERT_EQ(
      EVP_PKEY_set1_encoded_public_key(server_key.get(), client_share.data(), client_share.size()),
      1)
      << drain_errors();
  CtxPtr enc(EVP_PKEY_CTX_new_from_pkey(nullptr, server_key.get(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_encapsulate_init(enc.get(), nullptr), 1) << drain_errors();
  std::size_t ct_len = 0, secret_len = 0;
  ASSERT_EQ(EVP_PKEY_encapsulate(enc.get(), nullptr, &ct_len, nullptr, &secret_len), 1);
  EXPECT_EQ(ct_len, kServerShareLen);
  EXPECT_EQ(secret_len, kSharedSecretLen);
  Bytes ct(ct_len), server_secret(secret_len);
  ASSERT_EQ(EVP_PKEY_encapsulate(enc.get(), ct.data(), &ct_len, server_secret.data(), &secret_len),
            1)
      << drain_errors();

  CtxPtr dec(EVP_PKEY_CTX_new_from_pkey(nullptr, client.get(), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decapsulate_init(dec.get(), nullptr), 1) << drain_errors();
  std::size_t out_len = 0;
  ASSERT_EQ(EVP_PKEY_decapsulate(dec.get(), nullptr, &out_len, ct.data(), ct.size()), 1);
  EXPECT_EQ(out_len, kSharedSecretLen);
  Bytes client_secret(out_len);
  ASSERT_EQ(EVP_PKEY_decapsulate(dec.get(), client_secret.data(), &out_len, ct.data(), ct.size()),
            1)
      << drain_errors();
  EXPECT_EQ(client_secret, server_secret);

  // A key without its private half cannot decapsulate; a short output buffer is refused.
  CtxPtr no_private(EVP_PKEY_CTX_new_from_pkey(nullptr, server_key.get(), nullptr),
                    EVP_PKEY_CTX_free);
  EXPECT_NE(EVP_PKEY_decapsulate_init(no_private.get(), nullptr), 1);
  EXPECT_NE(drain_errors().find("lacks the part this operation needs"), std::string::npos);
  out_len = kSharedSecretLen - 1;
  EXPECT_NE(EVP_PKEY_decapsulate(dec.get(), client_secret.data(), &out_len, ct.data(), ct.size()),
            1);
  EXPECT_NE(drain_errors().find("output buffer too small"), std::string::npos);
}

TEST_F(TlsHybridProvider, RefusesWhatTheTlsLibraryMustNotUse) {
  EXPECT_EQ(generate(true, "X25519"), nullptr);
  EXPECT_NE(drain_errors().find("group is not X25519MLKEM768"), std::string::npos);

  auto client = generate(true);
  ASSERT_NE(client, nullptr);
  unsigned char* share = nullptr;
  std::size_t len = EVP_PKEY_get1_encoded_public_key(client.get(), &share);
  Bytes unreduced(share, share + len);
  OPENSSL_free(share);
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  const struct {
    const char* name;
    Bytes share;
    const char* text;
  } kCases[] = {
      {"short", Bytes(kClientShareLen - 1), "client share has 1215 bytes, expected 1216"},
      {"unreduced ML-KEM key", unreduced, "not reduced modulo q"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = generate(false);
    ASSERT_NE(key, nullptr);
    EXPECT_NE(EVP_PKEY_set1_encoded_public_key(key.get(), c.share.data(), c.share.size()), 1);
    const std::string errors = drain_errors();
    EXPECT_NE(errors.find("invalid X25519MLKEM768 key share"), std::string::npos) << errors;
    EXPECT_NE(errors.find(c.text), std::string::npos) << errors;
  }
}

// ---- Handshakes in memory ----

// A self-signed Ed25519 certificate for the server; the client does not verify it.
struct ServerIdentity {
  ServerIdentity() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, nullptr);
  }
  ~ServerIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

using Tamper = std::function<void(Bytes&)>;

struct Handshake {
  bool client_ok = false, server_ok = false;
  std::string client_group, server_group;
  std::string client_errors, server_errors;
};

// Runs a handshake between contexts that offer `client_groups` and `server_groups`; `to_server`
// and `to_client` may edit each flight on its way.
Handshake run_handshake(const char* client_groups, const char* server_groups,
                        const Tamper& to_server = {}, const Tamper& to_client = {}) {
  static ServerIdentity identity;
  Handshake out;
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_set1_groups_list(cctx, client_groups), 1) << drain_errors();
  EXPECT_EQ(SSL_CTX_set1_groups_list(sctx, server_groups), 1) << drain_errors();
  SSL_CTX_use_certificate(sctx, identity.cert);
  SSL_CTX_use_PrivateKey(sctx, identity.key);

  SSL* client = SSL_new(cctx);
  SSL* server = SSL_new(sctx);
  BIO *client_inner, *client_net, *server_inner, *server_net;
  BIO_new_bio_pair(&client_inner, 0, &client_net, 0);
  BIO_new_bio_pair(&server_inner, 0, &server_net, 0);
  SSL_set_bio(client, client_inner, client_inner);
  SSL_set_bio(server, server_inner, server_inner);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  auto pump = [](BIO* from, BIO* to, const Tamper& tamper) {
    Bytes flight(BIO_ctrl_pending(from));
    if (flight.empty()) return;
    BIO_read(from, flight.data(), static_cast<int>(flight.size()));
    if (tamper) tamper(flight);
    BIO_write(to, flight.data(), static_cast<int>(flight.size()));
  };
  // One handshake step of one side; false once that side has failed.
  auto step = [](SSL* ssl, bool& done, std::string& errors) {
    if (done) return true;
    if (!errors.empty()) return false;
    int r = SSL_do_handshake(ssl);
    if (r == 1) return done = true;
    if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_READ) return true;
    errors = drain_errors();
    if (errors.empty()) errors = "failed without an error";
    return false;
  };
  for (int round = 0; round < 8 && !(out.client_ok && out.server_ok); ++round) {
    bool c = step(client, out.client_ok, out.client_errors);
    pump(client_net, server_net, to_server);
    bool s = step(server, out.server_ok, out.server_errors);
    pump(server_net, client_net, to_client);
    if (!c || !s) {
      step(client, out.client_ok, out.client_errors);  // reads the server's alert
      break;
    }
  }
  // The library names its own groups in lower case ("x25519"), ours as registered.
  auto group_name = [](SSL* ssl) {
    const char* name = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
    std::string out(name != nullptr ? name : "");
    if (out == "x25519") out = "X25519";
    return out;
  };
  if (out.client_ok) out.client_group = group_name(client);
  if (out.server_ok) out.server_group = group_name(server);
  SSL_free(client);
  SSL_free(server);
  BIO_free(client_net);
  BIO_free(server_net);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  ERR_clear_error();
  return out;
}

// The offset of the key share that follows `group` and the 16-bit `length` in a flight.
std::size_t find_share(const Bytes& flight, std::uint16_t length) {
  const std::uint8_t marker[] = {0x11, 0xEC, static_cast<std::uint8_t>(length >> 8),
                                 static_cast<std::uint8_t>(length & 0xff)};
  auto it = std::search(flight.begin(), flight.end(), std::begin(marker), std::end(marker));
  return it == flight.end() ? flight.size() : static_cast<std::size_t>(it - flight.begin()) + 4;
}

TEST_F(TlsHybridProvider, HandshakeNegotiatesTheGroup) {
  const struct {
    const char* client;
    const char* server;
    const char* group;  // "" when the handshake must fail
  } kCases[] = {
      {"X25519MLKEM768", "X25519MLKEM768", "X25519MLKEM768"},
      {"X25519MLKEM768:X25519", "X25519:X25519MLKEM768", "X25519MLKEM768"},
      // The server lacks the group: a retry request moves the client to X25519.
      {"X25519MLKEM768:X25519", "X25519", "X25519"},
      // The client offers it second: the server asks for it by a retry request.
      {"X25519:X25519MLKEM768", "X25519MLKEM768", "X25519MLKEM768"},
      {"X25519MLKEM768", "X25519:P-256", ""},
      {"P-256", "X25519MLKEM768", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.client) + " -> " + c.server);
    auto out = run_handshake(c.client, c.server);
    const bool want_ok = *c.group != '\0';
    EXPECT_EQ(out.client_ok, want_ok) << out.client_errors;
    EXPECT_EQ(out.server_ok, want_ok) << out.server_errors;
    if (want_ok) {
      EXPECT_EQ(out.client_group, c.group);
      EXPECT_EQ(out.server_group, c.group);
    }
  }
}

TEST_F(TlsHybridProvider, HandshakeRefusesTamperedShares) {
  // The client's ML-KEM key made to fail the modulus check: the server refuses the share.
  auto out = run_handshake("X25519MLKEM768", "X25519MLKEM768", [](Bytes& flight) {
    std::size_t at = find_share(flight, kClientShareLen);
    if (at + kClientShareLen > flight.size()) return;
    flight[at] = 0xff;
    flight[at + 1] |= 0x0f;
  });
  EXPECT_FALSE(out.server_ok);
  EXPECT_FALSE(out.client_ok);
  EXPECT_NE(out.server_errors.find("not reduced modulo q"), std::string::npos) << out.server_errors;
  EXPECT_NE(out.client_errors.find("illegal parameter"), std::string::npos) << out.client_errors;

  // The server's X25519 half replaced by a small-order point: the client refuses it.
  out = run_handshake("X25519MLKEM768", "X25519MLKEM768", {}, [](Bytes& flight) {
    std::size_t at = find_share(flight, kServerShareLen);
    if (at + kServerShareLen > flight.size()) return;
    std::fill_n(flight.begin() + static_cast<std::ptrdiff_t>(at + mlkem::kCiphertextLen),
                kX25519Len, 0);
  });
  EXPECT_FALSE(out.client_ok);
  EXPECT_NE(out.client_errors.find("all-zero shared secret"), std::string::npos)
      << out.client_errors;

  // A changed ML-KEM ciphertext decapsulates to another secret: the keys differ and the
  // client cannot read the server's encrypted flight.
  out = run_handshake("X25519MLKEM768", "X25519MLKEM768", {}, [](Bytes& flight) {
    std::size_t at = find_share(flight, kServerShareLen);
    if (at + kServerShareLen <= flight.size()) flight[at + 10] ^= 0x01;
  });
  EXPECT_FALSE(out.client_ok);
  EXPECT_FALSE(out.client_errors.empty());
}

}  // namespace
}  // namespace parlanx::crypto::tls_hybrid
