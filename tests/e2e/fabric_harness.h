#pragma once
// The fabric the end-to-end tests run on: a throw-away PKI made with the openssl tool, and
// fabric-node processes on 127.0.0.1 serving TLS that requires a client certificate from it,
// alone or as a mesh of static peers.
//
//   FabricPki pki(dir / "pki");
//   FabricNode node(kFabricNode, pki, dir, "node-a");
//   ASSERT_TRUE(node.start());                     // on a port the system picks
//   ... node.address() ...                         // "127.0.0.1:<port>"
//   ASSERT_TRUE(node.restart());                   // the same port again
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace parlanx::e2e {

using namespace std::chrono_literals;
using test_support::EnvChange;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::run_to_end;
using test_support::RunResult;

/// How long a node (or an agent's listener) may take to come up or go down under the
/// sanitizers on a busy machine.
inline constexpr std::chrono::milliseconds kStartTimeout = 60s;

/// A certificate file and its key file.
struct CertPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

/// FabricPki: in `dir`, a CA (ca.crt, ca.key) and a server certificate for 127.0.0.1 and
/// localhost (server.crt, server.key), made on construction; client certificates from the
/// same CA on request. Every key file is the user's own, mode 0600.
class FabricPki {
 public:
  explicit FabricPki(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ca() const { return dir_ / "ca.crt"; }
  CertPair server() const { return {dir_ / "server.crt", dir_ / "server.key"}; }

  /// client makes `stem`.crt and `stem`.key in `dir` (this PKI's folder when empty): a
  /// client certificate whose common name is `common_name`.
  CertPair client(const std::string& stem, const std::string& common_name,
                  const std::filesystem::path& dir = {}) const;

  /// install_client_material fills `mtls_dir` (made 0700) the way parlanx looks for its
  /// fabric TLS material: ca.crt, client.crt and client.key, and client-<agent>.crt and .key
  /// for each of `agents`.
  void install_client_material(const std::filesystem::path& mtls_dir,
                               const std::vector<std::string>& agents) const;

 private:
  std::filesystem::path dir_;
};

/// A static peer of a node: its id and its address ("127.0.0.1:<port>"), empty while unknown.
struct PeerAddress {
  std::string id;
  std::string address;
};

/// FabricNode: one fabric-node process whose configuration the test writes: a TLS data-plane
/// server on 127.0.0.1 requiring a client certificate of the PKI, and its static peers, which
/// it reaches with a client certificate naming its own id.
class FabricNode {
 public:
  FabricNode(std::filesystem::path program, const FabricPki& pki, std::filesystem::path dir,
             std::string id, std::string domain = "e2e");

  /// add_peer lists a node of the same domain. Of two peers, the one whose id sorts first
  /// dials the other; a node listed only to be admitted needs no address.
  void add_peer(PeerAddress peer) { peers_.push_back(std::move(peer)); }
  void set_peer_address(const std::string& id, const std::string& address);
  /// add_env changes the node's environment from its next start on.
  void add_env(EnvChange change) { env_.push_back(std::move(change)); }

  /// start writes the configuration, starts the node on its port (0 the first time: the
  /// system picks) and waits for "@@ ready"; false, with the reason added to the test's
  /// failures, when it does not come up.
  bool start(std::chrono::milliseconds timeout = kStartTimeout);
  /// stop asks the node to stop (SIGTERM) and checks that it says "@@ stopped" and ends with
  /// status 0.
  bool stop(std::chrono::milliseconds timeout = kStartTimeout);
  /// ask_to_stop sends SIGTERM without waiting, so that several nodes stop at once; stop then
  /// waits for this one.
  void ask_to_stop();
  /// restart stops the node and starts it again on the same port.
  bool restart(std::chrono::milliseconds timeout = kStartTimeout);
  /// kill ends the node at once (SIGKILL).
  void kill();

  const std::string& id() const { return id_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return "https://" + address(); }
  bool running() const { return process_ != nullptr; }
  /// pid: the running node's process id (-1 when it is not running).
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  /// wait_for: a line of the current run's output (see Process::wait_for).
  std::optional<std::string> wait_for(std::string_view needle, std::chrono::milliseconds timeout,
                                      std::size_t nth = 1);
  /// transcript: the output of every run of this node so far.
  std::string transcript() const;

 private:
  std::filesystem::path write_config() const;

  std::filesystem::path program_;
  const FabricPki& pki_;
  std::filesystem::path dir_;
  std::string id_;
  std::string domain_;
  std::vector<PeerAddress> peers_;
  std::vector<EnvChange> env_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  std::string earlier_runs_;
};

/// start_mesh starts one node per id, each listing all the others as peers; nodes start from
/// the id that sorts last, so that every node knows the address of each node it dials.
/// Empty when a node does not come up.
std::vector<std::unique_ptr<FabricNode>> start_mesh(const std::filesystem::path& program,
                                                    const FabricPki& pki,
                                                    const std::filesystem::path& dir,
                                                    std::vector<std::string> ids);

/// agent_did: the DID every parlanx process derives for `agent` from the human seed `seed`.
std::string agent_did(std::string_view seed, std::string_view agent);

/// fabric_user_env: one user's setting, shared by every `parlanx` process of a test: the
/// private temporary folder `tmp` (made 0700) holding the fabric client material of `pki`, the
/// sandbox variables a listener needs, the human seed, an allow-list naming the DIDs of
/// `agents` (each side checks the other's), PARLANX_PROFILES_DIR and none of the variables
/// that would point the processes elsewhere.
std::vector<EnvChange> fabric_user_env(const FabricPki& pki, const std::filesystem::path& tmp,
                                       std::string_view seed,
                                       const std::vector<std::string>& agents,
                                       const std::filesystem::path& profiles_dir);

/// stop_nodes asks every running node of `nodes` to stop at once, then waits for each (see
/// FabricNode::stop).
bool stop_nodes(const std::vector<std::unique_ptr<FabricNode>>& nodes);

}  // namespace parlanx::e2e
