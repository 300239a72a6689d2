// `parlanx register` with the official A2A listener, run as a user would, against peers nobody
// here wrote: `parlanx delegate` from another process and the @a2a-js/sdk client over each
// binding (card, a task, a streaming task), curl over HTTP/1.1, h2c with prior knowledge and TLS
// 1.3 with HTTP/2; the refusal rows of admission with proofs made by an independent Ed25519
// signer (interop/register/signer.mjs); deny by default off loopback; Ctrl-C and the record.
#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "a2a/proto/a2a.pb.h"
#include "cli/commands/register/admission.h"
#include "korvo_a2a/channel.h"
#include "korvo_identity/did_key.h"
#include "korvo_identity/did_proof.h"
#include "net_test_util.h"
#include "support/process.h"

namespace parlanx::cli {
namespace {

namespace fs = std::filesystem;
namespace gp = google::protobuf;
namespace pb = ::lf::a2a::v1;

constexpr const char* kInterop = PARLANX_SOURCE_DIR "/interop";
constexpr const char* kAgent = PARLANX_SOURCE_DIR "/examples/stdio_agent.py";

struct Run {
  int status = -1;
  std::string output;
};

Run shell(const std::string& command) {
  auto ran = test_support::run_shell(command + " 2>&1");
  return Run{ran.status, std::move(ran.output)};
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The signer's DIDs and envelopes.
struct Signed {
  std::string agent, other_agent, human, other_human;
  std::map<std::string, std::string> cases;
};

const Signed& signed_cases() {
  static const Signed s = [] {
    Signed out;
    auto run = shell(std::string("cd ") + kInterop + " && node register/signer.mjs");
    gp::Struct doc;
    EXPECT_TRUE(gp::util::JsonStringToMessage(run.output, &doc).ok()) << run.output;
    const auto& f = doc.fields();
    out.agent = f.at("agent").string_value();
    out.other_agent = f.at("other_agent").string_value();
    out.human = f.at("human").string_value();
    out.other_human = f.at("other_human").string_value();
    for (const auto& [k, v] : f.at("cases").struct_value().fields())
      out.cases[k] = v.string_value();
    return out;
  }();
  return s;
}

// A SendMessage body (HTTP+JSON) holding `text`.
std::string send_body(const std::string& text) {
  pb::SendMessageRequest request;
  request.mutable_message()->set_message_id("m-" + std::to_string(std::rand()));
  request.mutable_message()->set_role(pb::ROLE_USER);
  request.mutable_message()->add_parts()->set_text(text);
  std::string json;
  (void)gp::util::MessageToJsonString(request, &json);
  return json;
}

class RegisterListener : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = fs::path(tmp ? tmp : "/tmp") / ("parlanx-register-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ::setenv("KORVO_TMP_DIR", dir_.c_str(), 1);
    ::setenv("KORVO_SANDBOX_ACTIVE", "1", 1);
    ::setenv("KORVO_SANDBOX_NET_BLOCKED", "1", 1);
    ::setenv("KORVO_KOVA_AUTH", "did", 1);
    ::setenv("KOVA_HUMAN_SEED", "register test human seed", 1);
    ::setenv("KOVA_MEMBER_DIDS", signed_cases().agent.c_str(), 1);
    ::unsetenv("KORVO_MEMBER_HUMAN_DIDS");
    ::unsetenv("A2A_TLS_CERT");
    ::unsetenv("A2A_TLS_KEY");
    ::unsetenv("PARLANX_A2A_FORWARD");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts a listener and reads its output up to the ready line; gives the URL it announced.
  std::string start(test_support::Process& child, const std::string& binding) {
    for (;;) {
      auto line = child.next_line();
      if (!line) {
        ADD_FAILURE() << "the listener ended before it was ready";
        return {};
      }
      output_ += *line + "\n";
      std::smatch m;
      static const std::regex kReady("\\[parlanx\\] ready \u2014 A2A (\\S+) on (\\S+)");
      if (std::regex_search(*line, m, kReady)) {
        EXPECT_EQ(m[1].str(), binding);
        return m[2].str();
      }
    }
  }

  static std::vector<std::string> register_argv(const std::string& binding,
                                                const std::string& listen) {
    return {PARLANX_PROGRAM, "register", "--tool",        "generic-stdio",
            "--command",     "python3",  "--arg",         kAgent,
            "--a2a-listen",  listen,     "--a2a-binding", binding};
  }

  // Stops the listener with Ctrl-C: it must say so, end with status 0 and leave no record.
  void interrupt(test_support::Process& child) {
    ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
    output_ += child.rest();
    EXPECT_EQ(child.finish(), 0) << output_;
    EXPECT_NE(output_.find("[parlanx] shutting down..."), std::string::npos) << output_;
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir_ / "parlanx-local", ec) || ec) << "the record is left behind";
  }

  fs::path dir_;
  std::string output_;
};

TEST_F(RegisterListener, EveryBindingServesDelegateTheSdkClientAndCurl) {
  const std::vector<std::pair<std::string, std::string>> bindings = {
      {"grpc", "GRPC"}, {"jsonrpc", "JSONRPC"}, {"http+json", "HTTP+JSON"}};
  for (const auto& [option, display] : bindings) {
    SCOPED_TRACE(display);
    output_.clear();
    test_support::Process listener(register_argv(option, "127.0.0.1:0"), dir_);
    const std::string url = start(listener, display);
    ASSERT_FALSE(url.empty());
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

    // `parlanx delegate` from another process, finding the agent through its local record.
    auto delegated = shell(std::string(PARLANX_PROGRAM) +
                           " delegate --to generic-stdio 'say hello over " + display + "'");
    EXPECT_EQ(delegated.status, 0) << delegated.output;
    EXPECT_NE(delegated.output.find("stdio-agent heard: say hello over " + display),
              std::string::npos)
        << delegated.output;

    // The SDK client: the card, a task, a streaming task, and a message without a proof.
    auto sdk = shell(std::string("cd ") + kInterop + " && node register/sdk_client.mjs " +
                     quote(display) + " " + url);
    EXPECT_EQ(sdk.status, 0) << sdk.output;
    EXPECT_NE(sdk.output.find("\"card\":\"generic-stdio\",\"interface\":\"" + display + "\""),
              std::string::npos)
        << sdk.output;
    EXPECT_NE(sdk.output.find(R"("send":{"state":3,"text":"stdio-agent heard: say hello"})"),
              std::string::npos)
        << sdk.output;
    EXPECT_NE(sdk.output.find(R"("stream":["statusUpdate","task"],"stream_final":{"state":3,)"
                              R"("text":"stdio-agent heard: the one line"})"),
              std::string::npos)
        << sdk.output;
    EXPECT_NE(
        sdk.output.find(R"("no_proof":{"state":8,"text":"DID proof required on the message"})"),
        std::string::npos)
        << sdk.output;

    if (option == "http+json") {
      const std::string body = quote(send_body(signed_cases().cases.at("valid")));
      for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
        SCOPED_TRACE(version);
        auto curl = shell(std::string("curl -s -S --max-time 20 ") + version +
                          " -H 'content-type: application/json' -d " + body + " " + url +
                          "/message:send -w '\\n%{http_version}'");
        EXPECT_NE(curl.output.find("\"state\":\"TASK_STATE_COMPLETED\""), std::string::npos)
            << curl.output;
        EXPECT_TRUE(curl.output.ends_with(std::string(version) == "--http1.1" ? "\n1.1" : "\n2"))
            << curl.output;
      }
    }
    interrupt(listener);
    EXPECT_NE(output_.find("\u250c\u2500 A2A recv [generic-stdio] task "), std::string::npos);
  }
}

// A CA and a server certificate for the IPv4-mapped loopback address, made by the openssl tool.
void make_mapped_pki(const fs::path& dir) {
  const std::string d = quote(dir.string());
  auto run = shell(
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
      " -out ca.crt -days 2 -subj /CN=test-ca"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key"
      " -out server.csr -subj /CN=localhost"
      " && printf 'subjectAltName=IP:::ffff:127.0.0.1,IP:127.0.0.1,DNS:localhost\\n' > ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
      " -out server.crt -days 2 -extfile ext");
  ASSERT_EQ(run.status, 0) << run.output;
}

TEST_F(RegisterListener, OffLoopbackNeedsTlsAndListedAgents) {
  net::testing::TempDir pki;
  make_mapped_pki(pki.path());
  ::setenv("A2A_TLS_CERT", (pki.path() / "server.crt").c_str(), 1);
  ::setenv("A2A_TLS_KEY", (pki.path() / "server.key").c_str(), 1);
  const std::string ca = (pki.path() / "ca.crt").string();

  // An IPv4-mapped address is not loopback to the listener, yet stays on this machine.
  {
    output_.clear();
    test_support::Process listener(register_argv("http+json", "[::ffff:127.0.0.1]:0"), dir_);
    const std::string url = start(listener, "HTTP+JSON");
    ASSERT_TRUE(url.starts_with("https://[::ffff:127.0.0.1]:")) << url;
    const std::string curl = "curl -s -S --max-time 20 --cacert " + ca + " ";
    const struct {
      const char* envelope;
      std::string want;
    } kCases[] = {
        {"valid", "\"state\":\"TASK_STATE_COMPLETED\""},
        {"other_agent",
         "agent " + signed_cases().other_agent + " is not admitted by this listener"},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.envelope);
      auto run = shell(curl + "--http2 --tlsv1.3 -H 'content-type: application/json' -d " +
                       quote(send_body(signed_cases().cases.at(c.envelope))) + " " + url +
                       "/message:send -w '\\n%{http_version}'");
      EXPECT_NE(run.output.find(c.want), std::string::npos) << run.output;
      EXPECT_TRUE(run.output.ends_with("\n2")) << run.output;
    }
    auto old_tls = shell(curl + "--tls-max 1.2 " + url + "/message:send -d x");
    EXPECT_NE(old_tls.status, 0) << old_tls.output;
    interrupt(listener);
  }
  {
    output_.clear();
    test_support::Process listener(register_argv("grpc", "[::ffff:127.0.0.1]:0"), dir_);
    const std::string url = start(listener, "GRPC");
    ASSERT_TRUE(url.starts_with("https://[::ffff:127.0.0.1]:")) << url;
    auto sdk = shell(std::string("cd ") + kInterop + " && node register/sdk_client.mjs GRPC " +
                     url + " " + ca);
    EXPECT_NE(sdk.output.find(R"("send":{"state":3,"text":"stdio-agent heard: say hello"})"),
              std::string::npos)
        << sdk.output;
    interrupt(listener);
  }
}

TEST_F(RegisterListener, DenyByDefaultOffLoopback) {
  ::unsetenv("KOVA_MEMBER_DIDS");
  auto run = shell(std::string(PARLANX_PROGRAM) + " register --tool generic-stdio --command " +
                   "python3 --arg " + kAgent + " --a2a-listen 0.0.0.0:0 --a2a-binding jsonrpc");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("error: non-loopback --a2a-listen 0.0.0.0:0 admits no caller by "
                            "default: set KORVO_MEMBER_HUMAN_DIDS (allowed human DIDs) or "
                            "KOVA_MEMBER_DIDS (allowed agent DIDs)"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("ready"), std::string::npos) << run.output;
}

// One row of the admission table, with the signer's envelopes.
struct AdmissionCase {
  std::string name;
  std::string envelope;  // a case of the signer, or "" for a message without text
  const char* humans;    // KORVO_MEMBER_HUMAN_DIDS, nullptr: unset
  std::optional<std::string> destination;
  bool listed_only = false;
  int state;         // 0: admitted
  std::string text;  // the refusal text, or the admitted prompt
};

constexpr const char* kOwnDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";
constexpr int kRejected = pb::TASK_STATE_REJECTED;
constexpr int kAuth = pb::TASK_STATE_AUTH_REQUIRED;

// admit_row builds the row's message and checks what the admission makes of it.
void admit_row(const Signed& s, const AdmissionCase& c) {
  SCOPED_TRACE(c.name);
  const std::string own = kOwnDid;
  // A user meets the list unset (the fixture unsets it); the rows that set it prove the rule a
  // deployment that names its humans gets, and the next row's set-up takes it away again.
  if (c.humans) {
    ::setenv("KORVO_MEMBER_HUMAN_DIDS", c.humans, 1);
  } else {
    ::unsetenv("KORVO_MEMBER_HUMAN_DIDS");
  }
  pb::Message message;
  if (c.envelope.empty()) {
    message.add_parts()->set_url("https://example.invalid/file");
  } else {
    message.add_parts()->set_text(s.cases.at(c.envelope));
  }
  if (c.destination) {
    (*message.mutable_metadata()->mutable_fields())["a2a-dst-did"].set_string_value(*c.destination);
  }
  AdmissionSettings settings{own, c.listed_only};
  auto admission = admit_a2a_message(&message, settings, 1'800'000'000);
  if (c.state == 0) {
    auto* admitted = std::get_if<AdmittedMessage>(&admission);
    ASSERT_NE(admitted, nullptr) << std::get<RefusedMessage>(admission).text;
    EXPECT_EQ(admitted->prompt, c.text);
    EXPECT_EQ(admitted->agent_did, s.agent);
  } else {
    auto* refused = std::get_if<RefusedMessage>(&admission);
    ASSERT_NE(refused, nullptr) << std::get<AdmittedMessage>(admission).prompt;
    EXPECT_EQ(refused->state, c.state);
    EXPECT_TRUE(refused->text.starts_with(c.text)) << refused->text;
  }
}

// The rows about the proof itself and the message's destination.
TEST_F(RegisterListener, AdmissionRefusesEachProofRowWithItsStateAndText) {
  const Signed& s = signed_cases();
  const std::string own = kOwnDid;
  const AdmissionCase kCases[] = {
      {"no text part", "", nullptr, {}, false, kAuth, "DID proof required on the message"},
      {"no proof", "plain", nullptr, {}, false, kAuth, "DID proof required on the message"},
      {"truncated", "truncated", nullptr, {}, false, kAuth, "DID proof required on the message"},
      {"bad signature length",
       "bad_signature_length",
       nullptr,
       {},
       false,
       kAuth,
       "DID proof required on the message"},
      {"forged",
       "forged",
       nullptr,
       {},
       false,
       kRejected,
       "DID proof error: forged DID: signature does not match the claimed did:key"},
      {"destination differs", "valid", nullptr, s.other_agent, false, kRejected,
       "destination DID " + s.other_agent + " is not this agent (" + own +
           "); URL is only a locator"},
      {"destination matches", "valid", nullptr, own, false, 0, "say hello"},
      {"task header stripped", "task_header", nullptr, {}, false, 0, "the one line"},
      {"commas and blanks only", "valid", " , ,", {}, false, 0, "say hello"},
  };
  for (const auto& c : kCases) admit_row(s, c);
}

// The rows about the agent's binding to a human and the listed agents.
TEST_F(RegisterListener, AdmissionRefusesEachBindingRowWithItsStateAndText) {
  const Signed& s = signed_cases();
  const std::string humans = " , " + s.other_human + ", " + s.human + " ,";
  const AdmissionCase kCases[] = {
      {"binding required",
       "valid",
       humans.c_str(),
       {},
       false,
       kAuth,
       "agent binding required: this listener admits agents by human DID"},
      {"bound to a listed human", "bound", humans.c_str(), {}, false, 0, "bound hello"},
      {"bound to another human",
       "bound_other_human",
       s.human.c_str(),
       {},
       false,
       kRejected,
       "human " + s.other_human + " is not admitted by this listener"},
      {"binding malformed",
       "bound_malformed",
       nullptr,
       {},
       false,
       kRejected,
       "agent binding is malformed: DID proof error: binding certificate is truncated"},
      {"binding signature",
       "bound_bad_signature",
       nullptr,
       {},
       false,
       kRejected,
       "agent binding rejected: DID proof error: binding signature does not verify under the "
       "human DID it names"},
      {"binding expired",
       "bound_expired",
       nullptr,
       {},
       false,
       kRejected,
       "agent binding rejected: DID proof error: binding expired at 1000 (now 1800000000)"},
      {"binding for another agent",
       "bound_other_agent",
       nullptr,
       {},
       false,
       kRejected,
       "agent binding is for " + s.other_agent + ", but the message was signed by " + s.agent},
      {"listed agent", "valid", nullptr, {}, true, 0, "say hello"},
      {"agent not listed",
       "other_agent",
       nullptr,
       {},
       true,
       kRejected,
       "agent " + s.other_agent + " is not admitted by this listener"},
  };
  for (const auto& c : kCases) admit_row(s, c);
}

// ---- Callers that give up, and many at once ------------------------------------------------

// A proven message, signed here (the listener on loopback admits any valid proof).
std::string proven(const std::string& payload) {
  auto key = korvo_identity::derive_agent_key("listener caller seed", "caller");
  return *korvo_identity::make_did_proof(*key, payload);
}

// Sends `text` over gRPC to `url`; `timeout` is the caller's deadline as grpc-timeout says it.
korvo_a2a::A2aResult<pb::SendMessageResponse> send_over_grpc(net::testing::IoThread& io,
                                                             const std::string& url,
                                                             const std::string& text,
                                                             const std::string& timeout) {
  return io.run([](std::string url, std::string text, std::string timeout)
                    -> boost::asio::awaitable<korvo_a2a::A2aResult<pb::SendMessageResponse>> {
    auto connecting = korvo_a2a::A2AChannel::connect(
        korvo_a2a::A2aLocator::make(korvo_a2a::A2aBinding::Grpc, url),
        korvo_a2a::A2aCallContext{"caller", "s-1", std::string("did:key:caller"), true},
        std::make_shared<korvo_a2a::RequireDidPolicy>());
    auto channel = co_await std::move(connecting);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    pb::SendMessageRequest request;
    request.mutable_message()->set_message_id("m-" + std::to_string(std::rand()));
    request.mutable_message()->set_role(pb::ROLE_USER);
    request.mutable_message()->add_parts()->set_text(text);
    const korvo_a2a::CallParams params = {{"grpc-timeout", timeout}};
    auto sending = channel->send_message(request, params);
    auto answer = co_await std::move(sending);
    (void)co_await channel->close();
    co_return answer;
  }(url, text, timeout));
}

// A listener over the scripted agent of tests/fixtures, whose "hang" prompts never end.
std::vector<std::string> fake_agent_argv(const std::string& binding) {
  return {PARLANX_PROGRAM, "register",
          "--tool",        "generic-stdio",
          "--command",     "python3",
          "--arg",         PARLANX_SOURCE_DIR "/tests/fixtures/agents/stdio_fake.py",
          "--a2a-listen",  "127.0.0.1:0",
          "--a2a-binding", binding};
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The agents' process ids in `pids`, waiting up to `limit` for there to be `count` of them.
std::vector<pid_t> hung_agents(const fs::path& pids, std::size_t count,
                               std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pid_t> out;
    std::ifstream in(pids);
    for (pid_t pid; in >> pid;) out.push_back(pid);
    if (out.size() >= count || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// curl's arguments for a plain SendMessage of `text` to the listener at `url`, over JSON-RPC
// or HTTP+JSON.
std::vector<std::string> curl_send(const std::string& binding, const std::string& url,
                                   const std::string& text, const char* max_time) {
  std::vector<std::string> argv = {
      "curl", "-s", "-S", "--max-time", max_time, "-H", "content-type: application/json", "-d"};
  if (binding == "jsonrpc") {
    argv.push_back(R"({"jsonrpc":"2.0","id":1,"method":"SendMessage","params":)" + send_body(text) +
                   "}");
    argv.push_back(url);
  } else {
    argv.push_back(send_body(text));
    argv.push_back(url + "/message:send");
  }
  return argv;
}

// Four callers give up on runs that never end, as many as the listener runs at once, each once
// its run has reached the agent: a gRPC caller's deadline passes, or the caller is killed
// (`parlanx delegate` over gRPC, curl with a plain JSON-RPC or HTTP+JSON request). A fifth is
// then answered, by an agent started again, and the agents that hung have ended.
TEST_F(RegisterListener, CallersThatGiveUpLeaveNoRunAndFreeTheirPlaces) {
  const struct {
    const char* option;
    const char* display;
    bool by_deadline;
  } kCases[] = {{"grpc", "GRPC", true},
                {"grpc", "GRPC", false},
                {"jsonrpc", "JSONRPC", false},
                {"http+json", "HTTP+JSON", false}};
  for (const auto& c : kCases) {
    const std::string option = c.option;
    SCOPED_TRACE(std::string(c.display) + (c.by_deadline ? ", deadline" : ", killed"));
    output_.clear();
    const fs::path pids = dir_ / ("hung-agents-" + option + (c.by_deadline ? "-deadline" : ""));
    ::setenv("FAKE_STDIO_PIDS", pids.c_str(), 1);
    test_support::Process listener(fake_agent_argv(option), dir_);
    ::unsetenv("FAKE_STDIO_PIDS");
    const std::string url = start(listener, c.display);
    ASSERT_FALSE(url.empty());
    net::testing::IoThread io;
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const std::string hang = "hang " + std::to_string(i);
      if (c.by_deadline) {
        // A deadline that passes before the run reaches the agent proves nothing here (a fresh
        // agent takes a while to start on a busy machine): such a caller asks again with a
        // longer one.
        for (int seconds = 2;; seconds *= 2) {
          auto gave_up = send_over_grpc(io, url, proven(hang + " in " + std::to_string(seconds)),
                                        std::to_string(seconds) + "S");
          ASSERT_FALSE(gave_up.has_value()) << gave_up->ShortDebugString();
          // The call's own watchdog and the task's wait both see the deadline pass; either
          // answers, and both say so.
          std::string text = gave_up.error().text();
          for (char& ch : text)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          EXPECT_NE(text.find("deadline"), std::string::npos) << gave_up.error().text();
          if (hung_agents(pids, i + 1, std::chrono::seconds(2)).size() > i) break;
          ASSERT_LT(seconds, 16) << "no run reached the agent within its caller's deadline";
        }
      } else {
        const auto argv = option == "grpc" ? std::vector<std::string>{PARLANX_PROGRAM, "delegate",
                                                                      "--to", "generic-stdio", hang}
                                           : curl_send(option, url, proven(hang), "600");
        test_support::Process caller(argv, dir_);
        ASSERT_EQ(hung_agents(pids, i + 1, std::chrono::seconds(30)).size(), i + 1)
            << "the run did not reach the agent: " << caller.transcript() << caller.errors();
        ASSERT_TRUE(caller.signal(SIGKILL));
        EXPECT_TRUE(caller.wait_exit(std::chrono::seconds(10)).has_value());
      }
    }
    if (option == "grpc") {
      auto answered = send_over_grpc(io, url, proven("after them"), "30S");
      ASSERT_TRUE(answered.has_value()) << answered.error().text();
      ASSERT_EQ(answered->task().status().state(), pb::TASK_STATE_COMPLETED);
      EXPECT_EQ(answered->task().status().message().parts(0).text(), "echo:after them");
    } else {
      test_support::Process caller(curl_send(option, url, proven("after them"), "30"), dir_);
      EXPECT_EQ(caller.finish(std::chrono::seconds(40)), 0)
          << caller.transcript() << caller.errors();
      EXPECT_NE(caller.transcript().find(R"("text":"echo:after them")"), std::string::npos)
          << caller.transcript();
    }
    const auto hung = hung_agents(pids, 4, std::chrono::seconds(0));
    EXPECT_EQ(hung.size(), 4u);
    for (pid_t pid : hung) {
      for (int i = 0; i < 500 && !process_gone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(process_gone(pid)) << "agent " << pid;
    }
    interrupt(listener);
  }
}

// A reply refused as longer than the line cap, whose rest the agent is still writing, then a
// prompt larger than a pipe holds: the listener answers that prompt and a small one after it
// (from a fresh agent), instead of blocking every later caller behind the two stuck writes.
TEST_F(RegisterListener, AnOverLongReplyThenALargePromptLeaveTheListenerServing) {
  test_support::Process listener(fake_agent_argv("grpc"), dir_);
  const std::string url = start(listener, "GRPC");
  ASSERT_FALSE(url.empty());
  net::testing::IoThread io;
  auto refused = send_over_grpc(io, url, proven("bytes:200000"), "15S");
  ASSERT_TRUE(refused.has_value()) << refused.error().text();
  EXPECT_EQ(refused->task().status().state(), pb::TASK_STATE_FAILED);
  EXPECT_EQ(refused->task().status().message().parts(0).text(),
            "parlanx error: protocol error: response line exceeds 65536 bytes");
  // 100 kB of prompt, answered with a line of 100 bytes.
  auto large = send_over_grpc(io, url, proven("pad:100" + std::string(100000, ' ')), "15S");
  ASSERT_TRUE(large.has_value()) << large.error().text();
  EXPECT_EQ(large->task().status().state(), pb::TASK_STATE_COMPLETED);
  EXPECT_EQ(large->task().status().message().parts(0).text(), std::string(78, 'a'));
  auto small = send_over_grpc(io, url, proven("after them"), "15S");
  ASSERT_TRUE(small.has_value()) << small.error().text();
  EXPECT_EQ(small->task().status().message().parts(0).text(), "echo:after them");
  interrupt(listener);
}

// Ctrl-C, a second Ctrl-C and SIGTERM stop the listener while its stdio agent's run never ends:
// the first and SIGTERM after the grace (10 s by default), the second at once; the agent goes.
TEST_F(RegisterListener, StopsWhileTheAgentsRunNeverEnds) {
  const fs::path pids = dir_ / "hung-agents";
  const struct {
    const char* name;
    std::vector<int> signals;
    const char* says;
  } kCases[] = {
      {"Ctrl-C", {SIGINT}, "[parlanx] letting running tasks finish for up to 10 s"},
      {"second Ctrl-C", {SIGINT, SIGINT}, "[parlanx] second Ctrl-C \u2014 stopping now"},
      {"SIGTERM", {SIGTERM}, "[parlanx] letting running tasks finish for up to 10 s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    output_.clear();
    std::error_code ec;
    fs::remove(pids, ec);
    ::setenv("FAKE_STDIO_PIDS", pids.c_str(), 1);
    test_support::Process listener(fake_agent_argv("grpc"), dir_);
    ::unsetenv("FAKE_STDIO_PIDS");
    const std::string url = start(listener, "GRPC");
    ASSERT_FALSE(url.empty());
    std::thread caller([&] {
      net::testing::IoThread io;
      (void)send_over_grpc(io, url, proven("hang on"), "60S");
    });
    pid_t agent = 0;
    for (int i = 0; i < 2000 && agent == 0; ++i) {
      std::ifstream in(pids);
      if (!(in >> agent)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(agent, 0) << "the agent's run did not start";
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.signals.size(); ++i) {
      ASSERT_EQ(::kill(listener.pid(), c.signals[i]), 0);
      if (i + 1 < c.signals.size()) {
        // The second comes once the first has been seen.
        for (auto line = listener.next_line(); line; line = listener.next_line()) {
          output_ += *line + "\n";
          if (line->find("letting running tasks finish") != std::string::npos) break;
        }
      }
    }
    output_ += listener.rest(std::chrono::seconds(30));
    EXPECT_EQ(listener.finish(std::chrono::seconds(5)), 0) << output_;
    const auto took = std::chrono::steady_clock::now() - started;
    caller.join();
    EXPECT_NE(output_.find(c.says), std::string::npos) << output_;
    EXPECT_LT(took, std::chrono::seconds(c.signals.size() > 1 ? 5 : 20)) << output_;
    for (int i = 0; i < 500 && !process_gone(agent); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_gone(agent)) << "agent " << agent;
  }
}

// Ctrl-C while a streaming task runs on each binding: once the grace (10 s by default) is
// over, the drain cancels the task, and the SDK client's stream ends with that final status
// (the listener says why) instead of closing after "working".
TEST_F(RegisterListener, AStreamCutByTheDrainEndsWithItsFinalStatus) {
  const std::vector<std::string> kBindings = {"GRPC", "JSONRPC", "HTTP+JSON"};
  std::vector<std::unique_ptr<test_support::Process>> listeners, clients;
  for (const auto& display : kBindings) {
    std::string option = display;
    for (char& c : option) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    listeners.push_back(std::make_unique<test_support::Process>(fake_agent_argv(option), dir_));
    const std::string url = start(*listeners.back(), display);
    ASSERT_FALSE(url.empty()) << display;
    clients.push_back(std::make_unique<test_support::Process>(
        std::vector<std::string>{"node", "register/stream_drain.mjs", display, url, "hang on"},
        kInterop));
  }
  for (std::size_t i = 0; i < kBindings.size(); ++i) {
    SCOPED_TRACE(kBindings[i]);
    ASSERT_TRUE(clients[i]->wait_for("\"state\":2", std::chrono::seconds(60)))
        << clients[i]->transcript();
  }
  for (auto& listener : listeners) ASSERT_EQ(::kill(listener->pid(), SIGINT), 0);
  for (std::size_t i = 0; i < kBindings.size(); ++i) {
    SCOPED_TRACE(kBindings[i]);
    EXPECT_EQ(clients[i]->finish(std::chrono::seconds(60)), 0) << clients[i]->transcript();
    const std::string events = clients[i]->transcript();
    EXPECT_NE(events.find(R"({"kind":"statusUpdate","state":5,"text":"the agent is shutting down"})"
                          "\n{\"end\":true}"),
              std::string::npos)
        << events;
    EXPECT_EQ(events.find("error"), std::string::npos) << events;
    const std::string said = listeners[i]->rest(std::chrono::seconds(60));
    EXPECT_EQ(listeners[i]->finish(std::chrono::seconds(10)), 0) << said;
    EXPECT_NE(said.find("[parlanx] letting running tasks finish for up to 10 s"), std::string::npos)
        << said;
  }
}

// Sixteen `parlanx delegate` at once, with the default settings: every one is answered (past
// the agent runs a task waits for its place), none in more than a few times one alone.
TEST_F(RegisterListener, SixteenDelegatesAtOnceAreAllAnswered) {
  test_support::Process listener(register_argv("grpc", "127.0.0.1:0"), dir_);
  ASSERT_FALSE(start(listener, "GRPC").empty());
  const std::string delegate = std::string(PARLANX_PROGRAM) + " delegate --to generic-stdio";
  const auto alone_start = std::chrono::steady_clock::now();
  auto alone = shell(delegate + " 'alone'");
  const auto alone_took = std::chrono::steady_clock::now() - alone_start;
  ASSERT_EQ(alone.status, 0) << alone.output;
  // Each run reports its status and its time in milliseconds.
  std::string script = "cd " + quote(dir_.string()) +
                       " && for i in $(seq 1 16); do (s=$(date +%s%N); " + delegate +
                       " \"caller $i\" > out.$i 2>&1; echo \"$? $(( ($(date +%s%N) - s) / 1000000 "
                       "))\" > rc.$i) & done; wait";
  auto all = shell(script);
  ASSERT_EQ(all.status, 0) << all.output;
  const auto alone_ms = std::chrono::duration_cast<std::chrono::milliseconds>(alone_took).count();
  for (int i = 1; i <= 16; ++i) {
    SCOPED_TRACE(i);
    std::ifstream rc(dir_ / ("rc." + std::to_string(i)));
    int status = -1;
    long ms = 0;
    rc >> status >> ms;
    std::ifstream out(dir_ / ("out." + std::to_string(i)));
    const std::string text((std::istreambuf_iterator<char>(out)), {});
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("stdio-agent heard: caller " + std::to_string(i)), std::string::npos)
        << text;
    // Sixteen programs start at once on a shared machine: "a few times" is generous.
    EXPECT_LT(ms, 8 * alone_ms + 5000) << "one alone took " << alone_ms << " ms";
  }
  interrupt(listener);
}

// `delegate` over an official binding ends at the same deadline as over the fabric. The
// default is an hour, so the test sets KORVO_LIVE_A2A_TIMEOUT_SECS to 2 s to see it end.
TEST_F(RegisterListener, DelegateOverAnOfficialBindingEndsAtItsDeadline) {
  test_support::Process listener(fake_agent_argv("jsonrpc"), dir_);
  ASSERT_FALSE(start(listener, "JSONRPC").empty());
  const auto started = std::chrono::steady_clock::now();
  auto delegated = shell("KORVO_LIVE_A2A_TIMEOUT_SECS=2 " + std::string(PARLANX_PROGRAM) +
                         " delegate --to generic-stdio 'hang there'");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_NE(delegated.status, 0) << delegated.output;
  EXPECT_NE(delegated.output.find("no answer within 2 s (KORVO_LIVE_A2A_TIMEOUT_SECS)"),
            std::string::npos)
      << delegated.output;
  EXPECT_LT(took, std::chrono::seconds(15));
  interrupt(listener);
}

}  // namespace
}  // namespace parlanx::cli
