// The programs end to end, as separate processes on loopback: fabric-node processes serving
// TLS that requires a client certificate, alone and as a mesh of static peers.
#include <gtest/gtest.h>

#include <algorithm>

#include "fabric_harness.h"
#include "net_test_util.h"

namespace parlanx::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFabricNode = PARLANX_FABRIC_NODE;

// count_lines: the lines of `text` holding every one of `needles`.
std::size_t count_lines(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::size_t n = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + begin, end - begin);
    if (std::all_of(needles.begin(), needles.end(), [&](std::string_view needle) {
          return line.find(needle) != std::string_view::npos;
        }))
      ++n;
    begin = end + 1;
  }
  return n;
}

class FabricNodes : public ::testing::Test {
 protected:
  net::testing::TempDir dir_;
  FabricPki pki_{dir_.path() / "pki"};
};

// A node comes up on a port the system picks, stops cleanly, and comes back on the same port.
TEST_F(FabricNodes, ANodeStartsStopsAndRestartsOnItsPort) {
  FabricNode node(kFabricNode, pki_, dir_.path() / "nodes", "solo");
  ASSERT_TRUE(node.start());
  EXPECT_NE(node.port(), 0);
  const std::uint16_t port = node.port();
  ASSERT_TRUE(node.restart());
  EXPECT_EQ(node.port(), port);
  EXPECT_TRUE(node.stop());
  EXPECT_EQ(count_lines(node.transcript(), {"@@ listening 127.0.0.1:"}), 2u) << node.transcript();
}

// Three nodes of one domain: the node whose id sorts first dials each later one with a client
// certificate naming it, the dialled node admits the link as a peer link, and every node stops
// cleanly. A node restarted on its port is dialled again.
TEST_F(FabricNodes, ThreeNodesMeshAndStopCleanly) {
  auto mesh = start_mesh(kFabricNode, pki_, dir_.path() / "nodes", {"node-a", "node-b", "node-c"});
  ASSERT_EQ(mesh.size(), 3u);
  FabricNode& a = *mesh[0];
  FabricNode& b = *mesh[1];
  FabricNode& c = *mesh[2];
  // Each pair is one peer link, dialled by the node that sorts first.
  const struct {
    FabricNode* dialler;
    FabricNode* dialled;
  } kLinks[] = {{&a, &b}, {&a, &c}, {&b, &c}};
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link.dialler->id() + " -> " + link.dialled->id());
    EXPECT_TRUE(
        link.dialler->wait_for("connected to peer peer_id=" + link.dialled->id(), kStartTimeout))
        << link.dialler->transcript();
    EXPECT_TRUE(link.dialled->wait_for("upgrading server-side connection to Peer", kStartTimeout,
                                       link.dialled == &c ? 2 : 1))
        << link.dialled->transcript();
    const std::string ids = "link_id=" + link.dialler->id() + ":" + link.dialled->id();
    EXPECT_EQ(
        count_lines(link.dialled->transcript(), {"upgrading server-side connection to Peer", ids}),
        1u)
        << link.dialled->transcript();
  }
  for (FabricNode* node : {&a, &b, &c}) {
    SCOPED_TRACE(node->id());
    EXPECT_EQ(count_lines(node->transcript(), {"peer upgrade withheld"}), 0u) << node->transcript();
    EXPECT_EQ(count_lines(node->transcript(), {"failed to connect to peer"}), 0u)
        << node->transcript();
  }

  ASSERT_TRUE(c.restart());
  for (FabricNode* dialler : {&a, &b}) {
    SCOPED_TRACE(dialler->id());
    EXPECT_TRUE(dialler->wait_for("connection re-established successfully", kStartTimeout))
        << dialler->transcript();
  }
  // The restarted node admits both links again as peer links.
  EXPECT_TRUE(c.wait_for("upgrading server-side connection to Peer", kStartTimeout, 2))
      << c.transcript();
  for (FabricNode* dialler : {&a, &b})
    EXPECT_EQ(count_lines(c.transcript(), {"upgrading server-side connection to Peer",
                                           "link_id=" + dialler->id() + ":node-c"}),
              2u)
        << c.transcript();

  for (FabricNode* node : {&a, &b, &c}) EXPECT_TRUE(node->stop());
}

}  // namespace
}  // namespace parlanx::e2e
