// A2A over KOVARPC: the status and error tables, and calls from the client transport to the
// service table over two applications on two message processors, with a fake request handler.
#include <gtest/gtest.h>

#include "fabric/a2a_rpc/client.h"
#include "fabric/a2a_rpc/error_map.h"
#include "fabric/a2a_rpc/server.h"
#include "korvo_a2a/proto/a2a.pb.h"
#include "../rpc/two_apps.h"

namespace parlanx::fabric::a2a_rpc {
namespace {

namespace asio = boost::asio;

TEST(A2aErrorMapping, ServerAndClientTablesAndRoundTrips) {
  const struct {
    int a2a;
    int status;
    int back;
  } kCases[] = {{-32700, 3, -32602}, {-32602, 3, -32602}, {-32600, 3, -32602}, {-32005, 3, -32602},
                {-32603, 13, -32603}, {-32006, 13, -32603}, {-32009, 9, -32002}, {-32008, 9, -32002},
                {-32007, 9, -32002}, {-32004, 9, -32002}, {-32003, 9, -32002}, {-32002, 9, -32002},
                {-32001, 5, -32001}, {-32601, 2, -32603}, {-32000, 2, -32603}, {-32010, 2, -32603}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.a2a);
    auto status = a2a_error_to_status(A2aRpcError{c.a2a, "msg", std::string("data")});
    EXPECT_EQ(int(status.code()), c.status);
    EXPECT_EQ(status.text(), "msg");
    auto back = rpc_error_to_a2a_error(status);
    EXPECT_EQ(back.code, c.back);
    EXPECT_EQ(back.message, "msg");
    EXPECT_FALSE(back.data.has_value());
  }
  const struct {
    int status;
    int a2a;
  } kClient[] = {{0, -32603}, {1, -32603}, {2, -32603}, {3, -32602}, {4, -32603}, {5, -32001},
                 {6, -32603}, {7, -32603}, {8, -32603}, {9, -32002}, {10, -32603}, {11, -32603},
                 {12, -32004}, {13, -32603}, {14, -32603}, {15, -32603}, {16, -32603}};
  for (const auto& c : kClient) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(rpc_error_to_a2a_error(rpc::RpcError::rpc(rpc::RpcCode(c.status), "m")).code, c.a2a);
  }
  auto multi = rpc_error_to_a2a_error(
      rpc::RpcError{rpc::RpcError::MulticastRpc{"o", rpc::RpcCode::NotFound, "gone", std::nullopt}});
  EXPECT_EQ(multi.code, -32001);
  EXPECT_EQ(multi.message, "gone");
  auto closed = rpc_error_to_a2a_error(rpc::RpcError{rpc::RpcError::MulticastSessionClosed{1, 2, {}, {}}});
  EXPECT_EQ(closed.code, -32603);
  EXPECT_EQ(closed.message, "multicast session closed prematurely");
  auto params = service_params_to_metadata({{"a", {"x", "y"}}, {"b", {}}});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ((*params)["a"], "x, y");
  EXPECT_EQ((*params)["b"], "");
  EXPECT_FALSE(service_params_to_metadata({}).has_value());
}

}  // namespace
}  // namespace parlanx::fabric::a2a_rpc
