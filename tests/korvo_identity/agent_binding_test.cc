#include "korvo_identity/agent_binding.h"

#include <gtest/gtest.h>

#include <span>

#include "crypto/encoding/base64.h"
#include "korvo_identity/did_key.h"
#include "test_support.h"

namespace parlanx::korvo_identity {
namespace {

using testing::error_text;
using testing::key_from_byte;

std::span<const std::uint8_t> binding_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class AgentBindingTest : public ::testing::Test {
 protected:
  // A certificate of `human_` for the given fields, signed over `signed_expiry`, with
  // `expiry_line` written as the expiry.
  std::string certificate(std::string_view agent_name = "agent-1",
                          std::string_view expiry_line = "2000000000",
                          std::uint64_t signed_expiry = 2000000000) const {
    return certificate_for(agent_did_, agent_name, expiry_line, signed_expiry);
  }
  std::string certificate_for(std::string_view agent_did, std::string_view agent_name,
                              std::string_view expiry_line, std::uint64_t signed_expiry) const {
    auto input = binding_signing_input(human_did_, agent_did, agent_name, signed_expiry);
    auto sig = crypto::encoding::base64url::encode(*human_.sign(binding_bytes(input)));
    return lines({human_did_, std::string(agent_did), std::string(agent_name),
                  std::string(expiry_line), sig});
  }
  static std::string lines(const std::vector<std::string>& fields) {
    std::string out(kAgentBindingMagic);
    for (const auto& f : fields) out += "\n" + f;
    return out;
  }

  SigningKey human_ = key_from_byte(11);
  std::string human_did_ = did_key_from_public_key(human_.public_key());
  std::string agent_did_ = did_key_from_public_key(key_from_byte(12).public_key());
};

TEST_F(AgentBindingTest, VerifiesAndReturnsItsFields) {
  auto cert = verify_agent_binding(certificate(), 1700000000);
  ASSERT_TRUE(cert.has_value()) << cert.error().text();
  EXPECT_EQ(cert->human_did, human_did_);
  EXPECT_EQ(cert->agent_did, agent_did_);
  EXPECT_EQ(cert->agent_name, "agent-1");
  EXPECT_EQ(cert->expiry, 2000000000u);
  // Lines after the signature are ignored.
  EXPECT_TRUE(verify_agent_binding(certificate() + "\nmore\nlines", 0).has_value());
}

TEST_F(AgentBindingTest, SigningInput) {
  EXPECT_EQ(binding_signing_input("h", "a", "n", 0), std::string("KORVO-AGENT-BINDING/1\0h\0a\0n\0"
                                                                 "0",
                                                                 29));
  EXPECT_EQ(binding_signing_input("", "", "", 18446744073709551615u),
            std::string("KORVO-AGENT-BINDING/1\0\0\0\0"
                        "18446744073709551615",
                        45));
}

TEST_F(AgentBindingTest, ExpiryBoundary) {
  EXPECT_TRUE(verify_agent_binding(certificate(), 2000000000).has_value());
  EXPECT_EQ(error_text(verify_agent_binding(certificate(), 2000000001)),
            "DID proof error: binding expired at 2000000000 (now 2000000001)");
}

TEST_F(AgentBindingTest, ExpiryForms) {
  // A '+' is read, and the signature covers the canonical digits.
  EXPECT_TRUE(verify_agent_binding(certificate("n", "+100", 100), 100).has_value());
  EXPECT_TRUE(verify_agent_binding(certificate("n", "0100", 100), 100).has_value());
  for (std::string_view bad :
       {"-100", " 100", "100 ", "1e3", "", "+", "18446744073709551616", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(error_text(verify_agent_binding(certificate("n", bad, 100), 0)),
              "DID proof error: binding expiry " + std::string(bad) + " is not a unix timestamp");
  }
  EXPECT_TRUE(verify_agent_binding(certificate("n", "18446744073709551615", 18446744073709551615u),
                                   18446744073709551615u)
                  .has_value());
}

TEST_F(AgentBindingTest, TamperingBreaksTheSignature) {
  const auto sig_line = certificate().substr(certificate().rfind('\n') + 1);
  const std::string other_agent = did_key_from_public_key(key_from_byte(13).public_key());
  const std::string kTampered[] = {
      lines({human_did_, agent_did_, "agent-2", "2000000000", sig_line}),
      lines({human_did_, other_agent, "agent-1", "2000000000", sig_line}),
      lines({human_did_, agent_did_, "agent-1", "2000000001", sig_line}),
      // Signed by another key than the human DID names.
      lines({did_key_from_public_key(key_from_byte(14).public_key()), agent_did_, "agent-1",
             "2000000000", sig_line}),
  };
  for (const auto& cert : kTampered) {
    SCOPED_TRACE(cert);
    // Even long expired: the signature is checked first.
    EXPECT_EQ(error_text(verify_agent_binding(cert, 3000000000)),
              "DID proof error: binding signature does not verify under the human DID it names");
  }
}

TEST_F(AgentBindingTest, VerifyChecksInOrder) {
  const std::string name_1025(1025, 'n');
  const auto good = certificate();
  const auto five_lines = lines({human_did_, agent_did_, "agent-1", "2000000000"});
  const struct {
    std::string in;
    std::string text;
  } kCases[] = {
      {std::string(4097, 'x'), "binding certificate exceeds 4096 bytes"},
      {"KORVO-AGENT-BINDING/2\n", "not a KORVO-AGENT-BINDING/1 certificate"},
      {"KORVO-AGENT-BINDING/1 \n", "not a KORVO-AGENT-BINDING/1 certificate"},
      {"KORVO-AGENT-BINDING/1", "binding is missing its human DID"},
      {"KORVO-AGENT-BINDING/1\n", "binding is missing its agent DID"},
      {five_lines, "binding is missing its signature"},
      {lines({human_did_, agent_did_, name_1025, "1", "x"}),
       "binding agent name exceeds 1024 bytes"},
      {lines({"did:key:\xff", agent_did_, "n", "1", "x"}), "binding human DID is not UTF-8"},
      {lines({human_did_, agent_did_, "n", "1", "\x80"}), "binding signature is not UTF-8"},
      {lines({"did:key:6Mk", agent_did_, "n", "x", "x"}),
       "binding expiry x is not a unix timestamp"},
      {lines({"did:key:6Mk", agent_did_, "n", "1", "x"}), "not a did:key: did:key:6Mk"},
      {lines({human_did_, agent_did_, "n", "1", "AA!A"}),
       "binding signature is not base64: Invalid symbol 33, offset 2."},
      {lines({human_did_, agent_did_, "n", "1", "AB"}),
       "binding signature is not base64: Invalid last symbol 66, offset 1."},
      {lines({human_did_, agent_did_, "n", "1", "AAAAA"}),
       "binding signature is not base64: Invalid input length: 5"},
      {lines({human_did_, agent_did_, "n", "1", "AA=="}),
       "binding signature is not base64: Invalid padding"},
      {lines({human_did_, agent_did_, "n", "1", "AAAA"}), "binding signature is not 64 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = verify_agent_binding(c.in, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(AgentBindingTest, CertificateOf4096BytesIsRead) {
  // Six fields cannot reach 4096 bytes; the ignored lines after the signature fill it up.
  const auto base = certificate();
  const auto cert = base + "\n" + std::string(4096 - base.size() - 1, 'x');
  ASSERT_EQ(cert.size(), 4096u);
  EXPECT_TRUE(verify_agent_binding(cert, 0).has_value())
      << error_text(verify_agent_binding(cert, 0));
  // One byte more is refused before any line is read.
  EXPECT_EQ(error_text(verify_agent_binding(cert + "x", 0)),
            "DID proof error: binding certificate exceeds 4096 bytes");
}

TEST_F(AgentBindingTest, AgentDidIsCheckedLast) {
  auto cert = certificate_for("did:key:zBAD", "agent-1", "100", 100);
  // Expired and with a bad agent DID: expiry wins, the agent DID is the last check.
  EXPECT_EQ(error_text(verify_agent_binding(cert, 101)),
            "DID proof error: binding expired at 100 (now 101)");
  auto r = verify_agent_binding(cert, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<IdentityError::InvalidDidKey>(r.error().kind));
  EXPECT_EQ(r.error().text(), "invalid did:key: not an Ed25519 did:key (bad multicodec or length)");
}

TEST_F(AgentBindingTest, MagicDetection) {
  EXPECT_TRUE(has_agent_binding_magic("KORVO-AGENT-BINDING/1\n"));
  EXPECT_FALSE(has_agent_binding_magic("KORVO-AGENT-BINDING/1"));
  EXPECT_FALSE(has_agent_binding_magic("KORVO-AGENT-BINDING/1\r\n"));
  EXPECT_FALSE(has_agent_binding_magic("KORVO-DID-PROOF/1\n"));
}

TEST_F(AgentBindingTest, SplitCutsSixLines) {
  const auto cert = certificate();
  const struct {
    std::string in;
    std::string_view rest;
  } kCases[] = {
      {cert + "\nrequest", "request"},
      {cert + "\n", ""},
      {cert + "\nline 1\nline 2", "line 1\nline 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rest);
    auto split = split_agent_binding(c.in);
    ASSERT_TRUE(split.has_value()) << split.error().text();
    EXPECT_EQ(split->certificate, cert);
    EXPECT_EQ(split->rest, c.rest);
    EXPECT_TRUE(verify_agent_binding(split->certificate, 0).has_value());
  }
}

TEST_F(AgentBindingTest, SplitFailures) {
  const struct {
    std::string in;
    std::string text;
  } kCases[] = {
      {"request only", "not a KORVO-AGENT-BINDING/1 certificate"},
      {"KORVO-AGENT-BINDING/1", "not a KORVO-AGENT-BINDING/1 certificate"},
      {"KORVO-AGENT-BINDING/1\n", "binding certificate is truncated"},
      {certificate(), "binding certificate is truncated"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(split_agent_binding(c.in)), "DID proof error: " + c.text);
  }
}

TEST_F(AgentBindingTest, SplitSizeBoundary) {
  // Six line feeds, the last at `last_lf`; the padding goes into the agent name line.
  auto text_with_last_lf_at = [&](std::size_t last_lf) {
    std::string head = std::string(kAgentBindingMagic) + "\nh\na\n";
    std::string tail = "\n1\nsig\nrest";
    const std::size_t name_len = last_lf - head.size() - std::string_view("\n1\nsig").size();
    return head + std::string(name_len, 'n') + tail;
  };
  auto at_4096 = text_with_last_lf_at(4096);
  ASSERT_EQ(at_4096.rfind('\n'), 4096u);
  auto ok = split_agent_binding(at_4096);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->certificate.size(), 4096u);
  EXPECT_EQ(ok->rest, "rest");
  for (std::size_t at : {4097u, 9000u}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(error_text(split_agent_binding(text_with_last_lf_at(at))),
              "DID proof error: binding certificate exceeds 4096 bytes");
  }
}

}  // namespace
}  // namespace parlanx::korvo_identity
