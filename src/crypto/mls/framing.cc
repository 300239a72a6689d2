/*
 * Signs, tags and encrypts MLS content, and reverses those steps for received messages. Signature
 * and membership tag both start from the bytes of framed_content_tbs, so sender and receiver must
 * pass the same encoded group context. A private message is sealed content first, because the keys
 * for its sender data come from the content's ciphertext. Opening runs the other way: the sender
 * data gives the leaf, generation and reuse guard needed to find the content key and its nonce.
 * The only state that lives between calls is the caller's SecretTree.
 */
#include "crypto/mls/framing.h"

#include <cstdlib>
#include <cstring>

namespace parlanx::crypto::mls {

namespace {

// Decides whether framed_content_tbs appends the group context. For the other sender types the
// context argument has no effect on the signed bytes.
bool has_context(SenderType t) {
  return t == SenderType::Member || t == SenderType::NewMemberCommit;
}

// The most bytes a vector length header takes, for sizing a writer ahead.
constexpr std::size_t kMaxVarintLen = 4;

// The application data of `content`, or null for a proposal or a commit.
const Bytes* application_data(const FramedContent& content) {
  return std::get_if<Bytes>(&content.content);
}

// Takes the first hash_len bytes, or the whole ciphertext if it is shorter: with a 32-byte hash,
// 100 bytes give 32 and 20 bytes give 20. The minimum matters because first() with a count beyond
// the size is undefined. The result points into `ciphertext`, which must outlive it.
ByteView ciphertext_sample(const CipherSuite& cs, const Bytes& ciphertext) {
  return ByteView(ciphertext).first(std::min(ciphertext.size(), cs.hash_len()));
}

// The nonce of a message: the ratchet's nonce with its first four bytes XORed with the reuse
// guard. It is as secret as the key it goes with and is wiped when it goes.
struct GuardedNonce {
  GuardedNonce(const Secret& nonce, ByteView reuse_guard) : len(nonce.size()) {
    if (len > sizeof(bytes)) std::abort();  // the suites' nonces are 12 bytes
    std::memcpy(bytes, nonce.bytes().data(), len);
    // A nonce byte 0x0A with guard byte 0x03 becomes 0x09. The receiver repeats the XOR with the
    // guard from the sender data and so reaches the same nonce. The extra bounds keep the loop
    // inside a shorter nonce or guard.
    for (std::size_t i = 0; i < 4 && i < len && i < reuse_guard.size(); ++i)
      bytes[i] ^= reuse_guard[i];
  }
  ~GuardedNonce() { secure_wipe(bytes, sizeof(bytes)); }
  // Copying is off so that the secret bytes stay in the one object whose destructor wipes them.
  GuardedNonce(const GuardedNonce&) = delete;
  GuardedNonce& operator=(const GuardedNonce&) = delete;
  // Valid only while this object lives. The callers take the view from a temporary, which lasts
  // until the end of the full seal or open expression.
  ByteView view() const { return ByteView(bytes, len); }

  std::uint8_t bytes[32];
  std::size_t len;
};

// The key and nonce that encrypt a message's sender data (RFC 9420 section 6.3.2), derived
// from the epoch's sender data secret and the ciphertext's sample. They live on the stack and
// are wiped when they go.
struct SenderDataKeys {
  SenderDataKeys(const CipherSuite& cs, const ct::HmacSha256Key& secret, const Bytes& ciphertext)
      : key_len(cs.key_len()), nonce_len(cs.nonce_len()) {
    if (key_len > sizeof(key) || nonce_len > sizeof(nonce)) std::abort();  // 16 and 12 here
    const ByteView sample = ciphertext_sample(cs, ciphertext);
    // Key and nonce share secret and sample and differ only by label. A change within the sampled
    // ciphertext therefore yields other keys, and the sender data no longer opens.
    cs.expand_with_label(secret, "key", sample, std::span(key, key_len));
    cs.expand_with_label(secret, "nonce", sample, std::span(nonce, nonce_len));
  }
  ~SenderDataKeys() {
    secure_wipe(key, sizeof(key));
    secure_wipe(nonce, sizeof(nonce));
  }
  SenderDataKeys(const SenderDataKeys&) = delete;
  SenderDataKeys& operator=(const SenderDataKeys&) = delete;

  std::uint8_t key[32];
  std::uint8_t nonce[32];
  std::size_t key_len;
  std::size_t nonce_len;
  ByteView key_view() const { return ByteView(key, key_len); }
  ByteView nonce_view() const { return ByteView(nonce, nonce_len); }
};

}  // namespace

// Encodes the common prefix once, notes its length, then appends the authenticated data. For a
// 32-byte group id the prefix is 1 + 32 + 8 + 1 = 42 bytes: length header, id, epoch and content
// type. sender_data() gives those 42 bytes, content() the whole buffer.
PrivateMessageAad::PrivateMessageAad(const PrivateMessage& m) {
  Writer w;
  w.reserve(2 * kMaxVarintLen + m.group_id.size() + 9 + m.authenticated_data.size());
  w.opaque(m.group_id);
  w.u64(m.epoch);
  w.u8(static_cast<std::uint8_t>(m.content_type));
  sender_data_len_ = w.size();
  w.opaque(m.authenticated_data);
  bytes_ = w.take();
}

Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         ByteView group_context) {
  Writer w;
  // An application message's size is known ahead (a proposal's or commit's is not): the
  // writer then takes its room once, not again each time it doubles.
  if (const Bytes* app = application_data(content))
    w.reserve(4 + 4 * kMaxVarintLen + 8 + 5 + 1 + content.group_id.size() +
              content.authenticated_data.size() + app->size() + group_context.size());
  w.u16(kProtocolVersionMls10);
  w.u16(static_cast<std::uint16_t>(wire_format));
  encode(w, content);
  // The context is already an encoded structure, so it goes in without a length header.
  if (has_context(content.sender.type)) w.raw(group_context);
  return w.take();
}

// The signed bytes include `ac.wire_format`, so the format and content must be final before this
// call. On failure `ac` keeps its former signature.
MlsResult<void> sign_content(const CipherSuite& cs, const SignaturePrivateKey& key,
                             AuthenticatedContent& ac, ByteView group_context) {
  auto sig = cs.sign_with_label(key, "FramedContentTBS",
                                framed_content_tbs(ac.wire_format, ac.content, group_context));
  if (!sig) return std::unexpected(sig.error());
  ac.auth.signature = std::move(*sig);
  return {};
}

// Rebuilds the signed bytes from `ac`. The confirmation tag in `ac.auth` is not among them, so a
// valid signature says nothing about that tag.
MlsResult<void> verify_content(const CipherSuite& cs, ByteView signature_key,
                               const AuthenticatedContent& ac, ByteView group_context) {
  return cs.verify_with_label(signature_key, "FramedContentTBS",
                              framed_content_tbs(ac.wire_format, ac.content, group_context),
                              ac.auth.signature);
}

// The MAC input is the signed bytes followed by the auth data, so the signature, and for a commit
// the confirmation tag, must be in place first.
Bytes membership_tag(const CipherSuite& cs, ByteView membership_key, const AuthenticatedContent& ac,
                     ByteView group_context) {
  Writer w;
  w.raw(framed_content_tbs(ac.wire_format, ac.content, group_context));
  encode(w, ac.auth, ac.content.content_type());
  return cs.mac(membership_key, w.bytes());
}

PublicMessage protect_public(const CipherSuite& cs, ByteView membership_key,
                             const AuthenticatedContent& ac, ByteView group_context) {
  // The tag starts empty and stays so for a sender that is not a member.
  PublicMessage m{ac.content, ac.auth, {}};
  if (ac.content.sender.type == SenderType::Member)
    m.membership_tag = membership_tag(cs, membership_key, ac, group_context);
  return m;
}

MlsResult<AuthenticatedContent> unprotect_public(const CipherSuite& cs, ByteView membership_key,
                                                 const PublicMessage& msg, ByteView group_context) {
  // The wire format is not taken from the input but set here. It enters the tag, so content tagged
  // under another wire format does not match.
  AuthenticatedContent ac{WireFormat::PublicMessage, msg.content, msg.auth};
  if (msg.content.sender.type == SenderType::Member &&
      !ct_equal(membership_tag(cs, membership_key, ac, group_context), msg.membership_tag))
    return fail(MlsError::Kind::BadTag, "membership tag");
  return ac;
}

MlsResult<PrivateMessage> protect_private(const CipherSuite& cs, SecretTree& tree,
                                          ByteView sender_data_secret,
                                          const AuthenticatedContent& ac, std::size_t padding) {
  return protect_private(cs, tree, ct::HmacSha256Key(sender_data_secret), ac, padding);
}

MlsResult<PrivateMessage> protect_private(const CipherSuite& cs, SecretTree& tree,
                                          const ct::HmacSha256Key& sd_secret,
                                          const AuthenticatedContent& ac, std::size_t padding) {
  // Refused before tree.next, so a wrong sender type leaves the ratchets untouched.
  if (ac.content.sender.type != SenderType::Member)
    return fail(MlsError::Kind::InvalidState, "only members send private messages");
  const ContentType type = ac.content.content_type();
  // Application data draws on one ratchet, proposals and commits on the other. unprotect_private
  // makes the same choice from the content type in the message.
  auto key = tree.next(
      cs, ac.content.sender.index,
      type == ContentType::Application ? RatchetType::Application : RatchetType::Handshake);
  if (!key) return std::unexpected(key.error());

  // PrivateMessageAad reads these four fields, so they must be filled before `aad` is built. The
  // two ciphertexts are not part of it and can follow.
  PrivateMessage m;
  m.group_id = ac.content.group_id;
  m.epoch = ac.content.epoch;
  m.content_type = type;
  m.authenticated_data = ac.content.authenticated_data;

  Writer pt;
  if (const Bytes* app = application_data(ac.content)) {
    pt.reserve(2 * kMaxVarintLen + app->size() + ac.auth.signature.size() + padding);
    pt.opaque(*app);
  } else if (const auto* p = std::get_if<Proposal>(&ac.content.content)) {
    encode(pt, *p);
  } else {
    encode(pt, std::get<Commit>(ac.content.content));
  }
  encode(pt, ac.auth, type);
  // The padding has no length of its own. open_private_content takes whatever follows the auth
  // data as padding and demands zeros.
  pt.raw(Bytes(padding, 0));

  const PrivateMessageAad aad(m);
  // The random guard makes nonces likely to differ even if a key is used twice, for instance after
  // a return to an older saved state.
  const ReuseGuard guard = random_reuse_guard();
  auto ct =
      cs.seal(key->key.bytes(), GuardedNonce(key->nonce, guard).view(), aad.content(), pt.bytes());
  if (!ct) return std::unexpected(ct.error());
  m.ciphertext = std::move(*ct);

  // Has to come after the content is sealed, since SenderDataKeys samples m.ciphertext. The
  // plaintext is index, generation and guard, 4 bytes each, in the order open_sender_data reads
  // them.
  Writer sd;
  sd.u32(ac.content.sender.index);
  sd.u32(key->generation);
  sd.raw(guard);
  const SenderDataKeys sd_keys(cs, sd_secret, m.ciphertext);
  auto esd = cs.seal(sd_keys.key_view(), sd_keys.nonce_view(), aad.sender_data(), sd.bytes());
  if (!esd) return std::unexpected(esd.error());
  m.encrypted_sender_data = std::move(*esd);
  return m;
}

Bytes private_message_bytes(PrivateMessage m) {
  Writer w;
  w.reserve(4 + 4 * kMaxVarintLen + 9 + m.group_id.size() + m.authenticated_data.size() +
            m.encrypted_sender_data.size() + m.ciphertext.size());
  // The move must follow the reserve, which still reads the sizes of `m`.
  encode(w, MlsMessage{kProtocolVersionMls10, std::move(m)});
  return w.take();
}

MlsResult<SenderData> open_sender_data(const CipherSuite& cs, ByteView sender_data_secret,
                                       const PrivateMessage& msg) {
  return open_sender_data(cs, ct::HmacSha256Key(sender_data_secret), msg, PrivateMessageAad(msg));
}

MlsResult<SenderData> open_sender_data(const CipherSuite& cs, const ct::HmacSha256Key& sd_secret,
                                       const PrivateMessage& msg, const PrivateMessageAad& aad) {
  const SenderDataKeys sd_keys(cs, sd_secret, msg.ciphertext);
  auto pt = cs.open(sd_keys.key_view(), sd_keys.nonce_view(), aad.sender_data(),
                    msg.encrypted_sender_data);
  // A wrong epoch secret, an altered header field and an altered ciphertext sample all end here
  // and cannot be told apart.
  if (!pt) return fail(MlsError::Kind::BadTag, "sender data does not decrypt");
  Reader r(*pt);
  SenderData sd;
  sd.leaf_index = r.u32();
  sd.generation = r.u32();
  sd.reuse_guard = r.fixed(4);
  // One check covers all three reads, because a failed read stays failed. The plaintext must be
  // exactly 12 bytes: fewer fail a read, more fail finish().
  if (!r.finish()) return fail(MlsError::Kind::Malformed, "sender data");
  return sd;
}

// Decrypts and decodes only: the signature in the result is still to be checked with
// verify_content.
MlsResult<AuthenticatedContent> open_private_content(const CipherSuite& cs, const MessageKey& key,
                                                     const SenderData& sd,
                                                     const PrivateMessage& msg,
                                                     const PrivateMessageAad& aad) {
  auto pt = cs.open(key.key.bytes(), GuardedNonce(key.nonce, sd.reuse_guard).view(), aad.content(),
                    msg.ciphertext);
  if (!pt) return fail(MlsError::Kind::BadTag, "private message content does not decrypt");
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::PrivateMessage;
  ac.content.group_id = msg.group_id;
  ac.content.epoch = msg.epoch;
  // The encrypted content does not name its sender. The leaf comes from the sender data, and the
  // type is Member because protect_private accepts no other.
  ac.content.sender = Sender{SenderType::Member, sd.leaf_index};
  ac.content.authenticated_data = msg.authenticated_data;
  Reader r(*pt);
  // The content type comes from the message header, but aad.content() covers it, so a changed type
  // would already have failed to decrypt.
  switch (msg.content_type) {
    case ContentType::Application:
      ac.content.content = r.opaque();
      break;
    case ContentType::Proposal: {
      Proposal p;
      decode(r, p);
      ac.content.content = std::move(p);
      break;
    }
    case ContentType::Commit: {
      Commit c;
      decode(r, c);
      ac.content.content = std::move(c);
      break;
    }
  }
  decode(r, ac.auth, msg.content_type);
  // ok() and not finish(), because the padding is still unread at this point.
  if (!r.ok()) return fail(MlsError::Kind::Malformed, "private message content");
  for (auto b : r.remaining())
    if (b != 0) return fail(MlsError::Kind::Malformed, "non-zero padding");
  secure_wipe(pt->data(), pt->size());
  return ac;
}

}  // namespace parlanx::crypto::mls
