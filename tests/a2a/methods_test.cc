// The A2A face on its own: the method table against the service that proto/a2a.proto defines,
// and the protocol's error codes and reasons.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "a2a/error.h"
#include "a2a/methods.h"
#include "a2a/proto/a2a.pb.h"

namespace parlanx::a2a {
namespace {

// Each row names the method, its streaming and its message classes as the .proto file does,
// in the same order.
TEST(A2aMethodTable, IsTheServiceOfTheProtoFile) {
  // The service is looked up in the file descriptor of one of its messages, so the test compares
  // against the generated code and needs no copy of the .proto file at run time.
  const google::protobuf::ServiceDescriptor* service =
      pb::AgentCard::descriptor()->file()->FindServiceByName("A2AService");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->full_name(), kA2aServiceName);
  // With equal counts, checking each row by its index below covers the whole service, and
  // service->method(index) stays in range.
  ASSERT_EQ(static_cast<std::size_t>(service->method_count()), kNumMethods);
  for_each_method([&](auto row) {
    using Row = decltype(row);
    SCOPED_TRACE(std::string(Row::kName));
    // The enum's value is used as the position in the service, so reordering either side fails the
    // name check.
    const auto index = static_cast<int>(Row::kMethod);
    const google::protobuf::MethodDescriptor* method = service->method(index);
    EXPECT_EQ(method->name(), Row::kName);
    EXPECT_EQ(method->server_streaming(), Row::kStreaming);
    EXPECT_FALSE(method->client_streaming());
    // Comparing descriptor pointers is enough: a generated message class has a single descriptor,
    // so the same pointer means the same type.
    EXPECT_EQ(method->input_type(), Row::Request::descriptor());
    // A void Response in the table stands for google.protobuf.Empty in the service.
    if constexpr (std::is_void_v<typename Row::Response>) {
      EXPECT_EQ(method->output_type()->full_name(), "google.protobuf.Empty");
    } else {
      EXPECT_EQ(method->output_type(), Row::Response::descriptor());
    }
    EXPECT_EQ(find_method(Row::kName), Row::kMethod);
  });
  // The lookup is case-sensitive: "SendMessage" is found, "sendMessage" is not.
  EXPECT_EQ(find_method("sendMessage"), std::nullopt);
  EXPECT_EQ(find_method(""), std::nullopt);
}

// The A2A errors -32001 to -32009 all have a reason. Of the general JSON-RPC codes, InvalidParams
// has one too, while the other four expect nullopt.
TEST(A2aErrors, CodesAndReasons) {
  const struct {
    A2aErrorKind kind;
    int code;
    std::optional<std::string_view> reason;
  } kCases[] = {
      {A2aErrorKind::TaskNotFound, -32001, "TASK_NOT_FOUND"},
      {A2aErrorKind::TaskNotCancelable, -32002, "TASK_NOT_CANCELABLE"},
      {A2aErrorKind::PushNotificationNotSupported, -32003, "PUSH_NOTIFICATION_NOT_SUPPORTED"},
      {A2aErrorKind::UnsupportedOperation, -32004, "UNSUPPORTED_OPERATION"},
      {A2aErrorKind::ContentTypeNotSupported, -32005, "CONTENT_TYPE_NOT_SUPPORTED"},
      {A2aErrorKind::InvalidAgentResponse, -32006, "INVALID_AGENT_RESPONSE"},
      {A2aErrorKind::ExtendedAgentCardNotConfigured, -32007, "EXTENDED_AGENT_CARD_NOT_CONFIGURED"},
      {A2aErrorKind::ExtensionSupportRequired, -32008, "EXTENSION_SUPPORT_REQUIRED"},
      {A2aErrorKind::VersionNotSupported, -32009, "VERSION_NOT_SUPPORTED"},
      {A2aErrorKind::InvalidParams, -32602, "INVALID_PARAMS"},
      {A2aErrorKind::ParseError, -32700, std::nullopt},
      {A2aErrorKind::InvalidRequest, -32600, std::nullopt},
      {A2aErrorKind::MethodNotFound, -32601, std::nullopt},
      {A2aErrorKind::Internal, -32603, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(jsonrpc_code(c.kind), c.code);
    EXPECT_EQ(error_reason(c.kind), c.reason);
    // text() gives the message alone, without the code or the reason.
    EXPECT_EQ((A2aServerError{c.kind, "why it failed"}).text(), "why it failed");
  }
}

}  // namespace
}  // namespace parlanx::a2a
