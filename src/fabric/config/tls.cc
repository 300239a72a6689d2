/*
 * Describes the JSON form of the TLS settings, writes them back and prints them for diagnostics.
 * Certificate and CA sources are variants chosen by a type tag, each with a record spec per
 * alternative and one tagged spec that joins them. The common record holds both sources and is
 * flattened into the client record, so its keys stand beside the client's own flags. Server
 * settings have only a debug text here. The JSON output contains private keys in full, while the
 * debug output masks an inline one.
 */
#include "fabric/config/tls.h"

namespace parlanx::fabric::config {

namespace tls_source {
// The string passed to RecordSpec is a label that names the variant and its alternative, not a
// JSON key.
const json::RecordSpec<Pem>& json_spec(json::Tag<Pem>) {
  static const auto spec = json::RecordSpec<Pem>("struct variant TlsSource::Pem")
                               .required("cert", &Pem::cert)
                               .required("key", &Pem::key);
  return spec;
}
const json::RecordSpec<File>& json_spec(json::Tag<File>) {
  static const auto spec = json::RecordSpec<File>("struct variant TlsSource::File")
                               .required("cert", &File::cert)
                               .required("key", &File::key);
  return spec;
}
const json::RecordSpec<None>& json_spec(json::Tag<None>) {
  // Declares no members, since the type tag alone says everything about this alternative.
  static const auto spec = json::RecordSpec<None>("struct variant TlsSource::None");
  return spec;
}
// TlsSource is an alias of std::variant, so argument-dependent lookup searches the namespaces of
// its alternatives. That is why this overload sits in tls_source beside them and not in the
// enclosing namespace.
const json::TaggedSpec<TlsSource>& json_spec(json::Tag<TlsSource>) {
  // The order of these calls matches the variant's alternatives and fixes their indices, so a new
  // alternative belongs at the end of both.
  static const auto spec = json::TaggedSpec<TlsSource>("TlsSource")
                               .variant<Pem>("pem")
                               .variant<File>("file")
                               .variant<None>("none");
  return spec;
}
}  // namespace tls_source

namespace ca_source {
// The names File, Pem and None also exist in tls_source with other members: here a file has one
// path and no key, because a CA source carries certificates only.
const json::RecordSpec<File>& json_spec(json::Tag<File>) {
  static const auto spec =
      json::RecordSpec<File>("struct variant CaSource::File").required("path", &File::path);
  return spec;
}
const json::RecordSpec<Pem>& json_spec(json::Tag<Pem>) {
  static const auto spec =
      json::RecordSpec<Pem>("struct variant CaSource::Pem").required("data", &Pem::data);
  return spec;
}
const json::RecordSpec<None>& json_spec(json::Tag<None>) {
  static const auto spec = json::RecordSpec<None>("struct variant CaSource::None");
  return spec;
}
const json::TaggedSpec<CaSource>& json_spec(json::Tag<CaSource>) {
  // File comes before Pem here, the reverse of TlsSource, so the index of an alternative cannot be
  // carried over from one to the other.
  static const auto spec = json::TaggedSpec<CaSource>("CaSource")
                               .variant<File>("file")
                               .variant<Pem>("pem")
                               .variant<None>("none");
  return spec;
}
}  // namespace ca_source

namespace common {
const json::RecordSpec<Config>& json_spec(json::Tag<Config>) {
  static const auto spec =
      json::RecordSpec<Config>("struct Config")
          .defaulted("source", &Config::source)
          .defaulted("ca_source", &Config::ca_source)
          .defaulted("include_system_ca_certs_pool", &Config::include_system_ca_certs_pool)
          .defaulted("tls_version", &Config::tls_version)
          .optional_defaulted("reload_interval", &Config::reload_interval,
                              read_structured_duration);
  return spec;
}
}  // namespace common

const json::RecordSpec<TlsClientConfig>& json_spec(json::Tag<TlsClientConfig>) {
  static const auto spec =
      json::RecordSpec<TlsClientConfig>("struct TlsClientConfig")
          .defaulted("insecure", &TlsClientConfig::insecure)
          .defaulted("insecure_skip_verify", &TlsClientConfig::insecure_skip_verify)
          .flatten(&TlsClientConfig::config);
  return spec;
}

namespace {
// Builds the object of one variant alternative with the type tag first and its fields after it.
// Without fields the result is just the tag, as in {"type": "none"}. The fields are taken by value
// so that they can be moved into the result.
json::Value tagged(std::string_view tag, json::Value::Object fields = {}) {
  json::Value::Object out;
  out.push_back({"type", json::Value(tag)});
  for (auto& m : fields) out.push_back(std::move(m));
  return json::Value(std::move(out));
}
}  // namespace

// The inline private key is written unmasked, so the output needs the same care as the key.
json::Value to_value(const TlsSource& s) {
  if (const auto* p = std::get_if<tls_source::Pem>(&s))
    return tagged("pem", {{"cert", json::Value(p->cert)}, {"key", json::Value(p->key)}});
  if (const auto* f = std::get_if<tls_source::File>(&s))
    return tagged("file", {{"cert", json::Value(f->cert)}, {"key", json::Value(f->key)}});
  // Reached when neither get_if matched, which leaves None. A new alternative needs its own branch
  // above, or it would be written as "none".
  return tagged("none");
}

json::Value to_value(const CaSource& s) {
  if (const auto* f = std::get_if<ca_source::File>(&s))
    return tagged("file", {{"path", json::Value(f->path)}});
  if (const auto* p = std::get_if<ca_source::Pem>(&s))
    return tagged("pem", {{"data", json::Value(p->data)}});
  return tagged("none");
}

// Writes the common members and the two flags into one object, mirroring the flattened spec.
// enforce_pqc is left out, so a configuration that is written and read again falls back to false
// for it.
json::Value to_value(const TlsClientConfig& c) {
  const auto& k = c.config;
  return json::Value(json::Value::Object{
      {"source", to_value(k.source)},
      {"ca_source", to_value(k.ca_source)},
      {"include_system_ca_certs_pool", json::Value(k.include_system_ca_certs_pool)},
      {"tls_version", json::Value(k.tls_version)},
      {"reload_interval",
       k.reload_interval ? structured_duration_value(*k.reload_interval) : json::Value()},
      {"insecure", json::Value(c.insecure)},
      {"insecure_skip_verify", json::Value(c.insecure_skip_verify)},
  });
}

// Only the inline private key is masked. For a file source the key member is a path, not key
// material, so it is shown.
std::string debug_text(const TlsSource& s) {
  if (const auto* p = std::get_if<tls_source::Pem>(&s))
    return debug::record("Pem", {{"cert", debug::quoted(p->cert)}, {"key", debug::masked(p->key)}});
  if (const auto* f = std::get_if<tls_source::File>(&s))
    return debug::record("File",
                         {{"cert", debug::quoted(f->cert)}, {"key", debug::quoted(f->key)}});
  return "None";
}

// CA certificates are public data, so inline PEM text is printed in full.
std::string debug_text(const CaSource& s) {
  if (const auto* f = std::get_if<ca_source::File>(&s))
    return debug::record("File", {{"path", debug::quoted(f->path)}});
  if (const auto* p = std::get_if<ca_source::Pem>(&s))
    return debug::record("Pem", {{"data", debug::quoted(p->data)}});
  return "None";
}

// Unlike the JSON form, this includes enforce_pqc, which makes it the place to see whether code
// has switched it on.
std::string debug_text(const common::Config& c) {
  return debug::record(
      "Config", {{"source", debug_text(c.source)},
                 {"ca_source", debug_text(c.ca_source)},
                 {"include_system_ca_certs_pool", debug::flag(c.include_system_ca_certs_pool)},
                 {"tls_version", debug::quoted(c.tls_version)},
                 {"reload_interval", debug_text(c.reload_interval)},
                 {"enforce_pqc", debug::flag(c.enforce_pqc)}});
}

// The common record appears nested under config here, following the C++ structure and not the flat
// JSON.
std::string debug_text(const TlsClientConfig& c) {
  return debug::record("TlsClientConfig",
                       {{"config", debug_text(c.config)},
                        {"insecure", debug::flag(c.insecure)},
                        {"insecure_skip_verify", debug::flag(c.insecure_skip_verify)}});
}

// The CA used for clients is printed separately from the ca_source inside config; the two are
// independent members.
std::string debug_text(const TlsServerConfig& c) {
  return debug::record("TlsServerConfig",
                       {{"config", debug_text(c.config)},
                        {"insecure", debug::flag(c.insecure)},
                        {"client_ca", debug_text(c.client_ca)},
                        {"reload_client_ca_file", debug::flag(c.reload_client_ca_file)}});
}

}  // namespace parlanx::fabric::config
