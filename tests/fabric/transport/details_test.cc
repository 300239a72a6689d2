// The connection details a node reports for a server it serves, and the masked forms of its
// settings.
#include <gtest/gtest.h>

#include "common/json/read.h"
#include "fabric/transport/connection_details.h"
#include "fabric/transport/metadata_mask.h"

namespace parlanx::fabric::transport {
namespace {

using proto::control::ConnectionDetails;
using proto::control::Struct;
using proto::control::Value;

// A parse failure marks the test as failed but still returns an empty map, so the caller carries
// on without reading a result that is not there.
config::MetadataMap metadata(std::string_view json) {
  auto m = common::json::from_text<config::MetadataMap>(json);
  EXPECT_TRUE(m.has_value()) << json;
  return m ? *m : config::MetadataMap{};
}

// Builds the settings the tests vary. Leaving out md keeps the metadata unset, which is not the
// same as an empty object.
ServerConfig server(bool insecure, ServerAuthenticationConfig auth,
                    std::optional<std::string_view> md = std::nullopt) {
  ServerConfig c;
  c.endpoint = "0.0.0.0:46357";
  c.tls_setting.insecure = insecure;
  c.auth = std::move(auth);
  if (md) c.metadata = metadata(*md);
  return c;
}

TEST(TransportDetails, ReservedKeysAuthAndTls) {
  config::jwt::Config jwt;
  const struct {
    const char* name;
    ServerConfig config;
    // The rows set an order of precedence: the server's own insecure flag decides first, a boolean
    // insecure in client_config can turn TLS off, and a socket path turns it on over both.
    bool tls_required;
    // As paired in the rows: 0 for no auth, 1 for SPIFFE, 2 for Basic and 3 for JWT. A socket path
    // or a trust domain gives 1 even though the server's auth is none.
    int auth_method;
    std::optional<std::string> trust_domain;
    // Defaults to the endpoint that server() sets, so just the row that replaces it has to spell
    // it out.
    std::string endpoint = "0.0.0.0:46357";
    std::optional<std::string> external;
  } kCases[] = {
      {"secure JWT server", server(false, jwt), true, 3, {}},
      {"insecure, no auth", server(true, ServerAuthNone{}), false, 0, {}},
      {"Basic", server(true, config::basic::Config{"u", "p"}), false, 2, {}},
      {"a socket path makes TLS required and SPIFFE the method",
       server(true, ServerAuthNone{}, R"({"spire_socket_path":"/run/agent.sock"})"),
       true,
       1,
       {}},
      {"a trust domain alone", server(true, ServerAuthNone{}, R"({"trust_domain":"example.org"})"),
       false, 1, "example.org"},
      {"endpoints replaced",
       server(false, ServerAuthNone{},
              R"({"local_endpoint":"10.0.0.1:1","external_endpoint":"node.example:443"})"),
       true,
       0,
       {},
       "10.0.0.1:1",
       "node.example:443"},
      {"reserved keys that are not non-empty texts change nothing",
       server(false, ServerAuthNone{},
              R"({"local_endpoint":"","external_endpoint":3,"trust_domain":true,)"
              R"("spire_socket_path":["x"]})"),
       true,
       0,
       {}},
      {"client_config making a secure server insecure",
       server(false, ServerAuthNone{}, R"({"client_config":{"tls":{"insecure":true}}})"),
       false,
       0,
       {}},
      {"...unless a socket path is given",
       server(false, ServerAuthNone{},
              R"({"client_config":{"tls":{"insecure":true}},"spire_socket_path":"/s"})"),
       true,
       1,
       {}},
      {"insecure as a text is no override",
       server(false, ServerAuthNone{}, R"({"client_config":{"tls":{"insecure":"true"}}})"),
       true,
       0,
       {}},
  };
  // Optional members left out of a row stay empty, so the comparisons also prove that no external
  // endpoint or trust domain was made up.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConnectionDetails d = connection_details_for_server(c.config);
    EXPECT_EQ(d.endpoint, c.endpoint);
    EXPECT_EQ(d.external_endpoint, c.external);
    EXPECT_EQ(d.tls_required, c.tls_required);
    EXPECT_EQ(d.auth_method, c.auth_method);
    EXPECT_EQ(d.spire_trust_domain, c.trust_domain);
    // Reserved keys are never forwarded; only client_config is, when present.
    if (d.metadata) {
      // Exactly one field, so a reserved key forwarded next to client_config would fail here, as
      // in the row that gives both a socket path and client_config.
      EXPECT_EQ(d.metadata->fields.size(), 1u);
      EXPECT_TRUE(d.metadata->fields.contains("client_config"));
    }
  }
}

TEST(TransportDetails, ForwardedMetadataWithClientSecretsMasked) {
  auto d = connection_details_for_server(server(
      false, ServerAuthNone{},
      R"({"n":3,"nested":[{"a":[1,{"b":false}]}],"password":"not a client setting",)"
      R"("client_config":{"endpoint":"http://n:1","auth":{"basic":{"username":"u","password":"pw"}},)"
      R"("headers":{"authorization":"Bearer tok"},"tls":{"insecure":false},)"
      R"("key":{"algorithm":"ES256","format":"pem","key":{"data":"PEM"}}}})"));
  ASSERT_TRUE(d.metadata.has_value());
  const auto& f = d.metadata->fields;
  // JSON integers come back as doubles, hence 3.0 for the 3 in the text.
  EXPECT_EQ(f.at("n"), Value{3.0});
  // Nesting kept: a list holding a map holding a list.
  Struct inner_b;
  inner_b.fields.emplace("b", Value{false});
  proto::control::ListValue inner_list{{Value{1.0}, Value{inner_b}}};
  Struct a;
  a.fields.emplace("a", Value{inner_list});
  EXPECT_EQ(f.at("nested"), Value{proto::control::ListValue{{Value{a}}}});
  // The key's name alone does not cause masking: outside client_config a "password" is forwarded
  // as it stands.
  EXPECT_EQ(f.at("password"), Value{std::string("not a client setting")});

  // std::get throws if a value is not a Struct, so a change in the nesting fails the test here and
  // not in a later comparison.
  const auto& cc = std::get<Struct>(f.at("client_config").kind).fields;
  EXPECT_EQ(cc.at("endpoint"), Value{std::string("http://n:1")});
  const auto& basic =
      std::get<Struct>(std::get<Struct>(cc.at("auth").kind).fields.at("basic").kind).fields;
  EXPECT_EQ(basic.at("username"), Value{std::string("u")});
  // The mask has one asterisk per character: "pw" becomes two, "Bearer tok" ten and "PEM" three.
  // The length of a secret therefore stays visible, and the expected texts depend on it.
  EXPECT_EQ(basic.at("password"), Value{std::string("**")});
  EXPECT_EQ(std::get<Struct>(cc.at("headers").kind).fields.at("authorization"),
            Value{std::string("**********")});
  // Within the key, the algorithm stays readable and the key data is masked, so the setting can
  // still be recognised.
  const auto& key = std::get<Struct>(cc.at("key").kind).fields;
  EXPECT_EQ(key.at("algorithm"), Value{std::string("ES256")});
  EXPECT_EQ(std::get<Struct>(key.at("key").kind).fields.at("data"), Value{std::string("***")});

  // Reserved keys alone: no metadata at all.
  EXPECT_FALSE(connection_details_for_server(
                   server(false, ServerAuthNone{}, R"({"trust_domain":"t","local_endpoint":"l"})"))
                   .metadata.has_value());

  // The printed settings mask the same values.
  auto text = display_text(server(false, config::basic::Config{"u", "secret-pw"},
                                  R"({"client_config":{"auth":{"basic":{"password":"cpw"}}}})"));
  // Covers both places a password can sit: the server's own auth, and the client settings nested
  // in its metadata.
  EXPECT_EQ(text.find("secret-pw"), std::string::npos) << text;
  EXPECT_EQ(text.find("cpw"), std::string::npos) << text;
}

}  // namespace
}  // namespace parlanx::fabric::transport
