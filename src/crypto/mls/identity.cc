/*
 * Reduces a credential to a member identity and judges succession by comparing two such
 * identities. The base class makes the comparison through its virtual identity hook, so overriding
 * identity changes the succession rule too. The basic validator ignores the signature key, which
 * lets a member change keys and keep its identity.
 */
#include "crypto/mls/identity.h"

namespace parlanx::crypto::mls {

std::expected<bool, std::string> IdentityValidator::valid_successor(const Credential& prev,
                                                                    ByteView prev_key,
                                                                    const Credential& next,
                                                                    ByteView next_key) const {
  auto a = identity(prev, prev_key);
  if (!a) return std::unexpected(a.error());
  auto b = identity(next, next_key);
  if (!b) return std::unexpected(b.error());
  return *a == *b;
}

namespace {
class BasicIdentity final : public IdentityValidator {
 public:
  std::expected<void, std::string> validate(const Credential& c, ByteView) const override {
    if (c.type != kCredentialBasic) return std::unexpected("not a basic credential");
    return {};
  }
  std::expected<Bytes, std::string> identity(const Credential& c, ByteView) const override {
    if (c.type != kCredentialBasic) return std::unexpected("not a basic credential");
    return c.identity;
  }
};
}  // namespace

std::shared_ptr<const IdentityValidator> basic_identity_validator() {
  // Holds no state, so one shared instance serves all callers.
  static const auto v = std::make_shared<const BasicIdentity>();
  return v;
}

}  // namespace parlanx::crypto::mls
