// The A2A channel over the fabric, without a node: the access policy answers before anything
// reaches the fabric, and close sends nothing.
#include "korvo_a2a/fabric/channel_builder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "a2a/proto/a2a.pb.h"
#include "fabric/service/bindings.h"
#include "rt/runtime.h"
#include "rt/spawn.h"

namespace parlanx::korvo_a2a::fabric {
namespace {

namespace asio = boost::asio;
namespace kova = ::parlanx::fabric;

// Builds a real service and app but never connects a node, so a test passes only if its answer
// comes from the channel itself.
class ChannelBuilderTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body but not TearDown, which is why TearDown checks
  // service_ for null.
  void SetUp() override {
    auto service = kova::service::create_bindings_service("korvo-a2a-channel-builder-test");
    ASSERT_TRUE(service.has_value()) << service.error().text();
    service_ = *service;
    const kova::auth::identity::SharedSecret secret{
        "caller", "a shared secret of the channel builder test, long enough"};
    auto app = kova::service::BindingsApp::create(
        service_, kova::proto::Name::from_strings("vexmar", "korvo", "caller"), secret, secret);
    ASSERT_TRUE(app.has_value()) << app.error().text();
    app_ = *app;
  }
  // The app was created from the service, so this fixture gives up its reference before the
  // service shuts down.
  void TearDown() override {
    app_.reset();
    if (service_) {
      EXPECT_TRUE(service_->shutdown().has_value());
    }
  }

  A2AChannel channel(A2aCallContext context) {
    return A2AChannelBuilder{app_->app(),
                             kova::proto::Name::from_strings("vexmar", "korvo", "peer"),
                             std::nullopt, std::move(context), std::make_shared<RequireDidPolicy>()}
        .build();
  }

  // Declared before bindings_, which is built from it, and therefore destroyed after it. Both
  // exist before SetUp creates the service.
  rt::Runtime runtime_{1};
  kova::service::BindingsRuntime bindings_{runtime_};
  std::shared_ptr<kova::service::BindingsService> service_;
  std::shared_ptr<kova::service::BindingsApp> app_;
};

TEST_F(ChannelBuilderTest, ThePolicyAnswersBeforeTheFabric) {
  asio::io_context io;
  // The channel is passed by value into the coroutine, whose frame keeps it alive until the send
  // has finished. The authenticated flag is true, so the missing DID alone causes the refusal.
  auto refused =
      rt::block_on(io, [](A2AChannel ch) -> asio::awaitable<A2aResult<pb::SendMessageResponse>> {
        pb::SendMessageRequest request;
        request.mutable_message()->add_parts()->set_text("hello");
        auto sending = ch.send_message(request, {{"A2A-Version", "1.0"}});
        co_return co_await std::move(sending);
      }(channel(A2aCallContext{"caller", "s-1", std::nullopt, true})));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "KORVO auth error: not authorized");
  EXPECT_EQ(refused.error().code(), A2aError::kInternal);

  // Admitted, close ends at once: no node is connected, so any traffic would fail.
  auto closed = rt::block_on(io, [](A2AChannel ch) -> asio::awaitable<A2aResult<void>> {
    // Here the context has a DID, so the policy lets the close through and success cannot be a
    // refusal in disguise.
    auto closing = ch.close();
    co_return co_await std::move(closing);
  }(channel(A2aCallContext{"caller", "s-1", "did:key:z6MkCaller", true})));
  EXPECT_TRUE(closed.has_value()) << closed.error().text();
}

}  // namespace
}  // namespace parlanx::korvo_a2a::fabric
