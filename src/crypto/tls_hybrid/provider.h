#pragma once
// An in-process OpenSSL 3 provider that gives the TLS library the X25519MLKEM768 group: a key
// manager and a KEM of that name over x25519_mlkem768.h, announced through the provider's
// "TLS-GROUP" capability (group id 0x11EC, TLS 1.3 only, KEM mode). With it loaded next to the
// library's default provider, a TLS context of the same library context can list
// "X25519MLKEM768" among its groups, as a client and as a server.
#include <expected>

#include "crypto/tls_hybrid/error.h"

struct ossl_lib_ctx_st;
struct ossl_provider_st;

namespace parlanx::crypto::tls_hybrid {

/// The name the provider is registered and loaded under.
inline constexpr const char* kProviderName = "parlanx-tls-hybrid";

/// The security level announced for the group: ML-KEM-768's (NIST category 3).
inline constexpr unsigned kSecurityBits = 192;

/// load_provider registers the provider as a built-in of `libctx` (null: the library's default
/// context) and loads it. Returns the loaded provider, which the caller may release with
/// OSSL_PROVIDER_unload; calling it again for the same context returns another reference.
///
/// The TLS library reads the groups of the loaded providers when it creates a context, so this
/// must run before the contexts that should offer the group are made. The provider takes its
/// X25519 from the library's default context, which must hold a provider of X25519 (the
/// default provider) when a handshake runs.
std::expected<ossl_provider_st*, HybridError> load_provider(ossl_lib_ctx_st* libctx);

}  // namespace parlanx::crypto::tls_hybrid
