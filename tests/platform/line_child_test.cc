#include "platform/line_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fs.h"
#include "test_util.h"

namespace parlanx::platform {
namespace {

using testing::eventually;
using testing::ScratchDir;

Command shell(std::string script) {
  return Command("sh", {"-c", std::move(script)});
}

// One read's outcome in a form that compares in a table: the line, "<eof>" or "<too long>".
std::string outcome(const PlatformResult<std::optional<std::string>>& r) {
  if (!r) {
    return std::holds_alternative<PlatformError::LineTooLong>(r.error().kind) ? "<too long>"
                                                                              : r.error().detail();
  }
  return r->has_value() ? **r : "<eof>";
}

TEST(PlatformLineChild, RoundTripsLines) {
  auto child = LineChild::spawn(Command("cat"));
  ASSERT_TRUE(child.has_value()) << child.error().detail();
  for (std::string line : {"hello", "", "with \"quotes\" and \\ backslash"}) {
    ASSERT_TRUE(child->write_line(line).has_value());
    EXPECT_EQ(outcome(child->read_line(1024)), line);
  }
  child->close_stdin();
  EXPECT_EQ(outcome(child->read_line(1024)), "<eof>");
  EXPECT_EQ(outcome(child->read_line(1024)), "<eof>");
}

TEST(PlatformLineChild, LineLimits) {
  const struct {
    std::string script;
    std::size_t max;
    std::vector<std::string> reads;
  } kCases[] = {
      // The line feed counts: 3 bytes + LF fit in 4; 4 bytes + LF do not. A last line without
      // a line feed may use the whole limit.
      {"printf 'abc\\nabcd\\nwxyz'", 4, {"abc", "<too long>", "wxyz", "<eof>"}},
      {"printf 'abcde'", 4, {"<too long>", "<eof>"}},
      {"printf '\\n'", 4, {"", "<eof>"}},
      {"true", 4, {"<eof>"}},
      // 65535 bytes + LF are accepted at 65536; 65536 + LF are not, and the tail of the long
      // line, read in many pieces, never reaches the next read.
      {"head -c 65535 /dev/zero | tr '\\0' a; echo; head -c 65536 /dev/zero | tr '\\0' b; echo; "
       "echo next",
       65536,
       {std::string(65535, 'a'), "<too long>", "next", "<eof>"}},
      {"head -c 300000 /dev/zero | tr '\\0' c; echo; echo after", 65536, {"<too long>", "after"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script.substr(0, 60));
    auto child = LineChild::spawn(shell(c.script));
    ASSERT_TRUE(child.has_value());
    for (const auto& want : c.reads) EXPECT_EQ(outcome(child->read_line(c.max)), want);
  }
  auto child = LineChild::spawn(shell("printf 'abcde'"));
  ASSERT_TRUE(child.has_value());
  auto r = child->read_line(4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "line exceeds 4 bytes");
}

TEST(PlatformLineChild, StderrCollectedInTheBackground) {
  // Megabytes on standard error before the answer: the drain keeps the child from blocking,
  // and only the first `stderr_limit` bytes are kept.
  LineChild::Options opts{.stderr_mode = StderrMode::Collect, .stderr_limit = 1000};
  auto child =
      LineChild::spawn(shell("echo first >&2; head -c 3000000 /dev/zero >&2; echo answer"), opts);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(outcome(child->read_line(100)), "answer");
  EXPECT_TRUE(eventually([&] { return child->stderr_output().size() == 1000; }));
  EXPECT_TRUE(child->stderr_output().starts_with("first\n"));

  auto quiet =
      LineChild::spawn(shell("echo hidden >&2; echo shown"), {.stderr_mode = StderrMode::Discard});
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(outcome(quiet->read_line(100)), "shown");
  EXPECT_EQ(quiet->stderr_output(), "");
}

TEST(PlatformLineChild, WriteToAnEndedChildFails) {
  auto child = LineChild::spawn(Command("true"));
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(outcome(child->read_line(100)), "<eof>");  // its output closed: it has ended
  auto r = child->write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code(), EPIPE);
}

TEST(PlatformLineChild, DestructionClosesStdinAndDoesNotKill) {
  ScratchDir dir;
  auto marker = dir / "ended";
  {
    auto child = LineChild::spawn(shell("cat >/dev/null; echo done > '" + marker.string() + "'"),
                                  {.stderr_mode = StderrMode::Collect});
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->write_line("ignored").has_value());
  }
  // Only a child that was left running, and saw the end of its input, writes the marker.
  EXPECT_TRUE(eventually([&] { return is_file(marker); }));
}

}  // namespace
}  // namespace parlanx::platform
