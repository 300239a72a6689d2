#include "korvo_a2a/listener_tls.h"

#include <system_error>

#include "platform/env.h"
#include "platform/fs.h"

namespace parlanx::korvo_a2a {
namespace {

// A path qualifies when it names a regular file; a failed status (missing, no access) is "no".
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

std::filesystem::path listener_tls_temp_dir() {
  auto base = platform::get_env(kTmpDirEnv);
  std::filesystem::path dir =
      base ? std::filesystem::path(*base) : platform::private_temp_dir_path();
  return dir / kListenerTlsDirName;
}

std::optional<CertKeyPair> find_existing_cert_key_pair(std::vector<CertKeyPair> candidates) {
  for (auto& candidate : candidates) {
    if (names_regular_file(candidate.first) && names_regular_file(candidate.second))
      return std::move(candidate);
  }
  return std::nullopt;
}

}  // namespace parlanx::korvo_a2a
