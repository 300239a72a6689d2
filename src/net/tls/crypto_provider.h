#pragma once
// The process-wide TLS crypto set-up, done once before anything uses TLS.

namespace parlanx::net {

/// install_tls_crypto_provider initialises the TLS library once per process and makes sure a
/// default provider of its cryptography is in place, then loads our provider of the hybrid
/// group X25519MLKEM768 beside it. A provider loaded earlier by other means stays in place. May be
/// called any number of times from any thread; a caller that finds the installation running waits
/// for it, and every caller returns with the provider in place. If the library refuses, the process
/// stops with "Failed to install default crypto provider".
void install_tls_crypto_provider();

}  // namespace parlanx::net
