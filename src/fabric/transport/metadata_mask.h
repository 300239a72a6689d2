#pragma once
// Secrets inside a server's free-form metadata: its "client_config" entry holds client settings
// (passwords, client secrets, tokens, keys, request headers), which are masked, one "*" per
// byte, wherever the metadata is shown or forwarded.
#include "fabric/config/metadata.h"

namespace parlanx::fabric::transport {

/// mask_client_config masks the secrets of client settings given as metadata: the values of
/// password, client_secret, refresh_token, access_token, secret and token, every text under a
/// key or headers entry (but a key's algorithm and format).
config::MetadataValue mask_client_config(const config::MetadataValue& v);

/// mask_metadata is the map with its "client_config" entry masked.
config::MetadataMap mask_metadata(const config::MetadataMap& m);

}  // namespace parlanx::fabric::transport
