#pragma once
// The client end of an A2A conversation with one peer over an official binding (gRPC, JSON-RPC
// or HTTP+JSON). A channel wraps the binding's transport with the caller's context and an access
// policy: every call is first admitted by the policy, then forwarded to the transport unchanged.
//
// Messages are the generated lf.a2a.v1 classes ("a2a/proto/a2a.pb.h"); this header only names
// them, so that its users do not all pull in protobuf. Methods are named by the table of
// a2a/methods.h.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "a2a/methods.h"
#include "korvo_a2a/error.h"
#include "korvo_a2a/locator.h"

namespace google::protobuf {
class Message;
}

namespace parlanx::korvo_a2a {

namespace pb = ::lf::a2a::v1;

/// Call parameters handed to the transport with every call; each binding carries them in its
/// own way (gRPC metadata, HTTP headers).
using CallParams = std::vector<std::pair<std::string, std::string>>;

/// Who is calling.
struct A2aCallContext {
  std::string agent_name;
  std::string session_id;
  std::optional<std::string> did;
  bool authenticated = false;  // `did` is the caller's own identity, whose key it holds
};

/// Decides whether a context may call. Shared and immutable.
class A2aAccessPolicy {
 public:
  virtual ~A2aAccessPolicy() = default;
  virtual std::expected<void, AccessError> authorize(const A2aCallContext& context) const = 0;
};

/// Admits an authenticated context with a non-empty DID.
class RequireDidPolicy final : public A2aAccessPolicy {
 public:
  std::expected<void, AccessError> authorize(const A2aCallContext& context) const override;
};

template <class T>
using A2aResult = std::expected<T, A2aError>;

/// The client side of one binding. `call` runs one unary method of the table: `request` and
/// `response` are the method's request and response classes. The typed forms below are the
/// methods callers use; a transport need carry no other.
class A2aTransport {
 public:
  virtual ~A2aTransport() = default;
  virtual boost::asio::awaitable<A2aResult<void>> call(a2a::A2aMethod method,
                                                       const google::protobuf::Message& request,
                                                       google::protobuf::Message& response,
                                                       const CallParams& params) = 0;
  virtual boost::asio::awaitable<A2aResult<void>> close() = 0;

  /// Typed forms of call.
  boost::asio::awaitable<A2aResult<pb::SendMessageResponse>> send_message(
      const pb::SendMessageRequest& request, const CallParams& params);
  boost::asio::awaitable<A2aResult<pb::Task>> get_task(const pb::GetTaskRequest& request,
                                                       const CallParams& params);
  boost::asio::awaitable<A2aResult<pb::Task>> cancel_task(const pb::CancelTaskRequest& request,
                                                          const CallParams& params);
  boost::asio::awaitable<A2aResult<pb::ListTasksResponse>> list_tasks(
      const pb::ListTasksRequest& request, const CallParams& params);
  boost::asio::awaitable<A2aResult<pb::AgentCard>> get_extended_agent_card(
      const pb::GetExtendedAgentCardRequest& request, const CallParams& params);
};

/// A transport behind an access policy.
class A2AChannel final : public A2aTransport {
 public:
  A2AChannel(A2aCallContext context, std::unique_ptr<A2aTransport> transport,
             std::shared_ptr<const A2aAccessPolicy> policy);

  /// connect builds the transport for an official-binding locator. The gRPC binding connects
  /// at once (plain HTTP/2 only); the HTTP bindings connect on their first call.
  static boost::asio::awaitable<A2aResult<A2AChannel>> connect(
      A2aLocator locator, A2aCallContext context, std::shared_ptr<const A2aAccessPolicy> policy);

  const A2aCallContext& context() const { return context_; }

  boost::asio::awaitable<A2aResult<void>> call(a2a::A2aMethod method,
                                               const google::protobuf::Message& request,
                                               google::protobuf::Message& response,
                                               const CallParams& params) override;
  boost::asio::awaitable<A2aResult<void>> close() override;

 private:
  A2aResult<void> admit() const;

  A2aCallContext context_;
  std::unique_ptr<A2aTransport> transport_;
  std::shared_ptr<const A2aAccessPolicy> policy_;
};

/// The metadata key holding the DID of the agent a message is meant for.
inline constexpr std::string_view kDestinationDidKey = "a2a-dst-did";

/// with_destination_did sets "a2a-dst-did" to `did` (a JSON string), replacing an earlier value.
pb::Message with_destination_did(pb::Message message, std::string_view did);

/// destination_did is the non-empty string under "a2a-dst-did", if there is one.
std::optional<std::string> destination_did(const pb::Message& message);

}  // namespace parlanx::korvo_a2a
