// The real coding-agent programs from npm (claude, codex, opencode, copilot, installed in
// interop/node_modules), driven by `parlanx` as a user of each would drive them, against the
// stand-in model server of interop/agents on 127.0.0.1: hand-offs between every pair, tasks
// delegated over the fabric and the JSON-RPC binding, a coordination round, what reaches the
// model (system text, prompt, the conversation continued), and that no agent outlives a
// parlanx process or a listener that is told to stop. A program that is missing fails the
// suite. The programs' own attempts to reach the internet fail here; nothing waits on them.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/json/document.h"
#include "fabric_harness.h"
#include "net_test_util.h"

namespace parlanx::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kParlanx = PARLANX_PROGRAM;
constexpr const char* kFabricNode = PARLANX_FABRIC_NODE;
constexpr const char* kInterop = PARLANX_SOURCE_DIR "/interop";
constexpr std::string_view kSeed = "real agents human seed";
constexpr std::string_view kApiKey = "stand-in-key";
// How long one command may take with a real agent under the sanitizers on a busy machine.
constexpr std::chrono::milliseconds kCommandTimeout = 150s;
// How long every agent process may outlive a parlanx process told to stop.
constexpr std::chrono::milliseconds kGone = 5s;
// How long a listener stopped by one Ctrl-C or SIGTERM lets its running tasks go on.
constexpr std::chrono::milliseconds kListenerGrace = 10s;

// The texts parlanx sends to an agent for a snapshot and for an inject.
constexpr std::string_view kSnapshotPrompt = "Summarize this session for handoff";
constexpr std::string_view kAckPrompt = "Acknowledge you have received the handoff context";
// A source's summary of its session.
constexpr std::string_view kHandedOffSummary = "Goal: the parser. Done: the tokenizer.";

// One of the four programs: the profile that drives it and the command it installs.
struct Program {
  std::string profile;
  std::string bin;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all = {{"claude-code", "claude"},
                                           {"codex", "codex"},
                                           {"opencode", "opencode"},
                                           {"copilot", "copilot"}};
  return all;
}

std::string bin_dir() {
  return std::string(kInterop) + "/node_modules/.bin";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  const fs::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(part, path);
}

// The text of a logged request: its system text and every message, in order.
std::string all_text(const json& request) {
  std::string text = request.value("system", "");
  for (const auto& m : request.value("messages", json::array()))
    text += "\n" + m.value("text", std::string());
  return text;
}

bool has_control_bytes(std::string_view text) {
  return text.find('\x1b') != std::string_view::npos;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// in_parallel runs each job on a thread of its own, at most `width` at once.
void in_parallel(std::vector<std::function<void()>> jobs, std::size_t width = 4) {
  std::atomic<std::size_t> next = 0;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::min(width, jobs.size()); ++i)
    threads.emplace_back([&] {
      for (std::size_t j; (j = next++) < jobs.size();) jobs[j]();
    });
  for (auto& t : threads) t.join();
}

// ended: the process `pid` is gone or waits to be reaped.
bool ended(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// ModelServer: interop/agents/model_server.mjs in `dir`, answering as its rules say.
class ModelServer {
 public:
  explicit ModelServer(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    script(json::array());
    process_ = std::make_unique<Process>(
        ProcessOptions{.argv = {"node", std::string(kInterop) + "/agents/model_server.mjs", "--dir",
                                dir_.string()},
                       .cwd = kInterop});
    const auto line = process_->wait_for("listening ", kStartTimeout);
    if (line) {
      port_ = std::stoi(line->substr(line->rfind(' ') + 1));
    } else {
      ADD_FAILURE() << "the stand-in model server did not start: " << process_->transcript();
    }
  }
  ~ModelServer() {
    if (process_->signal(SIGTERM)) process_->wait_exit(kStartTimeout);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // script: the rules (see model_server.mjs), and the answer when none matches.
  void script(json rules, std::string fallback = "stand-in model answer") const {
    write_text(dir_ / "rules.json",
               json{{"rules", std::move(rules)}, {"default", std::move(fallback)}}.dump());
  }

  // requests: every request logged so far; turns: those of an agent's own turn (tools offered).
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(read_text(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> turns() const {
    std::vector<json> out;
    for (auto& r : requests())
      if (r.value("tools", false)) out.push_back(std::move(r));
    return out;
  }
  // turns_with: the turns whose last user text holds `needle`.
  std::vector<json> turns_with(std::string_view needle) const {
    std::vector<json> out;
    for (auto& r : turns())
      if (r.value("last_user", std::string()).find(needle) != std::string::npos)
        out.push_back(std::move(r));
    return out;
  }
  // wait_for_turn: true once a turn has been logged, within `timeout`; false as soon as the
  // process `pid`, which should lead to it, has ended.
  bool wait_for_turn(std::chrono::milliseconds timeout, pid_t pid) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (!turns().empty()) return true;
      if (ended(pid)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  fs::path dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// The processes whose environment carries `marker`: the agents a World's parlanx started.
std::vector<pid_t> processes_marked(const std::string& marker) {
  std::vector<pid_t> out;
  const std::string needle = "PARLANX_AGENTS_RUN=" + marker;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ended(static_cast<pid_t>(std::stol(name)))) continue;
    const std::string environ = read_text(entry.path() / "environ");
    for (std::size_t begin = 0; begin < environ.size();) {
      std::size_t end = environ.find('\0', begin);
      if (end == std::string::npos) end = environ.size();
      if (std::string_view(environ).substr(begin, end - begin) == needle) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      begin = end + 1;
    }
  }
  return out;
}

// gone_within: true when no process carries `marker` any more, within `timeout`.
bool gone_within(const std::string& marker, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (processes_marked(marker).empty()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t pid : pids) {
    std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out += "\n  " + std::to_string(pid) + ": " + cmdline;
  }
  return out;
}

// World: one user's machine for the four programs: a stand-in model server, a home folder
// holding each program's settings pointed at it (telemetry and updates off where a setting
// exists), work folders, and the fabric setting of fabric_user_env. Every process started
// with its environment carries a marker, by which the processes left behind are found; the
// World kills what is left when it goes.
class World {
 public:
  World(fs::path dir, const FabricPki& pki)
      : dir_(std::move(dir)), model_(dir_ / "model"), marker_(dir_.string()) {
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".config" / "opencode");
    fs::create_directories(dir_ / "profiles");
    write_text(home_ / ".codex" / "config.toml",
               "model = \"stand-in\"\n"
               "model_provider = \"stand-in\"\n"
               "[model_providers.stand-in]\n"
               "name = \"stand-in\"\n"
               "base_url = \"" +
                   model_.url() +
                   "/v1\"\n"
                   "env_key = \"STAND_IN_API_KEY\"\n"
                   "wire_api = \"responses\"\n"
                   "request_max_retries = 0\n"
                   "stream_max_retries = 0\n"
                   "[analytics]\n"
                   "enabled = false\n");
    const json opencode = {
        {"$schema", "https://opencode.ai/config.json"},
        {"autoupdate", false},
        {"share", "disabled"},
        {"model", "stand-in/stand-in"},
        {"small_model", "stand-in/stand-in"},
        {"provider",
         {{"stand-in",
           {{"npm", "@ai-sdk/openai-compatible"},
            {"name", "stand-in"},
            {"options", {{"baseURL", model_.url() + "/v1"}, {"apiKey", kApiKey}}},
            {"models", {{"stand-in", {{"name", "stand-in"}}}}}}}}}};
    write_text(home_ / ".config" / "opencode" / "opencode.json", opencode.dump(2));
    {
      // The PKI makes each client certificate from files of its own folder, one at a time.
      static std::mutex pki_files;
      std::lock_guard lock(pki_files);
      // The profiles folder (PARLANX_PROFILES_DIR) is the World's own, empty: no profile of the
      // user's replaces a built-in one.
      env_ =
          fabric_user_env(pki, dir_ / "tmp", kSeed,
                          {"avatar", "coordinator", "claude-code", "codex", "opencode", "copilot"},
                          dir_ / "profiles");
    }
    const char* path = std::getenv("PATH");
    const std::string key(kApiKey);
    // Each program reads its settings from this home and reaches only the stand-in model, with
    // telemetry and updates off; a variable of the user's that would give a program other keys,
    // arguments or settings is removed.
    const std::vector<EnvChange> agents = {
        {"PATH", bin_dir() + ":" + (path ? path : "/usr/bin:/bin")},
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
        {"XDG_STATE_HOME", (home_ / ".local" / "state").string()},
        {"XDG_CACHE_HOME", (home_ / ".cache").string()},
        {"PARLANX_AGENTS_RUN", marker_},
        // claude
        {"ANTHROPIC_BASE_URL", model_.url()},
        {"ANTHROPIC_API_KEY", key},
        {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"DISABLE_AUTOUPDATER", "1"},
        {"DISABLE_TELEMETRY", "1"},
        {"DISABLE_ERROR_REPORTING", "1"},
        // codex
        {"CODEX_HOME", (home_ / ".codex").string()},
        {"STAND_IN_API_KEY", key},
        {"CODEX_ARGS", std::nullopt},
        {"OPENAI_API_KEY", std::nullopt},
        // opencode
        {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
        {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
        {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "1"},
        {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
        {"OPENCODE_ARGS", std::nullopt},
        {"OPENCODE_CONFIG", std::nullopt},
        // copilot
        {"COPILOT_OFFLINE", "true"},
        {"COPILOT_AUTO_UPDATE", "false"},
        {"COPILOT_PROVIDER_BASE_URL", model_.url() + "/v1"},
        {"COPILOT_PROVIDER_API_KEY", key},
        {"COPILOT_MODEL", "stand-in"},
        {"COPILOT_HOME", std::nullopt},
        {"GH_TOKEN", std::nullopt},
        {"GITHUB_TOKEN", std::nullopt},
        {"COPILOT_GITHUB_TOKEN", std::nullopt},
    };
    env_.insert(env_.end(), agents.begin(), agents.end());
  }
  ~World() {
    for (pid_t pid : processes_marked(marker_)) ::kill(pid, SIGKILL);
  }

  ModelServer& model() { return model_; }
  const std::string& marker() const { return marker_; }

  // workdir: the work folder `name`, made on first use.
  fs::path workdir(const std::string& name) const {
    const fs::path wd = dir_ / "work" / name;
    fs::create_directories(wd);
    return wd;
  }

  // command: a program of this machine; a bare name is one of the four programs.
  ProcessOptions command(std::vector<std::string> argv, const fs::path& cwd,
                         std::vector<EnvChange> more = {}) const {
    if (argv[0].find('/') == std::string::npos) argv[0] = bin_dir() + "/" + argv[0];
    std::vector<EnvChange> env = env_;
    // PWD as a shell sets it for a program it starts in `cwd`: opencode takes its project (and
    // so the conversation it continues) from PWD, not from the directory it runs in.
    env.emplace_back("PWD", cwd.string());
    env.insert(env.end(), more.begin(), more.end());
    return ProcessOptions{.argv = std::move(argv), .env = std::move(env), .cwd = cwd};
  }
  ProcessOptions parlanx(std::vector<std::string> args, std::vector<EnvChange> more = {}) const {
    args.insert(args.begin(), kParlanx);
    return command(std::move(args), dir_, std::move(more));
  }
  RunResult run(std::vector<std::string> args, std::vector<EnvChange> more = {}) const {
    return run_to_end(parlanx(std::move(args), std::move(more)), kCommandTimeout);
  }

  // talk: the program of `profile` run by hand in `wd` with `prompt`, as its user would.
  RunResult talk(const std::string& profile, const fs::path& wd, const std::string& prompt) const {
    std::vector<std::string> argv;
    if (profile == "claude-code") argv = {"claude", "--print", "--", prompt};
    if (profile == "codex")
      argv = {"codex", "exec", "--skip-git-repo-check",
              "--dangerously-bypass-approvals-and-sandbox", prompt};
    if (profile == "opencode") argv = {"opencode", "run", prompt};
    if (profile == "copilot") argv = {"copilot", "--prompt", prompt, "--allow-all-tools"};
    return run_to_end(command(std::move(argv), wd), kCommandTimeout);
  }

  // serve: `parlanx register` of `profile` in its work folder, on the fabric at `node` when
  // given and on the JSON-RPC binding on loopback; `jsonrpc` gets the address it announced.
  std::unique_ptr<Process> serve(const std::string& profile, const std::string& node,
                                 std::string* jsonrpc) const {
    std::vector<std::string> args = {kParlanx,       "register",    "--tool",        profile,
                                     "--a2a-listen", "127.0.0.1:0", "--a2a-binding", "jsonrpc"};
    if (!node.empty()) {
      args.push_back("--kova-endpoint");
      args.push_back(node);
    }
    auto listener = std::make_unique<Process>(command(std::move(args), workdir(profile)));
    const auto ready =
        listener->wait_for("[parlanx] ready \u2014 A2A JSONRPC on http://", kStartTimeout);
    EXPECT_TRUE(ready) << listener->transcript();
    if (ready) *jsonrpc = ready->substr(ready->rfind('/') + 1);
    if (!node.empty()) {
      EXPECT_TRUE(listener->wait_for("[parlanx] ready \u2014 listening on ", kStartTimeout))
          << listener->transcript();
    }
    return listener;
  }

  // delegate: `parlanx delegate` of `prompt` to `profile` served on JSON-RPC at `jsonrpc`.
  RunResult delegate(const std::string& profile, const std::string& jsonrpc,
                     const std::string& prompt) const {
    return run({"delegate", "--to", profile, "--a2a-url", "jsonrpc://" + jsonrpc, prompt});
  }

  // packet: a context packet file from an earlier agent holding `files` (path, content).
  fs::path packet(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& files) const {
    json list = json::array();
    for (const auto& [path, content] : files)
      list.push_back({{"path", path}, {"content", content}});
    const json doc = {
        {"id", "5f0c6e1e-8d1f-4a57-9b0a-3f1f2f7c9a11"},
        {"source_agent", "earlier-agent"},
        {"created_at", "1800000000"},
        {"conversation",
         json::array({{{"role", "assistant"}, {"content", "Goal: finish the parser."}}})},
        {"code_context",
         {{"files", list},
          {"git_diff", nullptr},
          {"active_file", nullptr},
          {"project_root", nullptr}}},
        {"artifacts", json::array()}};
    const fs::path file = dir_ / (name + ".json");
    write_text(file, doc.dump());
    return file;
  }

 private:
  fs::path dir_;
  fs::path home_;
  ModelServer model_;
  std::string marker_;
  std::vector<EnvChange> env_;
};

class RealAgents : public ::testing::Test {
 protected:
  fs::path place(const std::string& name) const { return dir_.path() / name; }

  net::testing::TempDir dir_;
  FabricPki pki_{dir_.path() / "pki"};
};

// delegated: the answer `delegate` printed, as it came back.
std::string delegated(const RunResult& r) {
  const auto head = r.output.find("ms):\n");
  if (head == std::string::npos) return {};
  std::string answer = r.output.substr(head + 5);
  if (answer.ends_with('\n')) answer.pop_back();
  return answer;
}

// stop: Ctrl-C to a listener, which ends with status 0.
void stop(Process& listener) {
  listener.signal(SIGINT);
  EXPECT_EQ(listener.wait_exit(kStartTimeout), std::optional<int>(0)) << listener.transcript();
}

// What each program prints around an answer when it is not asked for the answer alone.
constexpr std::string_view kChatter[] = {"OpenAI Codex v", "session id:", "tokens used",
                                         "> build \u00b7", "Duration",    "Total usage est"};

void expect_clean_answer(const RunResult& r) {
  EXPECT_FALSE(has_control_bytes(r.output)) << r.output;
  for (auto chatter : kChatter) EXPECT_EQ(r.output.find(chatter), std::string::npos) << r.output;
}

// A program that is missing fails the suite.
TEST_F(RealAgents, EveryProgramIsInstalled) {
  for (const auto& p : programs()) {
    SCOPED_TRACE(p.bin);
    const fs::path bin = fs::path(bin_dir()) / p.bin;
    ASSERT_TRUE(fs::exists(bin)) << bin << " is missing: run scripts/install-deps.sh";
    const RunResult r = run_to_end({.argv = {bin.string(), "--version"}}, 60s);
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

// `handoff` between every pair: the snapshot summarises what the user did in the source
// program before (its most recent conversation in that folder), and the destination's model
// sees the summary in a conversation the user can continue. claude keeps its own system
// prompt beside the hand-off text; copilot, which has no system option, gets it in its prompt;
// codex keeps the conversation, so `codex exec resume --last` finds it.
TEST_F(RealAgents, HandoffBetweenEveryPair) {
  std::vector<std::function<void()>> jobs;
  for (const auto& from : programs())
    for (const auto& to : programs()) {
      if (from.profile == to.profile) continue;
      jobs.push_back([&, from, to] {
        SCOPED_TRACE(from.profile + " -> " + to.profile);
        World world(place(from.profile + "-to-" + to.profile), pki_);
        const std::string summary = "Goal: port the parser of " + from.profile +
                                    ".\nDone: the tokenizer.\nLeft: the grammar.";
        world.model().script(
            json::array({{{"match", kSnapshotPrompt}, {"reply", summary}},
                         {{"match", kAckPrompt}, {"reply", "Ready to continue."}},
                         {{"match", "code word"}, {"reply", "Noted: tangerine."}}}),
            "Here is what I received.");
        const fs::path src = world.workdir("src");
        const fs::path dst = world.workdir("dst");
        const RunResult before = world.talk(from.profile, src, "Remember the code word tangerine.");
        ASSERT_EQ(before.status, 0) << before.output;

        const RunResult r = world.run({"handoff", "--from", from.profile + ":" + src.string(),
                                       "--to", to.profile + ":" + dst.string()});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Context successfully handed off to '" + to.profile + "'."),
                  std::string::npos)
            << r.output;

        const auto snapshots = world.model().turns_with(kSnapshotPrompt);
        ASSERT_EQ(snapshots.size(), 1u);
        EXPECT_NE(all_text(snapshots[0]).find("Remember the code word tangerine."),
                  std::string::npos)
            << "the snapshot did not continue the user's conversation: " << snapshots[0].dump();

        const std::string opening =
            "You are continuing a coding session originally started in " + from.profile + ".";
        std::vector<json> injects;
        for (auto& t : world.model().turns())
          if (all_text(t).find(opening) != std::string::npos) injects.push_back(t);
        ASSERT_EQ(injects.size(), 1u) << "the destination's model never saw the hand-off";
        const json& inject = injects[0];
        EXPECT_NE(all_text(inject).find(summary), std::string::npos) << inject.dump();
        // The summary once, and the folder the work is in.
        EXPECT_EQ(occurrences(all_text(inject), summary), 1u) << inject.dump();
        EXPECT_NE(all_text(inject).find(src.string()), std::string::npos) << inject.dump();
        const std::string system = inject.value("system", "");
        if (to.profile == "claude-code") {
          EXPECT_NE(system.find(opening), std::string::npos) << system;
          EXPECT_GT(system.size(), 3000u) << "claude's own system prompt is gone: " << system;
        }
        if (to.profile == "copilot") {
          EXPECT_NE(inject.value("last_user", "").find(summary), std::string::npos)
              << inject.dump();
        }
        if (to.profile == "codex") {
          const RunResult resumed =
              run_to_end(world.command({"codex", "exec", "resume", "--last",
                                        "--skip-git-repo-check", "What did you receive?"},
                                       dst),
                         kCommandTimeout);
          EXPECT_EQ(resumed.status, 0) << resumed.output;
          const auto later = world.model().turns_with("What did you receive?");
          ASSERT_EQ(later.size(), 1u);
          EXPECT_NE(all_text(later[0]).find(summary), std::string::npos)
              << "codex resumed a conversation without the hand-off: " << later[0].dump();
        }
      });
    }
  in_parallel(std::move(jobs));
}

// Each program answers exactly as its model said, through `register` + `delegate` over the
// fabric and over the JSON-RPC binding: the lines a profile's result rule looks for ("--------"
// for codex, lines beginning "Changes" for copilot) are part of the answer, since each program
// now writes only the answer on standard output. A prompt that begins with "-" (a Markdown
// list) reaches the model as it is, also as the head of a long claude prompt. A hand-off into
// a served agent carries the summary once and the work folder.
TEST_F(RealAgents, RegisterAndDelegateToEachOverTheFabricAndJsonRpc) {
  World world(place("delegate"), pki_);
  const std::map<std::string, std::string> answers = {
      {"claude-code", "Plan:\n  1. read the grammar\n  2. write the parser"},
      {"codex", "The parser is done.\n--------\nAll tests pass."},
      {"opencode", "Two steps:\n- the tokenizer\n- the grammar"},
      {"copilot", "I updated the parser.\nChanges to review: parser.cc\nChanges are small."},
  };
  json rules = json::array();
  for (const auto& [profile, answer] : answers)
    rules.push_back({{"match", "task for " + profile}, {"reply", answer}});
  rules.push_back({{"match", "- a Markdown list"}, {"reply", "list received"}});
  rules.push_back({{"match", kSnapshotPrompt}, {"reply", kHandedOffSummary}});
  world.model().script(rules);

  FabricNode node(kFabricNode, pki_, place("node"), "agents-node");
  ASSERT_TRUE(node.start());
  std::map<std::string, std::unique_ptr<Process>> listeners;
  std::map<std::string, std::string> jsonrpc;
  for (const auto& p : programs())
    listeners[p.profile] = world.serve(p.profile, node.address(), &jsonrpc[p.profile]);

  std::vector<std::function<void()>> jobs;
  for (const auto& p : programs())
    jobs.push_back([&, profile = p.profile] {
      SCOPED_TRACE(profile);
      const std::string& answer = answers.at(profile);
      const struct {
        const char* how;
        std::vector<std::string> locator;
      } kWays[] = {{"fabric", {}}, {"jsonrpc", {"--a2a-url", "jsonrpc://" + jsonrpc.at(profile)}}};
      for (const auto& way : kWays) {
        SCOPED_TRACE(way.how);
        std::vector<std::string> args = {"delegate", "--to", profile};
        args.insert(args.end(), way.locator.begin(), way.locator.end());
        args.push_back(std::string("task for ") + profile + " over " + way.how);
        const RunResult r = world.run(args);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(delegated(r), answer) << r.output;
        expect_clean_answer(r);
      }
      const std::string list = "- a Markdown list for " + profile + "\n- of two items";
      const RunResult r = world.run({"delegate", "--to", profile, "--a2a-url",
                                     "jsonrpc://" + jsonrpc.at(profile), "--", list});
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_EQ(delegated(r), "list received") << r.output;
      const auto seen = world.model().turns_with(list);
      EXPECT_EQ(seen.size(), 1u) << "the list never reached the model as it was";
    });
  in_parallel(std::move(jobs));

  // A long claude prompt whose head (the part before its first blank line within 512 bytes)
  // begins with "-".
  std::string long_list;
  for (int i = 0; i < 40; ++i)
    long_list += "- a Markdown list item number " + std::to_string(i) + "\n";
  long_list += "\nand a closing paragraph after it.";
  const RunResult r = world.run({"delegate", "--to", "claude-code", "--a2a-url",
                                 "jsonrpc://" + jsonrpc.at("claude-code"), "--", long_list});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(delegated(r), "list received") << r.output;

  // A hand-off into an agent served on the fabric: its model gets the summary once, and the
  // folder the work is in.
  const fs::path src = world.workdir("handoff-src");
  const RunResult h = world.run({"handoff", "--from", "codex:" + src.string(), "--to",
                                 "kova:claude-code", "--kova-endpoint", node.address()});
  EXPECT_EQ(h.status, 0) << h.output;
  const auto received = world.model().turns_with("You are continuing a coding session from codex");
  ASSERT_EQ(received.size(), 1u) << h.output;
  EXPECT_EQ(occurrences(all_text(received[0]), kHandedOffSummary), 1u) << received[0].dump();
  EXPECT_NE(all_text(received[0]).find(src.string()), std::string::npos) << received[0].dump();

  for (auto& [profile, listener] : listeners) {
    SCOPED_TRACE(profile);
    listener->signal(SIGINT);
    EXPECT_EQ(listener->wait_exit(kStartTimeout), std::optional<int>(0)) << listener->transcript();
  }
  EXPECT_TRUE(gone_within(world.marker(), kGone)) << describe(processes_marked(world.marker()));
  EXPECT_TRUE(node.stop());
}

// One coordination round among claude, codex and opencode run locally: each proposal and
// each vote comes back exactly, and claude's vote continues the conversation of its proposal
// (one run per call, no second conversation).
TEST_F(RealAgents, CoordinateOneRoundWithThreeAgents) {
  World world(place("coordinate"), pki_);
  const std::map<std::string, std::string> proposals = {
      {"anthropic", "int main() { return 1; }"},
      {"responses", "int main() {\n--------\n  return 2;\n}"},
      {"chat", "int main() { return 3; }\n// three"},
  };
  json rules =
      json::array({{{"match", "Review these proposed implementations"}, {"reply", "codex"}}});
  for (const auto& [api, text] : proposals)
    rules.push_back({{"match", "Epoch 0. Goal:"}, {"api", api}, {"reply", text}});
  world.model().script(rules);
  const RunResult r =
      world.run({"coordinate", "--goal", "write a main function", "--max-rounds", "1", "--agents",
                 "claude-code:" + world.workdir("claude").string() +
                     ",codex:" + world.workdir("codex").string() +
                     ",opencode:" + world.workdir("opencode").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  const struct {
    const char* agent;
    const char* api;
  } kAgents[] = {{"claude-code", "anthropic"}, {"codex", "responses"}, {"opencode", "chat"}};
  for (const auto& a : kAgents) {
    SCOPED_TRACE(a.agent);
    EXPECT_NE(r.output.find(std::string("  [") + a.agent + "] proposed " +
                            std::to_string(proposals.at(a.api).size()) + " bytes\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(std::string("  [") + a.agent + "] endorses 'codex'\n"),
              std::string::npos)
        << r.output;
  }
  EXPECT_NE(r.output.find("Finalized at epoch 0"), std::string::npos) << r.output;
  EXPECT_FALSE(has_control_bytes(r.output)) << r.output;

  std::vector<json> claude;
  for (auto& t : world.model().turns())
    if (t.value("api", "") == "anthropic") claude.push_back(t);
  ASSERT_EQ(claude.size(), 2u) << "claude ran once per call: proposal and vote";
  const auto& vote = claude[1];
  bool continued = false;
  for (const auto& m : vote.value("messages", json::array()))
    continued |= m.value("role", "") == "assistant" &&
                 m.value("text", "").find(proposals.at("anthropic")) != std::string::npos;
  EXPECT_TRUE(continued) << "claude's vote ran in a new conversation: " << vote.dump();
}

// Data piped into parlanx is not the agents' input, and an input left open stalls nothing.
TEST_F(RealAgents, AnOpenStandardInputIsNotTheAgents) {
  std::vector<std::function<void()>> jobs;
  for (const auto& p : programs())
    jobs.push_back([&, profile = p.profile] {
      SCOPED_TRACE(profile);
      World world(place("stdin-" + profile), pki_);
      world.model().script(json::array(), "Ready to continue.");
      ProcessOptions options =
          world.parlanx({"handoff", "--from", "unused", "--from-file",
                         world.packet("small", {{"a.txt", "one line"}}).string(), "--to",
                         profile + ":" + world.workdir("dst").string()});
      options.stdin_text = "PIPED INTO PARLANX\n";
      options.keep_stdin_open = true;
      const RunResult r = run_to_end(std::move(options), 90s);
      EXPECT_EQ(r.status, 0) << r.output;
      for (const auto& request : world.model().requests())
        EXPECT_EQ(all_text(request).find("PIPED INTO PARLANX"), std::string::npos)
            << request.dump();
    });
  in_parallel(std::move(jobs));
}

// A context holding one 144 KB file, more than one program argument may hold, reaches each
// agent: in the request itself, or in a file of the work folder that the prompt names.
TEST_F(RealAgents, AContextLargerThanOneArgumentReachesEachAgent) {
  std::string big;
  for (int i = 0; big.size() < 144 * 1024; ++i)
    big += "line " + std::to_string(i) + " of the big file\n";
  big += "LAST LINE OF THE BIG FILE\n";
  std::vector<std::function<void()>> jobs;
  for (const auto& p : programs())
    jobs.push_back([&, profile = p.profile] {
      SCOPED_TRACE(profile);
      World world(place("big-" + profile), pki_);
      world.model().script(json::array(), "Ready to continue.");
      const fs::path dst = world.workdir("dst");
      const RunResult r = world.run({"handoff", "--from", "unused", "--from-file",
                                     world.packet("big", {{"big.txt", big}}).string(), "--to",
                                     profile + ":" + dst.string()});
      ASSERT_EQ(r.status, 0) << r.output;
      bool arrived = false;
      for (const auto& t : world.model().turns()) {
        const std::string text = all_text(t);
        if (text.find("LAST LINE OF THE BIG FILE") != std::string::npos) arrived = true;
        for (const auto& entry : fs::recursive_directory_iterator(dst))
          if (entry.is_regular_file() &&
              text.find(entry.path().filename().string()) != std::string::npos &&
              read_text(entry.path()).find("LAST LINE OF THE BIG FILE") != std::string::npos)
            arrived = true;
      }
      EXPECT_TRUE(arrived) << "the big file never reached the model";
    });
  in_parallel(std::move(jobs));
}

// SIGTERM or SIGINT to parlanx while its agent runs (the model never answers) ends every
// process of the agent within 5 s, the npm launcher of codex and the native codex it starts
// alike.
TEST_F(RealAgents, NoAgentOutlivesParlanx) {
  const struct {
    const char* profile;
    int signal;
  } kCases[] = {{"codex", SIGTERM},
                {"codex", SIGINT},
                {"claude-code", SIGTERM},
                {"opencode", SIGINT},
                {"copilot", SIGTERM}};
  std::vector<std::function<void()>> jobs;
  for (const auto& c : kCases)
    jobs.push_back([&, c] {
      SCOPED_TRACE(std::string(c.profile) + (c.signal == SIGTERM ? " SIGTERM" : " SIGINT"));
      World world(place(std::string("signal-") + c.profile + std::to_string(c.signal)), pki_);
      world.model().script(json::array({{{"hang", true}}}));
      Process parlanx(
          world.parlanx({"handoff", "--from", "unused", "--from-file",
                         world.packet("small", {{"a.txt", "one line"}}).string(), "--to",
                         std::string(c.profile) + ":" + world.workdir("dst").string()}));
      ASSERT_TRUE(world.model().wait_for_turn(kCommandTimeout, parlanx.pid()))
          << parlanx.transcript();
      parlanx.signal(c.signal);
      EXPECT_TRUE(parlanx.wait_exit(kGone)) << parlanx.transcript();
      EXPECT_TRUE(gone_within(world.marker(), kGone)) << describe(processes_marked(world.marker()));
    });
  in_parallel(std::move(jobs));
}

// Ctrl-C or SIGTERM to a listener while a delegated codex task runs lets the task run for the
// grace, then cancels it: the listener and every process of the agent end; a second Ctrl-C
// during the grace ends them at once.
TEST_F(RealAgents, NoAgentOutlivesAListener) {
  const struct {
    const char* how;
    std::vector<int> signals;
    std::chrono::milliseconds within;
  } kCases[] = {{"Ctrl-C", {SIGINT}, kListenerGrace + kGone},
                {"SIGTERM", {SIGTERM}, kListenerGrace + kGone},
                {"Ctrl-C twice", {SIGINT, SIGINT}, kGone}};
  std::vector<std::function<void()>> jobs;
  for (const auto& c : kCases)
    jobs.push_back([&, c] {
      SCOPED_TRACE(c.how);
      std::string name = std::string("listener-") + c.how;
      std::replace(name.begin(), name.end(), ' ', '-');
      World world(place(name), pki_);
      world.model().script(json::array({{{"hang", true}}}));
      std::string jsonrpc;
      auto listener = world.serve("codex", "", &jsonrpc);
      ASSERT_FALSE(jsonrpc.empty());
      Process caller(world.parlanx({"delegate", "--to", "codex", "--a2a-url",
                                    "jsonrpc://" + jsonrpc, "a task that never ends"}));
      ASSERT_TRUE(world.model().wait_for_turn(kCommandTimeout, caller.pid()))
          << listener->transcript() << caller.transcript();
      listener->signal(c.signals[0]);
      for (std::size_t i = 1; i < c.signals.size(); ++i) {
        // The next signal once the listener has taken the first.
        ASSERT_TRUE(listener->wait_for("[parlanx] letting running tasks finish", kStartTimeout))
            << listener->transcript();
        listener->signal(c.signals[i]);
      }
      EXPECT_TRUE(listener->wait_exit(c.within)) << listener->transcript();
      EXPECT_TRUE(gone_within(world.marker(), kGone)) << describe(processes_marked(world.marker()));
    });
  in_parallel(std::move(jobs));
}

// A delegated task whose agent fails (the model refuses the key) ends `delegate` with the
// cause: the last lines, which say what failed, without the agent's colours; codex's banner of
// twenty lines before them is left out.
TEST_F(RealAgents, AFailedTaskShowsItsCauseWithoutControlBytes) {
  World world(place("failure"), pki_);
  world.model().script(json::array({{{"status", 401}}}));
  const struct {
    const char* profile;
    const char* cause;
  } kCases[] = {{"codex", "401 Unauthorized"}, {"opencode", "Error: invalid api key"}};
  std::vector<std::function<void()>> jobs;
  for (const auto& c : kCases)
    jobs.push_back([&, c] {
      SCOPED_TRACE(c.profile);
      std::string jsonrpc;
      auto listener = world.serve(c.profile, "", &jsonrpc);
      ASSERT_FALSE(jsonrpc.empty());
      const RunResult r = world.run({"delegate", "--to", c.profile, "--a2a-url",
                                     "jsonrpc://" + jsonrpc, "a task that fails"});
      EXPECT_NE(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(c.cause), std::string::npos) << r.output;
      EXPECT_FALSE(has_control_bytes(r.output)) << r.output;
      // The agent's colours are dropped, not shown as text.
      EXPECT_EQ(r.output.find("[0m"), std::string::npos) << r.output;
      for (auto banner : {"OpenAI Codex v", "workdir:", "reasoning effort:"})
        EXPECT_EQ(r.output.find(banner), std::string::npos) << r.output;
      listener->signal(SIGINT);
      EXPECT_EQ(listener->wait_exit(kStartTimeout), std::optional<int>(0))
          << listener->transcript();
    });
  in_parallel(std::move(jobs));
}

// An agent whose program is not installed is refused before anything is served or recorded:
// `register` ends with an error naming the program and the npm package that installs it, and
// `list --local` does not list the agent.
TEST_F(RealAgents, AnAgentWhoseProgramIsMissingIsNotRegistered) {
  World world(place("missing"), pki_);
  const std::vector<EnvChange> no_programs = {{"PATH", world.workdir("no-programs").string()}};
  Process listener(world.parlanx(
      {"register", "--tool", "copilot", "--a2a-listen", "127.0.0.1:0", "--a2a-binding", "jsonrpc"},
      no_programs));
  const auto status = listener.wait_exit(kStartTimeout);
  const RunResult list = world.run({"list", "--local"});
  if (!status) listener.signal(SIGINT);
  EXPECT_EQ(status, std::optional<int>(1)) << listener.transcript();
  EXPECT_NE(listener.transcript().find(
                "error: cannot register 'copilot': the program 'copilot' was not found on PATH; "
                "install it with: npm install -g @github/copilot"),
            std::string::npos)
      << listener.transcript();
  EXPECT_EQ(listener.transcript().find("[parlanx] ready"), std::string::npos)
      << listener.transcript();
  EXPECT_EQ(list.status, 0) << list.output;
  EXPECT_EQ(list.output.find("copilot"), std::string::npos) << list.output;
}

// claude changes files and runs commands in its folder, as root too: asked by the model to Write
// a file and to run a Bash command that makes another, it does both, through `delegate` and in
// a coordination round.
TEST_F(RealAgents, ClaudeWritesFilesAndRunsCommandsInItsFolder) {
  World world(place("claude-tools"), pki_);
  const fs::path served = world.workdir("claude-code");
  const fs::path coordinated = world.workdir("claude-coordinated");
  auto tools = [](const fs::path& wd) {
    return json::array(
        {{{"name", "Write"},
          {"input", {{"file_path", (wd / "notes.txt").string()}, {"content", "the notes\n"}}}},
         {{"name", "Bash"},
          {"input",
           {{"command", "echo ran > '" + (wd / "ran.txt").string() + "'"},
            {"description", "make a file"}}}}});
  };
  world.model().script(json::array(
      {{{"match", "write the notes"}, {"calls", tools(served)}, {"reply", "Both files are made."}},
       {{"match", "Review these proposed implementations"}, {"reply", "claude-code"}},
       {{"match", "Epoch 0. Goal:"},
        {"api", "anthropic"},
        {"calls", tools(coordinated)},
        {"reply", "int main() { return 0; }"}},
       {{"match", "Epoch 0. Goal:"}, {"reply", "int main() { return 1; }"}}}));

  std::string jsonrpc;
  auto listener = world.serve("claude-code", "", &jsonrpc);
  ASSERT_FALSE(jsonrpc.empty());
  const RunResult r = world.delegate("claude-code", jsonrpc, "write the notes");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(delegated(r), "Both files are made.") << r.output;
  EXPECT_EQ(read_text(served / "notes.txt"), "the notes\n");
  EXPECT_EQ(read_text(served / "ran.txt"), "ran\n");
  stop(*listener);

  const RunResult round = world.run(
      {"coordinate", "--goal", "write a main function", "--max-rounds", "1", "--agents",
       "claude-code:" + coordinated.string() + ",codex:" + world.workdir("codex").string()});
  EXPECT_EQ(round.status, 0) << round.output;
  EXPECT_NE(round.output.find("  [claude-code] proposed 24 bytes\n"), std::string::npos)
      << round.output;
  EXPECT_EQ(read_text(coordinated / "notes.txt"), "the notes\n");
  EXPECT_EQ(read_text(coordinated / "ran.txt"), "ran\n");
}

// A copilot run whose model fails ends with an exit code other than 0 after printing a retry
// notice on its standard output: it is a failure, with copilot's account of the cause, in a
// hand-off, a delegated task and a coordination round alike.
TEST_F(RealAgents, AFailedCopilotRunIsAFailure) {
  const struct {
    const char* name;
    int status;
  } kCases[] = {{"handoff", 401}, {"delegate", 500}, {"coordinate", 401}};
  std::vector<std::function<void()>> jobs;
  for (const auto& c : kCases)
    jobs.push_back([&, c] {
      SCOPED_TRACE(c.name);
      World world(place(std::string("copilot-fails-") + c.name), pki_);
      // The user's own conversation in the folder succeeds; every later copilot turn fails.
      world.model().script(
          json::array({{{"match", "code word"}, {"reply", "Noted."}},
                       {{"system", "GitHub Copilot CLI"}, {"status", c.status}},
                       {{"match", "Review these proposed implementations"}, {"reply", "codex"}}}),
          "int main() { return 0; }");
      const std::string cause = c.status == 401 ? "(HTTP 401)" : "Last error: 500";
      const std::string notice = "Request failed due to a transient API error";
      const std::string name = c.name;
      if (name == "handoff") {
        ASSERT_EQ(
            world.talk("copilot", world.workdir("src"), "Remember the code word kiwi.").status, 0);
        const RunResult r =
            world.run({"handoff", "--from", "copilot:" + world.workdir("src").string(), "--to",
                       "codex:" + world.workdir("dst").string()});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(r.output.find("successfully handed off"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("error: subprocess error: copilot exited with exit code: 1:"),
                  std::string::npos)
            << r.output;
        EXPECT_NE(r.output.find(cause), std::string::npos) << r.output;
      } else if (name == "delegate") {
        std::string jsonrpc;
        auto listener = world.serve("copilot", "", &jsonrpc);
        ASSERT_FALSE(jsonrpc.empty());
        const RunResult r = world.delegate("copilot", jsonrpc, "a task");
        EXPECT_NE(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(cause), std::string::npos) << r.output;
        EXPECT_EQ(delegated(r).find(notice), std::string::npos) << r.output;
        stop(*listener);
      } else {
        const RunResult r = world.run({"coordinate", "--goal", "write a main function",
                                       "--max-rounds", "1", "--agents",
                                       "copilot:" + world.workdir("copilot").string() +
                                           ",codex:" + world.workdir("codex").string()});
        EXPECT_NE(r.output.find("  [copilot] proposal failed: "), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("  [copilot] proposed "), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("  [copilot] endorses"), std::string::npos) << r.output;
      }
    });
  in_parallel(std::move(jobs));
}

// copilot's continue flag resumes its most recent conversation anywhere on the machine: a
// hand-off from folder Y summarises Y's conversation, not the later one of folder X, and a
// hand-off from a folder where copilot has none says so.
TEST_F(RealAgents, ACopilotSnapshotTakesOnlyItsFolderConversation) {
  World world(place("copilot-folders"), pki_);
  world.model().script(json::array({{{"match", kSnapshotPrompt}, {"reply", "The summary."}},
                                    {{"match", kAckPrompt}, {"reply", "Ready to continue."}},
                                    {{"match", "code word"}, {"reply", "Noted."}}}));
  const fs::path x = world.workdir("project-x"), y = world.workdir("project-y");
  ASSERT_EQ(world.talk("copilot", y, "Remember the code word tangerine.").status, 0);
  ASSERT_EQ(world.talk("copilot", x, "Remember the code word papaya.").status, 0);

  const RunResult r = world.run({"handoff", "--from", "copilot:" + y.string(), "--to",
                                 "codex:" + world.workdir("dst").string()});
  ASSERT_EQ(r.status, 0) << r.output;
  const auto snapshots = world.model().turns_with(kSnapshotPrompt);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_NE(all_text(snapshots[0]).find("tangerine"), std::string::npos) << snapshots[0].dump();
  EXPECT_EQ(all_text(snapshots[0]).find("papaya"), std::string::npos) << snapshots[0].dump();

  const fs::path z = world.workdir("project-z"), saved = world.workdir("saved") / "p.json";
  const RunResult none =
      world.run({"handoff", "--from", "copilot:" + z.string(), "--save", saved.string(), "--to",
                 "codex:" + world.workdir("dst2").string()});
  ASSERT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(world.model().turns_with(kSnapshotPrompt).size(), 1u) << "copilot ran for folder Z";
  const json packet = json::parse(read_text(saved));
  EXPECT_EQ(packet["conversation"][0]["content"],
            "There is no earlier conversation of copilot in " + z.string() + " to hand off.");
}

// An answer of 1 MiB comes back from each program exactly, through `delegate` over the
// JSON-RPC binding (opencode exits before a pipe has taken all it wrote).
TEST_F(RealAgents, ALongAnswerComesBackWhole) {
  World world(place("long-answer"), pki_);
  const std::string line = std::string(63, 'a') + "\n";
  const std::string end = std::string(63, 'z') + ".";
  const std::size_t lines = 1024 * 1024 / line.size() - 1;
  world.model().script(json::array(
      {{{"match", "the long answer"}, {"reply", line}, {"repeat", lines}, {"end", end}}}));
  std::string answer;
  for (std::size_t i = 0; i < lines; ++i) answer += line;
  answer += end;
  ASSERT_EQ(answer.size(), 1024u * 1024u);
  std::vector<std::function<void()>> jobs;
  for (const auto& p : programs())
    jobs.push_back(
        [&, profile = p.profile] {
          SCOPED_TRACE(profile);
          std::string jsonrpc;
          auto listener = world.serve(profile, "", &jsonrpc);
          ASSERT_FALSE(jsonrpc.empty());
          const RunResult r = world.delegate(profile, jsonrpc, "the long answer of " + profile);
          EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
          const std::string got = delegated(r);
          EXPECT_EQ(got.size(), answer.size());
          EXPECT_TRUE(got == answer)
              << "the answer differs from byte "
              << std::mismatch(got.begin(), got.end(), answer.begin(), answer.end()).first -
                     got.begin();
          stop(*listener);
        });
  in_parallel(std::move(jobs));
}

// A prompt reaches opencode's model exactly as it was given, quotes and blanks included.
TEST_F(RealAgents, APromptReachesOpencodeAsItIs) {
  World world(place("opencode-prompt"), pki_);
  world.model().script(json::array(), "Done.");
  const std::string prompt = "replace \"foo\" with \"bar\" in 'a b.txt'";
  std::string jsonrpc;
  auto listener = world.serve("opencode", "", &jsonrpc);
  ASSERT_FALSE(jsonrpc.empty());
  const RunResult d = world.delegate("opencode", jsonrpc, prompt);
  EXPECT_EQ(d.status, 0) << d.output;
  EXPECT_EQ(delegated(d), "Done.") << d.output;
  const auto turns = world.model().turns();
  ASSERT_FALSE(turns.empty());
  EXPECT_EQ(turns.back().value("last_user", ""), prompt) << turns.back().dump();
  stop(*listener);
}

// A hand-off whose agent cannot run says what is missing before it says anything is connected:
// a program that is not installed is named with its npm package, a missing work folder as such.
TEST_F(RealAgents, AHandoffNamesWhatIsMissing) {
  World world(place("handoff-missing"), pki_);
  const std::vector<EnvChange> no_programs = {{"PATH", world.workdir("no-programs").string()}};
  const RunResult r = world.run({"handoff", "--from", "copilot:" + world.workdir("src").string(),
                                 "--to", "codex:" + world.workdir("dst").string()},
                                no_programs);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(r.output.find("connected"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("error: subprocess error: the program 'copilot' was not found on PATH; "
                          "install it with: npm install -g @github/copilot"),
            std::string::npos)
      << r.output;

  const fs::path gone = world.workdir("src").parent_path() / "no such folder";
  const RunResult folder = world.run({"handoff", "--from", "codex:" + gone.string(), "--to",
                                      "claude-code:" + world.workdir("dst").string()});
  EXPECT_EQ(folder.status, 1) << folder.output;
  EXPECT_EQ(folder.output.find("connected"), std::string::npos) << folder.output;
  EXPECT_NE(folder.output.find("the work folder " + gone.string() + " does not exist"),
            std::string::npos)
      << folder.output;
  EXPECT_EQ(world.model().turns().size(), 0u);
}

}  // namespace
}  // namespace parlanx::e2e
