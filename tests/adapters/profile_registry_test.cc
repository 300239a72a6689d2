/*
 * Checks how load_profile finds a profile by name, either bundled or read from a JSON file in the
 * directory the environment variable gives. Its result has two layers: the outer one tells whether
 * the lookup failed, the inner one whether a profile was found, so an unknown name is a success
 * that holds nothing. The tests set the variable through ScopedEnv, write small files into a
 * TempDir and look names up.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "adapters/profile/registry.h"
#include "test_env.h"

namespace parlanx::adapters::profile {
namespace {

using adapters::testing::ScopedEnv;
using adapters::testing::TempDir;

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before the next lookup. An existing file is truncated, which lets a test replace a profile.
void write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

constexpr const char* kMyAgent = R"({"id":"bar","bin":"my-agent","execute":{"args":["{prompt}"]}})";

TEST(ProfileRegistry, BuiltinNamesWithoutDirectory) {
  ScopedEnv env;
  env.unset(std::string(kProfilesDirEnvVar));
  for (auto name : kBuiltinProfileNames) {
    SCOPED_TRACE(name);
    auto p = load_profile(name);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->id, name);
  }
  // Near misses are not corrected: case and a leading space count, and the answer is a success
  // without a profile.
  for (std::string_view name : {"Claude-Code", " codex", "kova", "", "generic-stdio", "myagent"}) {
    SCOPED_TRACE(name);
    auto p = load_profile(name);
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->has_value());
  }
}

TEST(ProfileRegistry, ProfileFilesWinAndAreReadAtEveryLookup) {
  TempDir dir;
  ScopedEnv env;
  env.set(std::string(kProfilesDirEnvVar), dir.path().string());

  write(dir / "myagent.json", kMyAgent);
  auto p = load_profile("myagent");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->id, "bar");  // the id inside the file is not compared with the name

  write(dir / "claude-code.json",
        R"({"id":"claude-code","bin":"my-claude","execute":{"args":[]}})");
  p = load_profile("claude-code");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->bin, "my-claude");

  // A broken file is an error, with no fallback to the bundled profile. The object is 20
  // characters long and the missing field is noticed at its closing brace, hence column 20.
  write(dir / "claude-code.json", R"({"id":"claude-code"})");
  p = load_profile("claude-code");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "serialization error: missing field `bin` at line 1 column 20");

  // With the file gone the bundled profile answers again, so neither the override nor the error
  // was remembered.
  std::filesystem::remove(dir / "claude-code.json");
  p = load_profile("claude-code");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->bin, "claude");

  // This name yields no profile even when a file carries it.
  write(dir / "generic-stdio.json", kMyAgent);
  p = load_profile("generic-stdio");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());

  // A directory named like a profile file is passed over for the bundled profile.
  std::filesystem::create_directory(dir / "codex.json");
  p = load_profile("codex");
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->bin, "codex");

  // In UTF-8 the byte E9 must be followed by continuation bytes, but a quote follows. That counts
  // as an I/O error, ahead of the missing bin field.
  write(dir / "latin1.json", "{\"id\":\"caf\xe9\"}");
  p = load_profile("latin1");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(p.error().is_io());
  EXPECT_TRUE(p.error().text().starts_with("i/o error: ")) << p.error().text();

  env.unset(std::string(kProfilesDirEnvVar));
  p = load_profile("myagent");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
}

TEST(ProfileRegistry, UnreadableFileIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  ScopedEnv env;
  env.set(std::string(kProfilesDirEnvVar), dir.path().string());
  write(dir / "secret.json", kMyAgent);
  ::chmod((dir / "secret.json").c_str(), 0);
  auto p = load_profile("secret");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text(), "i/o error: Permission denied");
}

TEST(ProfileRegistry, EmptyDirectoryValueMeansTheCurrentDirectory) {
  TempDir dir;
  write(dir / "here.json", kMyAgent);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ScopedEnv env;
  env.set(std::string(kProfilesDirEnvVar), "");
  auto p = load_profile("here");
  // The current directory belongs to the whole process, so it is put back before the assertions: a
  // failed ASSERT returns at once and would leave later tests in a removed directory.
  std::filesystem::current_path(old);
  ASSERT_TRUE(p.has_value() && p->has_value());
  EXPECT_EQ((*p)->bin, "my-agent");
}

// A profile's id becomes the agent's fabric name and its listener's service name: an id that
// would make either invalid is refused when the profile loads.
TEST(ProfileRegistry, IdsThatCannotNameAnAgentAreRefused) {
  TempDir dir;
  ScopedEnv env;
  env.set(std::string(kProfilesDirEnvVar), dir.path().string());
  const std::string kCharset = "only lower-case letters, digits and '-' may name an agent";
  const struct {
    std::string id;
    std::optional<std::string> problem;  // nullopt: loads
  } kCases[] = {
      {"my-agent-2", std::nullopt},
      {std::string(kMaxAgentIdLen, 'a'), std::nullopt},
      {"", "it is empty"},
      {std::string(kMaxAgentIdLen + 1, 'a'), "it is longer than 996 bytes"},
      {"team/agent", kCharset},  // a fabric name of four parts
      {"Agent", kCharset},
      {"my_agent", kCharset},
      {"my agent", kCharset},
      {"caf\u00e9", kCharset},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id.substr(0, 20));
    // The id goes into the JSON unescaped, so a case must not hold a quote or a backslash.
    write(dir / "custom.json",
          R"({"id":")" + c.id + R"(","bin":"my-agent","execute":{"args":[]}})");
    auto p = load_profile("custom");
    if (!c.problem) {
      ASSERT_TRUE(p.has_value()) << p.error().text();
      ASSERT_TRUE(p->has_value());
      continue;
    }
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(),
              "serialization error: invalid profile id '" + c.id + "': " + *c.problem);
  }
}

TEST(ProfileRegistry, UnknownToolTypeText) {
  EXPECT_EQ(unknown_tool_type_text("vim"),
            "Unknown tool type 'vim'. Bundled profiles: claude-code, copilot, codex, cursor-agent, "
            "goose, opencode. Also: generic-stdio. Or drop {name}.json in PARLANX_PROFILES_DIR.");
}

}  // namespace
}  // namespace parlanx::adapters::profile
