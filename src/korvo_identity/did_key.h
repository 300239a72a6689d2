#pragma once
// did:key names for Ed25519 public keys, deterministic agent keys derived from the human's seed
// and the agent's name, and private keys as PKCS#8 PEM text.
#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/ct/ct.h"
#include "crypto/ed25519/ed25519.h"
#include "korvo_identity/error.h"

namespace parlanx::korvo_identity {

using crypto::ct::SecretBytes;
using crypto::ed25519::PublicKey;
using crypto::ed25519::SigningKey;

/// The text every Ed25519 did:key starts with before its base58btc body.
inline constexpr std::string_view kDidKeyPrefix = "did:key:z";
/// The multicodec prefix of an Ed25519 public key.
inline constexpr unsigned char kEd25519Multicodec[2] = {0xED, 0x01};
/// An Ed25519 did:key is always this long.
inline constexpr std::size_t kDidKeyLen = 56;
/// The HKDF salt of agent keys: a fixed 18-byte label shared by every process that must derive
/// the same agent keys.
inline constexpr std::string_view kAgentKeySalt = "parlanx-agent-key1";
static_assert(kAgentKeySalt.size() == 18);

/// derive_agent_key derives the agent's Ed25519 key: HKDF-SHA256 with the fixed salt, the
/// seed's bytes as input keying material and the agent name's bytes (untrimmed) as info, 32
/// bytes out as the Ed25519 seed. Fails with KeyGeneration "agent name cannot be empty" when the
/// name is only white space; an empty seed is allowed.
IdentityResult<SigningKey> derive_agent_key(std::string_view seed, std::string_view agent_name);

/// did_key_from_public_key writes "did:key:z" and the base58btc of 0xED 0x01 and the key.
std::string did_key_from_public_key(const PublicKey& key);

/// parse_did_key reads an Ed25519 did:key back into its public key. Fails with InvalidDidKey:
/// "not a did:key: {}", "base58: {}", "not an Ed25519 did:key (bad multicodec or length)" or
/// "bad Ed25519 key: {}". Small-order keys are accepted here.
IdentityResult<PublicKey> parse_did_key(std::string_view text);

/// encode_private_key_pem writes the key as a PKCS#8 version 2 PEM block ("PRIVATE KEY",
/// 64-character lines, each ending in LF). The text is secret and wipes itself.
IdentityResult<SecretBytes> encode_private_key_pem(const SigningKey& key);

/// decode_private_key_pem reads a PKCS#8 PEM block of an Ed25519 key; a public key in it must
/// match the seed. Every failure is Pkcs8.
IdentityResult<SigningKey> decode_private_key_pem(std::string_view pem);

}  // namespace parlanx::korvo_identity
