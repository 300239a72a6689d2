#pragma once
// The fixed labels of the link key derivation and of the header MAC input. Every node of a
// deployment uses these same values; the independent link peer of the interop tests reads them
// from this file, so each stays one `inline constexpr std::string_view` line.
#include <string_view>

namespace parlanx::fabric::datapath {

/// HKDF-SHA256 info of the classical (X25519) link key: 26 ASCII bytes.
inline constexpr std::string_view kLinkKeyInfoClassical = "parlanx/link-mac/x25519/v1";
/// HKDF-SHA256 info of the hybrid (X25519 + ML-KEM-768) link key: 29 ASCII bytes.
inline constexpr std::string_view kLinkKeyInfoHybrid = "parlanx/link-mac/pq-hybrid/v1";
/// The domain label that opens every header MAC input: 14 ASCII characters, followed on the
/// wire by one zero byte.
inline constexpr std::string_view kHeaderMacDomain = "parlanx-hdrmac";

static_assert(kLinkKeyInfoClassical.size() == 26);
static_assert(kLinkKeyInfoHybrid.size() == 29);
static_assert(kHeaderMacDomain.size() == 14);

}  // namespace parlanx::fabric::datapath
