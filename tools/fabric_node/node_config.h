#pragma once
// The configuration file of fabric-node: the service's name and every section of its service
// configuration (identity, shared secret, data-plane servers and clients, static peers or
// Kubernetes peer discovery, and the controller's servers and control planes). An unknown key
// anywhere is refused by name.
#include <expected>
#include <string>
#include <string_view>

#include "fabric/service/configuration.h"

namespace parlanx::fabric_node {

struct NodeConfiguration {
  /// The service's name (lower-case letters, digits and '-'); "fabric-node" when not given.
  std::string name;
  fabric::service::ServiceConfiguration service;
};

/// read_node_configuration reads the text of the file at `path`. Errors say what is wrong and
/// where: the file, then the JSON reader's text with its line and column, prefixed with the
/// entry it concerns ("node.json: clients[1]: missing field `endpoint` at line 4 column 3"), or
/// the entry and what it lacks ("servers[0] serves TLS but has no key_file ...").
std::expected<NodeConfiguration, std::string> read_node_configuration(std::string_view text,
                                                                      const std::string& path);

/// kConfigurationHelp describes the file's keys, for the program's usage text.
extern const std::string_view kConfigurationHelp;

}  // namespace parlanx::fabric_node
