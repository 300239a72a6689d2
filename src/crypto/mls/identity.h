#pragma once
// The identity hooks: how an application decides which credentials it accepts in its groups and
// what member identity a credential names. The engine asks them for every leaf it takes in (a
// key package being added, a leaf in an update or a commit, every leaf of a ratchet tree it
// joins) and when it looks members up by identity.
#include <expected>
#include <memory>
#include <string>

#include "crypto/mls/messages.h"

namespace parlanx::crypto::mls {

class IdentityValidator {
 public:
  virtual ~IdentityValidator() = default;
  /// validate accepts `credential` used with `signature_key`, or gives the reason it does not
  /// (the engine reports it as IdentityRejected with that text).
  virtual std::expected<void, std::string> validate(const Credential& credential,
                                                    ByteView signature_key) const = 0;
  /// identity gives the member identity `credential` names.
  virtual std::expected<Bytes, std::string> identity(const Credential& credential,
                                                     ByteView signature_key) const = 0;
  /// valid_successor tells whether a leaf with `next` may replace one with `prev` (an update,
  /// a committer's new leaf, a re-added member). By default: when their identities are equal.
  virtual std::expected<bool, std::string> valid_successor(const Credential& prev,
                                                           ByteView prev_key,
                                                           const Credential& next,
                                                           ByteView next_key) const;
};

/// basic_identity_validator accepts Basic credentials only; the identity is the credential's
/// identity bytes.
std::shared_ptr<const IdentityValidator> basic_identity_validator();

}  // namespace parlanx::crypto::mls
