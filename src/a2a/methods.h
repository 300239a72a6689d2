#pragma once
// The one table of the eleven methods of lf.a2a.v1.A2AService: for each, its name, whether it
// streams, its request and response classes and the operation of A2aRequestHandler it calls.
// Every binding generates its routing from it (the gRPC service and the JSON-RPC and HTTP+JSON
// routes of korvo_a2a, the KOVARPC service of fabric/a2a_rpc), and the typed client over the
// fabric names its calls by it.
//
// The rows only name the generated classes: instantiating call_handler needs
// "a2a/proto/a2a.pb.h", which the bindings include in their sources.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "a2a/request_handler.h"

namespace parlanx::a2a {

inline constexpr std::string_view kA2aServiceName = "lf.a2a.v1.A2AService";

/// The methods, in the order of the service's definition.
enum class A2aMethod : std::uint8_t {
  SendMessage,
  SendStreamingMessage,
  GetTask,
  ListTasks,
  CancelTask,
  SubscribeToTask,
  CreateTaskPushNotificationConfig,
  GetTaskPushNotificationConfig,
  ListTaskPushNotificationConfigs,
  GetExtendedAgentCard,
  DeleteTaskPushNotificationConfig,
};

inline constexpr std::size_t kNumMethods = 11;

struct MethodInfo {
  A2aMethod method;
  std::string_view name;  // the gRPC, JSON-RPC and KOVARPC method name
  bool streaming;         // answered by a stream of StreamResponse events
};

inline constexpr std::array<MethodInfo, kNumMethods> kMethods = {{
    {A2aMethod::SendMessage, "SendMessage", false},
    {A2aMethod::SendStreamingMessage, "SendStreamingMessage", true},
    {A2aMethod::GetTask, "GetTask", false},
    {A2aMethod::ListTasks, "ListTasks", false},
    {A2aMethod::CancelTask, "CancelTask", false},
    {A2aMethod::SubscribeToTask, "SubscribeToTask", true},
    {A2aMethod::CreateTaskPushNotificationConfig, "CreateTaskPushNotificationConfig", false},
    {A2aMethod::GetTaskPushNotificationConfig, "GetTaskPushNotificationConfig", false},
    {A2aMethod::ListTaskPushNotificationConfigs, "ListTaskPushNotificationConfigs", false},
    {A2aMethod::GetExtendedAgentCard, "GetExtendedAgentCard", false},
    {A2aMethod::DeleteTaskPushNotificationConfig, "DeleteTaskPushNotificationConfig", false},
}};

constexpr const MethodInfo& method_info(A2aMethod method) {
  return kMethods[static_cast<std::size_t>(method)];
}
constexpr std::string_view method_name(A2aMethod method) {
  return method_info(method).name;
}

/// find_method: the method of that exact name (letter case counts), if any.
std::optional<A2aMethod> find_method(std::string_view name);

namespace detail {
template <class>
struct Operation;
template <class R, class C, class... Args>
struct Operation<R (C::*)(Args...)> {
  using Result = R;
  using Params = std::tuple<Args...>;
};
}  // namespace detail

/// One row with its types. `Request` is the method's request class; `Response` its answer
/// (void for none) or, for a streaming method, the class of each event; `kOperation` the
/// operation of A2aRequestHandler that serves it.
template <A2aMethod M, class Req, class Resp, auto Op>
struct MethodRow {
  static constexpr A2aMethod kMethod = M;
  static constexpr std::string_view kName = method_info(M).name;
  static constexpr bool kStreaming = method_info(M).streaming;
  using Request = Req;
  using Response = Resp;
  /// What the operation answers: the response, or the event stream of a streaming method.
  using Answer = std::conditional_t<kStreaming, std::unique_ptr<A2aEventStream>, Resp>;
  static constexpr auto kOperation = Op;

  static_assert(std::is_same_v<typename detail::Operation<decltype(Op)>::Params,
                               std::tuple<Req, A2aCallInfo>>,
                "the operation takes the row's request and the call information");
  static_assert(std::is_same_v<typename detail::Operation<decltype(Op)>::Result,
                               boost::asio::awaitable<A2aServerResult<Answer>>>,
                "the operation answers the row's response, or a stream when the method streams");
};

/// The rows, in the order of A2aMethod.
using MethodRows = std::tuple<
    MethodRow<A2aMethod::SendMessage, pb::SendMessageRequest, pb::SendMessageResponse,
              &A2aRequestHandler::send_message>,
    MethodRow<A2aMethod::SendStreamingMessage, pb::SendMessageRequest, pb::StreamResponse,
              &A2aRequestHandler::send_streaming_message>,
    MethodRow<A2aMethod::GetTask, pb::GetTaskRequest, pb::Task, &A2aRequestHandler::get_task>,
    MethodRow<A2aMethod::ListTasks, pb::ListTasksRequest, pb::ListTasksResponse,
              &A2aRequestHandler::list_tasks>,
    MethodRow<A2aMethod::CancelTask, pb::CancelTaskRequest, pb::Task,
              &A2aRequestHandler::cancel_task>,
    MethodRow<A2aMethod::SubscribeToTask, pb::SubscribeToTaskRequest, pb::StreamResponse,
              &A2aRequestHandler::subscribe_to_task>,
    MethodRow<A2aMethod::CreateTaskPushNotificationConfig, pb::TaskPushNotificationConfig,
              pb::TaskPushNotificationConfig,
              &A2aRequestHandler::create_task_push_notification_config>,
    MethodRow<A2aMethod::GetTaskPushNotificationConfig, pb::GetTaskPushNotificationConfigRequest,
              pb::TaskPushNotificationConfig,
              &A2aRequestHandler::get_task_push_notification_config>,
    MethodRow<A2aMethod::ListTaskPushNotificationConfigs,
              pb::ListTaskPushNotificationConfigsRequest,
              pb::ListTaskPushNotificationConfigsResponse,
              &A2aRequestHandler::list_task_push_notification_configs>,
    MethodRow<A2aMethod::GetExtendedAgentCard, pb::GetExtendedAgentCardRequest, pb::AgentCard,
              &A2aRequestHandler::get_extended_agent_card>,
    MethodRow<A2aMethod::DeleteTaskPushNotificationConfig,
              pb::DeleteTaskPushNotificationConfigRequest, void,
              &A2aRequestHandler::delete_task_push_notification_config>>;

static_assert(std::tuple_size_v<MethodRows> == kNumMethods);

/// RowOf<M>: the row of method M.
template <A2aMethod M>
using RowOf = std::tuple_element_t<static_cast<std::size_t>(M), MethodRows>;
template <A2aMethod M>
using RequestOf = typename RowOf<M>::Request;
template <A2aMethod M>
using ResponseOf = typename RowOf<M>::Response;

static_assert(
    []<std::size_t... I>(std::index_sequence<I...>) {
      return ((std::tuple_element_t<I, MethodRows>::kMethod == static_cast<A2aMethod>(I)) && ...);
    }(std::make_index_sequence<kNumMethods>{}),
    "the rows follow the order of A2aMethod");

/// for_each_method calls fn(Row{}) for every row, in the table's order.
template <class Fn>
constexpr void for_each_method(Fn&& fn) {
  std::apply([&](auto... row) { (fn(row), ...); }, MethodRows{});
}

/// make_method_table: an array indexed by A2aMethod whose entries are make(Row{}), for a
/// binding's per-method handlers.
template <class Entry, class Make>
constexpr std::array<Entry, kNumMethods> make_method_table(Make make) {
  return std::apply([&](auto... row) { return std::array<Entry, kNumMethods>{make(row)...}; },
                    MethodRows{});
}

/// call_handler calls the row's operation of `handler`.
template <class Row>
boost::asio::awaitable<A2aServerResult<typename Row::Answer>> call_handler(
    A2aRequestHandler& handler, typename Row::Request request, A2aCallInfo call) {
  return (handler.*Row::kOperation)(std::move(request), std::move(call));
}

}  // namespace parlanx::a2a
