/*
 * Holds a fixed table of keyed-hash inputs with their expected tags, built on first use and shared
 * by reference. A test walks the table, computes a tag from key and data, and compares it with the
 * lower-case hex of the wanted digest size.
 */
#pragma once
// HMAC-SHA-256, -384 and -512 test vectors from RFC 4231 (section 4: test cases 1, 2, 6 and 7),
// the keys and data written out as the RFC gives them, the tags as its hex.
#include <cstdint>
#include <string_view>
#include <vector>

namespace parlanx::crypto::testing {

// The views point at string literals, which live as long as the program, so copies of a vector
// stay valid. The tags have 64, 96 and 128 hex digits, two for each byte of the digest.
struct HmacVector {
  std::vector<std::uint8_t> key;
  std::string_view data;
  std::string_view sha256, sha384, sha512;
};

inline const std::vector<HmacVector>& rfc4231_vectors() {
  // The 131-byte keys are longer than the hash's block, 64 bytes for SHA-256 and 128 for the other
  // two, so HMAC hashes them down first; the 20-byte and 4-byte keys are used as they are.
  static const std::vector<HmacVector> kVectors = {
      {std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8"
       "b2fa9cb6",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274e"
       "aea3f4e4be9d914eeb61f1702e696c203a126854"},
      {{'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ec"
       "fab21649",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65"
       "f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df1"
       "63f44952",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd221"
       "5d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {std::vector<std::uint8_t>(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
       "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e611"
       "0c46523e",
       "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55"
       "c3e4de15134676fb6de0446065c97440fa8c6a58"},
  };
  return kVectors;
}

}  // namespace parlanx::crypto::testing
