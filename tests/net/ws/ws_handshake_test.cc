// The opening handshake without I/O: the client's request bytes, the checks of the server's
// answer, the server's checks of a request, and the HTTP head readers.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "net/ws/handshake.h"

namespace parlanx::net::ws {
namespace {

// The protocol derives the answer from the key alone: SHA-1 over the key text followed by a fixed
// GUID, then base64, so the 20-byte digest becomes 28 characters. The same key and answer pair is
// reused below by the verify_accept cases and by ServerAnswers.
TEST(WsHandshake, AcceptValueOfTheRfcExample) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Two keys made in a row must differ, which a constant key would fail. Length, decoding and
// padding are then checked together to pin the size at 16 bytes.
TEST(WsHandshake, KeysAreFreshSixteenRandomBytes) {
  const std::string a = new_key();
  const std::string b = new_key();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 24u);
  // EVP_DecodeBlock counts padding as data: 24 characters are 6 groups of 3 bytes, so it writes
  // and reports 18 bytes for a 16-byte key. A 16-byte buffer would be overrun, and the return
  // value alone can't tell 16 bytes from 18; the check of the last two characters does that.
  unsigned char raw[18];
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(a.data()), 24), 18);
  EXPECT_EQ(a.substr(22), "==");  // 16 bytes: two padding characters
}

// The head is compared as one string, which pins field order, lower-case names and the closing
// blank line at once. The key is random, so the expected text takes it from the request.
TEST(WsHandshake, ClientRequestHasItsHeadersInOrder) {
  ClientRequest r = new_client_request("/ws?a=1", "h:8443", "kova-websocket/0.16.1");
  // The defaults hold no origin field, so this one is appended and comes out right behind
  // user-agent.
  set_header(r.headers, "origin", "https://example.test");
  set_header(r.headers, "User-Agent", "agent/2");      // replaced where it stands
  set_header(r.headers, "authorization", "Bearer t");  // appended
  set_header(r.headers, "X-Trace", "1");
  // The lookup ignores letter case, so this call finds the X-Trace field added just before instead
  // of adding a second one.
  set_header(r.headers, "x-trace", "2");  // one field, the later value
  auto head = serialize_request(r);
  ASSERT_TRUE(head.has_value()) << head.error().text();
  EXPECT_EQ(*head,
            "GET /ws?a=1 HTTP/1.1\r\n"
            "host: h:8443\r\n"
            "upgrade: websocket\r\n"
            "connection: Upgrade\r\n"
            "sec-websocket-key: " +
                r.key +
                "\r\n"
                "sec-websocket-version: 13\r\n"
                "user-agent: agent/2\r\n"
                "origin: https://example.test\r\n"
                "authorization: Bearer t\r\n"
                "x-trace: 2\r\n"
                "\r\n");
}

TEST(WsHandshake, RequestThatWouldBreakItsHeadIsRefused) {
  const struct {
    const char* name;
    std::string target;
    std::string header;
    std::string value;
  } kCases[] = {
      {"line feed in a value", "/", "x-a", "s3cr3t\nb: c"},
      {"carriage return in a value", "/", "x-a", "s3cr3t\rb"},
      {"DEL in a value", "/", "x-a", "s3cr3t\x7f"},
      {"space in a name", "/", "x a", "v"},
      {"empty name", "/", "", "v"},
      {"space in the target", "/a b", "x-a", "v"},
      {"line feed in the target", "/a\r\nx: y", "x-a", "v"},
  };
  // Each row has one bad part and is valid otherwise, so a refusal can be put down to that part.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientRequest r = new_client_request(c.target, "h", "ua");
    // The field goes straight into the list, not through set_header, so serialize_request itself
    // has to catch the bad name or value.
    r.headers.emplace_back(c.header, c.value);
    auto head = serialize_request(r);
    ASSERT_FALSE(head.has_value());
    EXPECT_TRUE(head.error().is<WsError::InvalidArgument>());
    // A refused value is never quoted: it may be a credential.
    EXPECT_EQ(head.error().text().find("s3cr3t"), std::string::npos);
  }
  // The counterpart to the refusals: a tab, inner spaces and bytes above 0x7F (here a two-byte
  // UTF-8 character) are legal in a value, so the check must not simply refuse whatever lies
  // outside printable ASCII.
  ClientRequest ok = new_client_request("/", "h", "ua");
  ok.headers.emplace_back("x-a", "tab\there and \xC3\xA9");
  EXPECT_TRUE(serialize_request(ok).has_value());
}

// Header names match in any letter case, but the value must equal the expected one byte for byte:
// a changed letter case, a trailing space or extra bytes count as a mismatch. A missing header has
// a message of its own, so it can be told from a wrong value.
TEST(WsHandshake, VerifyAcceptLooksAtTheFirstAcceptHeaderOnly) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string good = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  const struct {
    const char* name;
    http::Headers headers;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {"matching, no Upgrade or Connection", {{"Sec-WebSocket-Accept", good}}, nullptr},
      {"name in another case", {{"SEC-WEBSOCKET-ACCEPT", good}}, nullptr},
      {"first of two decides (good first)",
       {{"sec-websocket-accept", good}, {"sec-websocket-accept", "x"}},
       nullptr},
      {"first of two decides (bad first)",
       {{"sec-websocket-accept", "x"}, {"sec-websocket-accept", good}},
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {"missing",
       {{"upgrade", "websocket"}},
       "websocket handshake response missing Sec-WebSocket-Accept header"},
      {"letter case differs",
       {{"sec-websocket-accept", "S3pPLMBiTxaQ9kYGzzhZRbK+xOo="}},
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {"trailing space",
       {{"sec-websocket-accept", good + " "}},
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
      {"byte above 0x7E",
       {{"sec-websocket-accept", good + "\xC3\xA9"}},
       "websocket handshake response Sec-WebSocket-Accept did not match the sent key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = verify_accept(c.headers, key);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      // The assertion has to stop the test here, because reading error() from a result that holds
      // a value is undefined behaviour.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The phrase is looked up from the number, since the error carries just the status. 599 has no
// registered phrase and shows the fallback text.
TEST(WsHandshake, StatusTexts) {
  EXPECT_EQ(WsError{WsError::HandshakeStatus{200}}.text(),
            "websocket handshake returned non-101 status: 200 OK");
  EXPECT_EQ(WsError{WsError::HandshakeStatus{401}}.text(),
            "websocket handshake returned non-101 status: 401 Unauthorized");
  EXPECT_EQ(WsError{WsError::HandshakeStatus{599}}.text(),
            "websocket handshake returned non-101 status: 599 <unknown status code>");
}

TEST(WsHandshake, ServerChecksOfAnUpgradeRequest) {
  const http::Headers base = {{"Host", "h"},
                              {"Connection", "Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "13"}};
  // Returns a copy of base without the named field, then appends the new value if there is one. So
  // with("Upgrade", "h2c") moves Upgrade to the end, and nullopt leaves it out. The name is
  // compared exactly: spell it as in base, or the old field stays and a second one is added.
  auto with = [&](std::string_view name, std::optional<std::string> value) {
    http::Headers h;
    for (const auto& kv : base)
      if (!(kv.first == name)) h.push_back(kv);
    if (value) h.emplace_back(std::string(name), *value);
    return h;
  };
  const struct {
    const char* name;
    http::Headers headers;
    // An empty string is not the same as nullopt: it stands for a request that is refused with no
    // explanation in the reason.
    std::optional<std::string> reason;  // nullopt: accepted
  } kCases[] = {
      {"valid", base, std::nullopt},
      {"connection list with mixed case", with("Connection", "keep-alive, UPGRADE"), std::nullopt},
      {"upgrade in mixed case", with("Upgrade", " WebSocket "), std::nullopt},
      {"no connection", with("Connection", std::nullopt), ""},
      {"connection without upgrade", with("Connection", "keep-alive"), ""},
      {"no upgrade", with("Upgrade", std::nullopt), ""},
      {"upgrade to something else", with("Upgrade", "h2c"), ""},
      {"no key", with("Sec-WebSocket-Key", std::nullopt), "Sec-WebSocket-Key header is missing"},
      {"version 8", with("Sec-WebSocket-Version", "8"), "Sec-Websocket-Version must be 13"},
      {"version with a blank", with("Sec-WebSocket-Version", "13 "),
       "Sec-Websocket-Version must be 13"},
      {"no version", with("Sec-WebSocket-Version", std::nullopt),
       "Sec-Websocket-Version must be 13"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Version 11 stands for HTTP/1.1, the same form RequestReader produces below.
    UpgradeRequest req{"POST", "/ws?x=1", 11, c.headers, true};  // the method is not checked
    // The result is the refusal, so an empty optional means the request was accepted, the reverse
    // of the WsResult checks in the other tests.
    auto rejected = check_upgrade_request(req);
    if (!c.reason) {
      EXPECT_FALSE(rejected.has_value());
    } else {
      ASSERT_TRUE(rejected.has_value());
      EXPECT_EQ(rejected->status, 400);
      EXPECT_EQ(rejected->reason, *c.reason);
    }
  }
}

TEST(WsHandshake, ServerAnswers) {
  EXPECT_EQ(switching_protocols_response("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "connection: upgrade\r\n"
            "upgrade: websocket\r\n"
            "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The field whose value holds a line break is left out, while its neighbour and the rest of the
  // answer still go out. Written as it stands, it would start a new header line. The last argument
  // decides whether "connection: close" is added, as the next case shows.
  EXPECT_EQ(status_response(401, {{"www-authenticate", "Basic"}, {"x", "a\r\nb"}}, false),
            "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: Basic\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(status_response(404, {}, true),
            "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

// Feeds `wire` in pieces of `step` bytes the way the I/O code does (keeping what was not
// consumed) and returns the reader's verdict and what is left after the message.
template <class Reader>
std::pair<WsResult<void>, std::string> read_in_pieces(Reader& reader, std::string_view wire,
                                                      std::size_t step) {
  // Holds what the reader was given but has not consumed; those bytes are offered again in front
  // of the next piece.
  std::string buf;
  std::size_t pos = 0;
  while (!reader.done()) {
    // The input ran out before the message was complete. The check comes before the next piece is
    // taken, so n below is at least 1 as long as step is; a step of 0 would make no progress.
    if (pos == wire.size()) return {std::unexpected(WsError{WsError::EndOfStream{}}), buf};
    const std::size_t n = std::min(step, wire.size() - pos);
    buf.append(wire.substr(pos, n));
    pos += n;
    auto used = reader.feed(buf);
    if (!used) return {std::unexpected(used.error()), buf};
    buf.erase(0, *used);
  }
  // Joins what was read but not consumed with what was not read yet, so the rest is the same for
  // each step. With step 1 the trailing bytes are still in wire; with one big piece they are
  // already in buf.
  buf.append(wire.substr(pos));
  return {WsResult<void>{}, buf};
}

// The pieces of 1 byte, 7 bytes and the whole wire must give the same request and the same rest. A
// new reader is made for each pass, since take() hands out the finished request.
TEST(WsHandshake, RequestReaderReadsHeadsAndBodiesInAnyPieces) {
  const std::string wire =
      "POST /ws?token=a%20b HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello"
      "\x81\x85";  // the first bytes of what follows
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE(step);
    RequestReader reader(1024, 1024);
    auto [ok, rest] = read_in_pieces(reader, wire, step);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    // The 5 body bytes announced by Content-Length are consumed with the message, so the rest
    // starts right behind "hello".
    EXPECT_EQ(rest, "\x81\x85");
    UpgradeRequest req = reader.take();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/ws?token=a%20b");
    EXPECT_EQ(req.version, 11u);
    EXPECT_TRUE(req.keep_alive);
    // Names keep the spelling and order in which they arrived; code that looks them up has to
    // ignore letter case itself.
    EXPECT_EQ(req.headers, (http::Headers{{"Host", "h"}, {"Content-Length", "5"}, {"X-A", "1"}}));
  }
  // HTTP/1.1 keeps the connection open unless told otherwise, which is why the request above
  // reports keep_alive without a Connection field and this one does not.
  RequestReader closing(1024, 1024);
  ASSERT_TRUE(read_in_pieces(closing, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 3).first);
  EXPECT_FALSE(closing.take().keep_alive);
}

// The reader's error carries the status that fits the failure: 431 for the head, 413 for the body,
// 400 for bad syntax. With limits of 256, the first head has 323 bytes; the second case has a head
// of just 40, so its body of 300 is what trips.
TEST(WsHandshake, ReadersRefuseBadAndOversizedHeads) {
  const struct {
    const char* name;
    std::string wire;
    int status;
  } kCases[] = {
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"body over the limit",
       "POST / HTTP/1.1\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'a'), 413},
      {"not HTTP", "hello there\r\n\r\n", 400},
      {"line feed inside a name", "GET / HTTP/1.1\r\nX\nY: 1\r\n\r\n", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Byte by byte, a limit is crossed while the message is still incomplete; in one piece,
    // everything is there at once. Both must end in the same status.
    for (std::size_t step : {std::size_t{1}, c.wire.size()}) {
      RequestReader reader(256, 256);
      auto [r, rest] = read_in_pieces(reader, c.wire, step);
      ASSERT_FALSE(r.has_value());
      const auto* bad = std::get_if<WsError::BadHttp>(&r.error().kind);
      ASSERT_NE(bad, nullptr) << r.error().text();
      EXPECT_EQ(bad->status, c.status);
    }
  }
  // The client's reader takes a single limit, for the head. This head has 124 bytes against 64.
  ResponseHeadReader big(64);
  auto [r, rest] =
      read_in_pieces(big, "HTTP/1.1 101 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(std::get<WsError::BadHttp>(r.error().kind).status, 431);
}

// What follows the head is already WebSocket data, here a text frame holding "hi". It may arrive
// in the same read as the head, so it has to be left over for the frame reader; a lost byte would
// put the framing out of step.
TEST(WsHandshake, ResponseReaderStopsAtTheHead) {
  const std::string wire =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi";
  for (std::size_t step : {std::size_t{1}, wire.size()}) {
    ResponseHeadReader reader(1024);
    auto [ok, rest] = read_in_pieces(reader, wire, step);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_EQ(rest, "\x81\x02hi");
    ResponseHead head = reader.take();
    EXPECT_EQ(head.status, 101);
    EXPECT_EQ(head.reason, "Switching Protocols");
  }
  // A refusal's body is left unread.
  ResponseHeadReader refusal(1024);
  auto [ok, rest] =
      read_in_pieces(refusal, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope", 1000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(refusal.take().status, 401);
  // Content-Length does not make this reader wait for or consume a body: it is done at the blank
  // line, though the large step delivered all the bytes at once.
  EXPECT_EQ(rest, "nope");
}

}  // namespace
}  // namespace parlanx::net::ws
