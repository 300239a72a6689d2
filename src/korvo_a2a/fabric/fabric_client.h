#pragma once
// What a client of a fabric node needs before it connects: its mutual-TLS material (a client
// certificate and key, and the CA the node must chain to) and the client settings of the
// connection. The listeners and the live A2A task share these.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fabric/config/bindings.h"
#include "korvo_a2a/listener_tls.h"

namespace parlanx::korvo_a2a::fabric {

/// The directory name of the client mTLS material.
inline constexpr std::string_view kKovaMtlsDirName = "korvo-kova-mtls";

/// kova_mtls_dir is KORVO_TMP_DIR (when set, used as it stands, even empty) or else the user's
/// private temporary directory, joined with "korvo-kova-mtls". Nothing is created.
std::filesystem::path kova_mtls_dir();

/// kova_client_cert_candidates: in `dir`, "client-{id}.crt" with "client-{id}.key" when an
/// agent id is given, then always "client.crt" with "client.key".
std::vector<CertKeyPair> kova_client_cert_candidates(const std::filesystem::path& dir,
                                                     const std::optional<std::string>& agent_id);

/// check_kova_key_file refuses a client key that another user could have placed or can read:
/// the file (links followed) must be a regular file owned by this user and closed to group and
/// others. The error is "KOVA client key: " and the reason ("refusing {path}: {why}", or the
/// system's message when the file cannot be examined).
std::expected<void, std::string> check_kova_key_file(const std::filesystem::path& key);

/// check_kova_mtls_dir: material taken from the default directory is trusted only when that
/// directory, and without KORVO_TMP_DIR the user's private temporary directory holding it, are
/// this user's alone (a directory named through KORVO_TMP_DIR is the caller's choice). A
/// directory that does not exist holds nothing to trust and passes. The error is "KOVA client
/// material: " and the reason.
std::expected<void, std::string> check_kova_mtls_dir();

/// How often one connect call dials the node before it fails.
enum class KovaConnectRetry {
  Once,     // one dial: the caller's own retry loop decides what happens next
  Bounded,  // a few dials with a growing pause, about half a minute in all
};

/// kova_client_config: the default client record with the endpoint (`node_address` unchanged
/// when it holds "://", else "https://" in front), the certificate and key files, the CA file
/// as the only trust anchor, TLS 1.3, no insecure modes, and a bounded back-off.
parlanx::fabric::config::BindingsClientConfig kova_client_config(std::string_view node_address,
                                                        const std::filesystem::path& cert,
                                                        const std::filesystem::path& key,
                                                        const std::filesystem::path& ca,
                                                        KovaConnectRetry retry);

}  // namespace parlanx::korvo_a2a::fabric
