/*
 * Turns the secrets and transcript of a commit into the secrets of an epoch. joiner_secret mixes
 * the previous init_secret with the commit secret, derive_epoch adds the PSKs and the group
 * context, and epoch_from_secret fans the result out, including the init_secret that feeds the
 * next joiner_secret. The transcript hashes alternate: interim goes into confirmed, and confirmed
 * with its tag goes into the next interim.
 */
#include "crypto/mls/key_schedule.h"

namespace parlanx::crypto::mls {

namespace {
Bytes zeros(const CipherSuite& cs) {
  return Bytes(cs.hash_len(), 0);
}
}  // namespace

EpochSecrets epoch_from_secret(const CipherSuite& cs, ByteView epoch_secret) {
  // joiner_secret and welcome_secret stay default here, since neither can be computed from the
  // epoch secret; derive_epoch fills them in.
  EpochSecrets s;
  s.sender_data_secret = cs.derive_secret(epoch_secret, "sender data");
  s.encryption_secret = cs.derive_secret(epoch_secret, "encryption");
  s.exporter_secret = cs.derive_secret(epoch_secret, "exporter");
  s.external_secret = cs.derive_secret(epoch_secret, "external");
  s.confirmation_key = cs.derive_secret(epoch_secret, "confirm");
  s.membership_key = cs.derive_secret(epoch_secret, "membership");
  s.resumption_psk = cs.derive_secret(epoch_secret, "resumption");
  s.epoch_authenticator = cs.derive_secret(epoch_secret, "authentication");
  s.init_secret = cs.derive_secret(epoch_secret, "init");
  return s;
}

Secret joiner_secret(const CipherSuite& cs, ByteView init_secret, ByteView commit_secret,
                     ByteView group_context) {
  const Bytes z = zeros(cs);
  // z is a named local because the chosen ByteView may point into it during the extract.
  Secret prk = cs.extract(init_secret, commit_secret.empty() ? ByteView(z) : commit_secret);
  return cs.expand_with_label(prk.bytes(), "joiner", group_context, cs.hash_len());
}

EpochSecrets derive_epoch(const CipherSuite& cs, ByteView joiner, ByteView psk,
                          ByteView group_context) {
  const Bytes z = zeros(cs);
  Secret member_prk = cs.extract(joiner, psk.empty() ? ByteView(z) : psk);
  Secret epoch_secret =
      cs.expand_with_label(member_prk.bytes(), "epoch", group_context, cs.hash_len());
  EpochSecrets s = epoch_from_secret(cs, epoch_secret.bytes());
  s.joiner_secret = Secret(joiner);
  // Taken from member_prk, before the group context is mixed in, so a joiner can compute it
  // without knowing that context yet.
  s.welcome_secret = cs.derive_secret(member_prk.bytes(), "welcome");
  return s;
}

Secret psk_secret(const CipherSuite& cs, const std::vector<PskInput>& psks) {
  const Bytes z = zeros(cs);
  Secret acc(z);
  const auto count = static_cast<std::uint16_t>(psks.size());
  for (std::uint16_t i = 0; i < count; ++i) {
    Secret extracted = cs.extract(z, psks[i].psk.bytes());
    Writer label;
    encode(label, psks[i].id);
    label.u16(i);
    label.u16(count);
    Secret input =
        cs.expand_with_label(extracted.bytes(), "derived psk", label.bytes(), cs.hash_len());
    // The PSK input comes first and the running value second, so order matters: two PSKs give
    // Extract(input1, Extract(input0, zeros)).
    acc = cs.extract(input.bytes(), acc.bytes());
  }
  return acc;
}

Secret exporter(const CipherSuite& cs, ByteView exporter_secret, std::string_view label,
                ByteView context, std::size_t length) {
  Secret derived = cs.derive_secret(exporter_secret, label);
  // Hashing the context first gives a fixed-size input for a context of any length.
  return cs.expand_with_label(derived.bytes(), "exported", cs.hash(context), length);
}

WelcomeKey welcome_key(const CipherSuite& cs, ByteView welcome_secret) {
  return {cs.expand_with_label(welcome_secret, "key", {}, cs.key_len()),
          cs.expand_with_label(welcome_secret, "nonce", {}, cs.nonce_len())};
}

Bytes confirmed_transcript_hash(const CipherSuite& cs, ByteView interim_before,
                                WireFormat wire_format, const FramedContent& content,
                                ByteView signature) {
  Writer w;
  w.raw(interim_before);
  w.u16(static_cast<std::uint16_t>(wire_format));
  encode(w, content);
  // The confirmation tag is left out because it is computed from the epoch this hash leads to.
  w.opaque(signature);
  return cs.hash(w.bytes());
}

Bytes interim_transcript_hash(const CipherSuite& cs, ByteView confirmed,
                              ByteView confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return cs.hash(w.bytes());
}

}  // namespace parlanx::crypto::mls

namespace parlanx::crypto::mls {
Secret welcome_secret(const CipherSuite& cs, ByteView joiner, ByteView psk) {
  const Bytes z(cs.hash_len(), 0);
  // Must match the member_prk step in derive_epoch, or a joiner would get a different welcome
  // secret from the committer's.
  Secret member_prk = cs.extract(joiner, psk.empty() ? ByteView(z) : psk);
  return cs.derive_secret(member_prk.bytes(), "welcome");
}
}  // namespace parlanx::crypto::mls
