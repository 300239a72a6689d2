#include "fabric/auth/cert_reload.h"

#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "auth_test_util.h"
#include "log/capture.h"
#include "net_test_util.h"

namespace parlanx::fabric::auth {
namespace {

using net::testing::IoThread;
using net::testing::TempDir;
using testing::replace_by_rename;
using testing::wait_until;
using testing::write_in_place;

// issuer_of names the CA that signed the certificate in use.
std::string issuer_of(const WatcherCertResolver& r) {
  char name[256] = {};
  X509_NAME_oneline(X509_get_issuer_name(r.current()->leaf()), name, sizeof name);
  return name;
}

class CertReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::testing::make_test_pki(pki_.path());
    write_in_place(key_, pem("server.key"));
    write_in_place(cert_, pem("server.crt"));
  }
  std::string pem(const char* name) { return net::testing::read_file(pki_.path() / name); }

  TempDir pki_;
  TempDir dir_;
  std::filesystem::path key_ = dir_.path() / "tls.key";
  std::filesystem::path cert_ = dir_.path() / "tls.crt";
  IoThread io_;
};

TEST_F(CertReloadTest, AReplacedChainIsServedAndABadRewriteKeepsTheOldOne) {
  log::ScopedCapture capture;
  auto r = WatcherCertResolver::make(io_.executor(), key_.string(), cert_.string());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(issuer_of(**r), "/CN=ca");
  auto resolve = (*r)->resolver();
  EXPECT_EQ(resolve("localhost"), (*r)->current());

  // A new chain for the same key, renamed into place.
  replace_by_rename(cert_, pem("other_server.crt"));
  ASSERT_TRUE(wait_until([&] { return issuer_of(**r) == "/CN=other_ca"; }));

  // A key that does not belong to the certificate: refused, the served pair stays.
  const auto served = (*r)->current();
  replace_by_rename(key_, pem("ca.key"));
  ASSERT_TRUE(wait_until(
      [&] { return capture.count(log::Level::Error, "failed to reload watched file") >= 1; }));
  EXPECT_EQ((*r)->current(), served);

  // The watch went on: putting the right key back is picked up.
  write_in_place(key_, pem("server.key"));
  EXPECT_TRUE(wait_until([&] { return (*r)->current() != served; }));
  EXPECT_EQ(issuer_of(**r), "/CN=other_ca");

  io_.run((*r)->stop());
  const auto last = (*r)->current();
  // A live resolver of the same files marks when the rename has been seen: the stopped one, had
  // it still watched, would have reloaded by then, on the same thread.
  auto marker = WatcherCertResolver::make(io_.executor(), key_.string(), cert_.string());
  ASSERT_TRUE(marker.has_value()) << marker.error().text();
  replace_by_rename(cert_, pem("server.crt"));
  ASSERT_TRUE(wait_until([&] { return issuer_of(**marker) == "/CN=ca"; }));
  EXPECT_EQ((*r)->current(), last);
  io_.run((*marker)->stop());
}

TEST_F(CertReloadTest, FollowsAKubernetesTlsSecret) {
  log::ScopedCapture capture;
  TempDir mount;
  testing::KubeVolume secret(mount.path(),
                             {{"tls.key", pem("server.key")}, {"tls.crt", pem("server.crt")}});
  auto r = WatcherCertResolver::make(io_.executor(), secret.path("tls.key").string(),
                                     secret.path("tls.crt").string());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(issuer_of(**r), "/CN=ca");
  secret.update({{"tls.key", pem("server.key")}, {"tls.crt", pem("other_server.crt")}});
  EXPECT_TRUE(wait_until([&] { return issuer_of(**r) == "/CN=other_ca"; }));
  EXPECT_EQ(capture.count(log::Level::Error, "failed to reload watched file"), 0u);
  io_.run((*r)->stop());
}

TEST_F(CertReloadTest, UnreadableFilesAtStart) {
  auto no_key =
      WatcherCertResolver::make(io_.executor(), (dir_.path() / "none").string(), cert_.string());
  EXPECT_EQ(no_key.error().text().rfind("invalid setting: failed to read key file: ", 0), 0u)
      << no_key.error().text();
  auto no_cert =
      WatcherCertResolver::make(io_.executor(), key_.string(), (dir_.path() / "none").string());
  EXPECT_EQ(no_cert.error().text().rfind("invalid setting: failed to read cert file: ", 0), 0u)
      << no_cert.error().text();
}

}  // namespace
}  // namespace parlanx::fabric::auth
