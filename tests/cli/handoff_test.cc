// Runs `parlanx handoff` as a user would, between fake agent programs, the sample line-protocol
// agent and saved packets, and checks exactly what it prints and saves.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapters/context_packet.h"
#include "support/process.h"

namespace {

// Starts the built program as a child process and compares its exit status, standard output and
// standard error with exact text. The fixture gives each test a scratch directory that serves as
// the child's HOME and receives the fake agents' logs and the saved packets. A test passes
// arguments and extra variables to handoff(), checks the returned outcome, then reads the logs or
// packet to see what crossed from source to destination.
struct HandoffOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string, so a log that was never written shows up as
// a failed comparison and not as an exception.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Constants further down are built from this one and the next. Initialisation follows the order of
// definition within a file, so both must stay above their users.
const std::string kAgents = std::string(PARLANX_FIXTURES_DIR) + "/agents";
const std::string kSourceDir = std::string(PARLANX_FIXTURES_DIR) + "/../..";

class Handoff : public testing::Test {
 protected:
  // mkdtemp replaces the X's in place, hence a writable array and not a pointer to a literal. If
  // it fails, the fatal assertion makes GoogleTest skip the test body.
  void SetUp() override {
    char tmpl[] = "/tmp/parlanx-handoff-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `parlanx handoff args...` with the fake agents first on PATH and only the variables in
  // `env` besides.
  HandoffOutcome handoff(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{PARLANX_PROGRAM, "handoff"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The fakes' directory comes first so that their names win over installed programs; the system
    // directories remain for python3. These entries are added to the caller's own, so a case that
    // passes one of the same names would put it in the list twice.
    env.push_back("PATH=" + kAgents + ":/usr/bin:/bin");
    env.push_back("FAKE_AGENT_LOG=" + (dir_ / "agents.jsonl").string());
    env.push_back("FAKE_STDIO_LOG=" + (dir_ / "stdio.log").string());
    // A scratch home keeps the settings of whoever runs the tests out of the results.
    env.push_back("HOME=" + dir_.string());
    env.push_back("NO_COLOR=1");
    auto r = parlanx::test_support::run_alone(std::move(argv), env, std::chrono::seconds(120));
    return HandoffOutcome{r.status, std::move(r.output), std::move(r.errors)};
  }

  // Reads the log afresh on each call, one request per line. No log means an empty vector, so
  // callers assert the size before they index.
  std::vector<std::string> stdio_requests() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(dir_ / "stdio.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::filesystem::path dir_;
};

// The prefix is part of this constant but not of kSample, because tests append options such as
// --name to kSample. Either way the whole command line travels as one argument.
const std::string kStdioFake = "generic-stdio:python3 " + kAgents + "/stdio_fake.py";
const std::string kSample = "python3 " + kSourceDir + "/examples/stdio_agent.py";

TEST_F(Handoff, BetweenTwoProfileAgents) {
  auto r = handoff({"--from", "claude-code", "--to", "codex"}, {"FAKE_AGENT_REPLY=we did x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Source 'claude-code' connected.\n"
            "Captured context (LLM session summary, not a full export): 1 messages, 0 files, 1 "
            "artifacts.\n"
            "Destination 'codex' connected.\n"
            "Context successfully handed off to 'codex'.\n");
  EXPECT_EQ(r.err, "");
  // Both fakes write to the same log. Finding both names proves that both ran, but says nothing
  // about their order.
  const std::string log = read_text(dir_ / "agents.jsonl");
  EXPECT_NE(log.find("\"name\": \"claude\""), std::string::npos);
  EXPECT_NE(log.find("\"name\": \"codex\""), std::string::npos);
  EXPECT_NE(log.find("[assistant]: we did x"), std::string::npos);  // codex got the summary
}

TEST_F(Handoff, SampleAgentsSaveAndReload) {
  const std::string packet_path = (dir_ / "packet.json").string();
  auto r = handoff({"--from", "generic-stdio:" + kSample + " --name alpha", "--to",
                    "generic-stdio:" + kSample + " --name beta", "--save", packet_path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Source 'generic-stdio' connected.\n"
            "Captured context (LLM session summary, not a full export): 1 messages, 0 files, 1 "
            "artifacts.\n"
            "Context saved to " +
                packet_path +
                ".\n"
                "Destination 'generic-stdio' connected.\n"
                "Context successfully handed off to 'generic-stdio'.\n");
  const std::string saved = read_text(packet_path);
  auto packet = parlanx::adapters::ContextPacket::from_json(saved);
  ASSERT_TRUE(packet.has_value()) << packet.error().text();
  // The packet carries the name the agent was given with --name, while the printed lines show the
  // adapter kind, generic-stdio.
  EXPECT_EQ(packet->source_agent, "alpha");
  EXPECT_EQ(packet->to_json(), saved);  // compact, no line end

  // With --from-file the source is not started: no "Source" line is printed, and a --from value
  // that names no agent does no harm.
  r = handoff({"--from", "ignored", "--from-file", packet_path, "--to", kStdioFake});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Loaded context from '" + packet_path +
                       "': 1 messages.\nContext injected into 'generic-stdio'.\n");
  // The first run used the sample agent at both ends, so the single request logged by the fake
  // comes from the reload. It must hold the saved bytes unchanged inside one line.
  ASSERT_EQ(stdio_requests().size(), 1u);
  EXPECT_EQ(stdio_requests()[0], "{\"cmd\":\"inject\",\"context\":" + saved + "}");
}

TEST_F(Handoff, FromFileIntoAProfileFromTheProfilesDirectory) {
  auto packet = parlanx::adapters::ContextPacket::make("alpha");
  packet.conversation = {{"user", "a"}, {"assistant", "b"}, {"user", "c"}};
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program starts. The added line end checks that loading accepts one, though saving writes none.
  std::ofstream(dir_ / "p.json") << packet.to_json() << "\n";
  auto r = handoff({"--from", "x", "--from-file", (dir_ / "p.json").string(), "--to", "echo-agent"},
                   {"PARLANX_PROFILES_DIR=" + kSourceDir + "/examples/profiles"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Loaded context from '" + (dir_ / "p.json").string() +
                       "': 3 messages.\nContext injected into 'echo-agent'.\n");
}

TEST_F(Handoff, SelfSourceAndDestination) {
  // KORVO_AGENT_ID is not set here, and avatar still counts as the program itself: the capture
  // succeeds without the DID settings whose absence stops kova:reviewer in Failures.
  auto r = handoff({"--from", "kova:avatar", "--to", kStdioFake});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Source 'avatar' connected.\n"
            "Captured context (LLM session summary, not a full export): 1 messages, 0 files, 1 "
            "artifacts.\n"
            "Destination 'generic-stdio' connected.\n"
            "Context successfully handed off to 'generic-stdio'.\n");
  ASSERT_EQ(stdio_requests().size(), 1u);
  auto sent = stdio_requests()[0];
  EXPECT_NE(
      sent.find(
          "\"content\":\"avatar finished a coding turn and is handing off as an A2A client.\""),
      std::string::npos)
      << sent;

  const std::string saved = (dir_ / "saved.json").string();
  // Now the destination is the program's own id. The packet is saved before the destination is
  // connected, so the refusal to inject comes last and the saved file must survive it.
  r = handoff({"--from", "codex", "--to", "kova:me", "--save", saved}, {"KORVO_AGENT_ID=me"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Source 'codex' connected.\n"
            "Captured context (LLM session summary, not a full export): 1 messages, 0 files, 1 "
            "artifacts.\n"
            "Context saved to " +
                saved +
                ".\n"
                "Destination 'me' connected.\n");
  EXPECT_EQ(r.err, "error: cannot A2A-inject into self (me); destination must be another peer\n");
  EXPECT_TRUE(std::filesystem::exists(saved));
}

TEST_F(Handoff, Failures) {
  const std::string missing_dir_save = (dir_ / "no/such/dir/p.json").string();
  std::ofstream(dir_ / "bad.json") << "{\"id\":\"x\"}";
  std::filesystem::create_directory(dir_ / "profiles");
  // A well-formed profile whose program does not exist, so the failure comes from the PATH lookup
  // and not from reading the profile.
  std::ofstream(dir_ / "profiles" / "lost.json")
      << R"({"id":"lost","bin":"lost-agent-program","execute":{"args":["{prompt}"]}})";
  // The out column records how far a run got. It is empty when the source cannot start or the
  // packet cannot be loaded, and has the "Source" line alone when the capture fails. The capture
  // line without a "Destination" line means that saving failed or the destination program was not
  // found. A new case needs the exact text of both streams.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out, err;
  } kCases[] = {
      {"remote source",
       {"--from", "kova:reviewer", "--to", "codex"},
       {},
       "Source 'reviewer' connected.\n",
       // Every task is proven with the environment's DID identity first: without one it fails
       // before the fabric is reached.
       "error: auth configuration error: coding-agent adapters must authenticate via DID (set "
       "KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, KOVA_MEMBER_DIDS); shared secrets are not "
       "permitted\n"},
      {"source agent fails",
       {"--from", "claude-code", "--to", "codex"},
       {"FAKE_AGENT_MODE=fail", "FAKE_AGENT_STDERR=no auth"},
       "Source 'claude-code' connected.\n",
       "error: subprocess error: claude exited with exit code: 1: no auth\n"},
      // An agent that cannot run is not said to be connected, and what is missing is named.
      {"source program not installed",
       {"--from", "lost", "--to", "codex"},
       {"PARLANX_PROFILES_DIR=" + (dir_ / "profiles").string()},
       "",
       "error: subprocess error: the program 'lost-agent-program' was not found on PATH\n"},
      {"source work folder missing",
       {"--from", "codex:" + (dir_ / "gone").string(), "--to", "claude-code"},
       {},
       "",
       "error: subprocess error: the work folder " + (dir_ / "gone").string() +
           " does not exist\n"},
      {"destination program not installed",
       {"--from", "codex", "--to", "lost"},
       {"PARLANX_PROFILES_DIR=" + (dir_ / "profiles").string()},
       "Source 'codex' connected.\nCaptured context (LLM session summary, not a full export): 1 "
       "messages, 0 files, 1 artifacts.\n",
       "error: subprocess error: the program 'lost-agent-program' was not found on PATH\n"},
      {"source cannot start",
       {"--from", "no-such-agent-cmd --x", "--to", "codex"},
       {},
       "",
       "error: failed to spawn no-such-agent-cmd --x: i/o error: program not found\n"},
      {"save into a missing directory",
       {"--from", "codex", "--to", "kova:other", "--save", missing_dir_save},
       {},
       "Source 'codex' connected.\nCaptured context (LLM session summary, not a full export): 1 "
       "messages, 0 files, 1 artifacts.\n",
       "error: No such file or directory\n"},
      {"missing packet file",
       {"--from", "x", "--from-file", (dir_ / "none.json").string(), "--to", "codex"},
       {},
       "",
       "error: No such file or directory\n"},
      {"malformed packet file",
       {"--from", "x", "--from-file", (dir_ / "bad.json").string(), "--to", "codex"},
       {},
       "",
       "error: missing field `source_agent` at line 1 column 10\n"},
      {"remote destination",
       {"--from", "codex", "--to", "kova:other@127.0.0.1:9"},
       {},
       "Source 'codex' connected.\nCaptured context (LLM session summary, not a full export): 1 "
       "messages, 0 files, 1 artifacts.\nDestination 'other' connected.\n",
       "error: auth configuration error: coding-agent adapters must authenticate via DID (set "
       "KORVO_KOVA_AUTH=did, KOVA_HUMAN_SEED, KOVA_MEMBER_DIDS); shared secrets are not "
       "permitted\n"},
  };
  // The cases share one scratch directory, so none may depend on files or logs being absent
  // because another case left them alone.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = handoff(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
