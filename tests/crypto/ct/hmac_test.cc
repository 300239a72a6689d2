#include "crypto/ct/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/hex.h"
#include "support/rfc4231.h"

namespace parlanx::crypto::ct {
namespace {

using testing::Bytes;
using testing::hex;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The two ways of making a tag, which must agree on every input.
using MacFn = bool (KeyedHmac::*)(std::span<const std::uint8_t>, std::span<std::uint8_t>) const;
constexpr MacFn kMacFns[] = {&KeyedHmac::mac, &KeyedHmac::mac_reusing};

std::string tag_hex(const KeyedHmac& key, std::span<const std::uint8_t> data,
                    MacFn fn = &KeyedHmac::mac) {
  Bytes out(key.tag_len());
  if (!(key.*fn)(data, out)) return "failed";
  return hex(out);
}

const EVP_MD* evp_digest(HmacDigest digest) {
  switch (digest) {
    case HmacDigest::Sha384:
      return EVP_sha384();
    case HmacDigest::Sha512:
      return EVP_sha512();
    case HmacDigest::Sha256:
      break;
  }
  return EVP_sha256();
}

// The library's one-shot HMAC: the reference every tag is held to.
Bytes one_shot(HmacDigest digest, std::span<const std::uint8_t> key,
               std::span<const std::uint8_t> data) {
  Bytes tag(EVP_MAX_MD_SIZE);
  unsigned int tag_len = 0;
  static const std::uint8_t kEmpty = 0;
  if (HMAC(evp_digest(digest), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), tag.data(), &tag_len) == nullptr)
    return {};
  tag.resize(tag_len);
  return tag;
}

// Every tag starts again from the keyed state: the same key gives the published tag for each
// input in turn, twice over (the second time from what mac_reusing remembers), and so does a
// copy.
TEST(KeyedHmac, MatchesPublishedTagsForEachDigest) {
  const struct {
    HmacDigest digest;
    std::size_t tag_len;
    std::string_view testing::HmacVector::*tag;
  } kDigests[] = {
      {HmacDigest::Sha256, 32, &testing::HmacVector::sha256},
      {HmacDigest::Sha384, 48, &testing::HmacVector::sha384},
      {HmacDigest::Sha512, 64, &testing::HmacVector::sha512},
  };
  for (const auto& d : kDigests) {
    for (const auto& v : testing::rfc4231_vectors()) {
      SCOPED_TRACE(std::string(v.*d.tag));
      const auto key = KeyedHmac::make(d.digest, v.key);
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(key->tag_len(), d.tag_len);
      const KeyedHmac copy = *key;
      for (int round = 0; round < 2; ++round) {
        for (MacFn fn : kMacFns) {
          EXPECT_EQ(tag_hex(*key, bytes_of(v.data), fn), v.*d.tag);
          EXPECT_EQ(tag_hex(copy, bytes_of(v.data), fn), v.*d.tag);
        }
      }
    }
  }
}

// A tag that cannot be made is reported, and the output holds zeros rather than a tag: an
// output of the wrong length, and a key moved from.
TEST(KeyedHmac, AFailedTagIsReportedNeverWritten) {
  for (MacFn fn : kMacFns) {
    SCOPED_TRACE(fn == &KeyedHmac::mac ? "mac" : "mac_reusing");
    auto key = KeyedHmac::make(HmacDigest::Sha256, Bytes(32, 1));
    ASSERT_TRUE(key.has_value());
    for (std::size_t len : {0u, 31u, 33u, 64u}) {
      SCOPED_TRACE(len);
      Bytes out(len, 0xff);
      EXPECT_FALSE(((*key).*fn)(bytes_of("data"), out));
      EXPECT_EQ(out, Bytes(len, 0));
    }
    const KeyedHmac taken = std::move(*key);
    Bytes out(32, 0xff);
    EXPECT_FALSE(((*key).*fn)(bytes_of("data"), out));  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(out, Bytes(32, 0));
    EXPECT_TRUE((taken.*fn)(bytes_of("data"), out));
  }
}

// mac_reusing gives the tag of each input alone, whatever it remembers from earlier ones:
// inputs that repeat; that share whole leading blocks with a remembered one and differ after
// (in the first byte of a block, in its last, in the partial block at the end); that differ
// from the input just before in their first or last byte alone; that grow and
// shrink across block boundaries; more streams than a key remembers; inputs at and over the
// longest it remembers; and the empty input. Each digest, against the one-shot HMAC.
TEST(KeyedHmac, ReusedWorkGivesTheTagOfEachInputAlone) {
  const HmacDigest kDigests[] = {HmacDigest::Sha256, HmacDigest::Sha384, HmacDigest::Sha512};
  for (HmacDigest digest : kDigests) {
    const std::size_t block = digest == HmacDigest::Sha256 ? 64 : 128;
    SCOPED_TRACE(block);
    std::mt19937 rng(static_cast<unsigned>(block));
    auto random_input = [&](std::size_t len) {
      Bytes b(len);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    };
    const Bytes raw = random_input(32);
    const auto key = KeyedHmac::make(digest, raw);
    ASSERT_TRUE(key.has_value());

    std::vector<Bytes> inputs;
    const Bytes base = random_input(4 * block + 20);
    auto changed_at = [&](std::size_t at) {
      Bytes b = base;
      b[at] ^= 1;
      return b;
    };
    inputs.push_back(base);
    inputs.push_back(base);                         // the same again
    inputs.push_back(changed_at(2 * block));        // first byte of the third block
    inputs.push_back(changed_at(2 * block - 1));    // last byte of the second
    inputs.push_back(changed_at(4 * block + 3));    // the partial block at the end
    inputs.push_back(base);                         // back to the first
    inputs.push_back(changed_at(base.size() - 1));  // the last byte of the input
    inputs.push_back(base);
    inputs.push_back(changed_at(0));  // the first byte
    inputs.push_back(changed_at(0));
    inputs.push_back(base);
    inputs.push_back(Bytes(base.begin(), base.begin() + static_cast<long>(3 * block)));
    inputs.push_back(Bytes(base.begin(), base.begin() + static_cast<long>(3 * block + 1)));
    inputs.push_back(Bytes(base.begin(), base.begin() + static_cast<long>(block - 1)));
    inputs.push_back({});
    inputs.push_back({});
    for (std::size_t len : {KeyedHmac::kMaxReusedLen, KeyedHmac::kMaxReusedLen + 1}) {
      inputs.push_back(random_input(len));
      inputs.push_back(inputs.back());
    }
    // Streams that begin alike, more of them than a key remembers, taken in a random order and
    // each changed now and then somewhere, its length too.
    std::vector<Bytes> streams;
    for (std::size_t i = 0; i < KeyedHmac::kNumReused + 2; ++i) {
      Bytes s = base;
      s[block + i] ^= 0x80;
      streams.push_back(s);
    }
    for (int step = 0; step < 300; ++step) {
      Bytes& s = streams[rng() % streams.size()];
      switch (rng() % 4) {
        case 0:
          s[rng() % s.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
          break;
        case 1:
          s.resize(1 + rng() % (6 * block), 0x5a);
          break;
        default:
          break;  // the same as last time
      }
      inputs.push_back(s);
    }

    std::size_t wrong = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      Bytes out(key->tag_len());
      const Bytes want = one_shot(digest, raw, inputs[i]);
      if (!key->mac_reusing(inputs[i], out) || out != want) {
        ADD_FAILURE() << "input " << i << " of " << inputs[i].size() << " bytes";
        if (++wrong > 3) break;
      }
    }
  }
}

// mac_after_lead gives the tag of each input alone, whatever lead it keeps: calls in a row whose
// leads agree and whose rests differ, a lead that changes in its first block or its last whole
// one, leads that end inside a block, on a block's end, beyond the blocks kept and beyond the
// input, inputs shorter than a block, the empty input, and a call of mac_reusing between (which
// keeps its own inputs apart). Each digest, against the one-shot HMAC; every step twice over.
TEST(KeyedHmac, KeptLeadGivesTheTagOfEachInputAlone) {
  const HmacDigest kDigests[] = {HmacDigest::Sha256, HmacDigest::Sha384, HmacDigest::Sha512};
  for (HmacDigest digest : kDigests) {
    const std::size_t block = digest == HmacDigest::Sha256 ? 64 : 128;
    SCOPED_TRACE(block);
    const Bytes raw = testing::random_bytes(32);
    const auto key = KeyedHmac::make(digest, raw);
    ASSERT_TRUE(key.has_value());
    const Bytes base = testing::random_bytes((KeyedHmac::kMaxLeadBlocks + 2) * block + 7);
    auto changed_at = [&](std::size_t at) {
      Bytes b = base;
      b[at] ^= 1;
      return b;
    };
    const struct {
      Bytes input;
      std::size_t lead;
    } kSteps[] = {
        {base, block + 10},
        {changed_at(block + 20), block + 10},  // the same lead, another rest
        {changed_at(block + 9), block + 10},   // a change in the lead after its whole block
        {changed_at(3), block + 10},           // in its first block
        {base, block + 10},                    // back to the first
        {changed_at(2 * block - 1), 2 * block},
        {base, 2 * block},  // the lead grew by a block
        {base, block},
        {changed_at(block), block},
        {base, block - 1},  // under a block: nothing kept
        {base, KeyedHmac::kMaxLeadBlocks * block},
        {changed_at(KeyedHmac::kMaxLeadBlocks * block + 1),
         (KeyedHmac::kMaxLeadBlocks + 1) * block},
        {changed_at(KeyedHmac::kMaxLeadBlocks * block - 1),
         (KeyedHmac::kMaxLeadBlocks + 1) * block},
        {Bytes(base.begin(), base.begin() + static_cast<long>(block)), 3 * block},
        {Bytes(base.begin(), base.begin() + static_cast<long>(block + 1)), block + 1},
        {Bytes(base.begin(), base.begin() + 5), 5},
        {{}, 0},
        {{}, block},
        {base, 0},
        {base, block + 10},
    };
    Bytes out(key->tag_len());
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
      SCOPED_TRACE(i);
      const Bytes want = one_shot(digest, raw, kSteps[i].input);
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(key->mac_after_lead(kSteps[i].input, kSteps[i].lead, out));
        EXPECT_EQ(out, want);
      }
      ASSERT_TRUE(key->mac_reusing(changed_at(0), out));
    }
    Bytes wrong_len(key->tag_len() + 1, 0xff);
    EXPECT_FALSE(key->mac_after_lead(base, block, wrong_len));
    EXPECT_EQ(wrong_len, Bytes(wrong_len.size(), 0));
  }
}

// Many threads make tags with one key and its copies at once, every way, so that some find what
// the key remembers or keeps in use by another: each tag is still the HMAC of its own input
// alone.
TEST(KeyedHmac, ThreadsAndCopiesMakeEachTagOfItsOwnInput) {
  const Bytes raw = testing::random_bytes(32);
  const auto key = KeyedHmac::make(HmacDigest::Sha256, raw);
  ASSERT_TRUE(key.has_value());
  std::vector<Bytes> inputs, want;
  for (std::size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 200u}) {
    inputs.push_back(testing::random_bytes(len));
    want.push_back(one_shot(HmacDigest::Sha256, raw, inputs.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const KeyedHmac mine = *key;  // half the threads share `key`, half hold copies
      const KeyedHmac& use = t % 2 ? mine : *key;
      Bytes out(32);
      for (int i = 0; i < 300; ++i) {
        const std::size_t n = static_cast<std::size_t>(i + t) % inputs.size();
        bool made = false;
        if (i % 3 == 2) {
          made = use.mac_after_lead(inputs[n], 64, out);  // leads of 0 and 1 block
        } else {
          const MacFn fn = kMacFns[static_cast<std::size_t>(i) % 2];
          made = (use.*fn)(inputs[n], out);
        }
        if (!made || out != want[n]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The one-shot HMAC-SHA256 gives the published tags, and the tag of its parts is the tag of
// their concatenation wherever the input is split (empty parts, splits inside and across
// blocks, no parts at all), for an empty key, a short one and one longer than a block.
// One HmacSha256Key makes each of several tags in a row from its keyed states alone.
TEST(HmacSha256Key, GivesTheTagOfItsPartsAsOneInput) {
  for (const auto& v : testing::rfc4231_vectors()) {
    SCOPED_TRACE(std::string(v.sha256));
    Bytes out(32);
    const std::span<const std::uint8_t> parts[] = {bytes_of(v.data)};
    ASSERT_TRUE(hmac_sha256(v.key, parts, std::span<std::uint8_t, 32>(out)));
    EXPECT_EQ(hex(out), v.sha256);
  }
  const Bytes input = testing::random_bytes(150);
  const std::span<const std::uint8_t> in(input);
  for (const Bytes& key : {Bytes{}, testing::random_bytes(32), testing::random_bytes(100)}) {
    SCOPED_TRACE(key.size());
    const Bytes want = one_shot(HmacDigest::Sha256, key, input);
    Bytes out(32);
    const std::span<const std::uint8_t> whole[] = {in};
    ASSERT_TRUE(hmac_sha256(key, whole, std::span<std::uint8_t, 32>(out)));
    EXPECT_EQ(out, want);
    // Three parts, split at `a` and `b`.
    for (auto [a, b] :
         {std::pair<std::size_t, std::size_t>{0, 0}, {1, 64}, {70, 140}, {150, 150}}) {
      SCOPED_TRACE(::testing::Message() << a << "," << b);
      out.assign(32, 0);
      const std::span<const std::uint8_t> parts[] = {in.first(a), in.subspan(a, b - a),
                                                     in.subspan(b)};
      ASSERT_TRUE(hmac_sha256(key, parts, std::span<std::uint8_t, 32>(out)));
      EXPECT_EQ(out, want);
    }
    ASSERT_TRUE(hmac_sha256(key, {}, std::span<std::uint8_t, 32>(out)));  // no parts
    EXPECT_EQ(out, one_shot(HmacDigest::Sha256, key, {}));

    const HmacSha256Key kept(key);
    for (std::size_t len : {150u, 0u, 64u, 1u, 150u}) {
      const std::span<const std::uint8_t> parts[] = {in.first(len)};
      ASSERT_TRUE(kept.mac(parts, std::span<std::uint8_t, 32>(out)));
      EXPECT_EQ(out, one_shot(HmacDigest::Sha256, key, in.first(len))) << len;
    }
  }
}

}  // namespace
}  // namespace parlanx::crypto::ct
