#include "cli/commands/agent_spec.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace parlanx::cli {
namespace {

using EnvGuard = test_support::ScopedEnv;

enum class Kind { Local, Remote, Self, Error };

Kind kind_of(const SpecResult& r) {
  if (!r) return Kind::Error;
  switch (r->kind.index()) {
    case 0:
      return Kind::Local;
    case 1:
      return Kind::Remote;
    default:
      return Kind::Self;
  }
}

TEST(AgentSpec, Forms) {
  // Neither set, so that the default agent id and the bundled profiles decide, whatever the
  // environment the tests run in.
  EnvGuard id("KORVO_AGENT_ID", std::nullopt);
  EnvGuard profiles("PARLANX_PROFILES_DIR", std::nullopt);
  const struct {
    std::string spec;
    Kind kind;
    std::string name_or_error;
  } kCases[] = {
      {"claude-code", Kind::Local, "claude-code"},
      {"codex:/tmp/x y", Kind::Local, "codex"},
      {"generic-stdio:cat -u", Kind::Local, "generic-stdio"},
      {"cat  -u   -", Kind::Local, "cat  -u   -"},
      {"kova:reviewer", Kind::Remote, "reviewer"},
      {"kova:", Kind::Remote, ""},
      {"kova:avatar", Kind::Self, "avatar"},
      {"KOVA:reviewer", Kind::Error, "failed to spawn KOVA:reviewer: i/o error: program not found"},
      {"generic-stdio", Kind::Error, "failed to spawn generic-stdio: i/o error: program not found"},
      {"generic-stdio:", Kind::Error, "failed to spawn generic-stdio: i/o error: "},
      {" cat", Kind::Error, "failed to spawn  cat: i/o error: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    auto r = resolve_agent_spec(c.spec, "127.0.0.1:47357");
    ASSERT_EQ(kind_of(r), c.kind) << (r ? r->name() : r.error().text());
    if (c.kind == Kind::Error) {
      EXPECT_TRUE(r.error().text().starts_with(c.name_or_error)) << r.error().text();
      // The adapter's error is kept as the cause, the platform's below it.
      const auto chain = r.error().cause_chain();
      ASSERT_EQ(chain.size(), 2u);
      EXPECT_TRUE(r.error().text().ends_with(": " + chain[0])) << r.error().text();
      EXPECT_EQ("i/o error: " + chain[1], chain[0]);
    } else {
      EXPECT_EQ(r->name(), c.name_or_error);
    }
  }
}

TEST(AgentSpec, RemoteAdapterFields) {
  // This process's agent id, so that "kova:me" names the caller itself.
  EnvGuard id("KORVO_AGENT_ID", "me");
  const struct {
    std::string spec;
    std::string id, endpoint;
  } kCases[] = {
      {"kova:reviewer", "reviewer", "10.0.0.1:1"},
      {"kova:reviewer@host:2", "reviewer", "host:2"},
      {"kova:a@", "a", ""},
      {"kova:a@b@c", "a", "b@c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.spec);
    auto r = resolve_agent_spec(c.spec, "10.0.0.1:1");
    ASSERT_EQ(kind_of(r), Kind::Remote);
    const auto& t = *std::get<ResolvedAgent::Remote>(r->kind).task_adapter;
    EXPECT_EQ(t.remote_agent, c.id);
    EXPECT_EQ(t.route, korvo_a2a::TaskRoute(
                           korvo_a2a::FabricRoute{c.endpoint, "vexmar/korvo/" + c.id + "-a2a"}));
    EXPECT_EQ(t.local_agent, "me");
    EXPECT_EQ(t.local_kova_name, caller_fabric_name("me"));
    EXPECT_FALSE(t.remote_did || t.busy_retry);
  }
  EXPECT_EQ(kind_of(resolve_agent_spec("kova:me", "x")), Kind::Self);
  EnvGuard empty("KORVO_AGENT_ID", "");  // an empty id: "kova:" is the caller too
  EXPECT_EQ(kind_of(resolve_agent_spec("kova:", "x")), Kind::Self);
}

// A command speaks for its agent under a name of its own process: never the name the agent's
// listener serves, the same for every call of the process, with the process id in it.
TEST(AgentSpec, CallerFabricNameIsThisProcesss) {
  const std::string name = caller_fabric_name("me");
  const std::string prefix = "vexmar/korvo/me-a2a-client-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(name.starts_with(prefix)) << name;
  EXPECT_EQ(name.size(), prefix.size() + 8) << name;
  EXPECT_EQ(caller_fabric_name("me"), name);
  EXPECT_NE(name, korvo_a2a::task::agent_fabric_name("me"));
  EXPECT_EQ(caller_fabric_name("you").substr(0, 27), "vexmar/korvo/you-a2a-client");
}

TEST(AgentSpec, ProfileRegistryErrorIsPassedOn) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("parlanx-spec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "broken.json") << R"({"id":"broken"})";
  // The profiles of `dir` in place of the user's, so that the broken one is found.
  EnvGuard profiles("PARLANX_PROFILES_DIR", dir.string());
  auto r = resolve_agent_spec("broken:/w", "x");
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "serialization error: missing field `bin` at line 1 column 15");
}

}  // namespace
}  // namespace parlanx::cli
