// TLS configurations from settings: PEM material, the root store (configured CAs strictly,
// the platform's roots leniently), and the rules of the client and server loaders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fabric/transport/tls_config.h"
#include "log/capture.h"
#include "net_test_util.h"
#include "transport_test_util.h"

namespace parlanx::fabric::transport {
namespace {

using TKind = TlsConfigError::Kind;
namespace ts = config::tls_source;
namespace ca = config::ca_source;

// The certificates and keys are made once for the whole suite and shared by its tests, so a test
// may add a file to the directory but must not change those that make_pki wrote.
class TransportTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new net::testing::TempDir();
    testing::make_pki(dir_->path());
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path pki() { return dir_->path(); }
  static std::string file(const char* name) { return net::testing::read_file(pki() / name); }
  // Set in SetUpTestSuite and deleted in TearDownTestSuite, so file() and pki() work inside a test
  // body but not in a static initialiser.
  static inline net::testing::TempDir* dir_ = nullptr;
};

// Reduces a client result to the kind that the tables compare with. Success gives nullopt, and so
// does a ConfigError without a TLS part; an error of another outer kind fails the test here, so it
// cannot pass for success unnoticed.
std::optional<TKind> tls_kind(const std::expected<std::optional<ClientTlsConfig>, ConfigError>& r) {
  if (r) return std::nullopt;
  EXPECT_EQ(r.error().kind, ConfigError::Kind::TlsConfig);
  return r.error().tls ? std::optional<TKind>(r.error().tls->kind) : std::nullopt;
}

TEST_F(TransportTls, PemReaders) {
  const std::string cert = file("server.crt");
  const std::string other = file("other_server.crt");
  const std::string key = file("server.key");
  // A CA text with a certificate, a key and another certificate gives the two certificates.
  RootStoreBuilder b(false);
  // The key stands between the certificates, so a reader that stopped at the first block of
  // another type would give one anchor instead of two.
  ASSERT_TRUE(b.add_ca_source(ca::Pem{cert + key + other}).has_value());
  EXPECT_EQ(std::move(b).build().anchors.size(), 2u);

  // A text without a certificate block is accepted and adds no anchor; strictness concerns the
  // blocks that are there. A missing end line or a "*" is a PEM fault, while "AAAA" is well-formed
  // base64 that holds no certificate, so that error comes from the TLS library. The anchors column
  // matters just for the rows without an error.
  const struct {
    const char* name;
    std::string pem;
    std::optional<TKind> error;
    std::size_t anchors;
  } kCases[] = {
      {"empty", "", {}, 0},
      {"no certificate block", key, {}, 0},
      {"no end line", "-----BEGIN CERTIFICATE-----\nAAAA\n", TKind::InvalidPem, 0},
      {"outside the alphabet", "-----BEGIN CERTIFICATE-----\nA*AA\n-----END CERTIFICATE-----\n",
       TKind::InvalidPem, 0},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       TKind::TlsLibrary, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new builder for each row, so anchors from one row do not count in the next.
    RootStoreBuilder rb(false);
    auto r = rb.add_ca_source(ca::Pem{c.pem});
    // The optional is spelled out because nullopt and a bare TKind have no common type for the
    // conditional.
    EXPECT_EQ(r ? std::nullopt : std::optional<TKind>(r.error().kind), c.error);
    if (r) {
      EXPECT_EQ(std::move(rb).build().anchors.size(), c.anchors);
    }
  }
  RootStoreBuilder missing(false);
  // A file that cannot be read gives the same kind as a malformed text, so the kind alone does not
  // tell the two apart.
  auto m = missing.add_ca_source(ca::File{(pki() / "nope.crt").string()});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, TKind::InvalidPem);

  // Keys: the first private key, whatever comes before it.
  auto k = load_private_key_pem(cert + key);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->label, "PRIVATE KEY");
  auto none = load_private_key_pem(cert + other);
  ASSERT_FALSE(none.has_value());
  // Two certificates and no key: other blocks are passed over, and running out of text is the
  // error.
  EXPECT_EQ(none.error().cause_chain(), std::vector<std::string>{"no items found"});
}

TEST_F(TransportTls, PlatformRootsSkipWhatDoesNotParse) {
  // A bundle with one good certificate and one that is not a certificate at all.
  auto bundle = pki() / "bundle.pem";
  // The stream is a temporary, so the bundle is flushed and closed at the end of this statement,
  // before the root store reads it.
  std::ofstream(bundle) << file("ca.crt")
                        << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The platform's roots are read from the standard variables: the bundle alone here.
  struct SavedEnv {
    const char* name;
    std::optional<std::string> value;
    explicit SavedEnv(const char* n) : name(n) {
      // The value is copied because the pointer from getenv may not survive the setenv below. An
      // unset variable stays nullopt, which keeps it distinct from one set to an empty text.
      if (const char* v = std::getenv(n)) value = v;
    }
    // As a destructor this also runs when an ASSERT leaves the test early, so later tests in the
    // process see the old environment again.
    ~SavedEnv() {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  } saved_file("SSL_CERT_FILE"), saved_dir("SSL_CERT_DIR");
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  // With a certificate directory still set, its roots could be added to the bundle's and the count
  // below would depend on the machine.
  unsetenv("SSL_CERT_DIR");
  // The capture starts before the builder exists, so the warning is recorded whichever step reads
  // the platform's roots.
  log::ScopedCapture capture;
  RootStoreBuilder b(true);
  ASSERT_TRUE(b.add_ca_source(ca::Pem{file("other_ca.crt")}).has_value());
  auto store = std::move(b).build();
  // One configured CA plus the one good certificate of the bundle makes two; the bad block is left
  // out without failing the build.
  ASSERT_EQ(store.anchors.size(), 2u);
  EXPECT_EQ(store.anchors[0], *load_certificate_pem(file("other_ca.crt"))) << "configured first";
  EXPECT_EQ(capture.count(log::Level::Warn, "skipping unparsable platform root certificate"), 1u);
}

TEST_F(TransportTls, ClientLoader) {
  // Leaves the platform's roots out, so that a row's result comes from its own settings and not
  // from the certificates installed on the machine.
  auto base = [] {
    config::TlsClientConfig t;
    t.config.include_system_ca_certs_pool = false;
    return t;
  };
  // Success has two forms: a configuration, or an empty optional that means plain text. The
  // want_config column tells them apart and is not looked at in rows that expect an error. Rows
  // with two faults at once show which check comes first.
  const struct {
    const char* name;
    config::TlsClientConfig settings;
    bool want_config;
    std::optional<TKind> error;
  } kCases[] = {
      {"defaults", config::TlsClientConfig{}, true, {}},
      {"insecure without a CA: plain text, whatever else is set",
       [&] {
         // The unknown version and the missing files would each be an error under TLS, so success
         // here shows that neither is looked at.
         auto t = base();
         t.insecure = true;
         t.insecure_skip_verify = true;
         t.config.tls_version = "bogus";
         t.config.source = ts::File{"/nope.crt", "/nope.key"};
         return t;
       }(),
       false,
       {}},
      {"insecure with an empty CA text",
       [&] {
         // For the client an empty CA text counts as no CA, so insecure still means plain text.
         // The server loader treats an empty client CA as an error instead.
         auto t = base();
         t.insecure = true;
         t.config.ca_source = ca::Pem{""};
         return t;
       }(),
       false,
       {}},
      {"insecure without a CA cannot keep enforce_pqc",
       [&] {
         // Plain text has no key exchange to protect, so the demand is refused rather than
         // silently dropped.
         auto t = base();
         t.insecure = true;
         t.config.enforce_pqc = true;
         return t;
       }(),
       false, TKind::EnforcePqcWithoutTls},
      {"insecure with a CA goes on as TLS",
       [&] {
         auto t = base();
         t.insecure = true;
         t.config.ca_source = ca::Pem{file("ca.crt")};
         return t;
       }(),
       true,
       {}},
      {"unknown version",
       [&] {
         // The leading space is enough to make the version unknown: the text is not trimmed.
         auto t = base();
         t.config.tls_version = " tls1.3";
         return t;
       }(),
       false, TKind::InvalidTlsVersion},
      {"the CA is checked before enforce_pqc",
       [&] {
         // Version and enforce_pqc alone would give InvalidTlsVersion, as in the next row.
         // InvalidPem therefore shows that the CA file is read before that rule is applied.
         auto t = base();
         t.config.tls_version = "tls1.2";
         t.config.enforce_pqc = true;
         t.config.ca_source = ca::File{"/nope/ca.crt"};
         return t;
       }(),
       false, TKind::InvalidPem},
      {"enforce_pqc with TLS 1.2",
       [&] {
         auto t = base();
         t.config.tls_version = "tls1.2";
         t.config.enforce_pqc = true;
         return t;
       }(),
       false, TKind::InvalidTlsVersion},
      {"skip-verify still reads the CA",
       [&] {
         auto t = base();
         t.insecure_skip_verify = true;
         t.config.ca_source = ca::File{"/nope/ca.crt"};
         return t;
       }(),
       false, TKind::InvalidPem},
      {"client certificate without its key",
       [&] {
         // The certificate file exists, so the error can come only from the key's path.
         auto t = base();
         t.config.source = ts::File{(pki() / "client.crt").string(), "/nope/client.key"};
         return t;
       }(),
       false, TKind::InvalidPem},
      {"client certificate from files",
       [&] {
         auto t = base();
         t.config.source =
             ts::File{(pki() / "client.crt").string(), (pki() / "client.key").string()};
         return t;
       }(),
       true,
       {}},
      {"a key that is not the certificate's",
       [&] {
         // Both texts parse on their own; the fault appears when the two are matched, hence
         // TlsLibrary and not InvalidPem.
         auto t = base();
         t.config.source = ts::Pem{file("client.crt"), file("server.key")};
         return t;
       }(),
       false, TKind::TlsLibrary},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = load_client_tls_config(c.settings);
    EXPECT_EQ(tls_kind(r), c.error);
    if (r) {
      EXPECT_EQ(r->has_value(), c.want_config);
    }
  }
  // No version is set here, and the result must still be TLS 1.3, which the post-quantum group
  // needs.
  auto pqc = base();
  pqc.config.enforce_pqc = true;
  auto r = load_client_tls_config(pqc);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE((*r)->options.common.enforce_pqc);
  EXPECT_EQ((*r)->options.common.version, net::tls::TlsVersion::Tls13);
}

TEST_F(TransportTls, ServerLoader) {
  // Lends its executor to the loader. It is declared first, so it outlives the configurations made
  // in the loop.
  net::testing::IoThread io;
  auto pem_source = ts::Pem{file("server.crt"), file("server.key")};
  // In these initialisers the last member of the inner Config is enforce_pqc, and the bool right
  // after the inner Config is insecure, followed by the client CA. In "the version before the
  // certificate" both are wrong: "TLS1.3" in capitals is not a known version, and that is reported
  // ahead of the missing certificate.
  const struct {
    const char* name;
    config::TlsServerConfig settings;
    bool want_config;
    std::optional<TKind> error;
  } kCases[] = {
      {"insecure: nothing else looked at",
       config::TlsServerConfig{
           config::common::Config{ts::None{}, ca::None{}, true, "bogus", {}, false}, true,
           ca::None{}, false},
       false,
       {}},
      {"insecure cannot keep enforce_pqc",
       config::TlsServerConfig{
           config::common::Config{pem_source, ca::None{}, true, "tls1.3", {}, true}, true,
           ca::None{}, false},
       false, TKind::EnforcePqcWithoutTls},
      {"no certificate", config::TlsServerConfig{}, false, TKind::MissingServerCertAndKey},
      {"the version before the certificate",
       config::TlsServerConfig{
           config::common::Config{ts::None{}, ca::None{}, true, "TLS1.3", {}, false}, false,
           ca::None{}, false},
       false, TKind::InvalidTlsVersion},
      {"enforce_pqc with TLS 1.2",
       config::TlsServerConfig{
           config::common::Config{pem_source, ca::None{}, true, "tls1.2", {}, true}, false,
           ca::None{}, false},
       false, TKind::InvalidTlsVersion},
      {"inline pair",
       config::TlsServerConfig{config::common::Config{pem_source}, false, ca::None{}, false},
       true,
       {}},
      {"file pair",
       config::TlsServerConfig{config::common::Config{ts::File{(pki() / "server.crt").string(),
                                                               (pki() / "server.key").string()}},
                               false, ca::None{}, false},
       true,
       {}},
      {"the key's fault first",
       config::TlsServerConfig{config::common::Config{ts::File{"/nope.crt", "/nope.key"}}, false,
                               ca::File{"/nope/ca.crt"}, false},
       false, TKind::InvalidPem},
      {"an empty client CA",
       config::TlsServerConfig{config::common::Config{pem_source}, false, ca::Pem{""}, false},
       false, TKind::VerifierBuilder},
      {"client CA",
       config::TlsServerConfig{config::common::Config{pem_source}, false, ca::Pem{file("ca.crt")},
                               false},
       true,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = load_server_tls_config(c.settings, io.executor(), {"h2"});
    // The server loader's error carries the TLS kind directly, not inside a ConfigError, so
    // tls_kind is not used.
    EXPECT_EQ(r ? std::nullopt : std::optional<TKind>(r.error().kind), c.error);
    if (r) {
      EXPECT_EQ(r->has_value(), c.want_config);
    }
  }
}

}  // namespace
}  // namespace parlanx::fabric::transport
