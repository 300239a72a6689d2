#pragma once
// Publishers and subscribers of the mesh tests, and a stand-in for a node that is down.
//
// MeshClient: an application in the test process, attached to a message processor of its own
// that dials one fabric-node over TLS with a client certificate of the PKI (an Edge link, header
// MACs signed), as a program that uses the fabric does. Its subscriptions and publications go
// out on that link; what it is delivered is counted by payload.
//
//   MeshClient sub(pki_, "sub-b");
//   ASSERT_TRUE(sub.connect(node_b));
//   ASSERT_TRUE(sub.subscribe("alpha", 7));      // acknowledged by the node
//   pub.publish("alpha", "m-1");
//   sub.count("m-1");                            // how many times it arrived
//
// RefusingServer: a data-plane server on a given address (TLS, client certificates of the
// PKI) that answers every OpenChannel call with gRPC status 14 (Unavailable).
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fabric_harness.h"

namespace parlanx::e2e {

/// Delivery figures of one set of publications: each payload once is the goal.
struct DeliveryCount {
  std::size_t sent = 0;
  std::size_t delivered = 0;   // payloads that arrived at least once
  std::size_t duplicated = 0;  // arrivals beyond the first
  std::size_t lost = 0;        // payloads that never arrived
};
std::ostream& operator<<(std::ostream& out, const DeliveryCount& c);

class MeshClient {
 public:
  MeshClient(const FabricPki& pki, std::string id);
  ~MeshClient();
  MeshClient(const MeshClient&) = delete;
  MeshClient& operator=(const MeshClient&) = delete;

  const std::string& id() const { return id_; }

  /// connect dials `node` (at `via`, "127.0.0.1:<port>", when given: a relay in front of it)
  /// and waits for the link's negotiation; false, with the reason added to the test's
  /// failures, when it does not come up.
  bool connect(const FabricNode& node, const std::string& via = {});
  /// subscribe subscribes to org/ns/`agent` under `sub_id` and waits for the acknowledgement:
  /// true when it says success; the refusal is added to the test's failures otherwise.
  bool subscribe(std::string_view agent, std::uint64_t sub_id);
  bool unsubscribe(std::string_view agent, std::uint64_t sub_id);
  /// publish sends `payload` to org/ns/`agent` (fanout 1).
  bool publish(std::string_view agent, const std::string& payload);

  /// start_publishing sends `n` publications of `len` bytes to org/ns/`agent` in the
  /// background, as fast as the link takes them; each payload is "`agent`-<i>|" and padding.
  void start_publishing(std::string_view agent, std::size_t n, std::size_t len);
  /// num_published: the background publications the link has taken so far.
  std::size_t num_published() const;

  /// count: how many times a publication carrying `payload` (up to its first '|') was
  /// delivered.
  std::size_t count(const std::string& payload) const;
  /// num_delivered: every publication delivered so far.
  std::size_t num_delivered() const;
  /// tally counts `payloads` (each sent once) among the deliveries to `receivers`.
  static DeliveryCount tally(const std::vector<std::string>& payloads,
                             std::initializer_list<const MeshClient*> receivers);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  const FabricPki& pki_;
  std::string id_;
};

/// PausableRelay: a TCP relay on 127.0.0.1 (a port the system picks) to `target`
/// ("127.0.0.1:<port>"). While paused it reads nothing from the target's side, so that what
/// the target sends backs up as on a client that stopped reading.
class PausableRelay {
 public:
  explicit PausableRelay(const std::string& target);
  ~PausableRelay();
  PausableRelay(const PausableRelay&) = delete;
  PausableRelay& operator=(const PausableRelay&) = delete;

  const std::string& address() const;
  void pause(bool paused);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class RefusingServer {
 public:
  /// RefusingServer binds `address` ("127.0.0.1:<port>") with the PKI's server certificate;
  /// listening() tells whether it could.
  RefusingServer(const FabricPki& pki, const std::string& address);
  ~RefusingServer();
  RefusingServer(const RefusingServer&) = delete;
  RefusingServer& operator=(const RefusingServer&) = delete;

  bool listening() const;
  /// num_refused: the OpenChannel calls it answered.
  std::size_t num_refused() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace parlanx::e2e
