// OpenChannel over our gRPC server and client on loopback, with a fake message processor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fabric/datapath/dataplane_service.h"
#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"
#include "net/connector.h"
#include "net/tcp.h"
#include "net_test_util.h"

namespace parlanx::fabric::datapath {
namespace {

namespace asio = boost::asio;
using namespace proto;
using net::grpc::Code;
using net::grpc::Status;

using net::testing::IoThread;

// Echoes every message back with the peer's metadata "x-node" added; forwards a status item
// from the incoming stream as the call's status (or, with `end_on_failure`, ends its responses
// there, as the message processor drops a link); refuses every call while `refuse` is set.
// With `queue_budget` set, it reads each call's requests from a budgeted queue of that many
// bytes, which the server fills, as a link does.
class EchoProcessor : public DataPlaneService {
 public:
  asio::awaitable<std::expected<rt::Receiver<ChannelItem>, Status>> open_channel(
      OpenChannelRequest request) override {
    ++calls;
    if (refuse)
      co_return std::unexpected(
          Status::with(Code::Unavailable, "error processing stream: refused"));
    auto [tx, rx] = rt::bounded_channel<ChannelItem>(kChannelSlots);
    if (keep_abort) {
      std::lock_guard lock(abort_mu);
      abort = request.abort;
      held_open.emplace(tx);
    }
    auto ex = co_await asio::this_coro::executor;
    if (request.queued) {
      asio::co_spawn(ex, echo_queued(std::move(request.queued), std::move(tx)), asio::detached);
      co_return std::move(rx);
    }
    asio::co_spawn(ex, echo(std::move(request.incoming), std::move(tx), end_on_failure.load()),
                   asio::detached);
    co_return std::move(rx);
  }
  std::optional<std::pair<InboundWriter, std::unique_ptr<LinkInbound>>> inbound_queue() override {
    const std::size_t budget = queue_budget.load();
    if (budget == 0) return std::nullopt;
    LinkLimits limits;
    limits.inbound_byte_budget = budget;
    return make_inbound_queue(8, limits);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> refuse{false};
  std::atomic<bool> end_on_failure{false};
  std::atomic<std::size_t> queue_budget{0};
  // With keep_abort: what ends the last call opened, as the message processor drops a link;
  // its response stream is held open beside the echo, which ends with the requests.
  std::atomic<bool> keep_abort{false};
  std::mutex abort_mu;
  std::optional<rt::CancellationToken> abort;
  std::optional<rt::Sender<ChannelItem>> held_open;

 private:
  static asio::awaitable<void> echo_queued(std::unique_ptr<LinkInbound> in,
                                           rt::Sender<ChannelItem> out) {
    while (auto item = co_await in->next()) {
      ChannelItem answer = std::unexpected(Status::with(Code::Ok));
      if (item->has_value()) {
        (*item)->insert_metadata("x-echo", "1");
        answer = std::move(**item);
      } else {
        answer = std::unexpected(item->error().status);
      }
      if (!co_await out.send(std::move(answer))) co_return;
    }
  }

  static asio::awaitable<void> echo(rt::Receiver<ChannelItem> in, rt::Sender<ChannelItem> out,
                                    bool end_on_failure) {
    for (;;) {
      auto item = co_await in.recv();
      if (!item) co_return;  // the client finished: end the response stream (status OK)
      if (!item->has_value() && end_on_failure) co_return;
      if (item->has_value()) (*item)->insert_metadata("x-echo", "1");
      ChannelItem answer = std::move(*item);
      if (!co_await out.send(std::move(answer))) co_return;
    }
  }
};

// Answers each RegisterNodeRequest with an accepting RegisterNodeResponse.
class RegisteringController : public ControllerService {
 public:
  asio::awaitable<std::expected<rt::Receiver<ControlItem>, Status>> open_control_channel(
      OpenControlChannelRequest request) override {
    auto [tx, rx] = rt::bounded_channel<ControlItem>(kChannelSlots);
    asio::co_spawn(co_await asio::this_coro::executor,
                   answer(std::move(request.incoming), std::move(tx)), asio::detached);
    co_return std::move(rx);
  }

 private:
  static asio::awaitable<void> answer(rt::Receiver<ControlItem> in, rt::Sender<ControlItem> out) {
    while (auto item = co_await in.recv()) {
      if (!item->has_value()) co_return;
      if (!std::holds_alternative<control::RegisterNodeRequest>((*item)->payload)) continue;
      control::ControlMessage reply{
          "reply-1", control::RegisterNodeResponse{(*item)->message_id, true, {}, {}}};
      ControlItem answer = std::move(reply);
      if (!co_await out.send(std::move(answer))) co_return;
    }
  }
};

class DataPlaneServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<net::grpc::Router>();
    DataPlaneServiceServer(processor_).add_to(*router);
    ControllerServiceServer(std::make_shared<RegisteringController>()).add_to(*router);
    server_ = std::make_unique<net::grpc::Server>(router, net::grpc::ServerOptions{},
                                                  io_.io().get_executor());
    auto listener = net::bind_listener(io_.io().get_executor(), "127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error().text();
    listener_.emplace(std::move(*listener));
    port_ = listener_->local_endpoint().port();
    serving_ = asio::co_spawn(io_.io(), server_->serve(*listener_, net::AcceptOptions{}),
                              asio::use_future);
  }
  void TearDown() override {
    io_.run([this]() -> asio::awaitable<void> {
      boost::system::error_code ec;
      listener_->close(ec);
      co_return;
    }());
    serving_.wait();
    io_.run(server_->shutdown(std::chrono::seconds(5)));
  }

  net::grpc::Channel connect() {
    // The echo answers a message of the server's largest size with a slightly larger one.
    net::grpc::ChannelOptions options;
    options.max_receive_message = 8 * 1024 * 1024;
    auto ch =
        io_.run(net::grpc::Channel::connect(net::make_tcp_connector(io_.io().get_executor()),
                                            "http://127.0.0.1:" + std::to_string(port_), options));
    EXPECT_TRUE(ch.has_value());
    return ch ? *std::move(ch) : net::grpc::Channel{};
  }

  // Sends raw gRPC messages on `path` and collects the answers and the status.
  std::pair<std::vector<std::string>, Status> raw_call(std::string path,
                                                       std::vector<std::string> sends,
                                                       net::grpc::CallOptions options = {}) {
    auto ch = connect();
    return io_.run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, Status>> {
      auto call = co_await ch.start(path, options);
      if (!call) co_return std::pair{std::vector<std::string>{}, call.error()};
      for (const auto& s : sends) co_await call->write(s);
      co_await call->writes_done();
      std::vector<std::string> got;
      while (auto m = co_await call->read()) got.push_back(*m);
      Status st = co_await call->finish();
      co_return std::pair{got, st};
    }());
  }

  IoThread io_;
  rt::JoinSet pumps_{io_.io().get_executor()};  // the pumps of the calls the test opens
  std::shared_ptr<EchoProcessor> processor_ = std::make_shared<EchoProcessor>();
  std::unique_ptr<net::grpc::Server> server_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::uint16_t port_ = 0;
  std::future<std::error_code> serving_;
};

Message sample(std::uint32_t id) {
  MessageBuilder b;
  b.source(Name::from_strings("org", "ns", "a"))
      .destination(Name::from_strings("org", "ns", "b"))
      .session_message_type(SessionMessageType::Msg)
      .message_id(id)
      .application_payload("text", {1, 2, 3});
  return b.build_publish().value();
}

// The status with which open_channel failed, or nullopt when it opened the channel.
asio::awaitable<std::optional<Status>> open_status(DataPlaneServiceClient& client,
                                                   rt::JoinSet& pumps) {
  auto [tx, rx] = rt::bounded_channel<Message>(1);
  auto opening = client.open_channel(std::move(rx), pumps);
  auto r = co_await std::move(opening);
  if (r) co_return std::nullopt;
  co_return r.error();
}

std::string wire(const Message& m) {
  Bytes b = encode_to_bytes(m);
  return std::string(b.begin(), b.end());
}

TEST_F(DataPlaneServiceTest, ClientAndServerExchangeMessages) {
  DataPlaneServiceClient client(connect());
  auto result =
      io_.run([&]() -> asio::awaitable<std::pair<std::vector<Message>, std::optional<Status>>> {
        auto [tx, rx] = rt::bounded_channel<Message>(8);
        auto opening = client.open_channel(std::move(rx), pumps_);
        auto response = co_await std::move(opening);
        if (!response) co_return std::pair{std::vector<Message>{}, response.error()};
        for (std::uint32_t i = 1; i <= 3; ++i) {
          Message m = sample(i);  // a named operand: g++ 12 mishandles temporaries across co_await
          (void)co_await tx.send(std::move(m));
        }
        { auto end = std::move(tx); }  // our stream ends; the echo then ends its own
        std::vector<Message> got;
        std::optional<Status> status;
        while (auto item = co_await response->incoming.recv()) {
          if (item->has_value()) {
            got.push_back(**item);
          } else {
            status = item->error();
          }
        }
        co_return std::pair{got, status};
      }());
  auto& [got, status] = result;
  EXPECT_FALSE(status.has_value()) << status->message;
  ASSERT_EQ(got.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].get_message_id(), i + 1);
    EXPECT_TRUE(got[i].contains_metadata("x-echo"));
  }
}

// Both writers of a call, the client's request stream and the server's response stream, write
// each message as its own encoding, in order, with the names each keeps for the stream carried
// right from one message to the next. Payload sizes run from none to 70 KB, in small steps
// around 4 KiB, and the messages go out queued (taken at once) and one at a time (each waited
// for).
TEST_F(DataPlaneServiceTest, EveryMessageIsWrittenAsItsOwnEncodingInOrder) {
  std::vector<std::size_t> sizes{0, 100, 6000, 100, 70000, 3};
  for (std::size_t n = 3990; n <= 4130; n += 5) sizes.push_back(n);
  for (bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued before the call" : "sent one at a time");
    DataPlaneServiceClient client(connect());
    std::vector<Message> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      MessageBuilder b;
      b.source(Name::from_strings("org", "ns", "a"))
          .destination(Name::from_strings("org", "ns", i % 3 == 0 ? "c" : "b"))
          .session_message_type(SessionMessageType::Msg)
          .message_id(static_cast<std::uint32_t>(i + 1))
          .application_payload("text", Bytes(sizes[i], static_cast<std::uint8_t>(i)));
      sent.push_back(b.build_publish().value());
    }
    auto result =
        io_.run([&]() -> asio::awaitable<std::pair<std::vector<Message>, std::optional<Status>>> {
          auto [tx, rx] = rt::bounded_channel<Message>(sizes.size());
          if (queued) {
            for (const auto& m : sent) EXPECT_TRUE(tx.try_send(Message(m)));
          }
          auto opening = client.open_channel(std::move(rx), pumps_);
          auto response = co_await std::move(opening);
          if (!response) co_return std::pair{std::vector<Message>{}, response.error()};
          std::vector<Message> got;
          std::optional<Status> status;
          for (std::size_t i = 0; !queued && i < sent.size(); ++i) {
            Message m = sent[i];
            (void)co_await tx.send(std::move(m));
            auto item = co_await response->incoming.recv();  // its echo, before the next goes
            if (item && item->has_value()) got.push_back(**std::move(item));
          }
          { auto end = std::move(tx); }
          while (auto item = co_await response->incoming.recv()) {
            if (item->has_value())
              got.push_back(**item);
            else
              status = item->error();
          }
          co_return std::pair{got, status};
        }());
    auto& [got, status] = result;
    EXPECT_FALSE(status.has_value()) << status->message;
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE("payload of " + std::to_string(sizes[i]) + " bytes");
      Message echoed = sent[i];
      echoed.insert_metadata("x-echo", "1");
      EXPECT_EQ(wire(got[i]), wire(echoed));
    }
  }
}

// open_channel_on hands each response of a call started on the OpenChannel path straight to a
// link's budgeted queue, in order, within its byte budget (here one message at a time); the
// end of the call ends the queue, with the call's status as its last item when it failed.
TEST_F(DataPlaneServiceTest, OpenChannelOnFillsTheLinksQueue) {
  net::grpc::Channel ch = connect();
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "echoed");
    processor_->refuse = refused;
    auto result =
        io_.run([&]() -> asio::awaitable<std::pair<std::vector<Message>, std::optional<Status>>> {
          auto starting = ch.start(std::string(kOpenChannelPath));
          auto call = co_await std::move(starting);
          if (!call) co_return std::pair{std::vector<Message>{}, call.error()};
          auto [tx, rx] = rt::bounded_channel<Message>(8);
          LinkLimits limits;
          limits.inbound_byte_budget = 1;  // one message at a time
          auto [writer, inbound] = make_inbound_queue(8, limits);
          DataPlaneServiceClient::open_channel_on(*std::move(call), std::move(rx),
                                                  std::move(writer), pumps_);
          for (std::uint32_t i = 1; i <= 3 && !refused; ++i) {
            Message m = sample(i);
            (void)co_await tx.send(std::move(m));
          }
          { auto end = std::move(tx); }
          std::vector<Message> got;
          std::optional<Status> status;
          while (auto item = co_await inbound->next()) {
            if (item->has_value())
              got.push_back(**item);
            else
              status = item->error().status;
          }
          co_await pumps_.join();
          co_return std::pair{got, status};
        }());
    auto& [got, status] = result;
    if (refused) {
      EXPECT_TRUE(got.empty());
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->code, Code::Unavailable);
      EXPECT_EQ(status->message, "error processing stream: refused");
      continue;
    }
    EXPECT_FALSE(status.has_value()) << status->message;
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].get_message_id(), i + 1);
      EXPECT_TRUE(got[i].contains_metadata("x-echo"));
    }
  }
}

// The pumps of a call are tasks of their owner: they end with the call, and an owner that
// stops them mid-stream ends the call, after which none of them runs.
TEST_F(DataPlaneServiceTest, TheCallsPumpsEndWithItOrWhenTheirOwnerStopsThem) {
  DataPlaneServiceClient client(connect());
  for (bool stopped_by_owner : {false, true}) {
    SCOPED_TRACE(stopped_by_owner ? "owner" : "call end");
    auto ended = io_.run([&]() -> asio::awaitable<bool> {
      auto [tx, rx] = rt::bounded_channel<Message>(8);
      auto opening = client.open_channel(std::move(rx), pumps_);
      auto response = co_await std::move(opening);
      if (!response) co_return false;
      Message m = sample(1);
      (void)co_await tx.send(std::move(m));
      auto echoed = co_await response->incoming.recv();  // mid-stream now
      if (!echoed || !echoed->has_value()) co_return false;
      if (stopped_by_owner) {
        pumps_.abort_all();
      } else {
        auto end = std::move(tx);
      }
      while (co_await response->incoming.recv()) {
      }
      co_await pumps_.join();
      co_return true;
    }());
    EXPECT_TRUE(ended);
    EXPECT_EQ(pumps_.size(), 0u);
  }
}

TEST_F(DataPlaneServiceTest, OtherMethodsOfTheServiceAreUnimplemented) {
  auto [got, status] = raw_call("/dataplane.proto.v1.DataPlaneService/Other", {wire(sample(1))});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(status.code, Code::Unimplemented);
  EXPECT_EQ(processor_->calls.load(), 0);
}

TEST_F(DataPlaneServiceTest, RefusedChannelEndsTheCallWithItsStatus) {
  processor_->refuse = true;
  auto [got, status] = raw_call(std::string(kOpenChannelPath), {});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(status.code, Code::Unavailable);
  EXPECT_EQ(status.message, "error processing stream: refused");

  // Our client sees it as the only item of the response stream.
  DataPlaneServiceClient client(connect());
  auto r = io_.run([&]() -> asio::awaitable<std::optional<Status>> {
    auto [tx, rx] = rt::bounded_channel<Message>(1);
    auto opening = client.open_channel(std::move(rx), pumps_);
    auto response = co_await std::move(opening);
    if (!response) co_return response.error();
    auto item = co_await response->incoming.recv();
    if (!item || item->has_value()) co_return std::nullopt;
    co_return item->error();
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, Code::Unavailable);
  EXPECT_EQ(r->message, "error processing stream: refused");
}

TEST_F(DataPlaneServiceTest, UndecodableMessageReachesTheProcessorAsInternal) {
  // A valid message, then bytes that are no Message: the echo forwards the status item.
  auto [got, status] = raw_call(std::string(kOpenChannelPath), {wire(sample(1)), "\x0f"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(status.code, Code::Internal);
  EXPECT_EQ(status.message, "failed to decode Protobuf message: invalid wire type value: 7");
}

// An implementation that gives a budgeted queue has each request put into it by the server:
// in order, within the budget (here one message at a time), and a request that does not decode
// as its last item, with the status the call then ends with.
TEST_F(DataPlaneServiceTest, TheServerFillsTheQueueTheImplementationGives) {
  processor_->queue_budget = 1;
  {
    auto [got, status] = raw_call(std::string(kOpenChannelPath),
                                  {wire(sample(1)), wire(sample(2)), wire(sample(3))});
    EXPECT_TRUE(status.ok()) << status.message;
    ASSERT_EQ(got.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto m = decode<Message>(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(got[i].data()), got[i].size()));
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->get_message_id(), i + 1);
      EXPECT_TRUE(m->contains_metadata("x-echo"));
    }
  }
  auto [got, status] = raw_call(std::string(kOpenChannelPath), {wire(sample(1)), "\x0f"});
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(status.code, Code::Internal);
  EXPECT_EQ(status.message, "failed to decode Protobuf message: invalid wire type value: 7");
}

TEST_F(DataPlaneServiceTest, CompressedRequestsAreRefused) {
  net::grpc::CallOptions options;
  options.metadata.emplace_back("grpc-encoding", "gzip");
  auto [got, status] = raw_call(std::string(kOpenChannelPath), {wire(sample(1))}, options);
  EXPECT_EQ(status.code, Code::Unimplemented);
  EXPECT_EQ(status.message, "Content is compressed with `gzip` which isn't supported");

  // An unknown method is answered as unimplemented, not with the compression text.
  auto [other, unknown] =
      raw_call("/dataplane.proto.v1.DataPlaneService/Other", {wire(sample(1))}, options);
  EXPECT_EQ(unknown.code, Code::Unimplemented);
  EXPECT_EQ(unknown.message, "");
  EXPECT_EQ(processor_->calls.load(), 0);
}

TEST_F(DataPlaneServiceTest, ReceiveLimitIsFourMebibytes) {
  // A message of exactly 4,194,304 encoded bytes passes; one byte more ends with OutOfRange.
  auto of_size = [](std::size_t total) {
    Message m;
    m.message_type = Publish{};
    Bytes blob(total - 16);
    std::get<Publish>(m.message_type).msg = ApplicationPayload{"", blob}.as_content();
    while (encoded_len(m) > total)
      blob.pop_back(),
          std::get<Publish>(m.message_type).msg = ApplicationPayload{"", blob}.as_content();
    while (encoded_len(m) < total)
      blob.push_back(0),
          std::get<Publish>(m.message_type).msg = ApplicationPayload{"", blob}.as_content();
    return wire(m);
  };
  std::string exact = of_size(4194304);
  ASSERT_EQ(exact.size(), 4194304u);
  auto [got, ok] = raw_call(std::string(kOpenChannelPath), {exact});
  EXPECT_EQ(ok.code, Code::Ok) << ok.message;
  EXPECT_EQ(got.size(), 1u);

  std::string over = of_size(4194305);
  ASSERT_EQ(over.size(), 4194305u);
  auto [none, too_big] = raw_call(std::string(kOpenChannelPath), {over});
  EXPECT_EQ(too_big.code, Code::OutOfRange);
  EXPECT_EQ(too_big.message,
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
            "bytes");
}

TEST_F(DataPlaneServiceTest, TheImplementationsAbortEndsTheCallAsUnavailable) {
  // The client has ended its requests but goes on reading, and the implementation keeps its
  // response stream open: its abort alone ends the call, whether it reads the requests from a
  // queue of its own or from the incoming channel.
  processor_->keep_abort = true;
  for (const std::size_t budget : {std::size_t{0}, std::size_t{64 * 1024}}) {
    SCOPED_TRACE(budget == 0 ? "incoming channel" : "queue");
    processor_->queue_budget = budget;
    auto ch = connect();
    const Status status = io_.run([&]() -> asio::awaitable<Status> {
      auto call = co_await ch.start(std::string(kOpenChannelPath));
      if (!call) co_return call.error();
      co_await call->write(wire(sample(1)));
      auto echoed = co_await call->read();  // the implementation serves the call
      if (!echoed) co_return Status::with(Code::Unknown, "no echo");
      co_await call->writes_done();
      {
        std::lock_guard lock(processor_->abort_mu);
        processor_->abort->cancel();
      }
      while (co_await call->read()) {
      }
      co_return co_await call->finish();
    }());
    EXPECT_EQ(status.code, Code::Unavailable);
    EXPECT_EQ(status.message, "stream closed by the data plane");
  }
}

TEST_F(DataPlaneServiceTest, AFailedRequestStreamEndsTheCallWithItsStatus) {
  // The processor ends its responses when the request stream fails; the call still ends with
  // the failure's status, never with OK.
  processor_->end_on_failure = true;
  const std::string over(4194306, '\0');  // a message past the limit
  const struct {
    const char* name;
    std::vector<std::string> sends;
    Code code;
    std::string_view message;
  } kCases[] = {
      {"over the size limit",
       {over},
       Code::OutOfRange,
       "Error, decoded message length too large: found 4194306 bytes, the limit is: 4194304 "
       "bytes"},
      {"undecodable",
       {wire(sample(1)), "\x0f"},
       Code::Internal,
       "failed to decode Protobuf message: invalid wire type value: 7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [got, status] = raw_call(std::string(kOpenChannelPath), c.sends);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
  }
}

TEST_F(DataPlaneServiceTest, ControlChannelRegistration) {
  ControllerServiceClient client(connect());
  auto reply = io_.run([&]() -> asio::awaitable<std::optional<control::ControlMessage>> {
    auto [tx, rx] = rt::bounded_channel<control::ControlMessage>(4);
    auto opening = client.open_control_channel(std::move(rx), pumps_);
    auto response = co_await std::move(opening);
    if (!response) co_return std::nullopt;
    control::ControlMessage request{"req-1", control::RegisterNodeRequest{"node-a"}};
    (void)co_await tx.send(std::move(request));
    auto item = co_await response->incoming.recv();
    if (!item || !item->has_value()) co_return std::nullopt;
    co_return **item;
  }());
  ASSERT_TRUE(reply.has_value());
  const auto& r = std::get<control::RegisterNodeResponse>(reply->payload);
  EXPECT_EQ(r.original_message_id, "req-1");
  EXPECT_TRUE(r.success);

  auto [got, status] = raw_call("/controller.proto.v1.ControllerService/Other", {});
  EXPECT_EQ(status.code, Code::Unimplemented);
}

TEST(DataPlaneServiceClient, ChannelNotReady) {
  DataPlaneServiceClient client{net::grpc::Channel{}};
  IoThread io;
  rt::JoinSet pumps(io.io().get_executor());
  auto r = io.run(open_status(client, pumps));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->code, Code::Unknown);
  EXPECT_EQ(r->message.rfind("Service was not ready: ", 0), 0u);
}

}  // namespace
}  // namespace parlanx::fabric::datapath
