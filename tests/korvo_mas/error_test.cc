#include "korvo_mas/error.h"

#include <gtest/gtest.h>

#include <string>

namespace parlanx::korvo_mas {
namespace {

// An error of a layer that korvo_mas does not know.
struct RemoteFailure {
  int code = 0;
  std::string text() const { return "remote failure " + std::to_string(code); }
};

TEST(DispatchError, ShowsItsCauseAndKeepsIt) {
  const DispatchError message = common::MessageError{"invalid utf-8 sequence from index 2"};
  const DispatchError adapter =
      DispatchError::Adapter{adapters::AdapterError::subprocess("exit 3")};
  const DispatchError delivery = DispatchError::Delivery{DeliveryCause(RemoteFailure{7})};
  EXPECT_EQ(message.text(), "invalid utf-8 sequence from index 2");
  EXPECT_EQ(adapter.text(), adapters::AdapterError::subprocess("exit 3").text());
  EXPECT_EQ(delivery.text(), "remote failure 7");

  ASSERT_NE(adapter.get<DispatchError::Adapter>(), nullptr);
  EXPECT_TRUE(adapter.get<DispatchError::Adapter>()->cause.is_subprocess());
  EXPECT_EQ(adapter.get<DispatchError::Delivery>(), nullptr);

  // The delivery's cause comes back by its own type only.
  const auto& cause = delivery.get<DispatchError::Delivery>()->cause;
  ASSERT_NE(cause.get<RemoteFailure>(), nullptr);
  EXPECT_EQ(cause.get<RemoteFailure>()->code, 7);
  EXPECT_EQ(cause.get<common::MessageError>(), nullptr);
  // A copy shares the cause.
  const DispatchError copy = delivery;
  EXPECT_EQ(copy.get<DispatchError::Delivery>()->cause.get<RemoteFailure>(),
            cause.get<RemoteFailure>());
}

}  // namespace
}  // namespace parlanx::korvo_mas
