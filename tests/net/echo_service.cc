/*
 * Implements a small gRPC echo server for tests, with its messages coded by hand in the protobuf
 * wire format. A router maps method paths to handlers that mostly decode a request, pick a
 * behaviour from its text and encode the answer. An authentication layer stands before that router
 * and either answers with a plain HTTP status or passes the call on.
 */
#include "echo_service.h"

#include <cctype>

namespace parlanx::net::testing {

namespace asio = boost::asio;
using namespace grpc;

namespace {
// Writes seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
// 0x02.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// Takes what it reads off the front of `in`, even when it fails. Input that ends inside a number,
// or a tenth byte that still announces more, gives nullopt.
std::optional<std::uint64_t> get_varint(std::string_view& in) {
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<std::uint8_t>(in.front());
    in.remove_prefix(1);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}
}  // namespace

std::string encode(const Msg& m) {
  std::string out;
  if (!m.text.empty()) {
    // The key is field 1 shifted left by three plus wire type 2, length-prefixed bytes; 0x10 below
    // is field 2 with type 0, a varint.
    out += '\x0a';
    put_varint(out, m.text.size());
    out += m.text;
  }
  if (m.n != 0) {
    out += '\x10';
    // Widening to 64 bits first keeps the sign, so -1 takes ten bytes.
    put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.n)));
  }
  return out;
}

// A repeated field overwrites the earlier value, and an unknown one fails the whole message
// instead of being skipped. Empty input gives a default message.
std::optional<Msg> decode(std::string_view in) {
  Msg m;
  while (!in.empty()) {
    auto key = get_varint(in);
    if (!key) return std::nullopt;
    if (*key == 0x0a) {
      auto len = get_varint(in);
      // The length must fit in what is left before it is used to cut the input.
      if (!len || *len > in.size()) return std::nullopt;
      m.text = std::string(in.substr(0, *len));
      in.remove_prefix(*len);
    } else if (*key == 0x10) {
      auto v = get_varint(in);
      if (!v) return std::nullopt;
      // Keeping the low 32 bits undoes the sign extension made by encode().
      m.n = static_cast<std::int32_t>(*v);
    } else {
      return std::nullopt;
    }
  }
  return m;
}

std::unique_ptr<Router> echo_router() {
  auto router = std::make_unique<Router>();
  router->add(
      "/parlanx.test.Echo/Unary",
      unary_handler([](std::string req,
                       ServerCall& call) -> asio::awaitable<std::expected<std::string, Status>> {
        auto m = decode(req);
        if (!m) co_return std::unexpected(Status::with(Code::Internal, "bad message"));
        if (m->text == "fail")
          co_return std::unexpected(Status::with(Code::NotFound, "no such thing: ünïcode 100%"));
        if (m->text == "slow") {
          // Waits for the end of the call: its deadline or the client's cancel.
          co_await call.until_cancelled();
          co_return std::unexpected(Status::with(Code::Cancelled));
        }
        if (m->text == "meta") {
          auto got = metadata_get(call.head().metadata, "x-test");
          call.add_initial_metadata("x-initial", "hello");
          call.add_trailing_metadata("x-echo", got ? std::string(*got) : "none");
          co_return encode({"meta-ok", 0});
        }
        co_return encode({"echo:" + m->text, m->n + 1});
      }));
  // Not in the .proto: answers with the request's scheme and authority, for origin checks, and
  // under TLS the session's protocol and version.
  router->add(
      "/parlanx.test.Echo/Head",
      unary_handler(
          [](std::string, ServerCall& call) -> asio::awaitable<std::expected<std::string, Status>> {
            const RequestHead& head = call.head();
            std::string text = head.scheme + "://" + head.authority;
            if (head.tls) text += " " + head.tls->alpn + " " + head.tls->version;
            co_return encode(Msg{std::move(text), 0});
          }));
  router->add("/parlanx.test.Echo/ServerStream", [](ServerCall& call) -> asio::awaitable<Status> {
    auto first = co_await call.read();
    if (!first) co_return first.error();
    // The outer result holds a read error; the inner one is empty when the client finished without
    // sending a message.
    if (!*first) co_return Status::with(Code::Internal, "Missing request message.");
    auto m = decode(**first);
    if (!m) co_return Status::with(Code::Internal, "bad message");
    // The request's number is the count of answers, so zero or less sends none.
    for (int i = 0; i < m->n; ++i) {
      const std::string out = encode(Msg{m->text + "-" + std::to_string(i), i});
      if (!co_await call.write(out)) co_return Status::with(Code::Cancelled);
    }
    // Checked after the loop, so the answers go out before the error status.
    if (m->text == "abort")
      co_return Status::with(Code::Aborted, "stopped after " + std::to_string(m->n));
    Status ok;
    ok.trailers.emplace_back("x-count", std::to_string(m->n));
    co_return ok;
  });
  router->add("/parlanx.test.Echo/Bidi", [](ServerCall& call) -> asio::awaitable<Status> {
    for (;;) {
      auto next = co_await call.read();
      if (!next) co_return next.error();
      // The client has finished sending, which ends the call with the default status.
      if (!*next) break;
      auto m = decode(**next);
      if (!m) co_return Status::with(Code::Internal, "bad message");
      std::string upper = m->text;
      // A negative char must become unsigned first, as toupper() is undefined for other negative
      // values than EOF.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      const std::string out = encode(Msg{upper, m->n * 2});
      if (!co_await call.write(out)) co_return Status::with(Code::Cancelled);
    }
    co_return Status{};
  });
  return router;
}

// A refusal is an HTTP reply and not a gRPC status, and the router does not see the call. Other
// values, or no header, pass.
asio::awaitable<Reply> EchoAuthLayer::handle(ServerCall& call) const {
  auto v = metadata_get(call.head().metadata, "x-auth");
  if (v && *v == "deny401") co_return HttpReply{401, {{"www-authenticate", "Basic"}}};
  if (v && *v == "deny403") co_return HttpReply{403, {}};
  co_return co_await pass(call);
}

std::unique_ptr<Handler> echo_service() {
  return std::make_unique<EchoAuthLayer>(echo_router());
}

}  // namespace parlanx::net::testing
