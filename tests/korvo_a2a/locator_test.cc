/*
 * Checks how text becomes an A2A binding or locator, and how both are written back as names,
 * addresses and URIs. Most tests walk a table of inputs and expected results, with the input
 * traced so that a failure names its row. A locator's binding comes from its scheme or, failing
 * that, from a hint; its address is then normalised, and to_uri builds the printable form from the
 * two. The later tests call the formatters directly and again through A2aLocator::make, which must
 * agree with them.
 */
#include "korvo_a2a/locator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace parlanx::korvo_a2a {
namespace {

using B = A2aBinding;

// Starts with the closing quote, because the tests append it straight after the quoted input.
constexpr std::string_view kUnknownBinding = "' (expected kova, grpc, jsonrpc, or http+json)";
constexpr std::string_view kUnrecognized =
    "' (expected kova://, grpc://, jsonrpc://, http+json://, or http(s)://)";

TEST(A2aBinding, ParseNames) {
  // Letter case and outer white space are ignored, but inner characters are not: "http-json" is an
  // accepted alias, while "http_json" and "g rpc" fail.
  const struct {
    std::string_view in;
    std::optional<A2aBinding> out;
  } kCases[] = {
      {"kova", B::Kova},
      {"KovaRPC", B::Kova},
      {"grpc", B::Grpc},
      {"GRPC", B::Grpc},
      {"jsonrpc", B::JsonRpc},
      {"  JSONRPC  ", B::JsonRpc},
      {"http+json", B::HttpJson},
      {"http-json", B::HttpJson},
      {"HttpJson", B::HttpJson},
      {" REST ", B::HttpJson},
      {"\u00a0grpc\u3000\t", B::Grpc},  // Unicode white space is trimmed too
      {"http_json", std::nullopt},
      {"json", std::nullopt},
      {"", std::nullopt},
      {"g rpc", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = parse_a2a_binding(c.in);
    if (c.out) {
      // ASSERT rather than EXPECT, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.has_value());
      // The text is quoted as passed, before trimming.
      EXPECT_EQ(got.error().text(),
                "unknown A2A binding '" + std::string(c.in) + std::string(kUnknownBinding));
    }
  }
}

TEST(A2aBinding, CliValueRefusesTheFabricBinding) {
  // The padded upper-case alias shows that the word is recognised as Kova first and then refused,
  // instead of being reported as unknown.
  for (std::string_view word : {"kova", " KOVARPC "}) {
    SCOPED_TRACE(word);
    auto got = parse_cli_a2a_binding(word);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(),
              "KOVA uses --kova-endpoint (locator is the local node), not --a2a-binding");
  }
  // An unknown word gets the general message, which still lists kova among the expected names.
  auto json = parse_official_a2a_binding("json");
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().text(), "unknown A2A binding 'json" + std::string(kUnknownBinding));
  EXPECT_EQ(parse_official_a2a_binding("rest").value(), B::HttpJson);
  EXPECT_EQ(parse_cli_a2a_binding(" jsonrpc ").value(), B::JsonRpc);
}

TEST(A2aBinding, Names) {
  // The JSON name differs from the upper-case name for Kova only: "KOVARPC" against "KOVA".
  const struct {
    A2aBinding b;
    std::string_view lower, upper, json;
  } kCases[] = {
      {B::Kova, "kova", "KOVA", "KOVARPC"},
      {B::Grpc, "grpc", "GRPC", "GRPC"},
      {B::JsonRpc, "jsonrpc", "JSONRPC", "JSONRPC"},
      {B::HttpJson, "http+json", "HTTP+JSON", "HTTP+JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.lower);
    EXPECT_EQ(binding_lower_name(c.b), c.lower);
    EXPECT_EQ(binding_upper_name(c.b), c.upper);
    EXPECT_EQ(binding_json_name(c.b), c.json);
  }
}

TEST(A2aLocator, Parse) {
  const struct {
    std::string_view in;
    std::optional<A2aBinding> hint;
    A2aBinding binding;
    std::string_view text;
    std::string_view uri;
  } kCases[] = {
      {"GRPC://127.0.0.1:50051/", std::nullopt, B::Grpc, "http://127.0.0.1:50051",
       "grpc://127.0.0.1:50051"},
      {"jsonrpc:///127.0.0.1:8080/rpc/", std::nullopt, B::JsonRpc, "http://127.0.0.1:8080/rpc",
       "jsonrpc://127.0.0.1:8080/rpc"},
      {"http+json://https://127.0.0.1:8443/api/", std::nullopt, B::HttpJson,
       "https://127.0.0.1:8443/api", "HTTP+JSON https://127.0.0.1:8443/api"},
      {"Http-Json://127.0.0.1:9000", std::nullopt, B::HttpJson, "http://127.0.0.1:9000",
       "http+json://127.0.0.1:9000"},
      {"https://127.0.0.1:8443", std::nullopt, B::Grpc, "https://127.0.0.1:8443",
       "GRPC https://127.0.0.1:8443"},
      {"https://127.0.0.1:8443", B::JsonRpc, B::JsonRpc, "https://127.0.0.1:8443",
       "JSONRPC https://127.0.0.1:8443"},
      {" http://127.0.0.1:9000/a2a// ", std::nullopt, B::Grpc, "http://127.0.0.1:9000/a2a",
       "grpc://127.0.0.1:9000/a2a"},
      {"127.0.0.1:50051", B::Grpc, B::Grpc, "http://127.0.0.1:50051", "grpc://127.0.0.1:50051"},
      {"HTTP://127.0.0.1:9999", B::HttpJson, B::HttpJson, "http://HTTP://127.0.0.1:9999",
       "http+json://HTTP://127.0.0.1:9999"},
      {"Kova://127.0.0.1:46357/vexmar/korvo/agent-a2a", std::nullopt, B::Kova,
       "kova://127.0.0.1:46357", "kova://127.0.0.1:46357"},
      {"kova://https://127.0.0.1:46357", std::nullopt, B::Kova, "kova://127.0.0.1:46357",
       "kova://127.0.0.1:46357"},
      {"kova://node-a:1", B::JsonRpc, B::Kova, "kova://node-a:1", "kova://node-a:1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = parse_a2a_locator(c.in, c.hint);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->binding, c.binding);
    EXPECT_EQ(got->text, c.text);
    EXPECT_EQ(got->to_uri(), c.uri);
  }
}

TEST(A2aLocator, ParseErrors) {
  // White space alone counts as empty, including the Unicode space U+2003. Other failures quote
  // the input untrimmed, so " x " keeps its spaces.
  const struct {
    std::string_view in;
    std::string expected;
  } kCases[] = {
      {"  ", "A2A locator is empty"},
      {"", "A2A locator is empty"},
      {"\u2003", "A2A locator is empty"},
      // Bare URLs are recognised in lower case only; binding schemes in any case.
      {"HTTP://127.0.0.1:9999", "unrecognized A2A locator 'HTTP://127.0.0.1:9999"},
      {"127.0.0.1:50051", "unrecognized A2A locator '127.0.0.1:50051"},
      {" x ", "unrecognized A2A locator ' x "},
      // A scheme prefix must end on a character boundary of the text.
      {"grpc:/host", "unrecognized A2A locator 'grpc:/host"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = parse_a2a_locator(c.in, std::nullopt);
    ASSERT_FALSE(got.has_value());
    std::string expected = c.expected;
    if (expected.starts_with("unrecognized")) expected += kUnrecognized;
    EXPECT_EQ(got.error().text(), expected);
  }
}

TEST(A2aLocator, FormatKova) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"node-a:46357", "kova://node-a:46357"},
      {"kova://node-a:46357/vexmar/korvo/reviewer-a2a", "kova://node-a:46357"},
      {"https://node-a:46357", "kova://node-a:46357"},
      {"KOVA://http://node-a:1/x", "kova://node-a:1"},
      {" \tnode-a:1 \n", "kova://node-a:1"},
      {"Kova://node-a:1", "kova://Kova:"},  // only "kova://" and "KOVA://" are schemes here
      {"", "kova://"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format_kova_locator(c.in), c.out);
    EXPECT_EQ(A2aLocator::make(B::Kova, c.in).text, c.out);
  }
}

TEST(A2aLocator, FormatHttp) {
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"10.0.0.5:9000/", "http://10.0.0.5:9000"},
      {"https://10.0.0.5/a2a/", "https://10.0.0.5/a2a"},
      {"http://h:1///", "http://h:1"},
      {" HTTPS://h:1 ", "http://HTTPS://h:1"},  // the scheme test is exact lower case
      {"", "http://"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format_http_locator(c.in), c.out);
    EXPECT_EQ(A2aLocator::make(B::JsonRpc, c.in).text, c.out);
  }
}

TEST(A2aLocator, KovaNodeEndpoint) {
  const struct {
    std::string_view text, node;
  } kCases[] = {
      {"kova://127.0.0.1:46357", "127.0.0.1:46357"},
      {"KOVA://node:1/vexmar/korvo/x-a2a", "node:1"},
      {"node:1/path", "node:1"},
      {"Kova://node:1", "Kova:"},  // exact case only, and nothing else is removed
      {" kova://node:1", " kova:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ((A2aLocator{std::string(c.text), B::Kova}.kova_node_endpoint()), c.node);
  }
}

}  // namespace
}  // namespace parlanx::korvo_a2a
