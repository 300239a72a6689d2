/*
 * Finds and checks the mutual-TLS files of a fabric client and builds the settings for dialling a
 * node. read_client_material is the full path: it locates the files through the environment or the
 * default directory, may confirm that each is a regular file, then checks the key and, where
 * needed, the directory. kova_client_config checks nothing and uses the paths it is given, so the
 * checks belong before it. Finding and checking each read the environment anew, so it must not
 * change between them.
 */
#include "korvo_a2a/fabric/fabric_client.h"

#include <fmt/format.h>

#include <random>
#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"

namespace parlanx::korvo_a2a::fabric {

namespace config = parlanx::fabric::config;

std::filesystem::path kova_mtls_dir() {
  auto base = platform::get_env(kTmpDirEnv);
  // With KORVO_TMP_DIR set to /run/k the result is /run/k/korvo-kova-mtls.
  std::filesystem::path dir =
      base ? std::filesystem::path(*base) : platform::private_temp_dir_path();
  return dir / kKovaMtlsDirName;
}

// The mark is built on the first call and kept in a static, so later calls give the same name.
// With process id 4242 and random value 0x1f, "agent" becomes "agent-4242-0000001f".
std::string process_client_name(std::string_view name) {
  // Not a secret: it only keeps the replies of one process apart from another's.
  static const std::string mark = [] {
    std::random_device random;
    return fmt::format("{}-{:08x}", platform::current_pid(), std::uint32_t{random()});
  }();
  return fmt::format("{}-{}", name, mark);
}

std::vector<CertKeyPair> kova_client_cert_candidates(const std::filesystem::path& dir,
                                                     const std::optional<std::string>& agent_id) {
  std::vector<CertKeyPair> out;
  // The agent's own pair goes in first because the search takes the first pair that exists: for id
  // "a1", client-a1.crt wins over client.crt, which stays as the fallback.
  if (agent_id)
    out.emplace_back(dir / ("client-" + *agent_id + ".crt"),
                     dir / ("client-" + *agent_id + ".key"));
  out.emplace_back(dir / "client.crt", dir / "client.key");
  return out;
}

std::string KovaMaterialError::text() const {
  return (part == Part::Key ? "KOVA client key: " : "KOVA client material: ") + cause.text();
}

std::expected<void, KovaMaterialError> check_kova_key_file(const std::filesystem::path& key) {
  if (auto ok = platform::check_private_file(key); !ok)
    return std::unexpected(KovaMaterialError{KovaMaterialError::Part::Key, std::move(ok.error())});
  return {};
}

std::expected<void, KovaMaterialError> check_kova_mtls_dir() {
  if (platform::get_env(kTmpDirEnv)) return {};
  // The parent is checked before the directory inside it, since whoever controls the parent could
  // swap what it holds.
  for (const auto& dir : {platform::private_temp_dir_path(), kova_mtls_dir()}) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as present and goes on to
    // the check. A missing parent ends the loop at once, as nothing can lie below it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return {};
    if (auto ok = platform::check_private_dir(dir); !ok)
      return std::unexpected(
          KovaMaterialError{KovaMaterialError::Part::Folder, std::move(ok.error())});
  }
  return {};
}

std::expected<KovaClientFiles, KovaFilesMissing> find_kova_client_files(
    const std::optional<std::string>& agent_id, std::vector<CertKeyPair>* tried) {
  const auto cert = platform::get_env(kTlsCertEnv);
  const auto key = platform::get_env(kTlsKeyEnv);
  const auto ca = platform::get_env(kTlsCaEnv);
  const std::filesystem::path dir = kova_mtls_dir();
  KovaClientFiles files;
  files.ca = ca ? std::filesystem::path(*ca) : dir / "ca.crt";
  // One file from the default directory is enough to have that directory checked: with certificate
  // and key set but no KOVA_TLS_CA, this stays true.
  files.from_default_dir = !ca;
  if (cert && key) {
    files.cert = *cert;
    files.key = *key;
    return files;
  }
  // Both being set has returned above, so exactly one is set here. Filling the gap from the
  // directory could join a certificate to a key that does not belong to it.
  if (cert || key) return std::unexpected(KovaFilesMissing::PairIncomplete);
  auto candidates = kova_client_cert_candidates(dir, agent_id);
  // Copied before the search takes the list, so a failed search can still report what was tried.
  if (tried) *tried = candidates;
  auto found = find_existing_cert_key_pair(std::move(candidates));
  if (!found) return std::unexpected(KovaFilesMissing::NoCandidate);
  files.cert = std::move(found->first);
  files.key = std::move(found->second);
  // Set even when KOVA_TLS_CA named the CA, because the pair itself came from the directory.
  files.from_default_dir = true;
  return files;
}

std::expected<void, KovaMaterialError> check_kova_client_files(const KovaClientFiles& files) {
  // A key another user placed or can read is no proof of who we are.
  if (auto private_key = check_kova_key_file(files.key); !private_key) return private_key;
  if (files.from_default_dir) return check_kova_mtls_dir();
  return {};
}

namespace {

// The error-code overload does not throw for a path that cannot be examined; such a path counts as
// not a regular file. Links are followed.
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::expected<KovaClientFiles, ClientMaterialError> read_client_material(
    const std::optional<std::string>& certificate_id, ClientFileCheck check) {
  std::vector<CertKeyPair> tried;
  auto found = find_kova_client_files(certificate_id, &tried);
  if (!found) {
    if (found.error() == KovaFilesMissing::PairIncomplete)
      return std::unexpected(ClientMaterialError{ClientMaterialError::PairIncomplete{}});
    return std::unexpected(ClientMaterialError{ClientMaterialError::NoCandidate{std::move(tried)}});
  }
  if (check == ClientFileCheck::AllFiles) {
    const std::pair<std::string_view, const std::filesystem::path*> files[] = {
        {"KOVA client certificate", &found->cert},
        {"KOVA client key", &found->key},
        {"KOVA client CA", &found->ca},
    };
    // The first failing file in the order certificate, key, CA is the one reported, even if
    // several are missing.
    for (const auto& [what, path] : files) {
      if (!names_regular_file(*path))
        return std::unexpected(
            ClientMaterialError{ClientMaterialError::FileMissing{std::string(what), *path}});
    }
  }
  // Runs for both kinds of check, and after the loop, so under AllFiles a missing key is reported
  // as FileMissing and not as Refused.
  if (auto checked = check_kova_client_files(*found); !checked)
    return std::unexpected(ClientMaterialError{ClientMaterialError::Refused{checked.error()}});
  return *std::move(found);
}

config::BindingsClientConfig kova_client_config(std::string_view node_address,
                                                const std::filesystem::path& cert,
                                                const std::filesystem::path& key,
                                                const std::filesystem::path& ca,
                                                KovaConnectRetry retry) {
  auto record = config::default_client_config_record();
  record.endpoint = config::node_endpoint(node_address);
  record.tls.source = config::tls_source::File{cert.string(), key.string()};
  record.tls.ca_source = config::ca_source::File{ca.string()};
  record.tls.tls_version = "tls1.3";
  // Written out over the default record, so the strict settings do not depend on what those
  // defaults are.
  record.tls.insecure = false;
  record.tls.insecure_skip_verify = false;
  record.tls.include_system_ca_certs_pool = false;
  record.connect_timeout = config::Duration::seconds(kKovaConnectTimeout.count());
  if (retry == KovaConnectRetry::Once) {
    // The 0 allows no further attempt after the first dial, so the one-second interval is not
    // used.
    record.backoff = config::fixed_interval::Config{config::Duration::seconds(1), 0};
  } else {
    // Eleven dials with ten pauses growing from 0.25 s to 4 s: about half a minute in all.
    config::bindings_backoff::Exponential backoff;
    // Doubling from 0.25 s gives pauses of 0.25, 0.5, 1 and 2 s, then six of 4 s at the cap: 27.75
    // s in all. Time spent in the dials comes on top, up to kKovaConnectTimeout each.
    backoff.base = config::Duration::millis(250);
    backoff.factor = 2;
    backoff.max_delay = config::Duration::seconds(4);
    backoff.max_attempts = 10;
    record.backoff = backoff;
  }
  return record;
}

}  // namespace parlanx::korvo_a2a::fabric
