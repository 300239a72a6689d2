// `parlanx delegate` against an A2A agent built on @a2a-js/sdk (interop/a2a/a2a_peer.mjs), over
// each binding the peer serves. The peer checks what arrives (one user text part, a UUID v7 id,
// the protocol version, "a2a-dst-did", a verifying DID-proof envelope) and scripts the replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "net_test_util.h"
#include "support/process.h"

namespace parlanx::korvo_a2a {
namespace {

// Starts one Node peer, reads a line of JSON from it to learn its ports, then runs the delegate
// command through the shell for every pairing of route and scripted prompt. Each run is judged
// only by its exit status and its printed text. The fixture sets the environment first, because
// child processes take their settings from it when they start.
constexpr const char* kPeerDir = PARLANX_SOURCE_DIR "/interop";
constexpr const char* kTarget = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

struct Run {
  int status = -1;
  std::string output;
};

// The single quotes keep a prompt such as "say hi reply=message" one shell argument, so a prompt
// must not contain a single quote itself. The url and binding go in unquoted and must be free of
// shell metacharacters. Merging stderr into stdout lets the cases match error lines in the same
// string.
Run delegate(const std::string& url, const std::string& binding, const std::string& prompt) {
  std::string command = std::string(PARLANX_PROGRAM) + " delegate --to " + kTarget + " --a2a-url " +
                        url + " --a2a-binding " + binding + " '" + prompt + "' 2>&1";
  auto ran = test_support::run_shell(command);
  return Run{ran.status, std::move(ran.output)};
}

class DelegateInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // The process id gives test processes running at the same time separate directories.
    registry_ =
        std::string(tmp ? tmp : "/tmp") + "/parlanx-a2a-interop-" + std::to_string(::getpid());
    ::setenv("KORVO_TMP_DIR", registry_.c_str(), 1);
    ::setenv("KORVO_KOVA_AUTH", "did", 1);
    ::setenv("KOVA_HUMAN_SEED", "interop human seed", 1);
    ::setenv("KOVA_MEMBER_DIDS", kTarget, 1);
    ::setenv("EXPECT_DST_DID", kTarget, 1);
    ::setenv("DIRECTORY_SERVER", "127.0.0.1:1", 1);
    ::setenv("KORVO_QDXCTL_BINARY", "/bin/false", 1);
    ::unsetenv("KORVO_AUTH_REQUIRED_POLICY");
  }

  std::string registry_;
};

TEST_F(DelegateInterop, EveryBindingReachesTheSdkAgent) {
  test_support::Process peer({"node", "a2a/a2a_peer.mjs"}, kPeerDir);
  auto line = peer.next_line();
  // Must be an ASSERT: it leaves the test before the empty optional is dereferenced below.
  ASSERT_TRUE(line.has_value()) << "the peer printed nothing";
  google::protobuf::Struct ports;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(*line, &ports).ok()) << *line;
  const auto& fields = ports.fields();
  // A key that is present but not a number, such as null, yields nullopt. The cast to int matters
  // because JSON numbers arrive as doubles: 41000 would otherwise print as "41000.000000" and
  // spoil the URL.
  auto port = [&](const char* name) -> std::optional<std::string> {
    const auto& v = fields.at(name);
    if (!v.has_number_value()) return std::nullopt;
    return std::to_string(static_cast<int>(v.number_value()));
  };

  std::vector<std::pair<std::string, std::string>> routes = {
      {"http://127.0.0.1:" + *port("jsonrpc") + "/rpc", "jsonrpc"},
      {"http://127.0.0.1:" + *port("rest") + "/rest", "http+json"}};
  if (auto grpc = port("grpc")) {
    routes.emplace_back("http://127.0.0.1:" + *grpc, "grpc");
  } else {
    std::printf("the peer serves no gRPC binding (its protobuf runtime is missing)\n");
  }

  struct Case {
    const char* prompt;
    int status;
    std::string want;  // the last line of the output
  };
  const Case cases[] = {
      {"say hi reply=message", 0, "hello from the peer"},
      {"reply=task", 0, "task done by did:key:z6Mk"},
      {"reply=task-notext", 0, "task peer-task-2 completed"},
      {"reply=auth", 1, "error: AUTH_REQUIRED denied: exceeded 2 attempts"},
      {"reply=failed", 1, "error: task peer-task-4 failed: could not do it"},
  };
  for (const auto& [url, binding] : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(binding + " " + c.prompt);
      auto run = delegate(url, binding, c.prompt);
      EXPECT_EQ(run.status, c.status) << run.output;
      EXPECT_TRUE(run.output.starts_with("Delegating task ")) << run.output;
      EXPECT_NE(run.output.find(std::string("to '") + kTarget + "' (did=" + kTarget + ") via "),
                std::string::npos)
          << run.output;
      // A substring match, so a want may stop short: "did:key:z6Mk" is just the start of kTarget.
      EXPECT_NE(run.output.find(c.want), std::string::npos) << run.output;
      if (c.status == 0) {
        EXPECT_NE(run.output.find(std::string("Response from '") + kTarget + "' ("),
                  std::string::npos)
            << run.output;
      }
    }
  }
  peer.finish();
}

}  // namespace
}  // namespace parlanx::korvo_a2a
