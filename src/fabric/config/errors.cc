/*
 * Gives a configuration auth error its fixed message and its debug name, both looked up by kind in
 * one table.
 */
#include "fabric/config/errors.h"

#include <string_view>

namespace parlanx::fabric::config {

namespace {
struct Entry {
  std::string_view name;
  std::string_view text;
};
// A row's position is the number of its kind, so the rows must keep the enumerators' order. The
// name column is plain text that the compiler does not compare with the enum: a misplaced row
// would silently give the wrong message, and a kind without a row would read past the end.
constexpr Entry kEntries[] = {
    {"AuthBasicEmptyUsername", "username cannot be empty"},
    {"AuthBasicEmptyPassword", "password cannot be empty"},
    {"AuthOidcEmptyClientId", "client id cannot be empty"},
    {"AuthOidcEmptyClientSecret", "client secret cannot be empty"},
    {"AuthSecretEmpty", "auth.secret cannot be empty for shared_secret"},
    {"AuthSpireSocketPathMissing", "auth.socket_path must be set for spire"},
    {"AuthInternalError", "internal auth error"},
    {"AuthJwtAudienceRequired", "audience required"},
    {"IdentityProviderNotConfigured", "no identity provider configured"},
    {"IdentityVerifierNotConfigured", "no identity verifier configured"},
};
}  // namespace

std::string ConfigAuthError::text() const {
  return std::string(kEntries[static_cast<int>(kind)].text);
}

std::string ConfigAuthError::debug_name() const {
  return std::string(kEntries[static_cast<int>(kind)].name);
}

}  // namespace parlanx::fabric::config
