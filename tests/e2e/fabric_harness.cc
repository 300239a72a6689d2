/*
 * Drives real fabric-node processes for the tests, from making certificates to checking how each
 * process ends. FabricPki runs openssl through the shell, and FabricNode turns those files, its
 * peer list and its port into a JSON configuration that it passes to the process. The port links
 * the runs: it is 0 until start reads the chosen one from the output, and later configurations
 * reuse it. Output is moved into a per-node history before a process object is dropped, so
 * transcripts outlast the process. Problems are mostly recorded as non-fatal test failures, with a
 * bool or empty result telling the caller to give up.
 */
#include "fabric_harness.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "common/json/document.h"
#include "korvo_identity/identity.h"
#include "net_test_util.h"
#include "support/process.h"

namespace parlanx::e2e {

namespace fs = std::filesystem;

namespace {

// Single quotes keep spaces and dollar signs literal in the shell. Nothing is escaped, so the path
// must not contain a single quote.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// The command's output is discarded, so a failure shows only the command and its status. The
// failure is non-fatal: a caller that ignores the result carries on.
bool sh(const std::string& command) {
  const int rc = test_support::run_shell(command + " >/dev/null 2>&1").status;
  EXPECT_EQ(rc, 0) << command;
  return rc == 0;
}

void make_private_key_file(const fs::path& key) {
  EXPECT_EQ(::chmod(key.c_str(), 0600), 0) << key;
}

}  // namespace

FabricPki::FabricPki(fs::path dir) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  net::testing::make_test_pki(dir_);
  make_private_key_file(dir_ / "ca.key");
  make_private_key_file(dir_ / "server.key");
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // client() hands the file to openssl.
  std::ofstream(dir_ / "client_ext.cnf") << "extendedKeyUsage=clientAuth\n";
}

// Works in two steps, a new key with a signing request, then a certificate signed by the CA. The
// request stays in the PKI's own folder even when the pair goes elsewhere, so reusing a stem
// overwrites the earlier request. The common name is pasted inside shell quotes and a /CN=
// subject, so it must hold neither a single quote nor a slash.
CertPair FabricPki::client(const std::string& stem, const std::string& common_name,
                           const fs::path& dir) const {
  const fs::path where = dir.empty() ? dir_ : dir;
  CertPair pair{where / (stem + ".crt"), where / (stem + ".key")};
  const fs::path csr = dir_ / (stem + ".csr");
  // -nodes leaves the key unencrypted, so no passphrase prompt can block the test.
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=" + common_name +
     "' -keyout " + quoted(pair.key) + " -out " + quoted(csr));
  sh("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca()) + " -CAkey " +
     quoted(dir_ / "ca.key") + " -CAcreateserial -days 2 -extfile " +
     quoted(dir_ / "client_ext.cnf") + " -out " + quoted(pair.cert));
  make_private_key_file(pair.key);
  return pair;
}

void FabricPki::install_client_material(const fs::path& mtls_dir,
                                        const std::vector<std::string>& agents) const {
  fs::create_directories(mtls_dir);
  // Replacing the permissions gives exactly 0700, whatever the umask or an earlier use of the
  // folder left.
  fs::permissions(mtls_dir, fs::perms::owner_all, fs::perm_options::replace);
  fs::copy_file(ca(), mtls_dir / "ca.crt", fs::copy_options::overwrite_existing);
  client("client", "parlanx-client", mtls_dir);
  for (const auto& agent : agents) client("client-" + agent, agent, mtls_dir);
}

// Only a reference to the PKI is kept, and write_config reads it at every start, so the PKI must
// outlive the node.
FabricNode::FabricNode(fs::path program, const FabricPki& pki, fs::path dir, std::string id,
                       std::string domain)
    : program_(std::move(program)),
      pki_(pki),
      dir_(std::move(dir)),
      id_(std::move(id)),
      domain_(std::move(domain)) {
  fs::create_directories(dir_);
  // The certificate this node shows when it dials a peer names the node.
  pki_.client("node-" + id_, id_);
}

// Changes only the stored entry, so a running node sees it after its next start. An id that is not
// listed is ignored.
void FabricNode::set_peer_address(const std::string& id, const std::string& address) {
  for (auto& peer : peers_)
    if (peer.id == id) peer.address = address;
}

fs::path FabricNode::write_config() const {
  using Json = nlohmann::json;
  const CertPair server = pki_.server();
  const CertPair own = {pki_.dir() / ("node-" + id_ + ".crt"),
                        pki_.dir() / ("node-" + id_ + ".key")};
  Json peers = Json::array();
  for (const auto& peer : peers_) {
    // A peer this node never dials (its id sorts first) may have no address yet; its entry
    // only admits it.
    const std::string address = peer.address.empty() ? "127.0.0.1:1" : peer.address;
    peers.push_back({{"node_id", peer.id},
                     {"endpoint", "https://" + address},
                     {"ca_file", pki_.ca().string()},
                     {"cert_file", own.cert.string()},
                     {"key_file", own.key.string()}});
  }
  const Json config = {{"name", id_},
                       {"node_id", id_},
                       {"domain_name", domain_},
                       {"servers",
                        {{{"endpoint", address()},
                          {"cert_file", server.cert.string()},
                          {"key_file", server.key.string()},
                          {"client_ca_file", pki_.ca().string()}}}},
                       {"peers", peers}};
  const fs::path path = dir_ / (id_ + ".json");
  std::ofstream(path) << config.dump(2) << "\n";
  return path;
}

bool FabricNode::start(std::chrono::milliseconds timeout) {
  if (process_) {
    ADD_FAILURE() << id_ << " is already running";
    return false;
  }
  const fs::path config = write_config();
  std::vector<EnvChange> env = {{"PARLANX_LOG", "info"}, {"NO_COLOR", "1"}};
  env.insert(env.end(), env_.begin(), env_.end());
  process_ = std::make_unique<Process>(ProcessOptions{
      .argv = {program_.string(), config.string()},
      .env = std::move(env),
      .cwd = dir_,
      .keep_stdin_open = true,
  });
  // Saves the output before dropping the process, so transcript() still covers the failed run and
  // start can be called again.
  auto fail = [&](const std::string& why) {
    ADD_FAILURE() << id_ << ": " << why << "\n" << process_->transcript();
    earlier_runs_ += process_->transcript();
    process_.reset();
    return false;
  };
  if (!process_->started()) return fail("fabric-node did not start");
  // "@@ listening <endpoint> <address>", the address with the port the system chose.
  auto listening = process_->wait_for("@@ listening ", timeout);
  if (!listening) return fail("no \"@@ listening\" line");
  const std::string address = listening->substr(listening->rfind(' ') + 1);
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("no port in " + *listening);
  port_ = static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
  if (!process_->wait_for("@@ ready", timeout)) return fail("no \"@@ ready\" line");
  return true;
}

// A node that is not running counts as stopped. Otherwise the process object is dropped whether or
// not the checks pass, so running() is false afterwards.
bool FabricNode::stop(std::chrono::milliseconds timeout) {
  if (!process_) return true;
  process_->signal(SIGTERM);
  const auto status = process_->wait_exit(timeout);
  const std::string transcript = process_->transcript();
  earlier_runs_ += transcript;
  process_.reset();
  EXPECT_EQ(status, std::optional<int>(0)) << id_ << "\n" << transcript;
  const bool said = transcript.find("@@ stopped\n") != std::string::npos;
  EXPECT_TRUE(said) << id_ << "\n" << transcript;
  return status == std::optional<int>(0) && said;
}

void FabricNode::ask_to_stop() {
  if (process_) process_->signal(SIGTERM);
}

bool stop_nodes(const std::vector<std::unique_ptr<FabricNode>>& nodes) {
  // Signalling all nodes first lets them shut down in parallel. A running node gets SIGTERM again
  // from stop(), so it must still exit with status 0 after a second one.
  for (const auto& node : nodes) node->ask_to_stop();
  bool all = true;
  // stop() stands on the left of && so that it runs for every node, even after one has failed.
  for (const auto& node : nodes) all = node->stop() && all;
  return all;
}

// Needs an earlier successful start: with the port still 0, the system picks another and the
// comparison fails. The timeout applies to each wait separately, not to the whole restart.
bool FabricNode::restart(std::chrono::milliseconds timeout) {
  const std::uint16_t port = port_;
  if (!stop(timeout)) return false;
  if (!start(timeout)) return false;
  EXPECT_EQ(port_, port) << id_ << " came back on another port";
  return port_ == port;
}

// The exit status is ignored because SIGKILL allows no orderly end. The port is kept, so a later
// start asks for the same one.
void FabricNode::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  (void)process_->wait_exit(kStartTimeout);
  earlier_runs_ += process_->transcript();
  process_.reset();
}

// Looks only at the current run, and gives nullopt at once when no process is running.
std::optional<std::string> FabricNode::wait_for(std::string_view needle,
                                                std::chrono::milliseconds timeout,
                                                std::size_t nth) {
  if (!process_) return std::nullopt;
  return process_->wait_for(needle, timeout, nth);
}

std::string FabricNode::transcript() const {
  return earlier_runs_ + (process_ ? process_->transcript() : std::string());
}

std::vector<std::unique_ptr<FabricNode>> start_mesh(const fs::path& program, const FabricPki& pki,
                                                    const fs::path& dir,
                                                    std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::vector<std::unique_ptr<FabricNode>> nodes;
  for (const auto& id : ids) {
    nodes.push_back(std::make_unique<FabricNode>(program, pki, dir, id));
    for (const auto& other : ids)
      if (other != id) nodes.back()->add_peer({other, ""});
  }
  // With ids a, b and c, c starts first and its address is stored in a and b; then b starts and
  // passes its own to a. Each address must be stored before the dialling node starts, because
  // start writes the configuration.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (!(*it)->start()) return {};
    // Every node not started yet dials this one.
    for (auto& node : nodes) node->set_peer_address((*it)->id(), (*it)->address());
  }
  return nodes;
}

std::string agent_did(std::string_view seed, std::string_view agent) {
  // The allow-list only has to parse here; the DID comes from the seed and the name.
  auto identity = korvo_identity::AgentIdentity::from_parts(
      seed, "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", agent);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // valid identity.
  EXPECT_TRUE(identity.has_value()) << identity.error().text();
  return identity ? identity->did() : std::string();
}

std::vector<EnvChange> fabric_user_env(const FabricPki& pki, const fs::path& tmp,
                                       std::string_view seed,
                                       const std::vector<std::string>& agents,
                                       const fs::path& profiles_dir) {
  fs::create_directories(tmp);
  fs::permissions(tmp, fs::perms::owner_all, fs::perm_options::replace);
  // The empty agent list installs just the CA and the shared client pair, with no per-agent
  // certificates.
  pki.install_client_material(tmp / "korvo-kova-mtls", {});
  std::string members;
  // The comma goes before every entry but the first, so two agents give "did1,did2" and no agents
  // give an empty string.
  for (const auto& agent : agents) members += (members.empty() ? "" : ",") + agent_did(seed, agent);
  return {{"KORVO_TMP_DIR", tmp.string()},
          {"KORVO_SANDBOX_ACTIVE", "1"},
          {"KORVO_SANDBOX_NET_BLOCKED", "1"},
          {"KORVO_KOVA_AUTH", "did"},
          {"KOVA_HUMAN_SEED", std::string(seed)},
          {"KOVA_MEMBER_DIDS", members},
          {"PARLANX_PROFILES_DIR", profiles_dir.string()},
          {"PARLANX_LOG", std::nullopt},
          {"KOVA_ENDPOINT", std::nullopt},
          {"KORVO_AGENT_ID", std::nullopt},
          {"KOVA_TLS_CERT", std::nullopt},
          {"KOVA_TLS_KEY", std::nullopt},
          {"KOVA_TLS_CA", std::nullopt},
          {"KORVO_MEMBER_HUMAN_DIDS", std::nullopt},
          {"KORVO_LIVE_A2A_RETRY_ATTEMPTS", std::nullopt},
          {"KORVO_LIVE_A2A_RETRY_BACKOFF_MS", std::nullopt}};
}

}  // namespace parlanx::e2e
