#include "crypto/ct/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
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

std::string tag_hex(const KeyedHmac& key, std::span<const std::uint8_t> data) {
  Bytes out(key.tag_len());
  if (!key.mac(data, out)) return "failed";
  return hex(out);
}

// Every tag starts again from the keyed state: the same key gives the published tag for each
// input in turn, twice over, and so does a copy.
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
        EXPECT_EQ(tag_hex(*key, bytes_of(v.data)), v.*d.tag);
        EXPECT_EQ(tag_hex(copy, bytes_of(v.data)), v.*d.tag);
      }
    }
  }
}

// A tag that cannot be made is reported, and the output holds zeros rather than a tag: an
// output of the wrong length, and a key moved from.
TEST(KeyedHmac, AFailedTagIsReportedNeverWritten) {
  auto key = KeyedHmac::make(HmacDigest::Sha256, Bytes(32, 1));
  ASSERT_TRUE(key.has_value());
  for (std::size_t len : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(len);
    Bytes out(len, 0xff);
    EXPECT_FALSE(key->mac(bytes_of("data"), out));
    EXPECT_EQ(out, Bytes(len, 0));
  }
  const KeyedHmac taken = std::move(*key);
  Bytes out(32, 0xff);
  EXPECT_FALSE(key->mac(bytes_of("data"), out));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(out, Bytes(32, 0));
  EXPECT_TRUE(taken.mac(bytes_of("data"), out));
}

// Many threads make tags with one key and its copies at once, so that some find the first
// context busy and take a spare: each tag is still the HMAC of its own input alone.
TEST(KeyedHmac, ThreadsAndCopiesMakeEachTagOfItsOwnInput) {
  const Bytes raw = testing::random_bytes(32);
  const auto key = KeyedHmac::make(HmacDigest::Sha256, raw);
  ASSERT_TRUE(key.has_value());
  std::vector<Bytes> inputs, want;
  for (std::size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 200u}) {
    inputs.push_back(testing::random_bytes(len));
    Bytes tag(32);
    unsigned int tag_len = 0;
    static const std::uint8_t kEmpty = 0;
    ASSERT_NE(HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()),
                   inputs.back().empty() ? &kEmpty : inputs.back().data(), inputs.back().size(),
                   tag.data(), &tag_len),
              nullptr);
    want.push_back(tag);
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
        if (!use.mac(inputs[n], out) || out != want[n]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace parlanx::crypto::ct
