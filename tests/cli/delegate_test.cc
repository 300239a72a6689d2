// `delegate`'s locator override, how a reply it did not write is shown, and the listener
// request helpers that share the A2A message reading with the live task.
#include "cli/commands/delegate.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/io_context.hpp>

#include "a2a/proto/a2a.pb.h"
#include "cli/commands/output.h"
#include "cli/commands/register/listener_requests.h"
#include "cli/commands/trace_box.h"

namespace parlanx::cli {
namespace {

using korvo_a2a::A2aBinding;
using korvo_directory::MemberRecord;

constexpr const char* kDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

MemberRecord member_with_url() {
  return MemberRecord{"reviewer", kDid, std::string("node:47357"),
                      std::string("http://10.0.0.1:50051"), A2aBinding::Grpc};
}

TEST(DelegateOverride, LocatorOverrideCases) {
  const korvo_directory::DirectoryError unknown{
      korvo_directory::DirectoryError::NoLiveAdapterNamed{"reviewer"}};
  struct Case {
    const char* name;
    std::string to;
    std::expected<MemberRecord, korvo_directory::DirectoryError> resolved;
    std::optional<std::string> url;
    std::optional<A2aBinding> binding;
    std::expected<MemberRecord, std::string> want;
  };
  MemberRecord fabric_member = member_with_url();
  fabric_member.kova_endpoint = "other:47357";
  fabric_member.a2a_url.reset();
  fabric_member.a2a_binding.reset();
  MemberRecord jsonrpc_member = member_with_url();
  jsonrpc_member.a2a_url = "http://host:8080";
  jsonrpc_member.a2a_binding = A2aBinding::JsonRpc;
  MemberRecord by_did{kDid, kDid, std::nullopt, std::string("http://host:8080"),
                      A2aBinding::JsonRpc};
  MemberRecord rebound = member_with_url();
  rebound.a2a_binding = A2aBinding::HttpJson;
  const Case cases[] = {
      {"member unchanged", "reviewer", member_with_url(), std::nullopt, std::nullopt,
       member_with_url()},
      {"binding alone", "reviewer", member_with_url(), std::nullopt, A2aBinding::HttpJson, rebound},
      {"fabric override drops the url", "reviewer", member_with_url(), "kova://other:47357",
       std::nullopt, fabric_member},
      {"official override", "reviewer", member_with_url(), "jsonrpc://host:8080", std::nullopt,
       jsonrpc_member},
      {"unknown name", "reviewer", std::unexpected(unknown), std::nullopt, std::nullopt,
       std::unexpected(unknown.text())},
      {"unknown name with url", "reviewer", std::unexpected(unknown), "grpc://host:50051",
       std::nullopt,
       std::unexpected(unknown.text() +
                       ". --a2a-url is a locator, not a name. Pass --to did:key:\u2026 (the DID "
                       "stays valid when the URL changes)")},
      {"unknown did with url", kDid, std::unexpected(unknown), "jsonrpc://host:8080", std::nullopt,
       by_did},
      {"bad url wins", "reviewer", member_with_url(), "", std::nullopt,
       std::unexpected(std::string("A2A locator is empty"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = apply_locator_override(c.to, c.resolved, c.url, c.binding);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want.error());
    }
  }
  // Without a member, a URL keeps the resolution's error as the cause.
  auto got = apply_locator_override("reviewer", std::unexpected(unknown), "grpc://host:50051",
                                    std::nullopt);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().cause_chain(), std::vector<std::string>{unknown.text()});
}

// A remote agent's reply or a caller's prompt keeps its lines and tabs, but no control
// character reaches the terminal: no colour, no window title, no line forged by a bare
// carriage return, no cleared screen.
TEST(ConsoleText, PrintableTextKeepsOnlyTheLayout) {
  const struct {
    std::string_view in;
    std::string_view out;
  } kCases[] = {
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"crlf\r\nends\r\n", "crlf\nends\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"done\rforged line", "done\\rforged line"},
      {"\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H"},
      {"back\bspace \u009b31m \xff", "back\\x08space \\u{9b}31m \\xff"},
      {"caf\u00e9 \\n kept", "caf\u00e9 \\n kept"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(printable_text(c.in), c.out);
  }
}

// A listener's trace box shows the caller's prompt the same way, whole or as a preview.
TEST(ConsoleText, TraceBoxShowsPromptsVisibly) {
  for (const bool verbose : {true, false}) {
    SCOPED_TRACE(verbose);
    std::ostringstream out;
    print_trace_box_body(out, "\x1b[2Jhello\rforged", 200, verbose);
    EXPECT_EQ(out.str(), std::string(kTraceBodyPrefix) + "\\x1b[2Jhello\\rforged\n");
  }
}

TEST(ListenerRequests, SplitCommaList) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" ", {}},
      {",", {}},
      {" , , ", {}},
      {" did:a , did:b ,", {"did:a", "did:b"}},
      {"x,x", {"x", "x"}},
      {"a b", {"a b"}},
      {"\u00a0c\u00a0", {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(split_comma_list(c.value), c.want);
  }
  EXPECT_FALSE(list_contains({"did:A"}, "did:a"));
  EXPECT_FALSE(list_contains({"did:a"}, " did:a"));
  EXPECT_TRUE(list_contains({"x", "did:a"}, "did:a"));
  EXPECT_EQ(find_listed_peer({"claude-code", "codex"}, "codex"), "codex");
  EXPECT_EQ(find_listed_peer({"claude-code", "codex"}, "Codex"), std::nullopt);
}

TEST(ListenerRequests, CollectTextParts) {
  lf::a2a::v1::Message message;
  EXPECT_TRUE(collect_text_parts(message.parts()).empty());
  message.add_parts()->mutable_data()->set_number_value(1);
  message.add_parts()->set_text("x");
  message.add_parts()->set_url("https://example.invalid/");
  message.add_parts()->set_text("");
  message.add_parts()->set_text("y");
  auto texts = collect_text_parts(message.parts());
  EXPECT_EQ(texts, (std::vector<std::string_view>{"x", "", "y"}));
}

TEST(ListenerRequests, BindErrorNamesTheAddress) {
  boost::asio::io_context io;
  const auto address =
      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1);
  auto failed = bind_a2a_grpc_error(
      std::unexpected(std::make_error_code(std::errc::address_in_use)), address);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "bind A2A gRPC 127.0.0.1:1: " +
                                std::make_error_code(std::errc::address_in_use).message());
  const auto v6 = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 2);
  auto failed6 =
      bind_a2a_grpc_error(std::unexpected(std::make_error_code(std::errc::address_in_use)), v6);
  EXPECT_TRUE(failed6.error().text().starts_with("bind A2A gRPC [::1]:2: "));
  auto bound = bind_a2a_grpc_error(boost::asio::ip::tcp::acceptor(io), address);
  EXPECT_TRUE(bound.has_value());
}

}  // namespace
}  // namespace parlanx::cli
