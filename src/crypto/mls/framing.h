#pragma once
// Content authentication and message protection (RFC 9420 section 6): signing and verifying a
// FramedContent, the membership tag of a PublicMessage, and PrivateMessage encryption with
// sender data encryption, the reuse guard and zero padding.
#include <cstddef>
#include <utility>

#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/messages.h"
#include "crypto/mls/secret_tree.h"

namespace parlanx::crypto::mls {

/// framed_content_tbs encodes FramedContentTBS; `group_context` (encoded) is included for
/// member and new-member-commit senders and ignored for the others.
Bytes framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                         ByteView group_context);

/// sign_content fills `auth.signature` of `ac` (SignWithLabel "FramedContentTBS").
MlsResult<void> sign_content(const CipherSuite& cs, const SignaturePrivateKey& key,
                             AuthenticatedContent& ac, ByteView group_context);
/// verify_content checks the signature of `ac` against `signature_key`.
MlsResult<void> verify_content(const CipherSuite& cs, ByteView signature_key,
                               const AuthenticatedContent& ac, ByteView group_context);

/// membership_tag is MAC(membership_key, AuthenticatedContentTBM).
Bytes membership_tag(const CipherSuite& cs, ByteView membership_key, const AuthenticatedContent& ac,
                     ByteView group_context);

/// protect_public wraps `ac` (wire format PublicMessage) and adds the membership tag for a
/// member sender.
PublicMessage protect_public(const CipherSuite& cs, ByteView membership_key,
                             const AuthenticatedContent& ac, ByteView group_context);
/// unprotect_public checks the membership tag of a member's message (BadTag) and gives the
/// authenticated content; the signature is the caller's to check.
MlsResult<AuthenticatedContent> unprotect_public(const CipherSuite& cs, ByteView membership_key,
                                                 const PublicMessage& msg, ByteView group_context);

/// protect_private encrypts `ac` (wire format PrivateMessage, member sender) under the next key
/// of the sender's ratchet, with `padding` zero bytes.
MlsResult<PrivateMessage> protect_private(const CipherSuite& cs, SecretTree& tree,
                                          ByteView sender_data_secret,
                                          const AuthenticatedContent& ac, std::size_t padding = 0);
/// The same with the sender data secret set up as an HMAC key (kept for an epoch's messages).
MlsResult<PrivateMessage> protect_private(const CipherSuite& cs, SecretTree& tree,
                                          const ct::HmacSha256Key& sender_data_secret,
                                          const AuthenticatedContent& ac, std::size_t padding = 0);
/// private_message_bytes encodes `m` as an MLSMessage (its size is known: the writer takes its
/// room once).
Bytes private_message_bytes(PrivateMessage m);
/// unprotect_private decrypts the sender data and the content, and checks the padding. The
/// sender's leaf must be one of `is_member` (checked before any ratchet moves).
template <class IsMember>
MlsResult<AuthenticatedContent> unprotect_private(const CipherSuite& cs, SecretTree& tree,
                                                  const ct::HmacSha256Key& sender_data_secret,
                                                  const PrivateMessage& msg, IsMember&& is_member);
template <class IsMember>
MlsResult<AuthenticatedContent> unprotect_private(const CipherSuite& cs, SecretTree& tree,
                                                  ByteView sender_data_secret,
                                                  const PrivateMessage& msg, IsMember&& is_member) {
  return unprotect_private(cs, tree, ct::HmacSha256Key(sender_data_secret), msg,
                           std::forward<IsMember>(is_member));
}

struct SenderData {
  std::uint32_t leaf_index = 0;
  std::uint32_t generation = 0;
  Bytes reuse_guard;
};

/// PrivateMessageAad is the authenticated data of a private message's two encryptions: the
/// content's (PrivateContentAAD) is the sender data's (SenderDataAAD) followed by the message's
/// authenticated data, so both are made as one.
class PrivateMessageAad {
 public:
  explicit PrivateMessageAad(const PrivateMessage& m);
  ByteView sender_data() const { return ByteView(bytes_).first(sender_data_len_); }
  ByteView content() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t sender_data_len_ = 0;
};

/// open_sender_data decrypts the sender data of `msg`.
MlsResult<SenderData> open_sender_data(const CipherSuite& cs, ByteView sender_data_secret,
                                       const PrivateMessage& msg);
MlsResult<SenderData> open_sender_data(const CipherSuite& cs,
                                       const ct::HmacSha256Key& sender_data_secret,
                                       const PrivateMessage& msg, const PrivateMessageAad& aad);
/// open_private_content decrypts the content of `msg` with the key of the sender data.
MlsResult<AuthenticatedContent> open_private_content(const CipherSuite& cs, const MessageKey& key,
                                                     const SenderData& sd,
                                                     const PrivateMessage& msg,
                                                     const PrivateMessageAad& aad);

template <class IsMember>
MlsResult<AuthenticatedContent> unprotect_private(const CipherSuite& cs, SecretTree& tree,
                                                  const ct::HmacSha256Key& sender_data_secret,
                                                  const PrivateMessage& msg, IsMember&& is_member) {
  const PrivateMessageAad aad(msg);
  auto sd = open_sender_data(cs, sender_data_secret, msg, aad);
  if (!sd) return std::unexpected(sd.error());
  if (!is_member(sd->leaf_index))
    return fail(MlsError::Kind::MemberNotFound, "sender data names a blank leaf");
  const RatchetType type = msg.content_type == ContentType::Application ? RatchetType::Application
                                                                        : RatchetType::Handshake;
  auto key = tree.peek(cs, sd->leaf_index, type, sd->generation);
  if (!key) return std::unexpected(key.error());
  auto ac = open_private_content(cs, key->key, *sd, msg, aad);
  if (ac) (void)tree.consume(cs, sd->leaf_index, type, std::move(*key));  // used up only now
  return ac;
}

}  // namespace parlanx::crypto::mls
