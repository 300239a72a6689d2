// The fabric's tracing set-up: the formatter switches.
#include <gtest/gtest.h>

#include "fabric/service/tracing.h"

namespace parlanx::fabric::service {
namespace {

TEST(TracingSetup, FormatterSwitches) {
  TracingConfiguration config;
  const log::LineFormat defaults = tracing_line_format(config, true);
  EXPECT_TRUE(defaults.color);
  EXPECT_TRUE(defaults.thread_names) << "on by default";
  EXPECT_FALSE(defaults.thread_ids);
  EXPECT_TRUE(defaults.line_numbers);
  config.display_thread_names = false;
  config.display_thread_ids = true;
  const log::LineFormat switched = tracing_line_format(config, false);
  EXPECT_FALSE(switched.thread_names);
  EXPECT_TRUE(switched.thread_ids);
}

}  // namespace
}  // namespace parlanx::fabric::service
