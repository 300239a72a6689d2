/*
 * Tests HPKE in two layers: known answers from a vector file, then behaviour the vectors do not
 * cover. The first layer parses the file into records and replays each one through key derivation,
 * sender and recipient setup, sealing, opening and export. It reaches into the context internals
 * to compare the key schedule as well as the output. The second layer runs round trips and
 * refusals over two suites, followed by checks specific to P-256 and X-Wing. Sender and recipient
 * contexts count messages, so the tests must open in the order they sealed.
 */
#include "crypto/hpke/hpke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hpke/internal.h"
#include "support/hex.h"

namespace parlanx::crypto::hpke {
namespace {

using crypto::testing::Bytes;
using crypto::testing::unhex;

// Copies into a vector because std::span has no operator== for the comparisons below.
Bytes bytes_of(std::span<const std::uint8_t> s) {
  return Bytes(s.begin(), s.end());
}
Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// ---- The published vectors: "### <mode> Setup Information" sections of key: value records ----

using Record = std::map<std::string, std::string>;
// One "### " section of the file: a single setup record, plus one record per listed encryption and
// export.
struct Vector {
  std::string title;
  Record setup;
  std::vector<Record> encryptions;
  std::vector<Record> exports;
};

// Walks the file line by line, with headings choosing the destination and "~~~" fences delimiting
// the data. If the file cannot be opened, the loop never runs and the result is empty, which the
// caller's minimum count then catches.
std::vector<Vector> load_vectors() {
  std::ifstream in(std::string(PARLANX_SOURCE_DIR) + "/tests/data/hpke/test-vectors.txt");
  EXPECT_TRUE(in.good());
  std::vector<Vector> out;
  std::string suite_title, line, last_key;
  enum { None, Setup, Enc, Exp } part = None;
  bool in_block = false;
  Record rec;
  // Stores the finished record where part points and clears it, so the next record inherits no
  // keys. An empty record is skipped, which makes repeated blank lines harmless. Setup is assigned
  // while the other two are appended.
  auto flush = [&] {
    if (rec.empty() || out.empty()) return;
    if (part == Setup) out.back().setup = rec;
    if (part == Enc) out.back().encryptions.push_back(rec);
    if (part == Exp) out.back().exports.push_back(rec);
    rec.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("~~~", 0) == 0) {
      // The closing fence ends the last record of a block, which need not have a blank line after
      // it.
      if (in_block) flush();
      in_block = !in_block;
      continue;
    }
    if (!in_block) {
      // The trailing space in each prefix keeps the heading levels apart: "### Base" has '#' where
      // "## " needs a space, so it does not replace suite_title.
      if (line.rfind("## ", 0) == 0) suite_title = line.substr(3);
      if (line.rfind("### ", 0) == 0) {
        out.push_back(Vector{suite_title + " / " + line.substr(4), {}, {}, {}});
        part = Setup;
      }
      if (line.rfind("#### Encryptions", 0) == 0) part = Enc;
      if (line.rfind("#### Exported Values", 0) == 0) part = Exp;
      continue;
    }
    if (line.empty()) {
      flush();
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      // Relies on last_key from the preceding key line. A line without a colon extends that value,
      // so "ab" followed by "cd" becomes "abcd".
      rec[last_key] += line;  // a hex value continued on the next line
      continue;
    }
    last_key = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // For a value that is empty or all spaces, find_first_not_of returns npos and erase removes
    // everything, leaving "". A value such as " 16" becomes "16".
    value.erase(0, value.find_first_not_of(' '));
    rec[last_key] = value;
  }
  return out;
}

// Replays each vector from its input key material and compares every stage, so a failure points to
// the first step that went wrong instead of just to a bad ciphertext.
TEST(Hpke, PublishedVectors) {
  const auto vectors = load_vectors();
  // Without a minimum, a parser that found nothing would let the loop below pass without checking
  // anything.
  ASSERT_GE(vectors.size(), 20u);
  int checked = 0;
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.title);
    const Record& s = v.setup;
    // The ids are read as decimal, so "16" becomes KEM 0x0010. A missing field makes at() throw,
    // which fails the test.
    const Suite suite{static_cast<KemId>(std::stoi(s.at("kem_id"))),
                      static_cast<KdfId>(std::stoi(s.at("kdf_id"))),
                      static_cast<AeadId>(std::stoi(s.at("aead_id")))};
    const Mode mode = static_cast<Mode>(std::stoi(s.at("mode")));

    // DeriveKeyPair and the serialized forms.
    auto sk_r = PrivateKey::derive(suite.kem, unhex(s.at("ikmR")));
    ASSERT_TRUE(sk_r.has_value()) << sk_r.error().text();
    EXPECT_TRUE(sk_r->serialize().equals(unhex(s.at("skRm"))));
    EXPECT_EQ(bytes_of(sk_r->public_key()), unhex(s.at("pkRm")));
    auto parsed = PrivateKey::parse(suite.kem, unhex(s.at("skRm")));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(bytes_of(parsed->public_key()), unhex(s.at("pkRm")));

    // Declared outside the branch because send_opts.sender_key points into it, and it has to live
    // until the sender setup below.
    std::optional<PrivateKey> sk_s;
    ModeOptions send_opts, recv_opts;
    // Vectors without a PSK leave both psk and psk_id empty, which is a consistent pair. Setting
    // just one of them is refused, as RefusesMalformedKeys shows.
    const Bytes psk = s.contains("psk") ? unhex(s.at("psk")) : Bytes{};
    const Bytes psk_id = s.contains("psk_id") ? unhex(s.at("psk_id")) : Bytes{};
    const Bytes pk_s = s.contains("pkSm") ? unhex(s.at("pkSm")) : Bytes{};
    send_opts.psk = recv_opts.psk = psk;
    send_opts.psk_id = recv_opts.psk_id = psk_id;
    // The sender authenticates with its private key, while the recipient is given the matching
    // public key alone.
    if (mode == Mode::Auth || mode == Mode::AuthPsk) {
      auto k = PrivateKey::derive(suite.kem, unhex(s.at("ikmS")));
      ASSERT_TRUE(k.has_value());
      EXPECT_EQ(bytes_of(k->public_key()), pk_s);
      sk_s.emplace(std::move(*k));
      send_opts.sender_key = &*sk_s;
      recv_opts.sender_public_key = pk_s;
    }

    const Bytes info = unhex(s.at("info"));
    // Takes ikmE from the vector in place of fresh randomness. With a random ephemeral key,
    // neither enc nor the ciphertexts could match the file.
    auto sender =
        setup_sender_derand(suite, unhex(s.at("pkRm")), info, unhex(s.at("ikmE")), send_opts);
    ASSERT_TRUE(sender.has_value()) << sender.error().text();
    EXPECT_EQ(sender->enc, unhex(s.at("enc")));
    auto recipient = setup_recipient(suite, sender->enc, *sk_r, info, recv_opts);
    ASSERT_TRUE(recipient.has_value()) << recipient.error().text();
    for (const Context* c : {&sender->context, &*recipient}) {
      EXPECT_TRUE(c->impl().exporter_secret.equals(unhex(s.at("exporter_secret"))));
      // An export-only suite has no AEAD, so there is no key or base nonce to compare.
      if (suite.aead != AeadId::ExportOnly) {
        EXPECT_TRUE(c->impl().key.equals(unhex(s.at("key"))));
        EXPECT_TRUE(c->impl().base_nonce.equals(unhex(s.at("base_nonce"))));
      }
    }

    // Compares two booleans: encryptions must be missing exactly when the suite is export-only.
    // This also catches a parser that drops the encryption records.
    EXPECT_EQ(v.encryptions.empty(), suite.aead == AeadId::ExportOnly);
    EXPECT_FALSE(v.exports.empty());
    // The listed sequence numbers skip ahead: seal every message in between, and open all
    // of them on the recipient in order.
    for (const auto& e : v.encryptions) {
      const std::uint64_t seq = std::stoull(e.at("sequence number"));
      const Bytes aad = unhex(e.at("aad")), pt = unhex(e.at("pt"));
      // If the last listed message was 2 and the next is 4, the sender stands at 3. The loop seals
      // and opens one filler, and both sides then stand at 4.
      while (sender->context.sequence_number() < seq) {
        auto filler = sender->context.seal(aad, pt);
        ASSERT_TRUE(filler.has_value());
        ASSERT_TRUE(recipient->open(aad, *filler).has_value());
      }
      auto ct = sender->context.seal(aad, pt);
      ASSERT_TRUE(ct.has_value()) << ct.error().text();
      EXPECT_EQ(*ct, unhex(e.at("ct"))) << "seq " << seq;
      // Opens the ciphertext from the file, not the one just sealed, so the recipient is tested
      // independently of the sender.
      auto opened = recipient->open(aad, unhex(e.at("ct")));
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      EXPECT_EQ(*opened, pt);
    }
    for (const auto& x : v.exports) {
      const std::size_t len = std::stoul(x.at("L"));
      // Exports are compared after the messages above and on both contexts, so they must not
      // depend on the sequence number or the role.
      for (const Context* c : {&sender->context, &*recipient}) {
        auto got = c->export_secret(unhex(x.at("exporter_context")), len);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->equals(unhex(x.at("exported_value"))));
      }
    }
    ++checked;
  }
  EXPECT_EQ(checked, static_cast<int>(vectors.size()));
}

// ---- Behaviour beyond the vectors, for the two suites the system uses ----

}  // namespace

// Names a suite in test output by its KEM.
void PrintTo(const Suite& s, std::ostream* os) {
  *os << "kem 0x" << std::hex << static_cast<int>(s.kem) << std::dec;
}

namespace {

class HpkeSuites : public ::testing::TestWithParam<Suite> {};

// Covers the one-call seal and open first, then long-lived contexts, whose state carries over
// between messages.
TEST_P(HpkeSuites, SingleShotAndContextRoundTrip) {
  const Suite suite = GetParam();
  auto sk = PrivateKey::generate(suite.kem);
  ASSERT_TRUE(sk.has_value()) << sk.error().text();
  const Bytes info = bytes_of(std::string("info")), aad = bytes_of(std::string("aad"));
  const Bytes pt(1024, 0x5a);

  auto sealed = seal(suite, sk->public_key(), info, aad, pt);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_EQ(sealed->enc.size(), kem_sizes(suite.kem)->enc_len);
  auto opened = open(suite, sealed->enc, *sk, info, aad, sealed->ciphertext);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened, pt);

  // Wrong aad, wrong info, flipped ciphertext bit, truncated ciphertext: all refused.
  Bytes flipped = sealed->ciphertext;
  flipped[3] ^= 1;
  // Each row changes one input and leaves the rest valid. The "short" row keeps 15 bytes, fewer
  // than the 16-byte tag, so the length has to be checked before the tag is split off.
  const struct {
    const char* name;
    Bytes info, aad, ct;
  } kBad[] = {
      {"aad", info, Bytes{}, sealed->ciphertext},
      {"info", Bytes{1}, aad, sealed->ciphertext},
      {"bit", info, aad, flipped},
      {"short", info, aad, Bytes(sealed->ciphertext.begin(), sealed->ciphertext.begin() + 15)},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto r = open(suite, sealed->enc, *sk, c.info, c.aad, c.ct);
    ASSERT_FALSE(r.has_value());
    // The four causes are reported as the same error kind, so a caller cannot tell which input was
    // wrong.
    EXPECT_TRUE(std::holds_alternative<HpkeError::OpenFailed>(r.error().kind));
  }

  // A context: a failed open does not advance the sequence; exports agree on both sides.
  auto s = setup_sender(suite, sk->public_key(), info);
  ASSERT_TRUE(s.has_value());
  auto r = setup_recipient(suite, s->enc, *sk, info);
  ASSERT_TRUE(r.has_value());
  auto c0 = s->context.seal(aad, pt);
  auto c1 = s->context.seal(aad, pt);
  ASSERT_TRUE(c0 && c1);
  // The same plaintext and aad are sealed twice; the sequence number changes the nonce, so the
  // ciphertexts must differ.
  EXPECT_NE(*c0, *c1);
  EXPECT_FALSE(r->open(aad, *c1).has_value());  // out of order
  // If the failed open had moved the counter to 1, c0 could no longer be opened on the next line.
  EXPECT_EQ(r->sequence_number(), 0u);
  EXPECT_TRUE(r->open(aad, *c0).has_value());
  EXPECT_TRUE(r->open(aad, *c1).has_value());
  auto e1 = s->context.export_secret(bytes_of(std::string("ctx")), 42);
  auto e2 = r->export_secret(bytes_of(std::string("ctx")), 42);
  ASSERT_TRUE(e1 && e2);
  EXPECT_TRUE(e1->equals(e2->bytes()));
  EXPECT_EQ(e1->size(), 42u);
  // HKDF-Expand yields at most 255 hash blocks. With a 32-byte hash that is 8160 bytes, so 8161 is
  // the first length to be refused.
  auto too_long = r->export_secret({}, 255 * 32 + 1);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(std::holds_alternative<HpkeError::ExportTooLong>(too_long.error().kind));
}

// Cuts or extends valid values by one byte. The error kind depends on the role: a short recipient
// key is InvalidPublicKey, a short enc is InvalidEncapsulatedKey.
TEST_P(HpkeSuites, RefusesMalformedKeys) {
  const Suite suite = GetParam();
  auto sk = PrivateKey::generate(suite.kem);
  ASSERT_TRUE(sk.has_value());
  const Bytes pk = bytes_of(sk->public_key());
  const Bytes short_pk(pk.begin(), pk.end() - 1);
  auto r = setup_sender(suite, short_pk, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<HpkeError::InvalidPublicKey>(r.error().kind));

  auto s = setup_sender(suite, pk, {});
  ASSERT_TRUE(s.has_value());
  const Bytes short_enc(s->enc.begin(), s->enc.end() - 1);
  auto d = setup_recipient(suite, short_enc, *sk, {});
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(std::holds_alternative<HpkeError::InvalidEncapsulatedKey>(d.error().kind));

  EXPECT_FALSE(PrivateKey::parse(suite.kem, Bytes(kem_sizes(suite.kem)->private_key_len + 1)));
  // A PSK without an id is refused. Here pk merely serves as some non-empty bytes.
  auto inconsistent = setup_sender(suite, pk, {}, {.psk = pk, .psk_id = {}});
  ASSERT_FALSE(inconsistent.has_value());
  EXPECT_TRUE(std::holds_alternative<HpkeError::InconsistentPsk>(inconsistent.error().kind));
}

// Streams both the key object and its serialized form, since either could end up in a log or a
// test failure message.
TEST_P(HpkeSuites, KeysPrintRedacted) {
  auto sk = PrivateKey::generate(GetParam().kem);
  ASSERT_TRUE(sk.has_value());
  std::ostringstream os;
  os << *sk << " " << sk->serialize();
  EXPECT_EQ(os.str(), "<redacted> <redacted>");
}

INSTANTIATE_TEST_SUITE_P(MlsSuites, HpkeSuites, ::testing::Values(kMlsSuite2, kMlsSuiteXWing),
                         [](const auto& info) {
                           // Supplies readable suffixes, which must be unique within the suite.
                           return info.param.kem == KemId::XWing ? std::string("XWing")
                                                                 : std::string("P256");
                         });

TEST(Hpke, P256RefusesPointsOffTheCurveAndBadScalars) {
  auto sk = PrivateKey::generate(KemId::DhkemP256Sha256);
  ASSERT_TRUE(sk.has_value());
  Bytes off_curve = bytes_of(sk->public_key());
  // The uncompressed point is 0x04, 32 bytes of x and 32 bytes of y, so index 64 is the last byte
  // of y.
  off_curve[64] ^= 1;  // y no longer matches x
  Bytes compressed_prefix = bytes_of(sk->public_key());
  // The length stays at 65, so a length check alone would not refuse this one; the prefix has to
  // be examined.
  compressed_prefix[0] = 0x06;  // hybrid encoding is not SerializePublicKey's form
  for (const Bytes& bad : {off_curve, compressed_prefix}) {
    auto r = setup_recipient(kMlsSuite2, bad, *sk, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<HpkeError::InvalidEncapsulatedKey>(r.error().kind));
  }
  // Zero and the group order are not private keys.
  const Bytes order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // Valid scalars run from 1 to the order minus 1, so these two values sit just outside either
  // end.
  for (const Bytes& bad : {Bytes(32, 0), order}) {
    auto r = PrivateKey::parse(KemId::DhkemP256Sha256, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<HpkeError::InvalidPrivateKey>(r.error().kind));
  }
}

TEST(Hpke, XWingKeysAndModes) {
  // DeriveKeyPair is deterministic and the private key is the 32-byte seed.
  const Bytes ikm(40, 0x11);
  auto a = PrivateKey::derive(KemId::XWing, ikm);
  auto b = PrivateKey::derive(KemId::XWing, ikm);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(bytes_of(a->public_key()), bytes_of(b->public_key()));
  // 1184 bytes of ML-KEM-768 key plus 32 bytes of X25519 key.
  EXPECT_EQ(a->public_key().size(), 1216u);
  EXPECT_EQ(a->serialize().size(), 32u);
  // Parsing the seed must expand to the same public key, otherwise a stored key would stop
  // matching its published half.
  auto again = PrivateKey::parse(KemId::XWing, a->serialize().bytes());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(bytes_of(again->public_key()), bytes_of(a->public_key()));

  // An encapsulation key with an unreduced ML-KEM coefficient is refused.
  Bytes bad_pk = bytes_of(a->public_key());
  // Coefficients are packed in 12 bits, low byte first. 0xff and a low nibble of 0x0f make the
  // first one 0xfff, or 4095, above the modulus 3329. The length stays valid, so only a range
  // check can refuse it.
  bad_pk[0] = 0xff;
  bad_pk[1] |= 0x0f;
  auto r = setup_sender(kMlsSuiteXWing, bad_pk, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<HpkeError::InvalidPublicKey>(r.error().kind));

  // The authenticated modes need a Diffie-Hellman KEM.
  auto auth = setup_sender(kMlsSuiteXWing, a->public_key(), {}, {.sender_key = &*b});
  ASSERT_FALSE(auth.has_value());
  EXPECT_TRUE(std::holds_alternative<HpkeError::UnsupportedMode>(auth.error().kind));

  // A flipped bit in the ML-KEM part gives a different secret (implicit rejection): open fails.
  auto sealed = seal(kMlsSuiteXWing, a->public_key(), {}, {}, Bytes{1, 2, 3});
  ASSERT_TRUE(sealed.has_value());
  sealed->enc[5] ^= 1;
  auto opened = open(kMlsSuiteXWing, sealed->enc, *a, {}, {}, sealed->ciphertext);
  ASSERT_FALSE(opened.has_value());
  // Decapsulation itself reports nothing; the mismatch surfaces at the AEAD tag, hence OpenFailed
  // and not InvalidEncapsulatedKey.
  EXPECT_TRUE(std::holds_alternative<HpkeError::OpenFailed>(opened.error().kind));
}

// An all-zero 65-byte string is not a valid P-256 point either, so this message also shows that
// the suite is checked before the key. Ids print as four hex digits, so 9 appears as 0x0009.
TEST(Hpke, UnsupportedSuiteIsNamed) {
  const Suite bad{KemId::DhkemP256Sha256, static_cast<KdfId>(9), AeadId::Aes128Gcm};
  auto r = setup_sender(bad, Bytes(65), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "unsupported HPKE suite (kem 0x0010, kdf 0x0009, aead 0x0001)");
}

}  // namespace
}  // namespace parlanx::crypto::hpke
