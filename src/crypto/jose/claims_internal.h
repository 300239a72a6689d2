#pragma once
// The claim checks on an already parsed payload, shared by the JWS decoder.
#include <nlohmann/json_fwd.hpp>

#include "crypto/jose/claims.h"

namespace parlanx::crypto::jose::detail {

std::expected<void, JoseError> validate_claims(const nlohmann::json& claims, const Validation& v,
                                               std::uint64_t now);

}  // namespace parlanx::crypto::jose::detail
