/*
 * Turns the text of a JSON file into a NodeConfiguration in two stages. The text is first read
 * into entry structs that mirror the file's keys, with a json_spec overload for each struct tying
 * keys to fields. The entries are then converted into the configuration types of the service, laid
 * over its defaults. Rules about a single link are checked while it is read, while rules about
 * servers, and about peers against discovery, wait for the conversion. The first error ends the
 * work and comes back as text, so a caller gets a whole configuration or none.
 */
#include "node_config.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json/read.h"
#include "common/json/value.h"
#include "fabric/config/client.h"

namespace parlanx::fabric_node {

namespace json = common::json;
namespace config = fabric::config;
namespace service = fabric::service;
namespace transport = fabric::transport;

// Printed after the usage text by --help. Nothing ties it to the json_spec functions below, so a
// key added to or removed from a spec has to be changed here by hand.
const std::string_view kConfigurationHelp =
    "The configuration, a JSON object (every key but one of these is refused):\n"
    "  name, node_id, domain_name     the service's name, the node's id, its deployment\n"
    "  auth                           {secret, id}: the secret the controller authenticates with\n"
    "  servers                        data-plane servers: endpoint, cert_file and key_file or\n"
    "                                 insecure, client_ca_file, require_header_mac, auth\n"
    "  clients                        links to open: a client configuration record (endpoint,\n"
    "                                 tls, auth, backoff, ...), or its TLS as ca_file,\n"
    "                                 cert_file, key_file and insecure\n"
    "  enforce_pqc                    the data plane's post-quantum rule\n"
    "  peers                          static peers: a client entry with the peer's node_id\n"
    "  discovery                      {kubernetes: {namespace, service_name, port}}, in place\n"
    "                                 of peers\n"
    "  controller                     {servers, clients, enforce_pqc}: the controller's own\n"
    "                                 servers and the control planes it connects to\n"
    "  max_subscriptions_per_unverified_peer\n"
    "                                 the most subscriptions a peer's link may hold where TLS\n"
    "                                 did not verify the peer (clear text); 200000 by default\n";

namespace {

// A data-plane or control-plane server entry.
struct ServerEntry {
  // Loopback with port 0, which lets the system choose a free port; the node announces the one it
  // got when it starts listening.
  std::string endpoint = "127.0.0.1:0";
  // An empty text counts as no file here and for key_file: server_config tests for both.
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  std::optional<std::string> client_ca_file;
  bool insecure = false;
  bool require_header_mac = true;
  config::AuthenticationConfig auth = config::AuthNone{};
};
// The spec is built on the first call and shared from then on, so a reference to it stays valid.
// Unknown keys are refused, which makes a misspelt key an error instead of a setting silently left
// at its default.
const json::RecordSpec<ServerEntry>& json_spec(json::Tag<ServerEntry>) {
  static const auto spec = json::RecordSpec<ServerEntry>("struct ServerEntry")
                               .defaulted("endpoint", &ServerEntry::endpoint)
                               .optional("cert_file", &ServerEntry::cert_file)
                               .optional("key_file", &ServerEntry::key_file)
                               .optional("client_ca_file", &ServerEntry::client_ca_file)
                               .defaulted("insecure", &ServerEntry::insecure)
                               .defaulted("require_header_mac", &ServerEntry::require_header_mac)
                               .defaulted("auth", &ServerEntry::auth)
                               .deny_unknown_fields();
  return spec;
}

// A client or peer entry: a client configuration record, whose TLS may instead be given by the
// shorter keys, and, for a peer, the peer's node id.
struct LinkEntry {
  // Optional in the type because clients and peers share this struct. read_link refuses the key in
  // a client entry and demands it in a peer entry, and peer_discovery relies on that.
  std::optional<std::string> node_id;
  std::optional<std::string> ca_file;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  // Three states: absent leaves the client record's own setting alone, while true or false
  // replaces it.
  std::optional<bool> insecure;
  config::ClientConfig client;
};
// Unlike the other specs, this one does not refuse unknown keys itself. The client record's keys
// are flattened into the same object, and read_link checks each key through accepts().
const json::RecordSpec<LinkEntry>& json_spec(json::Tag<LinkEntry>) {
  static const auto spec = json::RecordSpec<LinkEntry>("struct LinkEntry")
                               .optional("node_id", &LinkEntry::node_id)
                               .optional("ca_file", &LinkEntry::ca_file)
                               .optional("cert_file", &LinkEntry::cert_file)
                               .optional("key_file", &LinkEntry::key_file)
                               .optional("insecure", &LinkEntry::insecure)
                               .flatten(&LinkEntry::client);
  return spec;
}

// read_entries reads the array of entries `what` ("servers", "controller.clients"), each with
// `read_one`; an entry's error names it.
template <class T, class F>
json::Result<std::vector<T>> read_entries(json::Source& s, std::string_view what, F read_one) {
  // The whole value is read first and its items are then converted one at a time, which is what
  // lets an error carry an index: a bad second entry of "controller.clients" is reported as
  // "controller.clients[1]: ...". The first bad entry ends the read, and an empty array gives an
  // empty vector.
  auto value = s.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->kind() != json::Value::Kind::Array)
    return std::unexpected(json::invalid_type(json::describe(*value), "a sequence"));
  std::vector<T> out;
  const auto& items = value->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto one = read_one(items[i]);
    if (!one)
      return std::unexpected(json::custom_error(std::string(what) + "[" + std::to_string(i) +
                                                "]: " + one.error().message));
    out.push_back(std::move(*one));
  }
  return out;
}

json::Result<ServerEntry> read_server(const json::Value& v) {
  return json::from_value<ServerEntry>(v, json::Flavor::Buffered);
}

// apply_tls_keys sets the TLS of `entry.client` from the shorter keys: a CA file in place of
// the system's anchors, a certificate with its key to show, or clear text.
json::Result<void> apply_tls_keys(LinkEntry& entry) {
  // Edits the client record in place and touches only what a key was given for. read_link calls it
  // after making sure that `tls` was not written as well, so it cannot overwrite settings from
  // there.
  auto& tls = entry.client.tls_setting;
  if (entry.ca_file) {
    tls.config.ca_source = config::ca_source::File{*entry.ca_file};
    tls.config.include_system_ca_certs_pool = false;
  }
  // Compares presence only. Past this check a set cert_file means that key_file is set too, so
  // both can be dereferenced below.
  if (entry.cert_file.has_value() != entry.key_file.has_value())
    return std::unexpected(json::custom_error("cert_file and key_file go together"));
  if (entry.cert_file)
    tls.config.source = config::tls_source::File{*entry.cert_file, *entry.key_file};
  if (entry.insecure) tls.insecure = *entry.insecure;
  return {};
}

// read_link reads a client entry, or a peer entry (which names its node_id).
json::Result<LinkEntry> read_link(const json::Value& v, bool peer) {
  // Taken from the raw keys, since the parsed entry no longer shows whether `tls` was written or
  // merely holds its defaults. A key counts as soon as it is present, whatever its value.
  bool has_tls = false, has_tls_keys = false;
  if (v.kind() == json::Value::Kind::Object) {
    for (const auto& m : v.as_object()) {
      // The spec lists node_id for both kinds of entry, so accepts() would let it through in a
      // client entry; the `peer` flag decides instead.
      const bool known =
          m.key == "node_id" ? peer : json_spec(json::Tag<LinkEntry>{}).accepts(m.key);
      if (!known) return std::unexpected(json::custom_error("unknown field `" + m.key + "`"));
      has_tls = has_tls || m.key == "tls";
      has_tls_keys = has_tls_keys || m.key == "ca_file" || m.key == "cert_file" ||
                     m.key == "key_file" || m.key == "insecure";
    }
  }
  auto entry = json::from_value<LinkEntry>(v, json::Flavor::Buffered);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // peer_discovery dereferences node_id without a test of its own, so this check has to stay ahead
  // of it.
  if (peer && !entry->node_id) return std::unexpected(json::missing_field("node_id"));
  if (has_tls && has_tls_keys)
    return std::unexpected(json::custom_error(
        "give the TLS settings under `tls` or as ca_file, cert_file, key_file and insecure, not "
        "both"));
  if (auto applied = apply_tls_keys(*entry); !applied) return std::unexpected(applied.error());
  return entry;
}

// The reader of a list of servers, clients or peers named `what`.
auto servers_reader(std::string_view what) {
  // The lambda captures the view, not the characters, and is handed to a spec that lives as long
  // as the program. `what` must therefore outlive the spec, as the string literals passed below
  // do.
  return [what](json::Source& s) { return read_entries<ServerEntry>(s, what, read_server); };
}
// Fixes `peer` for the whole list, so that read_link fits the one-argument reader that
// read_entries calls. The lifetime rule for `what` is the same as in servers_reader.
auto links_reader(std::string_view what, bool peer) {
  return [what, peer](json::Source& s) {
    return read_entries<LinkEntry>(s, what,
                                   [peer](const json::Value& v) { return read_link(v, peer); });
  };
}

// The controller's section: its own servers and the control planes it connects to.
struct ControllerEntry {
  std::vector<ServerEntry> servers;
  std::vector<LinkEntry> clients;
  bool enforce_pqc = false;
};
const json::RecordSpec<ControllerEntry>& json_spec(json::Tag<ControllerEntry>) {
  // The list names carry the "controller." prefix so that an error tells these lists from the
  // top-level ones. The links are read as clients, so a node_id in one of them is refused.
  static const auto spec =
      json::RecordSpec<ControllerEntry>("struct ControllerEntry")
          .defaulted("servers", &ControllerEntry::servers, servers_reader("controller.servers"))
          .defaulted("clients", &ControllerEntry::clients,
                     links_reader("controller.clients", false))
          .defaulted("enforce_pqc", &ControllerEntry::enforce_pqc)
          .deny_unknown_fields();
  return spec;
}

// The shared secret the controller authenticates with.
struct SecretEntry {
  std::string secret;
  std::optional<std::string> id;
};
const json::RecordSpec<SecretEntry>& json_spec(json::Tag<SecretEntry>) {
  static const auto spec = json::RecordSpec<SecretEntry>("struct SecretEntry")
                               .required("secret", &SecretEntry::secret)
                               .optional("id", &SecretEntry::id)
                               .deny_unknown_fields();
  return spec;
}

// read_secret reads the auth section. A value of the wrong kind is refused without being
// quoted: it may be the secret itself.
json::Result<SecretEntry> read_secret(json::Source& s) {
  auto value = s.read_value();
  if (!value) return std::unexpected(std::move(value.error()));
  // One fixed message for each wrong kind, built without looking at the value.
  const auto expected =
      json::custom_error("auth must be an object with a text `secret` and an optional text `id`");
  if (value->kind() != json::Value::Kind::Object) return std::unexpected(expected);
  // Checks the kinds before from_value sees them, as its own error might quote the value: a
  // `secret` written as a number stops here with the fixed message. A null `id` is let through. A
  // missing `secret` or an unknown key is left to from_value.
  for (const auto& m : value->as_object())
    if ((m.key == "secret" || m.key == "id") && m.value.kind() != json::Value::Kind::String &&
        !(m.key == "id" && m.value.is_null()))
      return std::unexpected(expected);
  return json::from_value<SecretEntry>(*value, json::Flavor::Buffered);
}

// Peer discovery through the Kubernetes API.
struct KubernetesEntry {
  // `namespace` is a C++ keyword, so the field cannot carry the name of its key.
  std::string namespace_name;
  std::string service_name;
  std::uint16_t port = 0;
};
const json::RecordSpec<KubernetesEntry>& json_spec(json::Tag<KubernetesEntry>) {
  static const auto spec = json::RecordSpec<KubernetesEntry>("struct KubernetesEntry")
                               .required("namespace", &KubernetesEntry::namespace_name)
                               .required("service_name", &KubernetesEntry::service_name)
                               .required("port", &KubernetesEntry::port)
                               .deny_unknown_fields();
  return spec;
}
// Holds one way of discovery, under a required key: an empty `discovery` object is an error, not a
// way to turn discovery off.
struct DiscoveryEntry {
  KubernetesEntry kubernetes;
};
const json::RecordSpec<DiscoveryEntry>& json_spec(json::Tag<DiscoveryEntry>) {
  static const auto spec = json::RecordSpec<DiscoveryEntry>("struct DiscoveryEntry")
                               .required("kubernetes", &DiscoveryEntry::kubernetes)
                               .deny_unknown_fields();
  return spec;
}

// The whole file.
struct NodeFile {
  std::string name = "fabric-node";
  // An empty text is treated as absent, here and for domain_name.
  std::optional<std::string> node_id;
  std::optional<std::string> domain_name;
  std::optional<SecretEntry> auth;
  std::vector<ServerEntry> servers;
  std::vector<LinkEntry> clients;
  bool enforce_pqc = false;
  std::vector<LinkEntry> peers;
  std::optional<DiscoveryEntry> discovery;
  // Absent is not the same as empty: without the section the default controller configuration
  // stays untouched, while a present section replaces its servers, clients and enforce_pqc.
  std::optional<ControllerEntry> controller;
  std::optional<std::uint64_t> max_subscriptions_per_unverified_peer;
};
// Lists with a custom reader get errors that name the entry by index, and the flag given to
// links_reader is what separates `peers`, which need a node_id, from `clients`, which may not have
// one. The auth section goes through read_secret to keep the secret out of errors.
const json::RecordSpec<NodeFile>& json_spec(json::Tag<NodeFile>) {
  static const auto spec =
      json::RecordSpec<NodeFile>("struct NodeFile")
          .defaulted("name", &NodeFile::name)
          .optional("node_id", &NodeFile::node_id)
          .optional("domain_name", &NodeFile::domain_name)
          .optional("auth", &NodeFile::auth, read_secret)
          .defaulted("servers", &NodeFile::servers, servers_reader("servers"))
          .defaulted("clients", &NodeFile::clients, links_reader("clients", false))
          .defaulted("enforce_pqc", &NodeFile::enforce_pqc)
          .defaulted("peers", &NodeFile::peers, links_reader("peers", true))
          .optional("discovery", &NodeFile::discovery)
          .optional("controller", &NodeFile::controller)
          .optional("max_subscriptions_per_unverified_peer",
                    &NodeFile::max_subscriptions_per_unverified_peer)
          .deny_unknown_fields();
  return spec;
}

// server_config: the server of an entry, `what`[i] in errors.
std::expected<transport::ServerConfig, std::string> server_config(const ServerEntry& e,
                                                                  std::string_view what,
                                                                  std::size_t i) {
  // Prefix for the errors below, such as "servers[0]" for the first entry.
  const std::string where = std::string(what) + "[" + std::to_string(i) + "]";
  transport::ServerConfig s;
  s.endpoint = e.endpoint;
  const bool has_cert = e.cert_file && !e.cert_file->empty();
  const bool has_key = e.key_file && !e.key_file->empty();
  // Clear text is chosen first, so an insecure entry needs no certificate and any cert_file or
  // key_file beside it is not used.
  if (e.insecure) {
    s.tls_setting.insecure = true;
  } else if (!has_cert || !has_key) {
    // Names just what is lacking: an entry with only cert_file gives "servers[0] serves TLS but
    // has no key_file", and one with neither names both.
    const std::string missing = !has_cert && !has_key ? "cert_file and key_file"
                                : !has_cert           ? "cert_file"
                                                      : "key_file";
    return std::unexpected(where + " serves TLS but has no " + missing +
                           " (or set \"insecure\": true for clear text)");
  } else {
    s.tls_setting.config.source = config::tls_source::File{*e.cert_file, *e.key_file};
  }
  if (e.client_ca_file) s.tls_setting.client_ca = config::ca_source::File{*e.client_ca_file};
  s.require_header_mac = e.require_header_mac;
  // Has to come before the visit, which has no branch that would set s.auth for static_jwt.
  if (std::holds_alternative<config::static_jwt::Config>(e.auth))
    return std::unexpected(where +
                           ": a server checks basic, jwt or oidc credentials, not static_jwt");
  // std::visit compiles the lambda for every alternative, so static_jwt must be excluded at
  // compile time even though the return above keeps it from getting here. AuthNone is mapped to
  // the server's own type, and the other kinds are assigned as they are.
  std::visit(
      [&s](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, config::AuthNone>) {
          s.auth = transport::ServerAuthNone{};
        } else if constexpr (!std::is_same_v<A, config::static_jwt::Config>) {
          s.auth = a;
        }
      },
      e.auth);
  return s;
}

// Converts in file order and stops at the first entry that fails, so no partial list is returned.
// `what` is used for error texts alone.
std::expected<std::vector<transport::ServerConfig>, std::string> server_configs(
    const std::vector<ServerEntry>& entries, std::string_view what) {
  std::vector<transport::ServerConfig> out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto s = server_config(entries[i], what, i);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Taking only the client record loses nothing: read_link has already folded the shorter TLS keys
// into it and refused a node_id.
std::vector<config::ClientConfig> client_configs(const std::vector<LinkEntry>& entries) {
  std::vector<config::ClientConfig> out;
  for (const auto& e : entries) out.push_back(e.client);
  return out;
}

// peer_discovery: the static peers, or the Kubernetes discovery, or none.
std::expected<std::optional<service::PeerDiscoveryConfig>, std::string> peer_discovery(
    const NodeFile& f) {
  // Tests for peers, not for the key, so an empty `peers` list beside `discovery` is accepted.
  if (f.discovery && !f.peers.empty())
    return std::unexpected(std::string("peers and discovery are two ways to find peers: give one"));
  if (f.discovery) {
    const auto& k = f.discovery->kubernetes;
    return service::discovery::Kubernetes{k.namespace_name, k.service_name, k.port};
  }
  // An empty list means no peer discovery at all, not a static list with nobody in it.
  if (f.peers.empty()) return std::nullopt;
  service::discovery::StaticPeers peers;
  for (const auto& p : f.peers) {
    config::ClientConfig c = p.client;
    // Set on a copy, as the file's entry is const, and it replaces whatever connection type the
    // entry held.
    c.connection_type = config::ConnType::Peer;
    peers.peers.push_back({std::move(c), *p.node_id});
  }
  return peers;
}

}  // namespace

// Parses the text twice: once to check that the top level is an object, and once into NodeFile.
// `path` is only used in error messages; the file itself is not opened here.
std::expected<NodeConfiguration, std::string> read_node_configuration(std::string_view text,
                                                                      const std::string& path) {
  // A record may also be written as an array of its values: the file is an object only.
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(path + ": " + parsed.error().text());
  if (parsed->kind() != json::Value::Kind::Object)
    return std::unexpected(path + " is not a JSON object");
  auto file = json::from_text<NodeFile>(text);
  if (!file) return std::unexpected(path + ": " + file.error().text());
  // Starting from the service's defaults means that a setting assigned only under a condition
  // below keeps its default when the file leaves it out.
  NodeConfiguration out{file->name, service::ServiceConfiguration::default_config()};
  service::ServiceConfiguration& c = out.service;
  // The node id also becomes the group name, so the two are the same whenever the file gives an
  // id.
  if (file->node_id && !file->node_id->empty()) c.node_id = c.group_name = *file->node_id;
  if (file->domain_name && !file->domain_name->empty()) c.domain_name = *file->domain_name;
  if (file->auth) c.auth = service::SharedSecretAuth{file->auth->secret, file->auth->id};
  auto servers = server_configs(file->servers, "servers");
  if (!servers) return std::unexpected(servers.error());
  c.dataplane.servers = std::move(*servers);
  c.dataplane.clients = client_configs(file->clients);
  // Assigned without a condition, as are the servers and clients above: a file that leaves the key
  // out sets NodeFile's own false, whatever the service's default is.
  c.dataplane.enforce_pqc = file->enforce_pqc;
  if (file->max_subscriptions_per_unverified_peer)
    c.dataplane.max_subscriptions_per_unverified_peer =
        static_cast<std::size_t>(*file->max_subscriptions_per_unverified_peer);
  auto discovery = peer_discovery(*file);
  if (!discovery) return std::unexpected(discovery.error());
  // Also assigned when the result is empty, so a file with neither peers nor discovery leaves peer
  // discovery unset.
  c.peer_discovery = std::move(*discovery);
  // The section is taken as a whole: with only `servers` in it, the controller's clients become an
  // empty list and its enforce_pqc false.
  if (file->controller) {
    auto control_servers = server_configs(file->controller->servers, "controller.servers");
    if (!control_servers) return std::unexpected(control_servers.error());
    c.controller.config.servers = std::move(*control_servers);
    c.controller.config.clients = client_configs(file->controller->clients);
    c.controller.enforce_pqc = file->controller->enforce_pqc;
  }
  return out;
}

}  // namespace parlanx::fabric_node
