#pragma once
// Where the A2A listeners and the live A2A task look for TLS files. These only compute and test
// paths: no directory is created, no file is read or written.
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace parlanx::korvo_a2a {

/// The directory name of the official A2A listener's default certificate and key.
inline constexpr std::string_view kListenerTlsDirName = "korvo-a2a-tls";
/// The variable that replaces the system's temporary directory as the base.
inline constexpr std::string_view kTmpDirEnv = "KORVO_TMP_DIR";

/// A certificate path and its key path.
using CertKeyPair = std::pair<std::filesystem::path, std::filesystem::path>;

/// listener_tls_temp_dir is KORVO_TMP_DIR (when set, used as it stands, even empty) or else the
/// user's private temporary directory, joined with "korvo-a2a-tls". Nothing is created.
std::filesystem::path listener_tls_temp_dir();

/// find_existing_cert_key_pair returns the first candidate whose certificate and key both name
/// regular files (links followed); the key is tested only when the certificate qualified, and
/// no candidate after the one returned is tested. A path that cannot be examined does not
/// qualify; nothing is reported.
std::optional<CertKeyPair> find_existing_cert_key_pair(std::vector<CertKeyPair> candidates);

}  // namespace parlanx::korvo_a2a
