#pragma once
// Persistence of rotated OIDC credentials: the per-user stored-credentials file, the token
// files, and the reader of token files.
//
// Every rewrite goes to a temporary file beside the target, is flushed and renamed over it, so
// a crash never leaves a truncated file holding the only valid refresh token. A target that is
// a symbolic link is written through the link. The credentials file is its owner's only
// (0600) after every rewrite; an existing token file keeps its access rights and a new one is
// created for its owner only.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fabric/config/errors.h"
#include "fabric/config/write.h"

namespace parlanx::fabric::config::auth {

/// StoredCredentials: the YAML record of the credentials file.
struct StoredCredentials {
  std::string id_token;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::string client_id;
  std::string issuer;
  std::string token_endpoint;
  bool operator==(const StoredCredentials&) const = default;
};
const json::RecordSpec<StoredCredentials>& json_spec(json::Tag<StoredCredentials>);

/// parse_stored_credentials reads the YAML text (duplicate keys refused, unknown keys skipped);
/// text that is not UTF-8 is refused.
json::Result<StoredCredentials> parse_stored_credentials(std::string_view yaml);
/// to_yaml writes the six keys in order: absent tokens as null, token_endpoint only when not
/// empty. The error is the YAML writer's text.
std::expected<std::string, std::string> to_yaml(const StoredCredentials& c);

/// credentials_path: $HOME/.kovactl/credentials.yaml, nothing when HOME is unset or empty.
std::optional<std::filesystem::path> credentials_path();

/// read_token_file gives the file's text trimmed of white space at both ends. An unreadable
/// file logs "failed to read token file {}: {}" and an empty one "token file {} is empty",
/// both at ERROR; either gives IdentityProviderNotConfigured.
std::expected<std::string, ConfigAuthError> read_token_file(const std::string& path);

/// The state a credentials-file persister captures when the provider is built.
struct CredentialsPersisterState {
  StoredCredentials snapshot;
  std::filesystem::path path;
};
/// The state a token-file persister captures: the paths as configured.
struct TokenFilePersisterState {
  std::string refresh_token_file;
  std::optional<std::string> access_token_file;
};

/// persist_rotated_credentials writes the start-up snapshot with the two new tokens. Failures
/// are logged, never returned.
void persist_rotated_credentials(const CredentialsPersisterState& state, std::string access_token,
                                 std::string refresh_token);
/// persist_rotated_token_files writes the refresh token, then (whatever happened) the access
/// token when an access-token file is configured; exactly the tokens' bytes.
void persist_rotated_token_files(const TokenFilePersisterState& state, std::string access_token,
                                 std::string refresh_token);

/// RotationPersister: shared, thread-safe; called with (access token, refresh token).
using RotationPersister = std::shared_ptr<const std::function<void(std::string, std::string)>>;
RotationPersister make_credentials_persister(CredentialsPersisterState state);
RotationPersister make_token_file_persister(TokenFilePersisterState state);

/// debug_text shows the record with its tokens as <redacted>.
std::string debug_text(const StoredCredentials& c);

}  // namespace parlanx::fabric::config::auth
