// The programs end to end, as separate processes on loopback: fabric-node processes serving
// TLS that requires a client certificate, alone and as a mesh of static peers; `parlanx
// register` serving the sample agent on the fabric with DID authentication, and `delegate`,
// `handoff` and `coordinate` reaching it by its `kova:` name or its DID.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/json/document.h"
#include "fabric_harness.h"
#include "korvo_identity/identity.h"
#include "net_test_util.h"
#include "support/process.h"

namespace parlanx::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFabricNode = PARLANX_FABRIC_NODE;
constexpr const char* kParlanx = PARLANX_PROGRAM;
constexpr const char* kAgent = PARLANX_SOURCE_DIR "/examples/stdio_agent.py";
constexpr const char* kProfiles = PARLANX_SOURCE_DIR "/examples/profiles";
constexpr std::string_view kSeed = "fabric end-to-end human seed";
// How long one command may take under the sanitizers on a busy machine.
constexpr std::chrono::milliseconds kCommandTimeout = 180s;

// count_lines: the lines of `text` holding every one of `needles`.
std::size_t count_lines(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::size_t n = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    if (std::all_of(needles.begin(), needles.end(), [&](std::string_view needle) {
          return line.find(needle) != std::string_view::npos;
        }))
      ++n;
    begin = end + 1;
  }
  return n;
}

class FabricNodes : public ::testing::Test {
 protected:
  net::testing::TempDir dir_;
  FabricPki pki_{dir_.path() / "pki"};
};

// A node comes up on a port the system picks, stops cleanly, and comes back on the same port.
TEST_F(FabricNodes, ANodeStartsStopsAndRestartsOnItsPort) {
  FabricNode node(kFabricNode, pki_, dir_.path() / "nodes", "solo");
  ASSERT_TRUE(node.start());
  EXPECT_NE(node.port(), 0);
  const std::uint16_t port = node.port();
  ASSERT_TRUE(node.restart());
  EXPECT_EQ(node.port(), port);
  EXPECT_TRUE(node.stop());
  EXPECT_EQ(count_lines(node.transcript(), {"@@ listening 127.0.0.1:"}), 2u) << node.transcript();
}

// Three nodes of one domain: the node whose id sorts first dials each later one with a client
// certificate naming it, the dialled node admits the link as a peer link, and every node stops
// cleanly. A node restarted on its port is dialled again.
TEST_F(FabricNodes, ThreeNodesMeshAndStopCleanly) {
  auto mesh = start_mesh(kFabricNode, pki_, dir_.path() / "nodes", {"node-a", "node-b", "node-c"});
  ASSERT_EQ(mesh.size(), 3u);
  FabricNode& a = *mesh[0];
  FabricNode& b = *mesh[1];
  FabricNode& c = *mesh[2];
  // Each pair is one peer link, dialled by the node that sorts first.
  const struct {
    FabricNode* dialler;
    FabricNode* dialled;
  } kLinks[] = {{&a, &b}, {&a, &c}, {&b, &c}};
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.dialler->id() + " -> " + link.dialled->id());
    EXPECT_TRUE(
        link.dialler->wait_for("connected to peer peer_id=" + link.dialled->id(), kStartTimeout))
        << link.dialler->transcript();
    EXPECT_TRUE(link.dialled->wait_for("upgrading server-side connection to Peer", kStartTimeout,
                                       link.dialled == &c ? 2 : 1))
        << link.dialled->transcript();
    const std::string ids = "link_id=" + link.dialler->id() + ":" + link.dialled->id();
    EXPECT_EQ(
        count_lines(link.dialled->transcript(), {"upgrading server-side connection to Peer", ids}),
        1u)
        << link.dialled->transcript();
  }
  for (FabricNode* node : {&a, &b, &c}) {
    SCOPED_TRACE(node->id());
    EXPECT_EQ(count_lines(node->transcript(), {"peer upgrade withheld"}), 0u) << node->transcript();
    EXPECT_EQ(count_lines(node->transcript(), {"failed to connect to peer"}), 0u)
        << node->transcript();
  }

  ASSERT_TRUE(c.restart());
  for (FabricNode* dialler : {&a, &b}) {
    SCOPED_TRACE(dialler->id());
    EXPECT_TRUE(dialler->wait_for("connection re-established successfully", kStartTimeout))
        << dialler->transcript();
  }
  // The restarted node admits both links again as peer links.
  EXPECT_TRUE(c.wait_for("upgrading server-side connection to Peer", kStartTimeout, 2))
      << c.transcript();
  for (FabricNode* dialler : {&a, &b})
    EXPECT_EQ(count_lines(c.transcript(), {"upgrading server-side connection to Peer",
                                           "link_id=" + dialler->id() + ":node-c"}),
              2u)
        << c.transcript();

  for (FabricNode* node : {&a, &b, &c}) EXPECT_TRUE(node->stop());
}

// did_of: the DID of `agent` under kSeed, as every parlanx process derives it.
std::string did_of(std::string_view agent) {
  return agent_did(kSeed, agent);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An agent served on the JSON-RPC binding and on the fabric by one `register`, and the
// address its JSON-RPC listener announced.
struct ServedOnBoth {
  std::unique_ptr<Process> listener;
  std::string jsonrpc_address;
};

// Every `parlanx` process of a test shares one user's setting: its private temporary folder
// with the fabric client material, the sandbox variables a listener needs, one human seed, and
// an allow-list naming every agent the tests run (each side checks the other's DID).
class FabricE2e : public FabricNodes {
 protected:
  void SetUp() override {
    tmp_ = dir_.path() / "tmp";
    env_ = fabric_user_env(pki_, tmp_, kSeed,
                           {"avatar", "coordinator", "generic-stdio", "echo-agent"}, kProfiles);
    env_.emplace_back("NO_COLOR", "1");
  }

  ProcessOptions parlanx(std::vector<std::string> args, std::vector<EnvChange> env = {}) const {
    args.insert(args.begin(), kParlanx);
    std::vector<EnvChange> all = env_;
    all.insert(all.end(), env.begin(), env.end());
    return ProcessOptions{.argv = std::move(args), .env = std::move(all), .cwd = dir_.path()};
  }

  // run: a parlanx command to its end.
  RunResult run(std::vector<std::string> args, std::vector<EnvChange> env = {}) const {
    return run_to_end(parlanx(std::move(args), std::move(env)), kCommandTimeout);
  }

  // serve: `parlanx register` serving `tool` on the node at `node_address`, once it is ready.
  // The sample agent answers "<name> heard: <prompt>".
  // `env` goes to the listener's environment.
  std::unique_ptr<Process> serve(const std::string& node_address, const std::string& name,
                                 const std::string& tool = "generic-stdio",
                                 const std::vector<std::string>& more = {},
                                 std::vector<EnvChange> env = {}) {
    std::vector<std::string> args = {"register", "--tool", tool};
    if (tool == "generic-stdio") {
      for (std::string a : {"--command", "python3", "--arg", kAgent, "--arg=--name"})
        args.push_back(a);
      args.push_back("--arg=" + name);
    }
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--kova-endpoint");
    args.push_back(node_address);
    auto listener = std::make_unique<Process>(parlanx(std::move(args), std::move(env)));
    const auto ready = listener->wait_for("[parlanx] ready \u2014 listening on ", kStartTimeout);
    EXPECT_TRUE(ready.has_value()) << listener->transcript();
    if (ready) {
      EXPECT_EQ(*ready, "[parlanx] ready \u2014 listening on vexmar/korvo/" + tool + "-a2a");
    }
    return listener;
  }

  // stop: Ctrl-C to a listener, which must end with status 0.
  static void stop(Process& listener) {
    listener.signal(SIGINT);
    EXPECT_EQ(listener.wait_exit(kStartTimeout), std::optional<int>(0)) << listener.transcript();
    EXPECT_NE(listener.transcript().find("[parlanx] shutting down..."), std::string::npos);
  }

  // start_node_with_agent: one node, and the sample agent "fabric-agent" served on it.
  std::unique_ptr<Process> start_node_with_agent(std::vector<EnvChange> env = {}) {
    node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
    if (!node_->start()) return nullptr;
    return serve(node_->address(), "fabric-agent", "generic-stdio", {}, std::move(env));
  }

  // serve_on_both: one node, and the echo agent of examples/profiles served by one `register`
  // on the JSON-RPC binding (127.0.0.1, a port the system picks) and on the fabric.
  ServedOnBoth serve_on_both() {
    node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
    if (!node_->start()) return {};
    ServedOnBoth served{serve(node_->address(), "", "echo-agent",
                              {"--a2a-listen", "127.0.0.1:0", "--a2a-binding", "jsonrpc"}),
                        ""};
    const auto ready =
        served.listener->wait_for("[parlanx] ready \u2014 A2A JSONRPC on http://", kStartTimeout);
    EXPECT_TRUE(ready) << served.listener->transcript();
    if (!ready) return {};
    served.jsonrpc_address = ready->substr(ready->rfind('/') + 1);
    return served;
  }

  // stop_all: Ctrl-C to each listener, then the node, each of which must end cleanly.
  void stop_all(std::initializer_list<Process*> listeners) {
    for (Process* listener : listeners) stop(*listener);
    if (node_) {
      EXPECT_TRUE(node_->stop());
    }
  }

  fs::path tmp_;
  std::vector<EnvChange> env_;
  std::unique_ptr<FabricNode> node_;
};

// `delegate` reaches an agent served on the fabric by its local name (the record the listener
// wrote) and by its DID with a kova:// locator; the agent's answer comes back to the caller and
// the listener shows the task it ran.
TEST_F(FabricE2e, DelegateReachesAnAgentOnTheFabricByNameAndByDid) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  FabricNode& node = *node_;
  const std::string did = did_of("generic-stdio");
  const struct {
    const char* how;
    std::vector<std::string> args;
  } kCases[] = {
      {"local name", {"delegate", "--to", "generic-stdio", "say hello by name"}},
      {"DID and locator",
       {"delegate", "--to", did, "--a2a-url", "kova://" + node.address(), "say hello by DID"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    const RunResult r = run(c.args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("to 'generic-stdio' (did=" + did + ") via kova://" + node.address()),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Response from 'generic-stdio' ("), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("fabric-agent heard: " + c.args.back()), std::string::npos) << r.output;
    EXPECT_TRUE(listener->wait_for("\u2502  " + c.args.back(), kStartTimeout))
        << listener->transcript();
  }
  stop_all({listener.get()});
}

// A caller whose DID the listener does not list is refused: the listener drops its messages
// unverified, the caller's session never opens, and nothing runs.
TEST_F(FabricE2e, AnUnlistedCallerIsRefused) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  const RunResult r =
      run({"delegate", "--agent-id", "stranger", "--to", "generic-stdio", "run this"},
          {{"KOVA_MEMBER_DIDS", did_of("stranger") + "," + did_of("generic-stdio")},
           {"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("error: failed to send A2A task "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Session handshake failed"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("fabric-agent heard"), std::string::npos) << r.output;
  EXPECT_NE(listener->transcript().find("identity verification failed"), std::string::npos)
      << listener->transcript();
  EXPECT_EQ(listener->transcript().find("run this"), std::string::npos) << listener->transcript();
  stop_all({listener.get()});
}

// `handoff` from an agent on the fabric to a local one (the fabric agent's summary is the
// packet) and from a local agent to the fabric agent (the packet reaches it).
TEST_F(FabricE2e, HandoffToAndFromAnAgentOnTheFabric) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  FabricNode& node = *node_;
  const std::string local = std::string("generic-stdio:python3 ") + kAgent;
  const fs::path packet = dir_.path() / "packet.json";

  const RunResult from =
      run({"handoff", "--from", "kova:generic-stdio", "--to", local + " --name beta", "--save",
           packet.string(), "--kova-endpoint", node.address()});
  ASSERT_EQ(from.status, 0) << from.output;
  EXPECT_NE(from.output.find("Source 'generic-stdio' connected.\n"), std::string::npos)
      << from.output;
  EXPECT_NE(from.output.find("Context successfully handed off to 'generic-stdio'.\n"),
            std::string::npos)
      << from.output;
  EXPECT_NE(read_text(packet).find("fabric-agent heard: "), std::string::npos) << read_text(packet);

  const RunResult to = run({"handoff", "--from", local + " --name alpha", "--to",
                            "kova:generic-stdio", "--kova-endpoint", node.address()});
  ASSERT_EQ(to.status, 0) << to.output;
  EXPECT_NE(to.output.find("Destination 'generic-stdio' connected.\n"), std::string::npos)
      << to.output;
  // The fabric agent is told whose session it continues.
  EXPECT_TRUE(listener->wait_for("You are continuing a coding session from alpha.", kStartTimeout))
      << listener->transcript();
  stop_all({listener.get()});
}

// `coordinate` with two agents on the fabric and one local agent: each fabric agent is asked
// for a proposal and a vote over the fabric, and the run finalizes.
TEST_F(FabricE2e, CoordinateWithTwoFabricAgentsAndALocalOne) {
  auto stdio = start_node_with_agent();
  ASSERT_TRUE(stdio);
  FabricNode& node = *node_;
  auto echo = serve(node.address(), "", "echo-agent");
  const std::string local = std::string("generic-stdio:python3 ") + kAgent + " --name local";
  const RunResult r = run({"coordinate", "--goal", "write one line", "--max-rounds", "1",
                           "--session", "e2e", "--kova-endpoint", node.address(), "--agents",
                           "kova:generic-stdio,kova:echo-agent," + local});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Starting autonomous coordination: 3 agents, quorum=2, max_rounds=1"),
            std::string::npos)
      << r.output;
  for (const char* agent : {"generic-stdio", "echo-agent"}) {
    SCOPED_TRACE(agent);
    EXPECT_NE(r.output.find(std::string("  [") + agent + "] proposed "), std::string::npos)
        << r.output;
    EXPECT_EQ(count_lines(r.output, {"\u250c\u2500 A2A \u2190\u2500 ", agent}), 2u) << r.output;
  }
  EXPECT_NE(r.output.find("  [" + local + "] proposed "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Finalized at epoch 0"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("fabric-agent heard: Epoch 0."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("echo-agent got: Epoch 0."), std::string::npos) << r.output;
  stop_all({stdio.get(), echo.get()});
}

// A caller and an agent on different nodes of a three-node mesh: the agent's name reaches the
// caller's node through the peer links.
TEST_F(FabricE2e, DelegateAcrossAThreeNodeMesh) {
  auto mesh = start_mesh(kFabricNode, pki_, dir_.path() / "nodes", {"node-a", "node-b", "node-c"});
  ASSERT_EQ(mesh.size(), 3u);
  ASSERT_TRUE(mesh[0]->wait_for("connected to peer peer_id=node-c", kStartTimeout));
  ASSERT_TRUE(mesh[1]->wait_for("connected to peer peer_id=node-c", kStartTimeout));
  auto listener = serve(mesh[2]->address(), "far-agent");
  for (FabricNode* caller_node : {mesh[0].get(), mesh[1].get()}) {
    SCOPED_TRACE(caller_node->id());
    const RunResult r = run({"delegate", "--to", did_of("generic-stdio"), "--a2a-url",
                             "kova://" + caller_node->address(), "from " + caller_node->id()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("far-agent heard: from " + caller_node->id()), std::string::npos)
        << r.output;
  }
  stop(*listener);
  for (auto& node : mesh) EXPECT_TRUE(node->stop());
}

// An agent served on the JSON-RPC binding and on the fabric by one `register` is reached over
// each: by DID with a kova:// locator, and by name with the JSON-RPC address it announced.
TEST_F(FabricE2e, AnAgentOnJsonRpcAndTheFabricIsReachedOverEach) {
  auto served = serve_on_both();
  ASSERT_TRUE(served.listener);
  const std::string node = node_->address();
  const struct {
    const char* how;
    std::vector<std::string> args;
    std::string route;
  } kCases[] = {
      {"over JSON-RPC",
       {"delegate", "--to", "echo-agent", "--a2a-url", "jsonrpc://" + served.jsonrpc_address,
        "over JSON-RPC"},
       "via jsonrpc://" + served.jsonrpc_address},
      {"over the fabric",
       {"delegate", "--to", did_of("echo-agent"), "--a2a-url", "kova://" + node, "over the fabric"},
       "via kova://" + node},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.route + "..."), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("echo-agent got: " + c.args.back()), std::string::npos) << r.output;
  }
  stop_all({served.listener.get()});
}

// The record such a `register` leaves names the address the JSON-RPC listener bound, so that
// `delegate` by name alone reaches it (not port 0 as asked).
TEST_F(FabricE2e, TheRecordOfAnAgentOnJsonRpcAndTheFabricNamesTheBoundAddress) {
  auto served = serve_on_both();
  ASSERT_TRUE(served.listener);
  const RunResult listed = run({"list", "--local"});
  EXPECT_NE(
      listed.output.find("kova://" + node_->address() + "  jsonrpc://" + served.jsonrpc_address),
      std::string::npos)
      << listed.output;
  const RunResult r = run({"delegate", "--to", "echo-agent", "by name"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("echo-agent got: by name"), std::string::npos) << r.output;
  stop_all({served.listener.get()});
}

// The node restarts while a delegation runs: the caller's first attempt finds no node, it
// tries again after its back-off, the listener's link comes back to the restarted node, and
// the task completes.
TEST_F(FabricE2e, ANodeRestartDuringARunIsRetried) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  FabricNode& node = *node_;
  ASSERT_TRUE(node.stop());

  Process caller(parlanx({"delegate", "--to", "generic-stdio", "after the restart"},
                         {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "60"},
                          {"KORVO_LIVE_A2A_RETRY_BACKOFF_MS", "500"},
                          {"PARLANX_LOG", "parlanx::korvo_a2a::task=debug"}}));
  EXPECT_TRUE(caller.wait_for("fabric delivery failed, retrying", kCommandTimeout))
      << caller.transcript();
  ASSERT_TRUE(node.start());
  const auto status = caller.wait_exit(kCommandTimeout);
  EXPECT_EQ(status, std::optional<int>(0)) << caller.transcript();
  EXPECT_NE(caller.transcript().find("fabric-agent heard: after the restart"), std::string::npos)
      << caller.transcript();
  stop_all({listener.get()});
}

// What an agent answers and what a caller asks are shown, never obeyed: colours, a window
// title, a line forged by a bare carriage return and a cleared screen reach neither the
// caller's terminal nor the listener's as control characters.
TEST_F(FabricE2e, EscapesInAPromptAndInAReplyAreShownVisibly) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  const std::string prompt = "\x1b[31mred\x1b[0m \x1b]0;title\x07 ok\rforged \x1b[2J end";
  const RunResult r = run({"delegate", "--to", "generic-stdio", prompt});
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string shown = "\\x1b[31mred\\x1b[0m \\x1b]0;title\\x07 ok\\rforged \\x1b[2J end";
  EXPECT_NE(r.output.find("fabric-agent heard: " + shown), std::string::npos) << r.output;
  EXPECT_TRUE(listener->wait_for("\u2502  " + shown, kStartTimeout)) << listener->transcript();
  for (const std::string& output : {r.output, listener->transcript()}) {
    EXPECT_EQ(output.find_first_of("\x1b\x07\r"), std::string::npos) << output;
  }
  stop_all({listener.get()});
}

// A fabric node serving without TLS on an address other machines reach says so in its log,
// with the log filter a user meets (PARLANX_LOG unset); on loopback it does not.
TEST_F(FabricNodes, APlaintextServerOffLoopbackIsWarnedAbout) {
  const std::string warning =
      "WARN fabric_node: Serving without TLS on an address that is not loopback. This is not "
      "recommended.";
  const struct {
    const char* endpoint;
    bool warned;
  } kCases[] = {{"0.0.0.0:0", true}, {"127.0.0.1:0", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    const fs::path config = dir_.path() / "plain.json";
    std::ofstream(config) << nlohmann::json{
        {"name", "plain"},
        {"servers",
         {{{"endpoint", c.endpoint},
           {"insecure", true}}}}}.dump();
    Process node(ProcessOptions{.argv = {kFabricNode, config.string()},
                                .env = {{"PARLANX_LOG", std::nullopt}, {"NO_COLOR", "1"}},
                                .cwd = dir_.path()});
    ASSERT_TRUE(node.wait_for("@@ ready", kStartTimeout)) << node.transcript();
    EXPECT_EQ(count_lines(node.transcript(), {warning, std::string("endpoint=") + c.endpoint}),
              c.warned ? 1u : 0u)
        << node.transcript();
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait_exit(kStartTimeout), std::optional<int>(0)) << node.transcript();
  }
}

// A client certificate the node refuses (expired, or from another CA) ends `delegate` with the
// TLS alert the node sent, not only with a failed read.
TEST_F(FabricE2e, ARefusedClientCertificateShowsTheNodesAlert) {
  node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
  ASSERT_TRUE(node_->start());
  const fs::path bad = dir_.path() / "bad";
  fs::create_directories(bad);
  const auto sh = [](const std::string& command) {
    EXPECT_EQ(test_support::run_shell(command + " >/dev/null 2>&1").status, 0) << command;
  };
  const auto sign = [&](const fs::path& ca_dir, const std::string& stem, const std::string& days) {
    const std::string base = (bad / stem).string();
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=avatar' "
       "-keyout '" +
       base + ".key' -out '" + base + ".csr'");
    sh("openssl x509 -req -in '" + base + ".csr' -CA '" + (ca_dir / "ca.crt").string() +
       "' -CAkey '" + (ca_dir / "ca.key").string() + "' -CAcreateserial -days " + days +
       " -extfile '" + (pki_.dir() / "client_ext.cnf").string() + "' -out '" + base + ".crt'");
    ::chmod((base + ".key").c_str(), 0600);
  };
  sign(pki_.dir(), "expired", "-1");  // its validity ended a day before it began
  const FabricPki foreign(dir_.path() / "foreign-pki");
  sign(foreign.dir(), "foreign", "2");
  const struct {
    const char* stem;
    const char* alert;
  } kCases[] = {{"expired", "certificate expired"}, {"foreign", "unknown CA"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stem);
    const RunResult r = run({"delegate", "--to", did_of("generic-stdio"), "--a2a-url",
                             "kova://" + node_->address(), "refused"},
                            {{"KOVA_TLS_CERT", (bad / (std::string(c.stem) + ".crt")).string()},
                             {"KOVA_TLS_KEY", (bad / (std::string(c.stem) + ".key")).string()},
                             {"KOVA_TLS_CA", pki_.ca().string()},
                             {"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("the peer sent the TLS alert \"") + c.alert + "\""),
              std::string::npos)
        << r.output;
  }
  EXPECT_TRUE(node_->stop());
}

// A node that accepts the TCP connection and never answers: `delegate` ends with an error that
// names the timeout, instead of waiting for ever.
TEST_F(FabricE2e, ASilentNodeEndsDelegateWithATimeout) {
  boost::asio::io_context io;
  // Listens (the system completes the TCP handshakes) and never accepts.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  const RunResult r = run_to_end(parlanx({"delegate", "--to", did_of("generic-stdio"), "--a2a-url",
                                          "kova://" + address, "anyone there?"},
                                         {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}}),
                                 60s);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("connect timed out"), std::string::npos) << r.output;
}

// Callers that speak for one agent id at once (all the default "avatar") each get their own
// answer at the first attempt, and the agent runs each task once: their replies do not go to
// one name that all of them subscribe.
TEST_F(FabricE2e, CallersOfOneAgentIdAtOnceAllAnswer) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  const std::vector<std::string> prompts = {"first caller", "second caller", "third caller"};
  std::vector<std::unique_ptr<Process>> callers;
  for (const auto& prompt : prompts)
    callers.push_back(std::make_unique<Process>(parlanx(
        {"delegate", "--to", "generic-stdio", prompt}, {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}})));
  for (std::size_t i = 0; i < callers.size(); ++i) {
    SCOPED_TRACE(prompts[i]);
    Process& caller = *callers[i];
    EXPECT_EQ(caller.wait_exit(kCommandTimeout), std::optional<int>(0)) << caller.transcript();
    EXPECT_NE(caller.transcript().find("fabric-agent heard: " + prompts[i]), std::string::npos)
        << caller.transcript();
    EXPECT_EQ(count_lines(listener->transcript(), {"\u2502  " + prompts[i]}), 1u)
        << listener->transcript();
  }
  stop_all({listener.get()});
}

// write_slow_agent writes an agent whose runs take `seconds` and that answers everything else
// at once, with "late"; with `tell_pid` it first writes its process id to the file its first
// argument names.
fs::path write_slow_agent(const fs::path& dir, int seconds, bool tell_pid) {
  const fs::path slow = dir / "slow_agent.py";
  std::ofstream(slow) << "import json, os, sys, time\n"
                      << (tell_pid ? "open(sys.argv[1], 'w').write(str(os.getpid()))\n" : "")
                      << "for line in sys.stdin:\n"
                         "    if json.loads(line).get('cmd') == 'execute':\n"
                         "        time.sleep("
                      << seconds
                      << ")\n"
                         "    sys.stdout.write(json.dumps({'ok': True, 'data': 'late'}) + '\\n')\n"
                         "    sys.stdout.flush()\n";
  return slow;
}

// A remote agent run that outlasts the call's deadline (KORVO_LIVE_A2A_TIMEOUT_SECS) ends
// `delegate` with an error instead of a wait without end.
TEST_F(FabricE2e, AnAgentRunPastTheDeadlineEndsDelegate) {
  node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
  ASSERT_TRUE(node_->start());
  // An agent whose runs take half a minute.
  const fs::path slow = write_slow_agent(dir_.path(), 30, false);
  Process listener(parlanx({"register", "--tool", "generic-stdio", "--command", "python3", "--arg",
                            slow.string(), "--kova-endpoint", node_->address()}));
  ASSERT_TRUE(listener.wait_for("[parlanx] ready \u2014 listening on ", kStartTimeout))
      << listener.transcript();
  const RunResult r = run_to_end(
      parlanx({"delegate", "--to", "generic-stdio", "take your time"},
              {{"KORVO_LIVE_A2A_TIMEOUT_SECS", "3"}, {"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}}),
      60s);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("error: failed to send A2A task "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("eadline exceeded"), std::string::npos) << r.output;
  EXPECT_TRUE(listener.wait_for("\u2502  take your time", kStartTimeout)) << listener.transcript();
  // The agent's run is still going: the listener is ended, not drained.
  listener.signal(SIGKILL);
  (void)listener.wait_exit(kStartTimeout);
  EXPECT_TRUE(node_->stop());
}

// above_info: the log lines of `text` at WARN or ERROR ("<time>Z  WARN target: ...").
std::string above_info(const std::string& text) {
  std::string found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const bool logged = line.size() > 33 && line[4] == '-' && line[26] == 'Z';
    if (logged && (line.compare(27, 6, "  WARN") == 0 || line.compare(27, 6, " ERROR") == 0))
      found += line + "\n";
  }
  return found;
}

// The main road as a user runs it: a node, an agent served on it, tasks delegated to it by name
// and by DID, and Ctrl-C to the listener, then the node stopped. A successful run and a normal
// shutdown log nothing above INFO in any of the processes.
TEST_F(FabricE2e, ASuccessfulRunAndANormalShutdownLogNothingAboveInfo) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  FabricNode& node = *node_;
  const std::vector<std::vector<std::string>> kRuns = {
      {"delegate", "--to", "generic-stdio", "first by name"},
      {"delegate", "--to", did_of("generic-stdio"), "--a2a-url", "kova://" + node.address(),
       "then by DID"},
      {"delegate", "--to", "generic-stdio", "and by name again"},
  };
  for (const auto& args : kRuns) {
    SCOPED_TRACE(args.back());
    const RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("fabric-agent heard: " + args.back()), std::string::npos) << r.output;
    EXPECT_EQ(above_info(r.output), "") << r.output;
  }
  stop_all({listener.get()});
  EXPECT_EQ(above_info(listener->transcript()), "") << listener->transcript();
  EXPECT_EQ(above_info(node.transcript()), "") << node.transcript();
}

// The text that tells a caller why nobody answered its invitation.
constexpr std::string_view kUnansweredCauses =
    "no listener serves that name on the node, or its listener does not admit this caller's DID";

// run_timed: a parlanx command to its end, and how long it took.
std::pair<RunResult, std::chrono::milliseconds> run_timed(const ProcessOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run_to_end(options, kCommandTimeout);
  return {std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)};
}

// A name nobody serves on the node: `delegate`, with its retries at their defaults, ends within
// 10 s and says what the silence likely means.
TEST_F(FabricE2e, ADelegateToANameNobodyServesEndsSoonNamingTheLikelyCauses) {
  node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
  ASSERT_TRUE(node_->start());
  const auto [r, took] =
      run_timed(parlanx({"delegate", "--to", did_of("generic-stdio"), "--a2a-url",
                         "kova://" + node_->address(), "anyone serving this?"}));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("error: failed to send A2A task "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(kUnansweredCauses), std::string::npos) << r.output;
  EXPECT_LT(took, 10s) << r.output;
  EXPECT_TRUE(node_->stop());
}

// A caller the listener does not admit, with its retries at their defaults: it ends within 10 s
// with the same text (the listener tells an outsider nothing), and the listener's log names the
// refused caller on one line, not once per message it dropped.
TEST_F(FabricE2e, AnOutsiderEndsSoonAndTheListenerLogsItOnce) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  const auto [r, took] = run_timed(
      parlanx({"delegate", "--agent-id", "stranger", "--to", "generic-stdio", "let me in"},
              {{"KOVA_MEMBER_DIDS", did_of("stranger") + "," + did_of("generic-stdio")}}));
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find(kUnansweredCauses), std::string::npos) << r.output;
  EXPECT_LT(took, 10s) << r.output;
  stop_all({listener.get()});
  const std::string log = listener->transcript();
  EXPECT_EQ(count_lines(log, {"identity verification failed"}), 1u) << log;
  EXPECT_EQ(count_lines(log, {"refused a caller: identity verification failed", "stranger"}), 1u)
      << log;
  EXPECT_EQ(log.find("let me in"), std::string::npos) << log;
}

}  // namespace
}  // namespace parlanx::e2e

namespace parlanx::e2e {
namespace {

// A second `register` of an agent id already served on the node is refused at its start with
// the node's reason, and the first listener keeps serving the callers of that name.
TEST_F(FabricE2e, ASecondListenerOfOneAgentIdIsRefusedAndTheFirstServes) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  const RunResult second =
      run({"register", "--tool", "generic-stdio", "--command", "python3", "--arg", kAgent,
           "--arg=--name", "--arg=second-agent", "--kova-endpoint", node_->address()});
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("KOVA subscribe failed: "), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("vexmar/korvo/generic-stdio-a2a is already served on this node"),
            std::string::npos)
      << second.output;
  EXPECT_EQ(second.output.find("[parlanx] ready"), std::string::npos) << second.output;
  for (const std::string prompt : {"first after the refusal", "second after the refusal"}) {
    SCOPED_TRACE(prompt);
    // No retry (the default retries): the first listener must answer the first attempt, so a
    // retry cannot hide a caller that the refused second listener took.
    const RunResult r = run({"delegate", "--to", "generic-stdio", prompt},
                            {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("fabric-agent heard: " + prompt), std::string::npos) << r.output;
  }
  stop_all({listener.get()});
}

// Ctrl-C to a listener whose agent is still at work: the drain ends with its grace period
// (10 s), cancelling the task and ending the agent, or at once on a second Ctrl-C; the listener
// says which and ends with status 0, and the caller's wait ends too.
TEST_F(FabricE2e, AListenersDrainEndsWithItsGraceOrASecondCtrlC) {
  node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
  ASSERT_TRUE(node_->start());
  // An agent whose runs take ten minutes; it tells its process id, so that the test ends it.
  const fs::path slow = write_slow_agent(dir_.path(), 600, true);
  const struct {
    const char* how;
    bool second_interrupt;
    std::string_view line;
    std::chrono::seconds within;
  } kCases[] = {
      {"grace", false, "[parlanx] grace period over \u2014 cancelling what is left", 40s},
      {"second Ctrl-C", true, "[parlanx] second Ctrl-C \u2014 stopping now", 8s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.how);
    const fs::path pid_file = dir_.path() / (std::string(c.how) + ".pid");
    Process listener(
        parlanx({"register", "--tool", "generic-stdio", "--command", "python3", "--arg",
                 slow.string(), "--arg", pid_file.string(), "--kova-endpoint", node_->address()}));
    ASSERT_TRUE(listener.wait_for("[parlanx] ready \u2014 listening on ", kStartTimeout))
        << listener.transcript();
    // No retry (the default retries): the caller ends with the listener's own answer to the
    // stop, not with a later attempt at a listener that is gone.
    Process caller(parlanx({"delegate", "--to", "generic-stdio", "take your time"},
                           {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}}));
    EXPECT_TRUE(listener.wait_for("\u2502  take your time", kStartTimeout))
        << listener.transcript();
    const auto interrupted = std::chrono::steady_clock::now();
    listener.signal(SIGINT);
    ASSERT_TRUE(listener.wait_for("[parlanx] shutting down...", kStartTimeout))
        << listener.transcript();
    if (c.second_interrupt) listener.signal(SIGINT);
    const auto status = listener.wait_exit(kStartTimeout);
    const auto took = std::chrono::steady_clock::now() - interrupted;
    EXPECT_EQ(status, std::optional<int>(0)) << listener.transcript();
    EXPECT_LT(took, c.within) << listener.transcript();
    EXPECT_NE(listener.transcript().find(c.line), std::string::npos) << listener.transcript();
    EXPECT_TRUE(caller.wait_exit(kCommandTimeout).has_value()) << caller.transcript();
    EXPECT_EQ(caller.transcript().find("late"), std::string::npos) << caller.transcript();
    if (const std::string pid = read_text(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  EXPECT_TRUE(node_->stop());
}

// The node is killed 4 s into a delegated task: the caller's call fails as soon as its link to
// the node is lost (not once a session's heartbeat gives up on the peer, 30 s and more later),
// the retry loop tries again, finds no node, and `delegate` ends within seconds.
TEST_F(FabricE2e, ANodeKilledUnderATaskEndsDelegateWithinSeconds) {
  node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
  ASSERT_TRUE(node_->start());
  // An agent that takes two minutes over every task and answers everything else at once.
  const std::string agent =
      "import json, sys, time\n"
      "for line in sys.stdin:\n"
      "    busy = json.loads(line).get('cmd') == 'execute'\n"
      "    time.sleep(120 if busy else 0)\n"
      "    print(json.dumps({'ok': True, 'data': 'done'}), flush=True)\n";
  Process listener(parlanx({"register", "--tool", "generic-stdio", "--command", "python3",
                            "--arg=-c", "--arg=" + agent, "--kova-endpoint", node_->address()}));
  ASSERT_TRUE(listener.wait_for("[parlanx] ready \u2014 listening on ", kStartTimeout))
      << listener.transcript();
  const auto started = std::chrono::steady_clock::now();
  Process caller(parlanx({"delegate", "--to", "generic-stdio", "a long task"},
                         {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "1"},
                          {"KORVO_LIVE_A2A_RETRY_BACKOFF_MS", "200"},
                          {"PARLANX_LOG", "parlanx::korvo_a2a::task=debug"}}));
  ASSERT_TRUE(listener.wait_for("\u2502  a long task", kCommandTimeout)) << listener.transcript();
  std::this_thread::sleep_until(started + 4s);
  node_->kill();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(caller.wait_exit(kCommandTimeout), std::optional<int>(1)) << caller.transcript();
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, 20s) << caller.transcript();
  EXPECT_EQ(count_lines(caller.transcript(),
                        {"fabric delivery failed, retrying", "link to the KOVA node is lost"}),
            1u)
      << caller.transcript();
  // The retry found the node gone.
  EXPECT_NE(caller.transcript().find("tcp connect failed: Connection refused"), std::string::npos)
      << caller.transcript();
  EXPECT_TRUE(listener.wait_for("[parlanx] lost the KOVA node " + node_->address(), kStartTimeout))
      << listener.transcript();
  // The agent's run is still going: the listener is ended, not drained.
  listener.signal(SIGKILL);
  (void)listener.wait_exit(kStartTimeout);
}

// Sixteen `delegate` runs at once from one user to one agent: each is answered at its first
// attempt, and none waits much longer than one run alone takes on this machine.
TEST_F(FabricE2e, SixteenCallersOfOneAgentAtOnceAllAnswer) {
  constexpr std::size_t kCallers = 16;
  // The listener may run all sixteen at once: what is tested is the fabric carrying them, not the
  // listener's limit on concurrent runs, which refuses a caller over it ("parlanx busy").
  auto listener = start_node_with_agent({{"PARLANX_A2A_MAX_RUNS", std::to_string(kCallers)}});
  ASSERT_TRUE(listener);
  const RunResult alone = run({"delegate", "--to", "generic-stdio", "alone"});
  ASSERT_EQ(alone.status, 0) << alone.output;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Process>> callers;
  for (std::size_t i = 0; i < kCallers; ++i)
    callers.push_back(std::make_unique<Process>(
        parlanx({"delegate", "--to", "generic-stdio", "caller " + std::to_string(i)},
                {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}})));
  for (std::size_t i = 0; i < kCallers; ++i) {
    const std::string prompt = "caller " + std::to_string(i);
    SCOPED_TRACE(prompt);
    Process& caller = *callers[i];
    EXPECT_EQ(caller.wait_exit(kCommandTimeout), std::optional<int>(0)) << caller.transcript();
    EXPECT_NE(caller.transcript().find("fabric-agent heard: " + prompt + "\n"), std::string::npos)
        << caller.transcript();
  }
  const auto all = std::chrono::steady_clock::now() - started;
  std::cout << "one delegate alone: " << alone.elapsed.count() << " ms; " << kCallers
            << " at once, the last answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(all).count() << " ms\n";
  // The sanitized processes share the cores this test may use: a few times one alone for each
  // round of runs the cores take in turn, not the tens of seconds a stalled session set-up costs.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cores = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  const auto rounds = static_cast<int>(kCallers) / std::max(cores, 1);
  EXPECT_LT(all, alone.elapsed * (2 * rounds + 6)) << cores << " cores";
  stop_all({listener.get()});
}

// The node is gone for a minute and comes back on its port: the listener says that it lost the
// node and that the node is back, keeps serving its agent, and a `delegate` after the outage is
// answered.
TEST_F(FabricE2e, AListenerServesAgainAfterAMinuteWithoutItsNode) {
  auto listener = start_node_with_agent();
  ASSERT_TRUE(listener);
  node_->kill();
  ASSERT_TRUE(listener->wait_for("[parlanx] lost the KOVA node " + node_->address(), kStartTimeout))
      << listener->transcript();
  std::this_thread::sleep_for(60s);
  ASSERT_TRUE(node_->start());
  EXPECT_TRUE(listener->wait_for("[parlanx] KOVA node " + node_->address() + " is back", 90s))
      << listener->transcript();
  const RunResult r = run({"delegate", "--to", "generic-stdio", "after the outage"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("fabric-agent heard: after the outage"), std::string::npos) << r.output;
  stop_all({listener.get()});
}

}  // namespace
}  // namespace parlanx::e2e

namespace parlanx::e2e {
namespace {

// A node, a listener whose agent takes ten minutes over every task, and a `delegate` whose
// task it is running. The caller asks for no retry: what is measured is what one call does (a
// retry would look for the agent on the node again).
class FabricTaskUnderway : public FabricE2e {
 protected:
  void start_task() {
    node_ = std::make_unique<FabricNode>(kFabricNode, pki_, dir_.path() / "nodes", "node-one");
    ASSERT_TRUE(node_->start());
    const fs::path slow = write_slow_agent(dir_.path(), 600, true);
    listener_ = std::make_unique<Process>(parlanx(
        {"register", "--tool", "generic-stdio", "--command", "python3", "--arg", slow.string(),
         "--arg", agent_pid_.string(), "--kova-endpoint", node_->address()}));
    ASSERT_TRUE(listener_->wait_for("[parlanx] ready \u2014 listening on ", kStartTimeout))
        << listener_->transcript();
    caller_ =
        std::make_unique<Process>(parlanx({"delegate", "--to", "generic-stdio", "a long task"},
                                          {{"KORVO_LIVE_A2A_RETRY_ATTEMPTS", "0"}}));
    ASSERT_TRUE(listener_->wait_for("\u2502  a long task", kCommandTimeout))
        << listener_->transcript();
  }
  void TearDown() override {
    if (const std::string pid = read_text(agent_pid_); !pid.empty())
      ::kill(std::stoi(pid), SIGKILL);
    if (node_ && node_->running()) {
      EXPECT_TRUE(node_->stop());
    }
  }

  fs::path agent_pid_ = dir_.path() / "agent.pid";
  std::unique_ptr<Process> listener_, caller_;
};

// A listener killed 2 s into a delegated task, its node still up: the caller notices within
// about 12 s that its peer is gone (its heartbeats stopped) and `delegate` ends with an error,
// instead of waiting for the task.
TEST_F(FabricTaskUnderway, AListenerKilledUnderATaskIsNoticedByItsCallerWithinSeconds) {
  ASSERT_NO_FATAL_FAILURE(start_task());
  std::this_thread::sleep_for(2s);
  listener_->signal(SIGKILL);
  (void)listener_->wait_exit(kStartTimeout);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(caller_->wait_exit(kCommandTimeout), std::optional<int>(1)) << caller_->transcript();
  const auto took = std::chrono::steady_clock::now() - killed;
  // 12 s of silence and the time the caller's call takes to end.
  EXPECT_LT(took, 15s) << caller_->transcript();
  EXPECT_NE(caller_->transcript().find("error: failed to send A2A task "), std::string::npos)
      << caller_->transcript();
  EXPECT_EQ(caller_->transcript().find("late"), std::string::npos) << caller_->transcript();
}

// A caller killed under its task: the listener notices that it has gone, ends the task, keeps
// serving, and says so in one WARN line.
TEST_F(FabricTaskUnderway, ACallerKilledUnderATaskIsLoggedOnceByTheListener) {
  ASSERT_NO_FATAL_FAILURE(start_task());
  caller_->signal(SIGKILL);
  (void)caller_->wait_exit(kStartTimeout);
  ASSERT_TRUE(listener_->wait_for("Participant disconnected, closing session", 120s))
      << listener_->transcript();
  std::this_thread::sleep_for(3s);  // what else it would log about the caller
  const std::string warned = above_info(listener_->transcript());
  EXPECT_EQ(count_lines(warned, {"WARN"}), 1u) << warned;
  EXPECT_EQ(count_lines(warned, {"ERROR"}), 0u) << warned;
  stop(*listener_);
}

}  // namespace
}  // namespace parlanx::e2e
