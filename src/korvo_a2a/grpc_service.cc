/*
 * Gives each method of the A2A table its own gRPC route over one shared handler. The unary and
 * streaming templates take a call along the same path: check the protocol version, decode the
 * protobuf request, gather the call information, run the handler and serialize what it returns. A
 * failure on that path ends the call with a gRPC status. They differ in how they notice a lost
 * caller: a unary call races the handler against the cancellation, a streaming call learns it from
 * a failed write.
 */
#include "korvo_a2a/grpc_service.h"

#include <type_traits>

#include <google/protobuf/empty.pb.h>

#include "a2a/methods.h"
#include "a2a/proto/a2a.pb.h"
#include "korvo_a2a/server_error.h"
#include "rt/select.h"

namespace parlanx::korvo_a2a {

namespace asio = boost::asio;
using a2a::A2aErrorKind;
using a2a::A2aServerError;
using a2a::A2aServerResult;
using net::grpc::Code;
using net::grpc::ServerCall;
using net::grpc::Status;

namespace {

// Hands on all the request's metadata as params, not just the keys read in this binding.
a2a::A2aCallInfo call_info(const ServerCall& call) {
  a2a::A2aCallInfo info;
  info.binding = "GRPC";
  info.peer = call.head().remote_address;
  info.params = call.head().metadata;
  return info;
}

// Returns nullopt when the call may go on; an error is the reason to refuse it.
std::optional<A2aServerError> check_version(const ServerCall& call) {
  return check_a2a_version(net::grpc::metadata_get(call.head().metadata, "a2a-version"));
}

template <class Req>
A2aServerResult<Req> decode(const std::string& bytes) {
  Req request;
  // Malformed wire data fails here: the bytes 0A 05 announce a field of five bytes, so the parse
  // fails if fewer follow.
  if (!request.ParseFromString(bytes)) {
    return std::unexpected(
        A2aServerError{A2aErrorKind::InvalidParams, "the request is not a valid protobuf message"});
  }
  return request;
}

// A unary method: one request message, one response message (google.protobuf.Empty for none).
template <class Row>
net::grpc::MethodHandler unary(std::shared_ptr<a2a::A2aRequestHandler> handler) {
  return net::grpc::unary_handler([handler](std::string bytes, ServerCall& call)
                                      -> asio::awaitable<std::expected<std::string, Status>> {
    if (auto bad = check_version(call)) co_return std::unexpected(to_grpc_status(*bad));
    auto request = decode<typename Row::Request>(bytes);
    if (!request) co_return std::unexpected(to_grpc_status(request.error()));
    a2a::A2aCallInfo info = call_info(call);
    // A caller that goes before its answer (its call reset, its connection closed, its
    // deadline passed) stops the handler, and with it the work done for that caller.
    struct Answered {
      a2a::A2aServerResult<typename Row::Answer> value;
    };
    struct CallerGone {};
    // rt::named gives each outcome a type of its own, so the code below can tell by type which of
    // the two finished first.
    auto answering =
        rt::named<Answered>(a2a::call_handler<Row>(*handler, std::move(*request), std::move(info)));
    auto ev =
        co_await rt::select(std::move(answering), rt::named<CallerGone>(call.until_cancelled()));
    if (std::holds_alternative<CallerGone>(ev))
      co_return std::unexpected(Status::with(Code::Cancelled, "call cancelled"));
    // Reached only when the handler finished first; with CallerGone in ev, this std::get would
    // throw.
    auto& result = std::get<Answered>(ev).value;
    if (!result) co_return std::unexpected(to_grpc_status(result.error()));
    if constexpr (std::is_void_v<typename Row::Response>) {
      // A method without a response still owes the caller one message, and an Empty serializes to
      // zero bytes.
      co_return google::protobuf::Empty().SerializeAsString();
    } else {
      co_return result->SerializeAsString();
    }
  });
}

// A server-streaming method: one request, then every event of the handler's stream; an error
// in the stream ends the call with its status.
template <class Row>
net::grpc::MethodHandler streaming(std::shared_ptr<a2a::A2aRequestHandler> handler) {
  // The handler lives in the closure, not in the coroutine's frame, so the closure must outlive
  // every call it has started.
  return [handler](ServerCall& call) -> asio::awaitable<Status> {
    auto first = co_await call.read();
    // A read has three outcomes: an error, no message at all, or the bytes, hence the double
    // dereference when decoding.
    if (!first) co_return first.error();
    if (!*first) co_return Status::with(Code::Internal, "Missing request message.");
    if (auto bad = check_version(call)) co_return to_grpc_status(*bad);
    auto request = decode<typename Row::Request>(**first);
    if (!request) co_return to_grpc_status(request.error());
    a2a::A2aCallInfo info = call_info(call);
    auto stream = co_await a2a::call_handler<Row>(*handler, std::move(*request), std::move(info));
    if (!stream) co_return to_grpc_status(stream.error());
    // An empty result ends the stream and leads to the OK status below; a result holding an error
    // ends the call with that error. The next event is not requested until the write of the
    // current one has completed.
    while (auto event = co_await (*stream)->next()) {
      if (!*event) co_return to_grpc_status(event->error());
      if (!co_await call.write((*event)->SerializeAsString()))
        co_return Status::with(Code::Cancelled, "call cancelled");
    }
    co_return Status{};
  };
}

}  // namespace

void add_a2a_grpc_service(net::grpc::Router& router,
                          std::shared_ptr<a2a::A2aRequestHandler> handler) {
  a2a::for_each_method([&](auto row) {
    using Row = decltype(row);
    std::string path = "/" + std::string(a2a::kA2aServiceName) + "/" + std::string(Row::kName);
    // Chosen at compile time, so each template is instantiated only for the rows whose kind of
    // answer it handles.
    if constexpr (Row::kStreaming) {
      router.add(std::move(path), streaming<Row>(handler));
    } else {
      router.add(std::move(path), unary<Row>(handler));
    }
  });
}

}  // namespace parlanx::korvo_a2a
