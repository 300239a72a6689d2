#pragma once
// The errors of A2A over the fabric: the client's own TLS material, a step of a presence on the
// fabric, and the end of a server.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fabric/rpc/lib.h"
#include "fabric/service/error.h"
#include "platform/error.h"

namespace parlanx::korvo_a2a::fabric {

/// Why the client's own TLS material is not trusted: the platform check that refused the key
/// file, or the folder of the default material.
struct KovaMaterialError {
  enum class Part : std::uint8_t { Key, Folder };
  Part part;
  platform::PlatformError cause;
  /// "KOVA client key: {cause}" or "KOVA client material: {cause}".
  std::string text() const;
};

/// Why the client's TLS material cannot be used, as found (find_kova_client_files) and checked.
/// The commands word each case themselves.
struct ClientMaterialError {
  /// Only one of KOVA_TLS_CERT and KOVA_TLS_KEY is set.
  struct PairIncomplete {};
  /// Neither is set, and no candidate pair has both its files: the pairs looked at.
  struct NoCandidate {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> tried;
  };
  /// One of the files is not a regular file: "KOVA client certificate", "KOVA client key" or
  /// "KOVA client CA", and its path.
  struct FileMissing {
    std::string what;
    std::filesystem::path path;
  };
  /// The key, or the folder of the default material, was refused.
  struct Refused {
    KovaMaterialError cause;
  };
  std::variant<PairIncomplete, NoCandidate, FileMissing, Refused> kind;
};

/// A step of a presence on the fabric that the fabric refused, and the fabric's error.
struct FabricStepError {
  enum class Step : std::uint8_t { CreateService, Connect, CreateApp, Subscribe };
  Step step;
  std::variant<::parlanx::fabric::service::ServiceError, ::parlanx::fabric::service::BindingsError>
      cause;
  /// text is the cause as the bindings layer shows it.
  std::string text() const;
  /// cause_chain is the cause's own text and causes (its chain, as common::chain_of gives it).
  std::vector<std::string> cause_chain() const;
};

/// Why the server ended without being shut down: the KOVARPC server's error, or none when its
/// task ended without one.
struct FabricServeError {
  std::optional<::parlanx::fabric::rpc::RpcError> cause;
  /// The cause's text, or "the server task ended early".
  std::string text() const;
  /// The cause's text and its own causes; empty without a cause.
  std::vector<std::string> cause_chain() const;
};

}  // namespace parlanx::korvo_a2a::fabric
