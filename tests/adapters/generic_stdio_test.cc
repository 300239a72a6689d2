/*
 * Drives GenericStdio against a scripted Python child that takes one JSON request per line and
 * answers with one JSON line. The fixture starts the child with its log and marker paths in the
 * environment, and prompts such as "raw:", "next:" and "pad:" tell it what to answer. Tests then
 * compare the reply or error text, and in some cases the request log the child wrote. Several
 * failures are followed by a good request on the same adapter, which shows that requests and
 * answers are still in step.
 */
#include "adapters/generic_stdio.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json/read.h"
#include "test_env.h"

namespace parlanx::adapters {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// A file that cannot be opened gives an empty string, so a missing log shows up as zero request
// lines.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before spawn because a child takes its copy at its start; later
    // changes would not reach it.
    env_.set("FAKE_STDIO_LOG", (dir_ / "requests.log").string());
    env_.set("FAKE_STDIO_ENV_FILE", (dir_ / "env.json").string());
    env_.set("FAKE_STDIO_DONE_FILE", (dir_ / "done").string());
    env_.set("KOVA_HUMAN_SEED", "seed-must-not-leak");
    env_.set("DIRECTORY_CLIENT_GITHUB_TOKEN", "token-must-not-leak");
    auto a = GenericStdio::spawn("fake", testing::python(),
                                 {testing::fixtures_agents_dir() + "/stdio_fake.py"});
    ASSERT_TRUE(a.has_value()) << a.error().text();
    adapter_ = std::move(*a);
  }
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(dir_ / "requests.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string execute_ok(std::string_view prompt) {
    auto r = adapter_->execute(prompt);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r.value_or("<error>");
  }

  // Members are destroyed in reverse order: the adapter goes first, while the folder its child
  // writes to still exists.
  TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<GenericStdio> adapter_;
};

TEST_F(StdioTest, InjectThenSnapshotRoundTrip) {
  auto packet = ContextPacket::make("alpha");
  // The newline and the quotes are escaped by to_json, so the request stays on one line of the
  // log.
  packet.conversation.push_back({"user", "line one\nline \"two\""});
  packet.code_context.git_diff = "+x";
  ASSERT_TRUE(adapter_->inject(packet).has_value());
  auto back = adapter_->snapshot();
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, packet);
  EXPECT_EQ(adapter_->name(), "fake");
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"{\"cmd\":\"inject\",\"context\":" + packet.to_json() + "}",
                                      "{\"cmd\":\"snapshot\"}"}));
}

TEST_F(StdioTest, RequestLinesOfExecute) {
  EXPECT_EQ(execute_ok("a\n\"b\""), "echo:a\n\"b\"");
  auto r = adapter_->execute_in_session("any key", "a\n\"b\"");
  ASSERT_TRUE(r.has_value());
  // In this raw literal \n is a backslash and an n: the newline of the prompt is escaped, so it
  // does not cut the request in two.
  const std::string want = R"({"cmd":"execute","prompt":"a\n\"b\""})";
  EXPECT_EQ(request_lines(), (std::vector<std::string>{want, want}));
}

// "raw:" makes the child send the rest of the prompt as its answer. Columns count from 1:
// {"data":"x"} is 12 bytes long and the missing key is noticed at its closing brace, column 12; in
// {"ok":true,"ok":true} the second key ends at column 15. String data is returned without its
// quotes, other data as compact JSON with sorted keys, and absent data as null.
TEST_F(StdioTest, ResponsesOfExecute) {
  const struct {
    const char* name;
    std::string raw;   // what the child answers
    std::string want;  // the reply, or the error's display text
    bool fails = false;
  } kCases[] = {
      {"ok alone", "{\"ok\":true}\n", "null"},
      {"string data", "{\"ok\":true,\"data\":\"done\"}\n", "done"},
      {"object data", "{\"ok\":true,\"data\":{\"b\":1,\"a\":[1,2.5]}}\n",
       "{\"a\":[1,2.5],\"b\":1}"},
      {"number data", "{\"ok\":true,\"data\":42}\n", "42"},
      {"white space around", " \t\r{\"ok\":true,\"data\":\"ws\"}\u2003\u00a0\r\n", "ws"},
      {"extra key", "{\"ok\":true,\"extra\":5,\"error\":\"ignored\"}\n", "null"},
      {"array form", "[true,\"arr\"]\n", "arr"},
      {"missing ok", "{\"data\":\"x\"}\n",
       "serialization error: missing field `ok` at line 1 column 12", true},
      {"duplicate ok", "{\"ok\":true,\"ok\":true}\n",
       "serialization error: duplicate field `ok` at line 1 column 15", true},
      {"ok not a boolean", "{\"ok\":1}\n",
       "serialization error: invalid type: integer `1`, expected a boolean at line 1 column 7",
       true},
      {"empty line", "\n", "serialization error: EOF while parsing a value at line 1 column 0",
       true},
      {"second value", "{\"ok\":true} {}\n",
       "serialization error: trailing characters at line 1 column 13", true},
      {"not ok", "{\"ok\":false,\"data\":1}\n", "protocol error: execute failed", true},
      {"not ok with empty error", "{\"ok\":false,\"error\":\"\"}\n", "protocol error: ", true},
      {"not ok with error", "{\"ok\":false,\"error\":\"no model\"}\n", "protocol error: no model",
       true},
  };
  // The cases share one adapter, so an answer left half read by one case would be taken for the
  // reply of the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = adapter_->execute("raw:" + c.raw);
    if (c.fails) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().text(), c.want);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  auto r = adapter_->execute("badutf8");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io()) << r.error().text();
  EXPECT_EQ(execute_ok("still here"), "echo:still here");  // no failure breaks the adapter
}

TEST_F(StdioTest, FailuresOfSnapshotAndInject) {
  // "next:" has this call answered with null and keeps the text as the answer to the following
  // request. That is how inject and snapshot, which carry no prompt, are made to fail.
  ASSERT_EQ(execute_ok("next:{\"ok\":false}\n"), "null");
  auto inject = adapter_->inject(ContextPacket::make("x"));
  ASSERT_FALSE(inject.has_value());
  EXPECT_EQ(inject.error().text(), "protocol error: inject failed");

  ASSERT_EQ(execute_ok("next:{\"ok\":false}\n"), "null");
  auto snap = adapter_->snapshot();
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().text(), "protocol error: snapshot failed");

  ASSERT_EQ(execute_ok("next:{\"ok\":true}\n"), "null");
  snap = adapter_->snapshot();
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().text(),
            "serialization error: invalid type: null, expected struct ContextPacket");

  ASSERT_EQ(execute_ok("next:{\"ok\":true,\"data\":{\"id\":\"i\"}}\n"), "null");
  snap = adapter_->snapshot();
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().text(), "serialization error: missing field `source_agent`");
}

TEST_F(StdioTest, ResponseLineLimit) {
  // The limit counts the whole line: {"ok":true,"data":""} is 21 bytes and the newline one more,
  // which leaves 65536 - 22 = 65514 for the text. One byte more must fail.
  EXPECT_EQ(execute_ok("pad:65536").size(), 65536u - 22u);
  auto r = adapter_->execute("pad:65537");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "protocol error: response line exceeds 65536 bytes");
  // The tail of the over-long line is not taken for the next answer.
  EXPECT_EQ(execute_ok("after"), "echo:after");
  r = adapter_->execute("bytes:300000");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "protocol error: response line exceeds 65536 bytes");
  EXPECT_EQ(execute_ok("after again"), "echo:after again");
}

TEST_F(StdioTest, ChildThatStopsAnswering) {
  auto r = adapter_->execute("close");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "protocol error: subprocess closed stdout before answering");
  // The write still succeeds here, so the second call ends at the closed stream again and one
  // exact text can be expected.
  r = adapter_->execute("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "protocol error: subprocess closed stdout before answering");
}

TEST_F(StdioTest, ChildThatExits) {
  auto r = adapter_->execute("exit");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "protocol error: subprocess closed stdout before answering");
  // Later exchanges fail too: by the closed pipe or by the closed stream.
  for (int i = 0; i < 3; ++i) {
    // Which of the two comes first depends on how far the child's exit has got, so both texts are
    // accepted.
    r = adapter_->execute("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().text(),
                ::testing::AnyOf(
                    ::testing::StartsWith("subprocess error: "),
                    ::testing::Eq("protocol error: subprocess closed stdout before answering")));
  }
}

TEST_F(StdioTest, ConcurrentCallersGetTheirOwnAnswers) {
  // Each thread counts in its own int, so the counters need no lock. The tag and the number make
  // the prompts distinct, so an answer given to the wrong caller does not match.
  auto worker = [&](std::string tag, int* mismatches) {
    for (int i = 0; i < 25; ++i) {
      const std::string prompt = tag + std::to_string(i) + std::string(200, '.');
      auto r = adapter_->execute(prompt);
      if (!r || *r != "echo:" + prompt) ++*mismatches;
    }
  };
  int bad_a = 0, bad_b = 0;
  std::thread a(worker, "a", &bad_a), b(worker, "b", &bad_b);
  a.join();
  b.join();
  EXPECT_EQ(bad_a, 0);
  EXPECT_EQ(bad_b, 0);
  auto lines = request_lines();
  // 2 threads with 25 calls each give 50 lines; requests written into one another would change the
  // count or fail to parse.
  ASSERT_EQ(lines.size(), 50u);
  for (const auto& l : lines) EXPECT_TRUE(common::json::parse(l).has_value()) << l;
}

TEST_F(StdioTest, ChildEnvironmentAndEndOfLife) {
  EXPECT_EQ(execute_ok("hi"), "echo:hi");  // the child has written its environment by now
  auto env = common::json::parse(slurp(dir_ / "env.json"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->find("KOVA_HUMAN_SEED"), nullptr);
  EXPECT_EQ(env->find("DIRECTORY_CLIENT_GITHUB_TOKEN"), nullptr);
  ASSERT_NE(env->find("FAKE_STDIO_LOG"), nullptr);

  // Dropping the adapter closes the child's standard input; the child then ends on its own.
  adapter_.reset();
  // Waits at most 2000 * 5 ms = 10 s, and less when the marker appears sooner.
  for (int i = 0; i < 2000 && !std::filesystem::exists(dir_ / "done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "done"));
}

TEST(GenericStdioSpawn, ProgramThatCannotStart) {
  auto r = GenericStdio::spawn("x", "no-such-stdio-agent", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "i/o error: program not found");
  EXPECT_EQ(common::error_chain(r.error()),
            "i/o error: program not found\nCaused by:\n  -> program not found");
  r = GenericStdio::spawn("x", "", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io());
}

TEST(GenericStdioSpawn, CatEchoesRequestsBack) {
  // `cat` answers every request with the request itself, which is no response.
  auto a = GenericStdio::spawn("cat", "cat", {});
  ASSERT_TRUE(a.has_value());
  auto r = (*a)->execute("hi");
  ASSERT_FALSE(r.has_value());
  // The echoed {"cmd":"execute","prompt":"hi"} is valid JSON of 31 bytes. Its unknown keys are
  // accepted, and the missing ok is noticed at the closing brace.
  EXPECT_EQ(r.error().text(), "serialization error: missing field `ok` at line 1 column 31");
  EXPECT_EQ(r.error().cause_chain(),
            std::vector<std::string>{"missing field `ok` at line 1 column 31"});
}

}  // namespace
}  // namespace parlanx::adapters
