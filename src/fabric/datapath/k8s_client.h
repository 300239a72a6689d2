#pragma once
// The Kubernetes API as peer discovery needs it: the client settings (a kubeconfig file, or the
// service account of a pod) and the list-and-watch of the EndpointSlices that match a label
// selector (discovery.k8s.io/v1), over our HTTP client.
//
// The watch lists in pages of 500, then follows changes from the listing's resource version
// with bookmarks; when the server says the version is gone (410), it lists afresh. A failed
// request is reported as an error item; the next read resumes (a watch from the last version
// seen, or a new listing).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "fabric/datapath/k8s_discovery.h"
#include "rt/clock.h"

namespace parlanx::fabric::datapath {

/// Where and how to reach the API server. `token` and `client_key_pem` are secrets.
struct KubeConfig {
  std::string server;  // "https://host:port"
  std::optional<std::string> ca_pem;
  bool insecure_skip_verify = false;
  std::optional<std::string> token;
  /// A file holding the token, read again before each request (service-account tokens are
  /// rotated while a node runs); it takes the place of `token` once read.
  std::optional<std::string> token_file;
  std::optional<std::string> client_cert_pem;
  std::optional<std::string> client_key_pem;
  /// The namespace of the pod (in-cluster) or of the current context, when known.
  std::optional<std::string> namespace_name;
};
/// debug_text shows the settings with the secrets as <redacted>.
std::string debug_text(const KubeConfig& c);

/// kubeconfig_from_yaml reads the current context of a kubeconfig text; relative file names in
/// it are read from `base_dir`.
std::expected<KubeConfig, std::string> kubeconfig_from_yaml(std::string_view text,
                                                            const std::string& base_dir);
/// in_cluster_config: the API server from KUBERNETES_SERVICE_HOST and _PORT, the token, CA and
/// namespace from the service account directory.
std::expected<KubeConfig, std::string> in_cluster_config(
    const std::string& account_dir = "/var/run/secrets/kubernetes.io/serviceaccount");
/// load_kube_config: $KUBECONFIG (its first file), else ~/.kube/config when it exists, else the
/// in-cluster settings.
std::expected<KubeConfig, std::string> load_kube_config();

/// open_endpoint_slice_watch: the list-and-watch of the slices of `namespace_name` that match
/// `label_selector`. Fails when the namespace is not a DNS label or the TLS settings are refused.
std::expected<std::unique_ptr<SliceWatchStream>, std::string> open_endpoint_slice_watch(
    const KubeConfig& config, boost::asio::any_io_executor ex, rt::Clock& clock,
    const std::string& namespace_name, const std::string& label_selector);

/// kubernetes_slice_opener: the SliceWatchOpener of a node, loading its settings when it opens.
SliceWatchOpener kubernetes_slice_opener(boost::asio::any_io_executor ex, rt::Clock& clock);

}  // namespace parlanx::fabric::datapath
