/*
 * Copies a metadata tree and replaces secret text with asterisks, leaving the input untouched. One
 * walk searches for sensitive keys, and on finding one hands the subtree to a second walk that
 * masks all text below it, save for a few descriptive key fields.
 */
#include "fabric/transport/metadata_mask.h"

#include <string_view>

namespace parlanx::fabric::transport {

namespace {

// The match is exact and case-sensitive, so "Password" is not recognised.
bool is_secret_key(std::string_view k) {
  return k == "password" || k == "client_secret" || k == "refresh_token" || k == "access_token" ||
         k == "secret" || k == "token";
}

config::MetadataValue stars(const std::string& s) {
  return {std::string(s.size(), '*')};
}

// mask_all masks every text leaf, but the names a key record shows in the clear.
config::MetadataValue mask_all(const config::MetadataValue& v, bool keep_key_names) {
  if (const auto* s = std::get_if<std::string>(&v.v)) return stars(*s);
  if (const auto* list = std::get_if<config::MetadataValue::List>(&v.v)) {
    config::MetadataValue::List out;
    for (const auto& e : *list) out.push_back(mask_all(e, keep_key_names));
    return {std::move(out)};
  }
  // Map keys are kept, so the shape of the settings stays visible. With keep_key_names set, the
  // three descriptive fields are copied as they are at any depth.
  if (const auto* map = std::get_if<config::MetadataMap>(&v.v)) {
    config::MetadataMap out;
    for (const auto& [k, e] : map->inner) {
      bool shown = keep_key_names && (k == "algorithm" || k == "format" || k == "type");
      out.inner.emplace(k, shown ? e : mask_all(e, keep_key_names));
    }
    return {std::move(out)};
  }
  // Values that are neither text, list nor map pass through unchanged.
  return v;
}

}  // namespace

config::MetadataValue mask_client_config(const config::MetadataValue& v) {
  if (const auto* list = std::get_if<config::MetadataValue::List>(&v.v)) {
    config::MetadataValue::List out;
    for (const auto& e : *list) out.push_back(mask_client_config(e));
    return {std::move(out)};
  }
  const auto* map = std::get_if<config::MetadataMap>(&v.v);
  if (map == nullptr) return v;
  config::MetadataMap out;
  for (const auto& [k, e] : map->inner) {
    // Tested before descending, so a list or map under a secret key is masked whole.
    if (is_secret_key(k) || k == "headers") {
      out.inner.emplace(k, mask_all(e, false));
    } else if (k == "key") {
      out.inner.emplace(k, mask_all(e, true));
    } else {
      out.inner.emplace(k, mask_client_config(e));
    }
  }
  return {std::move(out)};
}

config::MetadataMap mask_metadata(const config::MetadataMap& m) {
  config::MetadataMap out = m;
  // Only a top-level entry is looked up; without one, the result is a plain copy.
  if (auto it = out.inner.find("client_config"); it != out.inner.end())
    it->second = mask_client_config(it->second);
  return out;
}

}  // namespace parlanx::fabric::transport
