/*
 * Loads OIDC login records and token files, and writes rotated tokens back to them. Reading turns
 * YAML into a StoredCredentials record through its json_spec, or a token file into trimmed text.
 * Writing replaces the whole target atomically, with options that depend on whether it is the
 * credentials file or a token file. The two make_ functions bind a captured state to the matching
 * persist_ function and give a callback that takes the access token first and the refresh token
 * second. Write failures end in the log, so the caller of such a callback does not learn of them.
 */
#include "fabric/config/auth/persist.h"

#include <yaml-cpp/yaml.h>

#include "common/json/yaml.h"
#include "common/text.h"
#include "log/log.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace parlanx::fabric::config::auth {

namespace {
constexpr std::string_view kTarget = "fabric::config::auth";

// Token files keep the access rights their owner gave them (a new one is its owner's only).
platform::AtomicWriteOptions token_file_options() {
  platform::AtomicWriteOptions o;
  o.mode = 0600;
  o.keep_existing_mode = true;
  // A rename onto the link itself would put a plain file in its place; following the link keeps it
  // and updates the file it points to.
  o.follow_symlink = true;
  return o;
}

// The credentials file holds the refresh and access tokens of a login: it is its owner's
// only after every rewrite, whatever its mode was.
platform::AtomicWriteOptions credentials_file_options() {
  // Starts from the token-file options so that both kinds treat links alike. Only the mode rule
  // differs: a credentials file found at 0644 ends at 0600, where a token file would stay at 0644.
  platform::AtomicWriteOptions o = token_file_options();
  o.keep_existing_mode = false;
  return o;
}
}  // namespace

const json::RecordSpec<StoredCredentials>& json_spec(json::Tag<StoredCredentials>) {
  // Built on the first call and shared by later ones; C++ makes the initialisation of a local
  // static thread-safe. A record without client_id or issuer is refused, while the other four keys
  // may be missing.
  static const auto spec =
      json::RecordSpec<StoredCredentials>("struct StoredCredentials")
          .defaulted("id_token", &StoredCredentials::id_token)
          .optional_defaulted("access_token", &StoredCredentials::access_token)
          .optional_defaulted("refresh_token", &StoredCredentials::refresh_token)
          .required("client_id", &StoredCredentials::client_id)
          .required("issuer", &StoredCredentials::issuer)
          .defaulted("token_endpoint", &StoredCredentials::token_endpoint);
  return spec;
}

json::Result<StoredCredentials> parse_stored_credentials(std::string_view yaml) {
  // The file must be UTF-8; the YAML reader would otherwise pass stray bytes through, and the
  // next rewrite would replace them.
  if (!::parlanx::common::text::is_valid_utf8(yaml))
    return std::unexpected(json::custom_error("stream did not contain valid UTF-8"));
  // Two stages with separate errors: YAML text becomes a generic JSON value, then json_spec turns
  // that value into the record. Malformed YAML returns here, before any key is looked at.
  auto value = json::parse_yaml(yaml);
  if (!value) return std::unexpected(std::move(value.error()));
  return json::from_value<StoredCredentials>(*value, json::Flavor::Buffered);
}

std::expected<std::string, std::string> to_yaml(const StoredCredentials& c) {
  // yaml-cpp can signal trouble by an exception or by the emitter's state. Both become the
  // returned error text, so persist_rotated_credentials needs no try block of its own.
  try {
    YAML::Emitter out;
    // Makes YAML::Null come out as the word null instead of a tilde.
    out.SetNullFormat(YAML::LowerNull);
    // Every text is double-quoted, so a token that looks like a number or a flag reads back
    // as text.
    auto text = [&](std::string_view key, const std::string& value) {
      out << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << value;
    };
    // An absent token keeps its key with a null value, which stays distinct from a present but
    // empty token, written as "".
    auto optional = [&](std::string_view key, const std::optional<std::string>& value) {
      if (value) {
        text(key, *value);
      } else {
        out << YAML::Key << std::string(key) << YAML::Value << YAML::Null;
      }
    };
    out << YAML::BeginMap;
    text("id_token", c.id_token);
    optional("access_token", c.access_token);
    optional("refresh_token", c.refresh_token);
    text("client_id", c.client_id);
    text("issuer", c.issuer);
    // Leaving the key out loses nothing: the spec has it as defaulted, so an empty endpoint reads
    // back as empty.
    if (!c.token_endpoint.empty()) text("token_endpoint", c.token_endpoint);
    out << YAML::EndMap;
    // The emitter can record an error without throwing. Without this test, incomplete YAML could
    // be returned as a good result and then replace the credentials file.
    if (!out.good()) return std::unexpected(out.GetLastError());
    std::string result = out.c_str();
    result.push_back('\n');
    return result;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::filesystem::path> credentials_path() {
  // An empty HOME counts as unset: it would otherwise name a file under whatever directory the
  // process happens to run in.
  auto home = platform::get_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  // HOME=/home/user gives /home/user/.kovactl/credentials.yaml. The path is only put together
  // here; nothing checks that the file or its directory exists.
  return std::filesystem::path(*home) / ".kovactl" / "credentials.yaml";
}

std::expected<std::string, ConfigAuthError> read_token_file(const std::string& path) {
  // One error value serves all three failures below, so the caller cannot tell them apart; the log
  // line carries the actual reason.
  const ConfigAuthError not_configured{ConfigAuthError::Kind::IdentityProviderNotConfigured, {}};
  auto content = platform::read_file(path);
  if (!content) {
    log::error(kTarget, "failed to read token file " + path + ": " + content.error().text());
    return std::unexpected(not_configured);
  }
  if (!::parlanx::common::text::is_valid_utf8(*content)) {
    log::error(kTarget,
               "failed to read token file " + path + ": stream did not contain valid UTF-8");
    return std::unexpected(not_configured);
  }
  // Trimming comes before the test for empty, so a file holding just a line break counts as empty,
  // while "abc" followed by a line break gives "abc".
  auto trimmed = ::parlanx::common::text::trim(*content);
  if (trimmed.empty()) {
    log::error(kTarget, "token file " + path + " is empty");
    return std::unexpected(not_configured);
  }
  return std::string(trimmed);
}

void persist_rotated_credentials(const CredentialsPersisterState& state, std::string access_token,
                                 std::string refresh_token) {
  // Works on a copy, so the captured snapshot stays as it was and every rotation starts from the
  // same id_token, client_id, issuer and token_endpoint. Both tokens are replaced on each call,
  // and the file's present content is not read first.
  StoredCredentials updated = state.snapshot;
  updated.access_token = std::move(access_token);
  updated.refresh_token = std::move(refresh_token);
  auto text = to_yaml(updated);
  // The text is complete before the file is touched, so a failure here leaves the stored
  // credentials as they were.
  if (!text) {
    log::error(kTarget, "failed to serialize credentials: " + text.error());
    return;
  }
  const std::string where = state.path.string();
  if (auto r = platform::write_file_atomic(state.path, *text, credentials_file_options()); !r) {
    log::error(kTarget,
               "failed to write rotated credentials to " + where + ": " + r.error().text());
    return;
  }
  log::debug(kTarget, "persisted rotated refresh token to " + where);
}

void persist_rotated_token_files(const TokenFilePersisterState& state, std::string access_token,
                                 std::string refresh_token) {
  if (auto r = platform::write_file_atomic(state.refresh_token_file, refresh_token,
                                           token_file_options());
      !r) {
    log::error(kTarget, "failed to write rotated refresh token to " + state.refresh_token_file +
                            ": " + r.error().text());
  } else {
    log::debug(kTarget, "persisted rotated refresh token to " + state.refresh_token_file);
  }
  // Reached after a failed refresh-token write too, since the two files are independent. With no
  // access-token path configured, this call leaves the access token unsaved.
  if (!state.access_token_file) return;
  if (auto r =
          platform::write_file_atomic(*state.access_token_file, access_token, token_file_options());
      !r) {
    log::error(kTarget, "failed to write access token to " + *state.access_token_file + ": " +
                            r.error().text());
  }
}

RotationPersister make_credentials_persister(CredentialsPersisterState state) {
  // The closure owns the moved-in state, so the callback does not depend on the lifetime of
  // anything the caller holds. The lambda is not mutable, so calls can read the snapshot and path
  // but not change them; each rotation works from the same start.
  return std::make_shared<const std::function<void(std::string, std::string)>>(
      [state = std::move(state)](std::string access, std::string refresh) {
        persist_rotated_credentials(state, std::move(access), std::move(refresh));
      });
}

RotationPersister make_token_file_persister(TokenFilePersisterState state) {
  // Built like the credentials persister, but the state holds just the paths: the files contain
  // bare tokens, so there is no record to merge them into.
  return std::make_shared<const std::function<void(std::string, std::string)>>(
      [state = std::move(state)](std::string access, std::string refresh) {
        persist_rotated_token_files(state, std::move(access), std::move(refresh));
      });
}

std::string debug_text(const StoredCredentials& c) {
  // Keeps Some or None visible, so a log reader can tell a missing token from a present one
  // without seeing its value. id_token is not optional and shows as redacted even when empty.
  auto secret = [](const std::optional<std::string>& s) {
    return s ? "Some(" + std::string(debug::kRedacted) + ")" : std::string("None");
  };
  return debug::record("StoredCredentials", {{"id_token", std::string(debug::kRedacted)},
                                             {"access_token", secret(c.access_token)},
                                             {"refresh_token", secret(c.refresh_token)},
                                             {"client_id", debug::quoted(c.client_id)},
                                             {"issuer", debug::quoted(c.issuer)},
                                             {"token_endpoint", debug::quoted(c.token_endpoint)}});
}

}  // namespace parlanx::fabric::config::auth
