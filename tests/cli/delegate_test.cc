// `delegate`'s target and locator, how a reply it did not write is shown, and the listener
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

// What `delegate` is told on the command line, before any directory: a locator that does
// not read wins, and a locator with a target that names nobody is refused as not a name.
TEST(DelegateTarget, TheLocatorAndAnUnknownName) {
  const auto registry = std::filesystem::path(::testing::TempDir()) / "no-registry-here";
  const std::string unknown =
      "no live adapter named 'reviewer'. Use the DID from `list --local` "
      "(`--to did:key:\u2026`) so a URL change still finds the same agent";
  const struct {
    const char* name;
    std::optional<std::string> url;
    std::string want;
  } kCases[] = {
      {"unknown name", std::nullopt, unknown},
      {"unknown name with a locator", "grpc://host:50051",
       unknown +
           ". --a2a-url is a locator, not a name. Pass --to did:key:\u2026 (the DID stays valid "
           "when the URL changes)"},
      {"a locator that does not read", "", "A2A locator is empty"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got =
        resolve_delegate_target("reviewer", c.url, std::nullopt, registry, "127.0.0.1:47357");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Without a member, a locator keeps the resolution's error as the cause.
  auto got = resolve_delegate_target("reviewer", "grpc://host:50051", std::nullopt, registry,
                                     "127.0.0.1:47357");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().cause_chain(), std::vector<std::string>{unknown});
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
