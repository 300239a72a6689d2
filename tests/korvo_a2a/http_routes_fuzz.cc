// Fuzz harness for the A2A HTTP bindings: one request, read from the input, goes through both
// the JSON-RPC endpoint and the HTTP+JSON routes (the agent-card route included) over a
// task-keeping request handler. Whatever the method, path, headers and body, each router must
// answer exactly once (one whole response, or one event stream ended once), and every JSON it
// writes (bodies, event data) must read back as JSON; a JSON-RPC answer is a 2.0 response with
// an id and either a result or an error.
//
// The input is a small request text:
//   METHOD TARGET
//   Header-Name: value
//   ...
//   (empty line)
//   body
// Before the request the harness makes two tasks: one left open (waiting for input) and one
// completed. "@open" and "@done" anywhere in the input stand for their ids, so that the fuzzer
// reaches the paths of held tasks whose ids are random.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "a2a/proto/a2a.pb.h"
#include "common/json/document.h"
#include "korvo_a2a/http_routes.h"
#include "korvo_a2a/task_handler.h"
#include "net/http/server.h"
#include "rt/clock.h"

namespace {

namespace asio = boost::asio;
namespace a2a = parlanx::korvo_a2a;
namespace http = parlanx::net::http;
namespace pb = lf::a2a::v1;

void check(bool ok) {
  if (!ok) std::abort();
}

// The agent: what it does depends on the first text part of the message. "input" leaves the
// task waiting for input, "message" answers with a message and keeps no task, "throw" fails
// with an exception; anything else works, adds an artifact in two pieces and completes.
class FuzzExecutor final : public a2a::A2aAgentExecutor {
 public:
  // The work is done outside the coroutines, which only call it.
  asio::awaitable<void> execute(a2a::A2aExecution e, a2a::A2aEventPublisher& events) override {
    work(e, events);
    co_return;
  }
  asio::awaitable<void> cancel(a2a::A2aExecution e, a2a::A2aEventPublisher& events) override {
    events.publish(status(e, pb::TASK_STATE_CANCELED));
    co_return;
  }

 private:
  static void work(const a2a::A2aExecution& e, a2a::A2aEventPublisher& events) {
    std::string text;
    if (e.message && e.message->parts_size() > 0) text = e.message->parts(0).text();
    if (text == "throw") throw std::runtime_error("the agent failed");
    if (text == "message") {
      pb::StreamResponse answer;
      answer.mutable_message()->set_message_id("reply");
      answer.mutable_message()->set_role(pb::ROLE_AGENT);
      answer.mutable_message()->add_parts()->set_text(text);
      events.publish(std::move(answer));
      return;
    }
    if (text == "input") {
      events.publish(status(e, pb::TASK_STATE_INPUT_REQUIRED));
      return;
    }
    events.publish(status(e, pb::TASK_STATE_WORKING));
    for (bool append : {false, true}) {
      pb::StreamResponse piece;
      auto* update = piece.mutable_artifact_update();
      update->set_task_id(e.task_id);
      update->set_context_id(e.context_id);
      update->set_append(append);
      update->mutable_artifact()->set_artifact_id("a1");
      update->mutable_artifact()->add_parts()->set_text(text);
      events.publish(std::move(piece));
    }
    events.publish(status(e, pb::TASK_STATE_COMPLETED));
  }

  static pb::StreamResponse status(const a2a::A2aExecution& e, pb::TaskState state) {
    pb::StreamResponse event;
    auto* update = event.mutable_status_update();
    update->set_task_id(e.task_id);
    update->set_context_id(e.context_id);
    update->mutable_status()->set_state(state);
    return event;
  }
};

// Checks the router's use of the answer side as it happens.
class CheckingResponder final : public http::Responder {
 public:
  /// `json_rpc`: the request went to the JSON-RPC endpoint, so every JSON answer is JSON-RPC.
  explicit CheckingResponder(bool json_rpc) : json_rpc_(json_rpc) {}

  asio::awaitable<bool> respond(http::Response response) override {
    check(state_ == State::Waiting);
    state_ = State::Answered;
    check(response.status >= 200 && response.status <= 599);
    auto type = http::header(response.headers, "content-type");
    if (type && type->find("json") != std::string_view::npos) check_json(response.body);
    co_return true;
  }
  asio::awaitable<bool> start_events(http::Headers) override {
    check(state_ == State::Waiting);
    state_ = State::Streaming;
    co_return true;
  }
  asio::awaitable<bool> send_event(const http::SseEvent& event) override {
    check(state_ == State::Streaming);
    check_json(event.data);
    co_return true;
  }
  asio::awaitable<void> end_events() override {
    check(state_ == State::Streaming);
    state_ = State::Ended;
    co_return;
  }
  const std::string& peer() const override { return peer_; }

  bool answered() const { return state_ == State::Answered || state_ == State::Ended; }

 private:
  void check_json(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) std::fprintf(stderr, "not JSON: %s\n", text.c_str());
    check(!value.is_discarded());
    if (!json_rpc_) return;
    check(value.is_object() && value.value("jsonrpc", "") == "2.0");
    check(value.contains("id"));
    check(value.contains("result") != value.contains("error"));
  }

  enum class State { Waiting, Answered, Streaming, Ended };
  bool json_rpc_;
  State state_ = State::Waiting;
  std::string peer_ = "127.0.0.1:1";
};

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Reads the request text; "@open" and "@done" become the ids of the held tasks.
http::Request read_request(std::string text, const std::string& open_id,
                           const std::string& done_id) {
  replace_all(text, "@open", open_id);
  replace_all(text, "@done", done_id);
  std::string_view rest = text;
  auto line = [&rest]() {
    std::string_view l = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), l.size() + 1));
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  http::Request req;
  std::string_view first = line();
  auto space = first.find(' ');
  req.method = std::string(first.substr(0, space));
  req.target =
      space == std::string_view::npos ? std::string() : std::string(first.substr(space + 1));
  while (!rest.empty()) {
    std::string_view h = line();
    if (h.empty()) break;
    auto colon = h.find(':');
    std::string_view value =
        colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  req.body = std::string(rest);
  return req;
}

pb::SendMessageRequest task_request(std::string text) {
  pb::SendMessageRequest r;
  r.mutable_message()->set_message_id("seed");
  r.mutable_message()->add_parts()->set_text(std::move(text));
  return r;
}

constexpr a2a::A2aBinding kBindings[] = {a2a::A2aBinding::JsonRpc, a2a::A2aBinding::HttpJson};

asio::awaitable<void> serve(std::shared_ptr<a2a::TaskRequestHandler> handler,
                            std::shared_ptr<const pb::AgentCard> card, std::string input) {
  auto open_call = handler->send_message(task_request("input"), parlanx::a2a::A2aCallInfo{});
  auto opened = co_await std::move(open_call);
  auto done_call = handler->send_message(task_request("work"), parlanx::a2a::A2aCallInfo{});
  auto done = co_await std::move(done_call);
  check(opened.has_value() && opened->has_task() && done.has_value() && done->has_task());
  for (auto binding : kBindings) {
    auto router = a2a::make_a2a_http_handler(binding, handler, card);
    http::Request req = read_request(input, opened->task().id(), done->task().id());
    const bool endpoint = req.target.substr(0, req.target.find('?')) == "/";
    CheckingResponder res(binding == a2a::A2aBinding::JsonRpc && endpoint);
    auto served = router(req, res);
    co_await std::move(served);
    check(res.answered());
  }
  auto stopped = handler->shutdown(parlanx::rt::system_clock(), std::chrono::seconds(1));
  co_await std::move(stopped);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto card = [] {
    auto c = std::make_shared<pb::AgentCard>();
    c->set_name("fuzz");
    c->set_version("1.0");
    c->add_supported_interfaces()->set_url("http://127.0.0.1:1/");
    return std::shared_ptr<const pb::AgentCard>(std::move(c));
  }();
  asio::io_context io;
  auto handler = std::make_shared<a2a::TaskRequestHandler>(io.get_executor(),
                                                           std::make_shared<FuzzExecutor>());
  bool finished = false;
  asio::co_spawn(io, serve(handler, card, std::string(reinterpret_cast<const char*>(data), size)),
                 [&finished](std::exception_ptr e) {
                   if (e) std::abort();  // no exception leaves the routers
                   finished = true;
                 });
  io.run();
  check(finished);  // nothing waits forever: every request ends with the input
  return 0;
}
