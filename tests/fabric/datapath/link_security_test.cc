// Link key agreement, the header MAC, the end-to-end header AAD, version parsing and the link
// negotiation of both roles over in-memory streams.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/header_mac.h"
#include "fabric/datapath/link_ecdh.h"
#include "fabric/datapath/link_labels.h"
#include "fabric/datapath/negotiation.h"
#include "fabric/datapath/semver.h"
#include "fabric/proto/builder.h"
#include "fabric/proto/header_integrity.h"
#include "log/capture.h"
#include "rt/spawn.h"

namespace parlanx::fabric::datapath {
namespace {

namespace asio = boost::asio;

// The header comes in by value, so the tag lands on a copy and the caller's header keeps whatever
// header_mac it had. A test can therefore work out a comparison tag between two steps without
// disturbing the header it is checking.
std::vector<std::uint8_t> tag_of(const LinkMacKey& key, proto::KovaHeader h,
                                 std::string_view link) {
  set_header_mac(key, h, link);
  // The optional is read without a check, so this helper relies on set_header_mac having filled
  // it.
  return {h.header_mac->begin(), h.header_mac->end()};
}

// Each pass plays both ends of one link: every side combines its own private half with the other's
// public half, and the two results must be equal. The hybrid pass adds a KEM secret that one side
// makes and the other recovers.
TEST(LinkEcdh, BothSidesDeriveOneKeyClassicalAndHybrid) {
  for (bool hybrid : {false, true}) {
    SCOPED_TRACE(hybrid ? "hybrid" : "classical");
    // In a pair, first is the private half, handed to the derivation by move, and second is the
    // public half the peer gets. A pair serves one agreement, which is why both are generated
    // inside the loop.
    auto a = generate_ecdh_keypair();
    auto b = generate_ecdh_keypair();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->second.size(), 32u);
    std::optional<LinkMacKey> ka, kb;
    if (hybrid) {
      auto kem = generate_kem_keypair();
      ASSERT_TRUE(kem);
      EXPECT_EQ(kem->second.size(), 1184u);
      // The encapsulating side needs just the public key and gets two things back: the ciphertext
      // to send and the secret to keep. The owner of the private key recovers the same secret from
      // the ciphertext.
      auto enc = kem_encapsulate(kem->second);
      ASSERT_TRUE(enc);
      EXPECT_EQ(enc->ciphertext.size(), 1088u);
      auto secret = kem_decapsulate(std::move(kem->first), enc->ciphertext);
      ASSERT_TRUE(secret);
      EXPECT_EQ(*secret, enc->shared_secret);
      // The two ends take the KEM secret from different places, a from decapsulation and b from
      // encapsulation, so equal link keys show that the X25519 part and the KEM part both agree.
      ka = *derive_hybrid_link_mac_key(std::move(a->first), b->second, *secret, "link");
      kb = *derive_hybrid_link_mac_key(std::move(b->first), a->second, enc->shared_secret, "link");
    } else {
      ka = *derive_link_mac_key(std::move(a->first), b->second, "link");
      kb = *derive_link_mac_key(std::move(b->first), a->second, "link");
    }
    EXPECT_EQ(*ka, *kb);
  }
}

// One input is varied at a time over the same key material: first the info label with the link id
// fixed, then the link id with the label fixed. A derivation that left either one out would make
// two of these keys equal.
TEST(LinkEcdh, LabelsAndLinkIdsSeparateKeys) {
  const proto::Bytes ikm(32, 5);
  auto classical = hkdf_link_key(ikm, "link", kLinkKeyInfoClassical);
  auto hybrid = hkdf_link_key(ikm, "link", kLinkKeyInfoHybrid);
  auto other_link = hkdf_link_key(ikm, "link2", kLinkKeyInfoClassical);
  ASSERT_TRUE(classical && hybrid && other_link);
  EXPECT_NE(*classical, *hybrid);
  EXPECT_NE(*classical, *other_link);
  // Streaming a key prints a placeholder instead of its bytes. This matters in tests too, because
  // a failed gtest comparison prints its operands through operator<< when they have one.
  std::ostringstream os;
  os << *classical;
  EXPECT_EQ(os.str(), "<redacted>");
}

TEST(LinkEcdh, RefusesBadKeysAndCiphertexts) {
  auto peer = generate_ecdh_keypair();
  // An X25519 public key is 32 bytes, so 31 and 33 are the nearest wrong lengths and 0 is a
  // missing key. The length is reported as a key agreement error, the caller getting an error
  // value and no key.
  for (std::size_t len : {31u, 33u, 0u}) {
    SCOPED_TRACE(len);
    auto own = generate_ecdh_keypair();
    auto key = derive_link_mac_key(std::move(own->first), proto::Bytes(len, 9), "l");
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is<HeaderMacError::KeyAgreement>());
  }
  // A low-order point (all zero) makes the X25519 agreement fail.
  auto own = generate_ecdh_keypair();
  EXPECT_FALSE(derive_link_mac_key(std::move(own->first), proto::Bytes(32, 0), "l"));
  // These lengths sit one byte either side of the 1184-byte ML-KEM-768 public key. The ciphertext
  // of 1087 bytes below is likewise one short of the 1088 expected.
  for (std::size_t len : {1183u, 1185u}) EXPECT_FALSE(kem_encapsulate(proto::Bytes(len, 1)));
  auto kem = generate_kem_keypair();
  EXPECT_FALSE(kem_decapsulate(std::move(kem->first), proto::Bytes(1087, 1)));
  // A well-formed ciphertext for another key decapsulates to another secret (no error).
  auto k1 = generate_kem_keypair();
  auto k2 = generate_kem_keypair();
  auto enc = kem_encapsulate(k2->second);
  // Because decapsulating with the wrong private key succeeds, a caller cannot take success as
  // proof that both ends hold one secret. The mismatch shows only when the secrets, or what is
  // derived from them, are compared.
  auto wrong = kem_decapsulate(std::move(k1->first), enc->ciphertext);
  ASSERT_TRUE(wrong);
  EXPECT_NE(*wrong, enc->shared_secret);
  EXPECT_TRUE(
      LinkMacKey::from_bytes(proto::Bytes(31, 1)).error().is<HeaderMacError::KeyTooShort>());
}

// Each byte gives two lowercase digits, high half first, so 0x0f becomes "0f" and keeps its
// leading zero. The case matters because the result is compared as text with the expected tags.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The span borrows the characters of the string, so the string has to outlive it. The table of
// test vectors uses literals, which do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The keyed context is reused for every tag: each tag must still be the HMAC of its own input
// alone, whatever came before it, on any copy of the key and from several threads at once.
TEST(LinkMacKey, TagsAreHmacSha256OfEachInputAlone) {
  // RFC 4231, test cases 6 and 7 (a key longer than the hash's block).
  const auto long_key = *LinkMacKey::from_bytes(proto::Bytes(131, 0xaa));
  const struct {
    std::string_view data, tag;
  } rfc[] = {
      {"Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The second round runs the short message again after the long one, so state left in a reused
  // context by an earlier message would change the tag and fail the comparison.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : rfc) EXPECT_EQ(hex(long_key.mac(bytes_of(c.data))), c.tag);
  }

  // A link-sized key against the one-shot form, over inputs around the block size, in turn
  // with a second key and through a copy.
  const proto::Bytes raw(32, 7);
  const auto key = *LinkMacKey::from_bytes(raw);
  const auto other = *LinkMacKey::from_bytes(proto::Bytes(32, 8));
  const LinkMacKey copy = key;
  // The reference tag comes from OpenSSL's one-shot HMAC over the raw key bytes. It shares no
  // context with LinkMacKey, so a mistake in reusing contexts cannot appear on both sides of the
  // comparison.
  auto one_shot = [&](std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, kHeaderMacTagLen> out{};
    unsigned int len = 0;
    // An empty vector may return a null data pointer. Pointing at a real byte with length 0 keeps
    // a null input out of the HMAC call for the case of length 0.
    static const std::uint8_t kEmpty = 0;
    HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()),
         data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
    return out;
  };
  // SHA-256 works in 64-byte blocks and its padding needs at least 9 bytes: 55 bytes of data still
  // fit with the padding in one block (55 + 9 = 64), while 56 spill into another. 63, 64 and 65
  // straddle a full block, and 200 covers several.
  for (std::size_t len : {0, 1, 55, 56, 63, 64, 65, 200}) {
    const proto::Bytes data(len, static_cast<std::uint8_t>(len));
    const auto want = one_shot(data);
    EXPECT_EQ(key.mac(data), want) << len;
    // The second key is used between the first key and its copy. State shared across keys would
    // make this tag match, or spoil the copy's tag on the next line.
    EXPECT_NE(other.mac(data), want) << len;
    EXPECT_EQ(copy.mac(data), want) << len;
  }

  const proto::Bytes data(100, 1);
  const auto want = one_shot(data);
  // The threads count mismatches in an atomic and the main thread asserts once after joining them,
  // so a failure gives one report instead of up to 800 (4 threads of 200 tags).
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the key itself and odd ones its copy, so two threads share each object at
      // once while both objects come from the same key.
      const LinkMacKey& mine = (t % 2 == 0) ? key : copy;
      for (int i = 0; i < 200; ++i)
        if (mine.mac(data) != want) ++wrong;
    });
  }
  // The threads hold references to locals of this test, so they must be joined before the count is
  // read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A key that cannot make a tag (here one moved from) gives unpredictable bytes, never a fixed
// value such as zeros that a forged header could carry and pass the check with.
TEST(LinkMacKey, AKeyThatCannotMakeATagGivesNoPredictableTag) {
  auto key = *LinkMacKey::from_bytes(proto::Bytes(32, 7));
  const LinkMacKey taken = std::move(key);
  const proto::Bytes data(40, 1);
  // The moved-from key is called twice on purpose: one tag alone could show that it is not zero,
  // but not that it changes from call to call.
  const auto first = key.mac(data);   // NOLINT(bugprone-use-after-move)
  const auto second = key.mac(data);  // NOLINT(bugprone-use-after-move)
  // decltype(first){} is the all-zero tag of the same type. The next two checks rule out a value
  // that repeats, and the tag of the key that now owns the material.
  EXPECT_NE(first, decltype(first){});
  EXPECT_NE(first, second);
  EXPECT_NE(first, taken.mac(data));
}

// The MAC input of known headers, byte for byte: what a peer written elsewhere computes. Each
// is appended after what the buffer already holds, and its tag is HMAC-SHA256 of these bytes.
TEST(HeaderMac, InputEncodingIsFixed) {
  // The expected bytes are built by hand with the small helpers below, which append to this one
  // vector. None of them calls the encoder under test, so a change in its layout shows up here.
  std::vector<std::uint8_t> want;
  auto u8 = [&](std::uint8_t v) { want.push_back(v); };
  // Integers go lowest byte first whatever the machine's own order is: u32(1) appends 01 00 00 00.
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // A text is its 32-bit length followed by its bytes, without a terminator: "L" becomes 01 00 00
  // 00 4c. The length keeps neighbouring texts apart, so "a" then "bc" does not encode like "ab"
  // then "c".
  auto text = [&](std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    want.insert(want.end(), s.begin(), s.end());
  };
  // The input opens with the domain label and one zero byte to end it, ahead of the link id and
  // the header fields.
  auto domain = [&] {
    want.insert(want.end(), kHeaderMacDomain.begin(), kHeaderMacDomain.end());
    u8(0);
  };
  // The expected bytes are a function, not a finished vector, because the helpers write into the
  // shared buffer. Each case must run its function after the buffer has been reset in the loop.
  const struct {
    const char* what;
    std::string_view link;
    proto::KovaHeader header;
    std::function<void()> bytes;
  } kCases[] = {
      {"encoded source with an id, no destination, recv_from, error false", "L",
       [] {
         proto::KovaHeader h;
         h.source = proto::Name{proto::EncodedName{1, 2, 3, proto::NameId{4, 5}}, std::nullopt};
         h.identity = "id";
         h.fanout = 1;
         h.recv_from = 7;
         // A present false and an absent value must encode differently. Here the field gives 01
         // 00, while the second case leaves it unset and gives a single 00.
         h.error = false;
         h.ttl = 8;
         return h;
       }(),
       [&] {
         domain();
         text("L");
         // An optional part starts with a presence byte: 1 and then the value, or 0 and nothing
         // more. The order of the calls is the order of the bytes, so moving a field here means
         // changing what peers compute.
         u8(1), u8(1);  // source present, encoded present
         u64(1), u64(2), u64(3);
         u8(1), u64(4), u64(5);  // its id
         u8(0);                  // no string part
         u8(0);                  // no destination
         text("id");
         u32(1);
         u8(1), u64(7);  // recv_from
         u8(0);          // no forward_to
         u8(1), u8(0);   // error present, false
         u32(8);
       }},
      {"string-only source, both forms in the destination, forward_to, no error", "link-2",
       [] {
         proto::KovaHeader h;
         h.source = proto::Name{std::nullopt, proto::StringName{"org", "", "agent"}};
         h.destination = proto::Name{proto::EncodedName{9, 8, 7, std::nullopt},
                                     proto::StringName{"a", "bc", "def"}};
         // All four bytes differ, so a swapped or lost byte would be seen: this value is laid out
         // as d0 c0 b0 a0. The 64-bit forward_to value does the same for eight bytes, from 08 down
         // to 01.
         h.fanout = 0xA0B0C0D0;
         h.forward_to = 0x0102030405060708;
         h.ttl = 0;
         return h;
       }(),
       [&] {
         domain();
         text("link-2");
         u8(1), u8(0);  // source present, no encoded part
         u8(1), text("org"), text(""), text("agent");
         u8(1), u8(1);  // destination present, encoded present
         u64(9), u64(8), u64(7);
         u8(0);  // no id
         u8(1), text("a"), text("bc"), text("def");
         text("");  // empty identity
         u32(0xA0B0C0D0);
         u8(0);                           // no recv_from
         u8(1), u64(0x0102030405060708);  // forward_to
         u8(0);                           // no error
         u32(0);
       }},
  };
  const proto::Bytes raw(32, 5);
  const auto key = *LinkMacKey::from_bytes(raw);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Both buffers begin with the same two bytes. An encoder that cleared or overwrote its output
    // buffer, instead of appending, would fail the comparison.
    want.assign({0xEE, 0xFF});
    c.bytes();
    std::vector<std::uint8_t> out{0xEE, 0xFF};
    encode_header_mac_input(out, c.header, c.link);
    EXPECT_EQ(out, want);

    std::vector<std::uint8_t> tag(kHeaderMacTagLen);
    unsigned int len = 0;
    // The tag covers the encoded input alone, so the two leading bytes are skipped in both the
    // pointer and the length.
    HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), want.data() + 2, want.size() - 2,
         tag.data(), &len);
    EXPECT_EQ(tag_of(key, c.header, c.link), tag);
  }
}

TEST(HeaderMac, TagsOfLongerAndShorterInputsInTurn) {
  // One thread's tags over inputs that grow and shrink in turn: each is the HMAC of that
  // header's own input alone, whatever the inputs made before it on the thread.
  const proto::Bytes raw(32, 9);
  const auto key = *LinkMacKey::from_bytes(raw);
  // The identity jumps from 0 to 300, down to 5, up to 1000 and back to 0, so a buffer kept
  // between tags would hold stale bytes past the end of a shorter input. The second round also
  // puts the 0 case after the case of 1.
  const std::size_t kIdentityLens[] = {0, 300, 5, 1000, 0, 64, 999, 1};
  for (int round = 0; round < 2; ++round) {
    for (std::size_t n : kIdentityLens) {
      SCOPED_TRACE(n);
      proto::KovaHeader h = proto::KovaHeader::create(
          proto::Name::from_strings("org", "ns", std::string(n % 7, 'a')),
          proto::Name::from_strings("o", "n", "agent"), std::string(n, 'i'));
      // The odd lengths 5, 999 and 1 carry recv_from and the even ones do not, so an optional
      // field comes and goes between neighbouring headers as well.
      if (n % 2 == 1) h.recv_from = n;
      const std::string link = "link-" + std::to_string(n);
      std::vector<std::uint8_t> input;
      encode_header_mac_input(input, h, link);
      std::vector<std::uint8_t> want(kHeaderMacTagLen);
      unsigned int len = 0;
      HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), input.data(), input.size(),
           want.data(), &len);
      EXPECT_EQ(tag_of(key, h, link), want);
      // The tag placed on the header is OpenSSL's and not the signer's, so verification is checked
      // on its own and not merely against the signing code.
      h.header_mac = want;
      EXPECT_TRUE(verify_header_mac(key, h, link));
    }
  }
}

TEST(HeaderMac, TagsOfHeadersWhoseNamesChangeInTurn) {
  // One thread's tags over headers whose names change from one to the next, or stay while
  // their storage changes: each is the HMAC of that header's own input, encoded alone.
  const proto::Bytes raw(32, 4);
  const auto key = *LinkMacKey::from_bytes(raw);
  const proto::KovaHeader base =
      proto::KovaHeader::create(proto::Name::from_strings("org", "ns", "pub"),
                                proto::Name::from_strings("org", "ns", "sub"), "");
  // Each change is applied to a fresh copy of the base header, not to the result of the step
  // before. What matters is the order: each step is tagged right after its neighbour, so anything
  // remembered from the previous names must be noticed as out of date.
  const struct {
    const char* what;
    std::function<void(proto::KovaHeader&)> change;
  } kSteps[] = {
      {"the first", [](proto::KovaHeader&) {}},
      {"a copy: its names share their strings", [](proto::KovaHeader&) {}},
      {"equal names in strings of their own",
       [](proto::KovaHeader& h) {
         h.source = proto::Name::from_strings("org", "ns", "pub");
         h.destination = proto::Name::from_strings("org", "ns", "sub");
       }},
      {"one text of the destination changed in place",
       [](proto::KovaHeader& h) { h.destination->str_name->str_component_2 = "suc"; }},
      {"the source's id alone",
       [](proto::KovaHeader& h) {
         h.source->name->name_id = proto::NameId{1, 2};
       }},
      {"an encoded component alone", [](proto::KovaHeader& h) { h.source->name->component_1++; }},
      {"source and destination swapped",
       [](proto::KovaHeader& h) { std::swap(h.source, h.destination); }},
      {"no destination", [](proto::KovaHeader& h) { h.destination.reset(); }},
      {"no source", [](proto::KovaHeader& h) { h.source.reset(); }},
      {"a source of strings only", [](proto::KovaHeader& h) { h.source->name.reset(); }},
      {"no string form", [](proto::KovaHeader& h) { h.source->str_name.reset(); }},
      {"the first again", [](proto::KovaHeader&) {}},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& step : kSteps) {
      SCOPED_TRACE(step.what);
      proto::KovaHeader h = base;
      step.change(h);
      std::vector<std::uint8_t> input;
      encode_header_mac_input(input, h, "link");
      std::vector<std::uint8_t> want(kHeaderMacTagLen);
      unsigned int len = 0;
      HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()), input.data(), input.size(),
           want.data(), &len);
      ASSERT_TRUE(sign_header_mac(key, h, "link"));
      EXPECT_EQ(std::vector<std::uint8_t>(h.header_mac->begin(), h.header_mac->end()), want);
      EXPECT_TRUE(verify_header_mac(key, h, "link"));
      // A copy whose source differs in its encoded form alone (its string form still shared)
      // is another header: the tag made for this one does not pass for it.
      if (h.source && h.source->name) {
        // Flipping the lowest bit is certain to change the component, and the copy still carries
        // the tag made for the old value. Steps without a source, or without its encoded form,
        // have nothing to flip and skip this check.
        proto::KovaHeader changed = h;
        changed.source->name->component_2 ^= 1;
        EXPECT_TRUE(verify_header_mac(key, changed, "link")
                        .error()
                        .is<HeaderMacError::VerificationFailed>());
      }
    }
  }
}

TEST(HeaderMac, ASharedInputGivesEachLinkItsOwnTag) {
  // One header signed for many links in turn while its input is shared (a fan-out): each tag
  // is the one that header alone gets for that link, and other headers signed or checked
  // meanwhile, copies of it among them, are tagged for their own fields.
  const struct {
    const char* what;
    std::string identity;
    std::optional<std::uint64_t> recv_from;
  } kHeaders[] = {{"no identity", "", std::nullopt}, {"identity and a hint", "token", 5}};
  // The last link id is longer than the room a shared input first keeps for one: the input is
  // laid out again for it, and the shorter ones after it still get their own tags.
  const std::string long_link(150, 'l');
  // The i-th key belongs to the i-th link id, as each link has a key of its own. The two arrays
  // must keep the same length, because the loops index both by the size of this one.
  const proto::Bytes raws[] = {proto::Bytes(32, 1), proto::Bytes(32, 2), proto::Bytes(32, 3),
                               proto::Bytes(32, 4)};
  const std::string_view links[] = {"a", "link-two", std::string_view("a-much-longer-link-id"),
                                    long_link};
  for (const auto& c : kHeaders) {
    SCOPED_TRACE(c.what);
    proto::KovaHeader h =
        proto::KovaHeader::create(proto::Name::from_strings("org", "ns", "pub"),
                                  proto::Name::from_strings("org", "ns", "sub"), c.identity);
    h.recv_from = c.recv_from;
    // The second header differs from the first in ttl alone, by one. Mixing up the two inputs
    // would therefore give a plausible tag for the wrong header, which the comparisons catch.
    proto::KovaHeader other = h;
    other.ttl += 1;
    // The expected tags are made before any shared input exists, so they come from encoding each
    // header by itself.
    std::vector<std::vector<std::uint8_t>> alone, alone_other;
    for (std::size_t i = 0; i < std::size(raws); ++i) {
      const auto key = *LinkMacKey::from_bytes(raws[i]);
      alone.push_back(tag_of(key, h, links[i]));
      alone_other.push_back(tag_of(key, other, links[i]));
    }
    {
      // The sharing lasts as long as this object, hence the extra block around it. The fields of h
      // that the tag covers stay as they are until the block ends.
      SharedMacInput shared(h);
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < std::size(raws); ++i) {
          SCOPED_TRACE(links[i]);
          const auto key = *LinkMacKey::from_bytes(raws[i]);
          set_header_mac(key, h, links[i]);
          EXPECT_EQ(*h.header_mac, alone[i]);
          EXPECT_TRUE(verify_header_mac(key, h, links[i]));
          // A copy of the header is another header: its own fields are encoded.
          EXPECT_EQ(tag_of(key, other, links[i]), alone_other[i]);
          // By now h carries a tag, yet its copy must get the same tag as the untagged header did.
          // Equal fields give equal tags, and header_mac is not part of its own input.
          proto::KovaHeader copy = h;
          EXPECT_EQ(tag_of(key, copy, links[i]), alone[i]);
          // An input shared for another header, begun and ended in turn, leaves this one alone.
          {
            SharedMacInput inner(other);
            set_header_mac(key, other, links[i]);
            EXPECT_EQ(*other.header_mac, alone_other[i]);
            // The outer header is signed again while the inner input is still alive, and the next
            // pass of the loop signs it after the inner one has ended. Both must still give the
            // outer header's own tag.
            set_header_mac(key, h, links[i]);
            EXPECT_EQ(*h.header_mac, alone[i]);
          }
        }
      }
    }
    // Once it has ended, the header is encoded afresh: a changed field changes its tag.
    const auto key = *LinkMacKey::from_bytes(raws[0]);
    // One more ttl makes h equal to the second header in every covered field, so the expected tag
    // is already at hand. If the ended input were still in use, the result would be the old tag
    // instead.
    h.ttl += 1;
    set_header_mac(key, h, links[0]);
    EXPECT_EQ(*h.header_mac, alone_other[0]);
  }
}

TEST(HeaderMac, SignVerifyAndWhatTheTagCovers) {
  auto key = *LinkMacKey::from_bytes(proto::Bytes(32, 3));
  proto::MessageBuilder b;
  b.source(proto::Name::from_strings("a", "b", "c"))
      .destination(proto::Name::from_strings("d", "e", "f"));
  // Every optional field is set here so that the cases below can change it or remove it. A field
  // left unset would make a row such as the recv_from reset a change of nothing.
  b.identity("token").recv_from(1).forward_to(2).error(true);
  proto::KovaHeader base = b.build_subscribe()->get_kova_header();

  proto::KovaHeader h = base;
  ASSERT_TRUE(sign_header_mac(key, h, "link"));
  EXPECT_EQ(h.header_mac->size(), 32u);
  EXPECT_TRUE(verify_header_mac(key, h, "link"));
  EXPECT_EQ(tag_of(key, base, "link"), *h.header_mac) << "deterministic";
  EXPECT_NE(tag_of(key, base, "other"), *h.header_mac) << "per link";

  using Change = void (*)(proto::KovaHeader&);
  // Rows marked false are fields outside the MAC input, which may change without breaking the tag.
  // Adding a field to the input or taking one out means updating its row here.
  const struct {
    const char* what;
    Change change;
    bool covered;
  } kCases[] = {
      {"ttl", [](proto::KovaHeader& x) { x.ttl += 1; }, true},
      {"fanout", [](proto::KovaHeader& x) { x.fanout = 2; }, true},
      {"identity", [](proto::KovaHeader& x) { x.identity = "other"; }, true},
      {"recv_from", [](proto::KovaHeader& x) { x.recv_from.reset(); }, true},
      {"forward_to", [](proto::KovaHeader& x) { x.forward_to = 9; }, true},
      {"error", [](proto::KovaHeader& x) { x.error = false; }, true},
      {"error absent", [](proto::KovaHeader& x) { x.error.reset(); }, true},
      {"component", [](proto::KovaHeader& x) { x.destination->name->component_1 ^= 1; }, true},
      {"string part", [](proto::KovaHeader& x) { x.source->str_name->str_component_2 = "z"; },
       true},
      {"version", [](proto::KovaHeader& x) { x.version = "9.9.9"; }, false},
      {"incoming_conn", [](proto::KovaHeader& x) { x.incoming_conn = 4; }, false},
      {"e2e_header_sig", [](proto::KovaHeader& x) { x.e2e_header_sig = proto::Bytes{1}; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The copy is taken from the signed header, so the old tag travels with the changed field.
    // That is the situation a receiver sees.
    proto::KovaHeader changed = h;
    c.change(changed);
    auto r = verify_header_mac(key, changed, "link");
    if (c.covered) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<HeaderMacError::VerificationFailed>());
    } else {
      EXPECT_TRUE(r);
    }
  }
  // An absent string part and one with three empty texts are different inputs.
  proto::KovaHeader empty_strings = base;
  empty_strings.source->str_name = proto::StringName{};
  proto::KovaHeader no_strings = base;
  no_strings.source->str_name.reset();
  EXPECT_NE(tag_of(key, empty_strings, "l"), tag_of(key, no_strings, "l"));
}

TEST(HeaderMac, ChecksInOrder) {
  auto key = *LinkMacKey::from_bytes(proto::Bytes(32, 3));
  proto::KovaHeader h;
  // The two-byte tag is a marker: if a refused signing cleared or replaced header_mac, the
  // comparison with the kept copy would fail.
  h.header_mac = proto::Bytes{1, 2};
  auto kept = h;
  EXPECT_EQ(sign_header_mac(key, h, "").error().text(), "link_id must not be empty");
  EXPECT_EQ(h, kept) << "an empty link id leaves the header alone";
  // The rows follow the order of the checks. The first has neither a link id nor a tag and must
  // report the link id; after that come a missing tag, a wrong length and last the comparison
  // itself.
  const struct {
    std::optional<std::size_t> tag_len;
    std::string_view link;
    std::string text;
  } kCases[] = {
      {std::nullopt, "", "link_id must not be empty"},
      {std::nullopt, "l", "missing KOVA header integrity tag"},
      {0, "l", "invalid integrity tag length"},
      {31, "l", "invalid integrity tag length"},
      {33, "l", "invalid integrity tag length"},
      {32, "l", "KOVA header integrity verification failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    proto::KovaHeader x;
    // A length of 0 gives a tag that is present but empty, which is a length error and not a
    // missing tag. The 32-byte one has the right length and so reaches the comparison.
    if (c.tag_len) x.header_mac = proto::Bytes(*c.tag_len, 0);
    EXPECT_EQ(verify_header_mac(key, x, c.link).error().text(), c.text);
  }
}

TEST(HeaderIntegrityAad, CoversWhatStaysTheSameEndToEnd) {
  proto::MessageBuilder b;
  b.source(proto::Name::from_strings("a", "b", "c"))
      .destination(proto::Name::from_strings("d", "e", "f"));
  b.identity("me").session_type(proto::SessionType::Multicast).session_id(3).message_id(4);
  b.application_payload("text/plain", proto::Bytes{1, 2});
  const proto::Message base = *b.build_publish();
  const auto aad = proto::build_header_integrity_aad(base);
  // This stops the test when it fails, because the next two lines index the first two bytes.
  ASSERT_GE(aad.size(), 2u);
  EXPECT_EQ(aad[0], 0x08);
  EXPECT_EQ(aad[1], 0x01);

  using Change = void (*)(proto::Message&);
  // Rows marked true may change along the way without altering the AAD. For the payload the line
  // runs between its parts: new bytes under the same type leave the AAD alone, while a new type
  // with the same bytes changes it.
  const struct {
    const char* what;
    Change change;
    bool same;
  } kCases[] = {
      {"ttl", [](proto::Message& m) { m.get_kova_header_mut().ttl = 1; }, true},
      {"fanout", [](proto::Message& m) { m.get_kova_header_mut().fanout = 5; }, true},
      {"hints", [](proto::Message& m) { m.get_kova_header_mut().forward_to = 2; }, true},
      {"header_mac",
       [](proto::Message& m) { m.get_kova_header_mut().header_mac = proto::Bytes{1}; }, true},
      {"payload bytes",
       [](proto::Message& m) {
         m.set_payload(proto::ApplicationPayload::create("text/plain", {9}).as_content());
       },
       true},
      {"payload type",
       [](proto::Message& m) {
         m.set_payload(proto::ApplicationPayload::create("x", {1, 2}).as_content());
       },
       false},
      {"identity", [](proto::Message& m) { m.get_kova_header_mut().identity = "you"; }, false},
      {"name id", [](proto::Message& m) { m.get_kova_header_mut().source->set_id(7); }, false},
      {"session id", [](proto::Message& m) { m.get_session_header_mut().session_id = 8; }, false},
      {"unknown session type reads as 0",
       [](proto::Message& m) {
         m.get_session_header_mut().session_type = static_cast<proto::SessionType>(7);
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    proto::Message m = base;
    c.change(m);
    EXPECT_EQ(proto::build_header_integrity_aad(m) == aad, c.same);
  }
  // The cast value 25 must give the same AAD as Unspecified, so a message type that is not
  // recognised is read as the zero value and is not encoded as it came.
  proto::Message unknown = base, zero = base;
  unknown.get_session_header_mut().session_message_type =
      static_cast<proto::SessionMessageType>(25);
  zero.get_session_header_mut().session_message_type = proto::SessionMessageType::Unspecified;
  EXPECT_EQ(proto::build_header_integrity_aad(unknown), proto::build_header_integrity_aad(zero));
}

TEST(SemVer, ParsesSemanticVersions) {
  // A version needs exactly three numbers. Leading zeros are refused in those numbers and in a
  // numeric pre-release part ("01.2.3", "1.2.3-01"), and a dash must be followed by something.
  const struct {
    std::string_view text;
    bool ok;
  } kCases[] = {{"2.3.2", true},   {"10.0.0-beta.1+42", true}, {"2.3", false},
                {"v2.3.2", false}, {"01.2.3", false},          {"1.2.3-01", false},
                {"1.2.3-", false}, {"1.2.3.4", false},         {"", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = SemVer::parse(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << (v ? "" : v.error());
  }
  auto v = *SemVer::parse("10.0.0-beta.1+42");
  EXPECT_EQ(v.major, 10u);
  // The pre-release text is split at its dots, "beta.1" giving two parts, and numeric parts remain
  // strings. The build part after the plus sign is kept apart from it.
  EXPECT_EQ(v.pre, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(v.build, std::vector<std::string>{"42"});
}

// ---- link negotiation -------------------------------------------------------------------

struct Side {
  std::unique_ptr<LinkInbound> from_peer;  // what it reads
  // Optional so that it can be filled in once the channels exist, and dropped by a test to make
  // this end go away. The negotiation uses it by reference, so it has to stay until that coroutine
  // is done.
  std::optional<DataplaneConnection> conn;
};

// The two ends of one link: the initiator writes plain messages, the responder answers on a
// server-form stream, as the OpenChannel call does.
struct Pair {
  // Two channels are wired crosswise: what the initiator sends the responder reads, and the other
  // way round. The two directions carry different item types, plain messages one way and response
  // items the other.
  Pair(bool initiator_strict, bool responder_strict, std::string link_id = "L1") {
    auto [c2s_tx, c2s_rx] = rt::bounded_channel<proto::Message>(8);
    auto [s2c_tx, s2c_rx] = rt::bounded_channel<ResponseItem>(8);
    config::ClientConfig cfg;
    cfg.link_id = link_id;
    // The with_ calls work on a moved connection and return it, so the record is created first,
    // then moved through the chain and assigned back.
    initiator.conn.emplace(ClientChannel{c2s_tx}, ConnType::Remote);
    *initiator.conn = std::move(*initiator.conn)
                          .with_client_config(cfg)
                          .with_link_id(link_id)
                          .with_require_header_mac(initiator_strict);
    initiator.from_peer = inbound_from_responses(std::move(s2c_rx));
    // No link id is given to the responder, as it has to learn it from the initiator's request.
    responder.conn.emplace(ServerChannel{s2c_tx}, ConnType::Remote);
    *responder.conn = std::move(*responder.conn).with_require_header_mac(responder_strict);
    responder.from_peer = inbound_from_messages(std::move(c2s_rx));
    // These extra senders let a test inject messages of its own in place of a peer. They also hold
    // the channels open, so a test that wants the end of a stream must reset them too.
    raw_to_responder.emplace(c2s_tx);
    raw_to_initiator.emplace(s2c_tx);
  }
  Side initiator, responder;
  std::optional<rt::Sender<proto::Message>> raw_to_responder;
  std::optional<rt::Sender<ResponseItem>> raw_to_initiator;
};

struct Outcome {
  // Two layers: an empty optional means the negotiation has not finished, while a filled one holds
  // either its success or its error. Tests check the outer layer before reading the inner one.
  std::optional<DataPathResult<LinkNegotiationOutcome>> out;
};

// Nothing runs until the caller drives the io_context. The side and the outcome are captured by
// reference and must outlive the coroutine; the context is copied, so a temporary is fine there.
void start(asio::io_context& io, Side& side, LinkNegotiationContext ctx, Outcome& run) {
  asio::co_spawn(
      io,
      [&side, ctx, &run]() -> asio::awaitable<void> {
        run.out = co_await negotiate_link(*side.conn, *side.from_peer, ctx);
      },
      rt::log_failure("negotiate"));
}

LinkNegotiationContext ctx(std::string node, bool pqc, ConnType kind = ConnType::Remote) {
  return LinkNegotiationContext{std::move(node), "dep", kind, pqc};
}

TEST(LinkNegotiation, PqcSettingsDecideTheKey) {
  // The responder's setting decides. If it demands the hybrid key and the initiator did not offer
  // a KEM key, it refuses; an initiator that asks for it also succeeds with a responder that does
  // not insist.
  const struct {
    bool init_pqc, resp_pqc;
    bool ok;
    std::string resp_error;
  } kCases[] = {
      {false, false, true, ""},
      {true, false, true, ""},
      {true, true, true, ""},
      {false, true, false,
       "link negotiation error enforce_pqc: initiator did not send ML-KEM-768 public key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.init_pqc) + std::to_string(c.resp_pqc));
    asio::io_context io;
    // Both ends require a header MAC, so a successful row must also leave a link key on each side,
    // which is what allows the two keys to be compared below.
    Pair p(true, true);
    Outcome ri, rr;
    // The kinds differ on purpose, Edge here and Remote on the responder. Seeing Edge in both
    // outcomes shows that the initiator's kind wins.
    start(io, p.initiator, ctx("a", c.init_pqc, ConnType::Edge), ri);
    start(io, p.responder, ctx("b", c.resp_pqc), rr);
    // This returns once no work is ready, even if a coroutine is still waiting. In the refused
    // case the initiator is still waiting for a reply, so its outcome is not checked until later.
    rt::run_until_idle(io);
    ASSERT_TRUE(rr.out);
    if (!c.ok) {
      EXPECT_EQ(rr.out->error().text(), c.resp_error);
      // The initiator's read then ends with the end of the stream once the responder is gone.
      p.responder.conn.reset();
      // The responder's record and this sender both feed the initiator's stream. Both must go
      // before the stream ends; with one left, the initiator would wait on and its outcome would
      // stay empty.
      p.raw_to_initiator.reset();
      rt::run_until_idle(io);
      ASSERT_TRUE(ri.out);
      EXPECT_EQ(ri.out->error().text(),
                "link negotiation error stream closed before link negotiation");
      continue;
    }
    ASSERT_TRUE(ri.out);
    ASSERT_TRUE(*ri.out) << ri.out->error().text();
    ASSERT_TRUE(*rr.out) << rr.out->error().text();
    EXPECT_EQ(*p.initiator.conn->link_mac_key(), *p.responder.conn->link_mac_key());
    EXPECT_EQ(p.responder.conn->link_id(), "L1");
    EXPECT_EQ(p.responder.conn->remote_node_id(), "a");
    EXPECT_EQ((*rr.out)->connection_type, ConnType::Edge);
    EXPECT_EQ((*ri.out)->connection_type, ConnType::Edge) << "the reply echoes the kind";
    EXPECT_EQ((*ri.out)->node_id, "b");
  }
}

// The responder's refusals, from a request the test writes itself.
TEST(LinkNegotiation, ResponderRefusals) {
  // The edit runs last, on a request that is otherwise acceptable, so each row departs from a good
  // request in one respect and the error can be put down to it.
  auto request = [](auto edit) {
    proto::LinkNegotiationPayload p;
    p.link_id = "L1";
    p.kova_version = "2.3.2";
    p.link_ecdh_public_key = generate_ecdh_keypair()->second;
    edit(p);
    proto::Message m;
    m.message_type = proto::Link{proto::LinkType{p}};
    return m;
  };
  using Edit = void (*)(proto::LinkNegotiationPayload&);
  const struct {
    const char* what;
    bool strict, pqc;
    std::optional<proto::Message> first;
    std::string error;  // empty: success
    // The status that answers the dialler: a broken exchange, or one the link rules refuse.
    net::grpc::Code code = net::grpc::Code::InvalidArgument;
  } kCases[] = {
      {"subscription first", false, false,
       proto::MessageBuilder()
           .source(proto::Name::from_strings("a", "b", "c"))
           .destination(proto::Name::from_strings("a", "b", "c"))
           .build_subscribe()
           .value(),
       "first message on remote link is not a link negotiation"},
      {"untyped first", false, false, proto::Message{},
       "first message on remote link is not a link negotiation"},
      {"link without payload", false, false,
       [] {
         // A link message with nothing inside differs from the untyped message above: it passes
         // the check for a link message and fails at the next one, with another error.
         proto::Message m;
         m.message_type = proto::Link{};
         return m;
       }(),
       "missing link negotiation payload"},
      {"reply on incoming", false, false, request(Edit([](auto& p) { p.is_reply = true; })),
       "received link negotiation reply on incoming connection"},
      {"version 2.3", false, false, request(Edit([](auto& p) { p.kova_version = "2.3"; })),
       "unparsable remote KOVA version: "},
      {"empty link id", false, false, request(Edit([](auto& p) { p.link_id.clear(); })),
       "link negotiation request rejected (empty link_id or replay)"},
      {"no key, lenient", false, false,
       request(Edit([](auto& p) { p.link_ecdh_public_key.clear(); })), ""},
      {"no key, strict", true, false,
       request(Edit([](auto& p) { p.link_ecdh_public_key.clear(); })),
       "public key length is invalid", net::grpc::Code::FailedPrecondition},
      {"no key, pqc", false, true, request(Edit([](auto& p) {
         // The KEM key is supplied and the ECDH key is missing. The refusal is therefore about the
         // hybrid session that could not be set up, and not about a KEM key that was not sent.
         p.link_ecdh_public_key.clear();
         p.link_kem_payload = generate_kem_keypair()->second;
       })),
       "enforce_pqc: hybrid link HMAC session is not installed",
       net::grpc::Code::FailedPrecondition},
      {"low-order key, lenient", false, false,
       request(Edit([](auto& p) { p.link_ecdh_public_key.assign(32, 0); })), ""},
      {"low-order key, strict", true, false,
       request(Edit([](auto& p) { p.link_ecdh_public_key.assign(32, 0); })),
       "failed to derive header MAC from link ECDH (server path)"},
      {"kind 7 reads Remote", false, false,
       request(Edit([](auto& p) { p.connection_type = static_cast<proto::ConnectionType>(7); })),
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Pair p(false, c.strict);
    (void)p.raw_to_responder->try_send(*c.first);
    Outcome rr;
    // The request is already queued, so the responder finds it on its first read. The initiator's
    // negotiation is not started; its stream is used further down just to read the reply.
    start(io, p.responder, ctx("b", c.pqc), rr);
    rt::run_until_idle(io);
    ASSERT_TRUE(rr.out);
    if (!c.error.empty()) {
      ASSERT_FALSE(*rr.out);
      // Compared as a prefix because some errors go on with detail from below, as the version
      // error does after its colon.
      EXPECT_TRUE(rr.out->error().text().starts_with("link negotiation error " + c.error))
          << rr.out->error().text();
      const auto answer = link_refusal_status(rr.out->error());
      EXPECT_EQ(answer.code, c.code) << answer.message;
      EXPECT_EQ(answer.message, "link refused: " + rr.out->error().text());
      continue;
    }
    ASSERT_TRUE(*rr.out) << rr.out->error().text();
    EXPECT_EQ((*rr.out)->connection_type, ConnType::Remote);
    // The reply: no key when none was agreed, and the kind echoed as Remote (0).
    std::optional<std::optional<InboundItem>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await p.initiator.from_peer->next(); },
        rt::log_failure("read"));
    rt::run_until_idle(io);
    ASSERT_TRUE(got && *got && (*got)->has_value());
    auto payload = (**got)->get_link_negotiation_payload();
    EXPECT_TRUE(payload->is_reply);
    EXPECT_EQ(payload->connection_type, proto::ConnectionType::Remote);
    // A reply without a key must go with a connection that has no link key. The lenient rows with
    // a missing or low-order key succeed this way, while a reply with a key means that one was
    // agreed.
    EXPECT_EQ(payload->link_ecdh_public_key.empty(), !p.responder.conn->link_mac_key().has_value());
    EXPECT_FALSE(payload->link_kem_payload);
  }
}

TEST(LinkNegotiation, InitiatorRefusalsAndReplay) {
  // The reply carries no ECDH key and no KEM ciphertext unless an edit adds them, so an edit that
  // does nothing already gives the reply without a key.
  auto reply_from = [](auto edit) {
    proto::LinkNegotiationPayload p;
    p.link_id = "L1";
    p.kova_version = "2.3.2";
    p.is_reply = true;
    edit(p);
    proto::Message m;
    m.message_type = proto::Link{proto::LinkType{p}};
    return m;
  };
  using Edit = void (*)(proto::LinkNegotiationPayload&);
  // The wrong link id "L10" begins with the right one, "L1", so a comparison by prefix would let
  // it through.
  const struct {
    const char* what;
    bool pqc;
    proto::Message reply;
    std::string error;
  } kCases[] = {
      {"request instead of reply", false, reply_from(Edit([](auto& p) { p.is_reply = false; })),
       "received link negotiation request on outgoing connection"},
      {"other link id", false, reply_from(Edit([](auto& p) { p.link_id = "L10"; })),
       "link negotiation reply rejected (link_id mismatch or replay)"},
      {"no key in the reply, lenient", false, reply_from(Edit([](auto&) {})), ""},
      {"pqc without ciphertext", true, reply_from(Edit([](auto&) {})),
       "enforce_pqc: responder did not return ML-KEM-768 ciphertext"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    Pair p(false, false);
    (void)p.raw_to_initiator->try_send(c.reply);
    Outcome ri;
    // The capture has to exist before the negotiation runs, or the debug event counted below would
    // be missed.
    log::ScopedCapture cap;
    // The reply waits in the channel before the initiator has sent anything. It still sends its
    // request first, which nobody reads here, and then finds the reply.
    start(io, p.initiator, ctx("a", c.pqc), ri);
    rt::run_until_idle(io);
    ASSERT_TRUE(ri.out);
    if (c.error.empty()) {
      EXPECT_TRUE(*ri.out) << "no key on either side, nothing strict";
      EXPECT_FALSE(p.initiator.conn->link_mac_key());
      continue;
    }
    EXPECT_EQ(ri.out->error().text(), "link negotiation error " + c.error);
    // The pqc gate comes before the debug event; the direction check after it.
    EXPECT_EQ(cap.count(log::Level::Debug, "received link negotiation"), c.pqc ? 0u : 1u);
  }
  // A second negotiation on a negotiated record is a replay.
  DataplaneConnection conn(ClientChannel{rt::bounded_channel<proto::Message>(1).first},
                           ConnType::Remote);
  conn = std::move(conn).with_link_id("L1");
  // The first accepted reply marks the record as negotiated. The same reply is then refused, and
  // so is a request, so the mark is shared by both roles and not kept for each direction.
  EXPECT_TRUE(conn.accept_link_reply("L1", *SemVer::parse("1.0.0")));
  EXPECT_FALSE(conn.accept_link_reply("L1", *SemVer::parse("1.0.0")));
  EXPECT_FALSE(conn.accept_link_request("L1", *SemVer::parse("1.0.0")));
}

}  // namespace
}  // namespace parlanx::fabric::datapath
