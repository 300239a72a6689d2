#pragma once
// Checks on Ed25519 encodings that the signature library does not make itself. All inputs are
// public (keys, signatures), so none of this needs to run in constant time.
#include <cstdint>
#include <span>

namespace parlanx::crypto::ed25519 {

inline constexpr std::size_t kPointLen = 32;
inline constexpr std::size_t kScalarLen = 32;

/// decompresses reports whether `encoding` is a valid RFC 8032 point encoding: y below the field
/// prime, x recoverable from y, and no sign bit on x = 0.
bool decompresses(std::span<const std::uint8_t, kPointLen> encoding);

/// has_small_order reports whether `encoding` decodes to a point whose order divides 8 (the
/// identity and the seven other torsion points). False when it does not decode at all.
bool has_small_order(std::span<const std::uint8_t, kPointLen> encoding);

/// scalar_is_canonical reports whether the little-endian `scalar` is below the group order L.
bool scalar_is_canonical(std::span<const std::uint8_t, kScalarLen> scalar);

}  // namespace parlanx::crypto::ed25519
