#pragma once
// What a client of a fabric node needs before it connects: its mutual-TLS material (a client
// certificate and key, and the CA the node must chain to) and the client settings of the
// connection. The listeners and the live A2A task share these.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fabric/config/bindings.h"
#include "korvo_a2a/fabric/error.h"
#include "korvo_a2a/listener_tls.h"

namespace parlanx::korvo_a2a::fabric {

/// The variables naming the client's certificate, key and CA files.
inline constexpr std::string_view kTlsCertEnv = "KOVA_TLS_CERT";
inline constexpr std::string_view kTlsKeyEnv = "KOVA_TLS_KEY";
inline constexpr std::string_view kTlsCaEnv = "KOVA_TLS_CA";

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
/// others. The error's cause says why ("refusing {path}: {why}", or the system's message when
/// the file cannot be examined).
std::expected<void, KovaMaterialError> check_kova_key_file(const std::filesystem::path& key);

/// check_kova_mtls_dir: material taken from the default directory is trusted only when that
/// directory, and without KORVO_TMP_DIR the user's private temporary directory holding it, are
/// this user's alone (a directory named through KORVO_TMP_DIR is the caller's choice). A
/// directory that does not exist holds nothing to trust and passes. The error is a Folder one.
std::expected<void, KovaMaterialError> check_kova_mtls_dir();

/// The client's certificate, key and CA files.
struct KovaClientFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path ca;
  bool from_default_dir = false;  // one of them comes from kova_mtls_dir()
};

/// Why find_kova_client_files found no certificate and key.
enum class KovaFilesMissing {
  PairIncomplete,  // only one of KOVA_TLS_CERT and KOVA_TLS_KEY is set
  NoCandidate,     // neither is set, and no candidate pair has both its files
};

/// find_kova_client_files: KOVA_TLS_CERT and KOVA_TLS_KEY when both are set (even empty, not
/// checked), else the first pair of kova_client_cert_candidates(kova_mtls_dir(), agent_id)
/// whose two files exist; the CA is KOVA_TLS_CA or "ca.crt" of that directory (not checked).
/// `tried`, when given, receives the candidate pairs looked at.
std::expected<KovaClientFiles, KovaFilesMissing> find_kova_client_files(
    const std::optional<std::string>& agent_id, std::vector<CertKeyPair>* tried = nullptr);

/// check_kova_client_files: check_kova_key_file on the key, and check_kova_mtls_dir when a
/// file comes from the default directory.
std::expected<void, KovaMaterialError> check_kova_client_files(const KovaClientFiles& files);

/// What read_client_material checks of the files it finds.
enum class ClientFileCheck {
  Key,       // check_kova_client_files: the connect reports files that are not there
  AllFiles,  // first each of the certificate, key and CA must be a regular file
};

/// read_client_material finds the client's files for `certificate_id` (find_kova_client_files)
/// and checks them as `check` says. File system reads: not on an io thread.
std::expected<KovaClientFiles, ClientMaterialError> read_client_material(
    const std::optional<std::string>& certificate_id, ClientFileCheck check);

/// process_client_name: the fabric name a command's client subscribes to reach agents:
/// `name` followed by "-" and a mark of this process (its id and a random part, the same for
/// the life of the process). Two commands that speak for one agent at once, on one machine or
/// two, thus get their own replies; the DID each proves stays the agent's.
std::string process_client_name(std::string_view name);

/// How often one connect call dials the node before it fails.
enum class KovaConnectRetry {
  Once,     // one dial: the caller's own retry loop decides what happens next
  Bounded,  // a few dials with a growing pause, about half a minute in all
};

/// How long one dial of the node may take, from the TCP connect through the TLS handshake to
/// the HTTP/2 set-up: a node that accepts and then stays silent fails the dial.
inline constexpr std::chrono::seconds kKovaConnectTimeout{10};

/// kova_client_config: the default client record with the endpoint (`node_address` unchanged
/// when it holds "://", else "https://" in front), the certificate and key files, the CA file
/// as the only trust anchor, TLS 1.3, no insecure modes, kKovaConnectTimeout for each dial, and
/// a bounded back-off.
parlanx::fabric::config::BindingsClientConfig kova_client_config(std::string_view node_address,
                                                                 const std::filesystem::path& cert,
                                                                 const std::filesystem::path& key,
                                                                 const std::filesystem::path& ca,
                                                                 KovaConnectRetry retry);

}  // namespace parlanx::korvo_a2a::fabric
