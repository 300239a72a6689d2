#pragma once
// The key schedule of an epoch (RFC 9420 section 8), pre-shared key chaining (8.4), the
// exporter (8.5), the welcome key and nonce (12.4.3.1) and the transcript hashes (8.2).
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"

namespace parlanx::crypto::mls {

/// EpochSecrets holds what an epoch derives from its epoch secret. Every field wipes itself.
struct EpochSecrets {
  Secret joiner_secret;
  Secret welcome_secret;
  Secret sender_data_secret;
  Secret encryption_secret;
  Secret exporter_secret;
  Secret external_secret;
  Secret confirmation_key;
  Secret membership_key;
  Secret resumption_psk;
  Secret epoch_authenticator;
  Secret init_secret;  // the next epoch's init secret
};

/// derive_epoch runs the schedule from `joiner_secret`, `psk_secret` (empty means Nh zero
/// bytes) and the encoded GroupContext of the new epoch.
EpochSecrets derive_epoch(const CipherSuite& cs, ByteView joiner_secret, ByteView psk_secret,
                          ByteView group_context);
/// joiner_secret is ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", ctx, Nh).
/// An empty `commit_secret` means Nh zero bytes.
Secret joiner_secret(const CipherSuite& cs, ByteView init_secret, ByteView commit_secret,
                     ByteView group_context);
/// epoch_from_secret derives the per-epoch secrets from an epoch secret (group creation).
EpochSecrets epoch_from_secret(const CipherSuite& cs, ByteView epoch_secret);

struct PskInput {
  PreSharedKeyId id;
  Secret psk;
};
/// psk_secret chains the PSKs in order; no PSKs gives Nh zero bytes.
Secret psk_secret(const CipherSuite& cs, const std::vector<PskInput>& psks);

/// exporter is MLS-Exporter(label, context, length) over `exporter_secret`.
Secret exporter(const CipherSuite& cs, ByteView exporter_secret, std::string_view label,
                ByteView context, std::size_t length);

struct WelcomeKey {
  Secret key;
  Secret nonce;
};
WelcomeKey welcome_key(const CipherSuite& cs, ByteView welcome_secret);

/// confirmed_transcript_hash = Hash(interim_before || ConfirmedTranscriptHashInput).
Bytes confirmed_transcript_hash(const CipherSuite& cs, ByteView interim_before,
                                WireFormat wire_format, const FramedContent& content,
                                ByteView signature);
/// interim_transcript_hash = Hash(confirmed || InterimTranscriptHashInput).
Bytes interim_transcript_hash(const CipherSuite& cs, ByteView confirmed, ByteView confirmation_tag);

}  // namespace parlanx::crypto::mls

namespace parlanx::crypto::mls {
/// welcome_secret is DeriveSecret(Extract(joiner_secret, psk_secret), "welcome").
Secret welcome_secret(const CipherSuite& cs, ByteView joiner_secret, ByteView psk_secret);
}  // namespace parlanx::crypto::mls
