// Agent identity against independent code from npm: agent-key derivation (HKDF and Ed25519),
// did:key through a did:key resolver, DID-proof envelopes both ways, binding certificates made
// by the peer, and the member JWKS imported by a JOSE library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/document.h"
#include "common/text.h"
#include "korvo_identity/agent_binding.h"
#include "korvo_identity/did_key.h"
#include "korvo_identity/did_proof.h"
#include "korvo_identity/identity.h"
#include "support/process.h"
#include "test_support.h"

namespace parlanx::korvo_identity {
namespace {

using nlohmann::json;
using testing::key_from_byte;

// Runs interop/identity/identity_peer.mjs on a JSON array of requests. The exchange goes
// through files, so neither side can block on a full pipe.
json run_peer(const json& requests) {
  // The process id keeps parallel test processes apart, and the counter keeps successive calls
  // within one process apart, so no exchange reads another's files.
  static int counter = 0;
  const std::string base = ::testing::TempDir() + "/identity_peer_" + std::to_string(::getpid()) +
                           "_" + std::to_string(counter++);
  const std::string in_path = base + ".in.json", out_path = base + ".out.json",
                    err_path = base + ".err.txt";
  {
    // The inner scope closes the stream, which flushes the requests to disk before the shell opens
    // the file for node.
    std::ofstream in(in_path);
    in << requests.dump();
  }
  const std::string cmd = "node '" + std::string(PARLANX_SOURCE_DIR) +
                          "/interop/identity/identity_peer.mjs' < '" + in_path + "' > '" +
                          out_path + "' 2> '" + err_path + "'";
  // The command blocks until node exits, so both output files are complete when they are read
  // below.
  const int rc = test_support::run_shell(cmd).status;
  std::stringstream out_text, err_text;
  out_text << std::ifstream(out_path).rdbuf();
  err_text << std::ifstream(err_path).rdbuf();
  // The texts are already in memory, so the files can go before the status is checked, and a
  // failing peer leaves nothing behind.
  std::remove(in_path.c_str());
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  EXPECT_EQ(rc, 0) << "identity peer failed: " << err_text.str();
  // An empty array makes the size assertion in each calling test fail, which ends the test before
  // it indexes an answer that does not exist.
  if (rc != 0) return json::array();
  // With exceptions turned off, output that is not JSON gives a discarded value instead of
  // throwing out of the helper.
  return json::parse(out_text.str(), nullptr, false);
}

std::string hex(std::string_view bytes) {
  return common::text::hex_encode(bytes);
}
std::string hex(const PublicKey& pk) {
  return common::text::hex_encode(std::vector<std::uint8_t>(pk.bytes.begin(), pk.bytes.end()));
}
// Text that is not hex becomes an empty string, so a malformed answer surfaces as a failed check
// in the test rather than as a read of an empty result.
std::string unhex(const std::string& h) {
  auto bytes = common::text::hex_decode(h);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(IdentityInterop, AgentKeysAndDidsAgree) {
  // The cases cover an empty seed, text outside ASCII, a name with outer blanks and a seed of 300
  // bytes. The third seed is written as two literals because a hex escape takes every hex digit
  // after it, and would swallow the "e" and "d" that follow.
  const struct {
    std::string seed, name;
  } kCases[] = {
      {"correct horse battery staple", "vexmar/korvo/agent-a2a"},
      {"", "a"},
      {"s\xc3\xa9"
       "ed",
       " agent with blanks "},
      {std::string(300, 'x'), "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  json requests = json::array();
  for (const auto& c : kCases)
    requests.push_back({{"op", "derive"}, {"seed", c.seed}, {"name", c.name}});
  std::vector<std::string> dids;
  // Each byte adds two requests, first "resolve" and then "did_of", and the checks below rely on
  // that order.
  for (std::uint8_t b : {0, 1, 42, 200, 255}) {
    dids.push_back(did_key_from_public_key(key_from_byte(b).public_key()));
    requests.push_back({{"op", "resolve"}, {"did", dids.back()}});
    requests.push_back({{"op", "did_of"}, {"pk", hex(key_from_byte(b).public_key())}});
  }
  auto answers = run_peer(requests);
  ASSERT_EQ(answers.size(), requests.size());

  // One index walks the answers in request order. The four derivations take 0 to 3, and the five
  // DIDs then take pairs starting at 4, 6, 8, 10 and 12, which makes 14 answers.
  std::size_t i = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto key = derive_agent_key(c.seed, c.name);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(hex(key->public_key()), answers[i]["pk"].get<std::string>());
    EXPECT_EQ(did_key_from_public_key(key->public_key()), answers[i]["did"].get<std::string>());
    ++i;
  }
  for (const auto& did : dids) {
    SCOPED_TRACE(did);
    // A DID the peer could not resolve has no "pk" member, so its whole answer is printed instead
    // of failing on a missing value.
    ASSERT_TRUE(answers[i].contains("pk")) << answers[i].dump();
    // The two checks cover both directions: the peer's key from our DID against our own parser,
    // then the peer's DID from our key.
    EXPECT_EQ(answers[i]["pk"], hex(*parse_did_key(did)));
    EXPECT_EQ(answers[i + 1]["did"], did);
    i += 2;
  }
}

TEST(IdentityInterop, DidProofsBothWays) {
  // The explicit length keeps the leading NUL, which would otherwise end the literal at once. The
  // 70000-byte payload exercises a long message.
  const std::string kPayloads[] = {"", "task text", std::string("\0\n\r\xff", 4),
                                   std::string(70000, 'p')};
  json requests = json::array();
  const auto key = key_from_byte(5);
  for (const auto& payload : kPayloads) {
    // Envelopes and payloads travel as hex because JSON strings must be valid UTF-8, and dump()
    // would throw on a byte such as 0xff.
    requests.push_back({{"op", "verify"}, {"envelope", hex(*make_did_proof(key, payload))}});
    requests.push_back({{"op", "proof"},
                        {"seed", std::string(64, '0') /* all-zero seed */},
                        {"payload", hex(payload)}});
  }
  // A tampered envelope of ours must fail on the peer too.
  auto tampered = *make_did_proof(key, "pay 10");
  tampered.back() = '9';
  requests.push_back({{"op", "verify"}, {"envelope", hex(tampered)}});
  auto answers = run_peer(requests);
  ASSERT_EQ(answers.size(), requests.size());

  const auto our_did = did_key_from_public_key(key.public_key());
  const auto their_did = did_key_from_public_key(key_from_byte(0).public_key());
  // Payload i has its verification at 2 * i and the peer's own proof at 2 * i + 1. Four payloads
  // fill answers 0 to 7, and the tampered envelope is answer 8, read through back().
  for (std::size_t i = 0; i < std::size(kPayloads); ++i) {
    SCOPED_TRACE(i);
    const auto& ours = answers[2 * i];
    EXPECT_TRUE(ours["ok"].get<bool>());
    EXPECT_EQ(ours["did"], our_did);
    EXPECT_EQ(ours["payload"], hex(kPayloads[i]));
    auto verified = verify_did_proof(unhex(answers[2 * i + 1]["envelope"]));
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    EXPECT_EQ(verified->did, their_did);
    EXPECT_EQ(verified->payload, kPayloads[i]);
  }
  EXPECT_FALSE(answers.back()["ok"].get<bool>());
}

TEST(IdentityInterop, BindingCertificatesFromThePeerVerify) {
  const auto agent_did = did_key_from_public_key(key_from_byte(8).public_key());
  // Expiries are sent as strings because a JavaScript number is exact only up to 2^53, and the
  // second one is 2^64 - 1, the largest value of an unsigned 64-bit integer.
  json requests = json::array({
      {{"op", "binding"},
       {"human_seed", std::string(64, '7')},
       {"agent_did", agent_did},
       {"agent_name", "vexmar/korvo/agent-a2a"},
       {"expiry", "1900000000"}},
      {{"op", "binding"},
       {"human_seed", std::string(64, '7')},
       {"agent_did", agent_did},
       {"agent_name", "\xc3\xa9t\xc3\xa9"},
       {"expiry", "18446744073709551615"}},
  });
  auto answers = run_peer(requests);
  ASSERT_EQ(answers.size(), requests.size());
  // The 64 hex digits decode to 32 bytes of 0x77. Deriving the DID here from the same seed gives
  // an expected value that does not come from the peer.
  auto human_seed = *common::text::hex_decode(std::string(64, '7'));
  const auto human_did = did_key_from_public_key(SigningKey::from_seed(human_seed)->public_key());

  const std::string first = answers[0]["certificate"];
  // The time passed in, 1800000000, lies before the expiry of 1900000000, so the certificate is
  // still valid.
  auto cert = verify_agent_binding(first, 1800000000);
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_EQ(cert->human_did, human_did);
  EXPECT_EQ(cert->agent_did, agent_did);
  EXPECT_EQ(cert->agent_name, "vexmar/korvo/agent-a2a");
  EXPECT_EQ(cert->expiry, 1900000000u);
  // A certificate can stand in front of a request, parted by a newline. The split drops that
  // newline, so the rest starts at the "r".
  const std::string with_request = first + "\nrequest";
  auto split = split_agent_binding(with_request);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->rest, "request");

  auto second = verify_agent_binding(answers[1]["certificate"].get<std::string>(), 0);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->expiry, 18446744073709551615u);
}

TEST(IdentityInterop, MemberJwksImportsAsEd25519Keys) {
  std::vector<std::string> dids;
  for (std::uint8_t b : {1, 2, 3})
    dids.push_back(did_key_from_public_key(key_from_byte(b).public_key()));
  auto jwks = build_member_jwks(dids);
  ASSERT_TRUE(jwks.has_value());
  // The innermost braces form one object and json::array wraps it, so the peer still receives a
  // list, here with a single request.
  auto answers = run_peer(json::array({{{"op", "jwks"}, {"jwks", *jwks}}}));
  ASSERT_EQ(answers.size(), 1u);
  const auto& keys = answers[0]["keys"];
  ASSERT_EQ(keys.size(), dids.size());
  // Keys are compared by position, so the check also fails if the import reorders them or pairs a
  // kid with another member's key.
  for (std::size_t i = 0; i < dids.size(); ++i) {
    EXPECT_EQ(keys[i]["kid"], dids[i]);
    EXPECT_EQ(keys[i]["pk"], hex(*parse_did_key(dids[i])));
  }
}

}  // namespace
}  // namespace parlanx::korvo_identity
