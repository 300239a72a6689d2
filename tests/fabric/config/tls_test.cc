// TLS settings and their certificate and CA sources.
#include "fabric/config/tls.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace parlanx::fabric::config {
namespace {

using testing::ErrorCase;
using testing::message_of;
using testing::read_ok;

// Pins how TLS settings are read from JSON, written back and shown as debug text. The tests pass
// text through read_ok or message_of into a TlsClientConfig, then compare the value, the text
// written from it or the error message. Round trips (read, to_value, to_text, read again) tie the
// reader to the writer, so a change on one side must be matched on the other. The tests share no
// state and may run in any order.
TEST(TlsClientConfig, EmptyObjectGivesDefaults) {
  auto c = read_ok<TlsClientConfig>("{}");
  EXPECT_EQ(c, TlsClientConfig{});
  EXPECT_TRUE(std::holds_alternative<tls_source::None>(c.config.source));
  EXPECT_TRUE(std::holds_alternative<ca_source::None>(c.config.ca_source));
  EXPECT_TRUE(c.config.include_system_ca_certs_pool);
  EXPECT_EQ(c.config.tls_version, "tls1.3");
  EXPECT_FALSE(c.config.reload_interval.has_value());
  EXPECT_FALSE(c.config.enforce_pqc);
  EXPECT_FALSE(c.insecure);
  EXPECT_FALSE(c.insecure_skip_verify);
  // Key order and the set of keys are both part of the expectation. enforce_pqc is held in the
  // struct but is not written, while an unset reload_interval is written as null.
  EXPECT_EQ(to_text(to_value(c)),
            R"({"source":{"type":"none"},"ca_source":{"type":"none"},)"
            R"("include_system_ca_certs_pool":true,"tls_version":"tls1.3","reload_interval":null,)"
            R"("insecure":false,"insecure_skip_verify":false})");
}

TEST(TlsClientConfig, ReadsFlatKeysAndIgnoresOthers) {
  auto c = read_ok<TlsClientConfig>(
      R"({"enforce_pqc":true,"insecure":true,"tls_version":"tls1.1","other":{"a":[1]},)"
      R"("source":{"type":"pem","cert":"C","key":"K","note":1},"reload_interval":{"secs":30,"nanos":0},)"
      R"("ca_source":{"type":"none","path":"x"},"include_system_ca_certs_pool":false})");
  // The input says true, yet the field keeps its default: the key is dropped like the unknown
  // `other`, so this setting cannot be switched on through JSON.
  EXPECT_FALSE(c.config.enforce_pqc);
  EXPECT_TRUE(c.insecure);
  EXPECT_EQ(c.config.tls_version, "tls1.1");  // checked at TLS set-up, not here
  // Unknown keys are dropped inside a tagged object too: `note` beside the certificate here, and
  // `path` beside type none in the CA source below.
  EXPECT_EQ(c.config.source, TlsSource(tls_source::Pem{"C", "K"}));
  EXPECT_EQ(c.config.ca_source, CaSource(ca_source::None{}));
  EXPECT_EQ(c.config.reload_interval, Duration::seconds(30));
  EXPECT_FALSE(c.config.include_system_ca_certs_pool);
  // Written and read back unchanged.
  EXPECT_EQ(read_ok<TlsClientConfig>(to_text(to_value(c))), c);
}

TEST(TlsClientConfig, SourcesByTagNameIndexAndSequence) {
  // Wraps a bare source in an object with no other key, so the whole TlsClientConfig reader runs
  // and the tag handling is seen as a real configuration meets it.
  auto source = [](std::string_view s) {
    return read_ok<TlsClientConfig>(std::string(R"({"source":)") + std::string(s) + "}")
        .config.source;
  };
  auto ca = [](std::string_view s) {
    return read_ok<TlsClientConfig>(std::string(R"({"ca_source":)") + std::string(s) + "}")
        .config.ca_source;
  };
  // The tag comes last here, so cert and key have to be held until the variant is known. A reader
  // that needed the tag first would fail on this input.
  EXPECT_EQ(source(R"({"cert":"c","key":"k","type":"file"})"),
            TlsSource(tls_source::File{"c", "k"}));
  // A numeric tag is the variant's position, and the two enums are ordered differently: TlsSource
  // counts pem 0, file 1, none 2, CaSource file 0, pem 1, none 2. So 1 means File here and Pem for
  // the CA below. Reordering either list changes what such input means.
  EXPECT_EQ(source(R"({"type":1,"cert":"c","key":"k"})"), TlsSource(tls_source::File{"c", "k"}));
  EXPECT_EQ(source(R"({"type":0,"cert":"c","key":"k"})"), TlsSource(tls_source::Pem{"c", "k"}));
  // In the sequence form the first element is the tag and the rest fill the fields by position,
  // cert before key.
  EXPECT_EQ(source(R"(["pem","c","k"])"), TlsSource(tls_source::Pem{"c", "k"}));
  EXPECT_EQ(source(R"(["file","c","k"])"), TlsSource(tls_source::File{"c", "k"}));
  EXPECT_EQ(ca(R"({"type":1,"data":"D"})"), CaSource(ca_source::Pem{"D"}));
  EXPECT_EQ(ca(R"({"type":"file","path":"/ca.pem"})"), CaSource(ca_source::File{"/ca.pem"}));
  EXPECT_EQ(ca(R"(["none"])"), CaSource(ca_source::None{}));
  for (const CaSource& s : {CaSource(ca_source::File{"p"}), CaSource(ca_source::Pem{"d"}),
                            CaSource(ca_source::None{})}) {
    EXPECT_EQ(ca(to_text(to_value(s))), s);
  }
  for (const TlsSource& s : {TlsSource(tls_source::File{"c", "k"}),
                             TlsSource(tls_source::Pem{"c", "k"}), TlsSource(tls_source::None{})}) {
    EXPECT_EQ(source(to_text(to_value(s))), s);
  }
}

TEST(TlsClientConfig, Errors) {
  // Lengths in the sequence errors leave out the tag: ["pem","c"] is reported as 1 and ["file"] as
  // 0. A CA source of type file that carries cert and key reports the missing `path`, because the
  // two foreign keys are simply ignored.
  const ErrorCase kCases[] = {
      {"[]", "invalid type: sequence, expected struct TlsClientConfig"},
      {R"({"source":null})", "invalid type: unit value, expected internally tagged enum TlsSource"},
      {R"({"source":"none"})",
       "invalid type: string \"none\", expected internally tagged enum TlsSource"},
      {R"({"ca_source":5})", "invalid type: integer `5`, expected internally tagged enum CaSource"},
      {R"({"reload_interval":"5s"})", "invalid type: string \"5s\", expected struct Duration"},
      {R"({"source":{"type":"file","cert":"c"}})", "missing field `key`"},
      {R"({"source":{"type":"file"}})", "missing field `cert`"},
      {R"({"source":{"type":"pem","cert":"c","cert":"c","key":"k"}})", "duplicate field `cert`"},
      {R"({"source":{"type":"File"}})",
       "unknown variant `File`, expected one of `pem`, `file`, `none`"},
      {R"({"ca_source":{"type":"File"}})",
       "unknown variant `File`, expected one of `file`, `pem`, `none`"},
      {R"({"source":{"type":3}})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"source":{"type":true}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"source":{"cert":"c"}})", "missing field `type`"},
      {R"({"source":[]})", "missing field `type`"},
      {R"({"source":{"type":"pem","type":"pem"}})", "duplicate field `type`"},
      {R"({"ca_source":{"type":"file","cert":"c","key":"k"}})", "missing field `path`"},
      {R"({"ca_source":{"type":0,"data":"d"}})", "missing field `path`"},
      {R"({"source":["pem","c"]})",
       "invalid length 1, expected struct variant TlsSource::Pem with 2 elements"},
      {R"({"source":["file"]})",
       "invalid length 0, expected struct variant TlsSource::File with 2 elements"},
      {R"({"ca_source":["pem"]})",
       "invalid length 0, expected struct variant CaSource::Pem with 1 element"},
      {R"({"ca_source":["file","a","b"]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"ca_source":["none","a"]})", "invalid length 1, expected 0 elements in sequence"},
      {R"({"tls_version":"tls1.2","tls_version":"tls1.3"})", "duplicate field `tls_version`"},
      {R"({"insecure":true,"insecure":true})", "duplicate field `insecure`"},
      {R"({"include_system_ca_certs_pool":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : kCases) {
    // Adds the input to a failure message; otherwise every row would fail at the same assertion
    // with nothing to tell them apart.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(message_of<TlsClientConfig>(c.in), c.out);
  }
}

TEST(TlsClientConfig, CopiesAndDebugTextHideThePrivateKey) {
  TlsClientConfig c;
  c.config.source = tls_source::Pem{"CERT", "SECRETKEY"};
  c.config.ca_source = ca_source::File{"/ca.pem"};
  TlsClientConfig copy = c;
  EXPECT_EQ(copy, c);
  // Changes one byte through the copy. If the two objects shared the key's storage, the original
  // would now start with X as well.
  std::get<tls_source::Pem>(copy.config.source).key[0] = 'X';
  EXPECT_EQ(std::get<tls_source::Pem>(c.config.source).key, "SECRETKEY");
  std::string debug = debug_text(c);
  EXPECT_EQ(debug.find("SECRETKEY"), std::string::npos) << debug;
  // Nine stars stand for the nine characters of SECRETKEY, so the mask follows the length of the
  // key.
  EXPECT_NE(debug.find(R"(key: "*********")"), std::string::npos) << debug;
  // Debug text does show enforce_pqc, although the JSON form leaves it out.
  EXPECT_NE(debug.find("enforce_pqc: false"), std::string::npos) << debug;
  // The server settings embed the same inner config, so the key has to stay masked when it is
  // printed from there as well. The braces fill the fields in declaration order.
  TlsServerConfig server{c.config, false, ca_source::Pem{"CA"}, true};
  EXPECT_EQ(debug_text(server).find("SECRETKEY"), std::string::npos);
}

}  // namespace
}  // namespace parlanx::fabric::config
