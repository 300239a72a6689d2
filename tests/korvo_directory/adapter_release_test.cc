// Shared adapters are released with their last holder, by the adapter's own rules: dropping a
// generic-stdio adapter closes its child's input and leaves the child to end by itself.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "adapters/generic_stdio.h"
#include "fixture.h"
#include "korvo_directory/local_registry.h"

namespace parlanx::korvo_directory {
namespace {

namespace fs = std::filesystem;

// Waits for a file the child writes; the bound only keeps a broken run from hanging.
bool wait_for_file(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(AdapterRelease, LastHolderClosesTheChildsInputWithoutEndingIt) {
  testing::TempDir tmp;
  const auto marker = tmp.path() / "eof";
  // The child notes the end of its input, then keeps running until it is killed.
  auto spawned = adapters::GenericStdio::spawn(
      "stdio", "/bin/sh",
      {"-c", "cat >/dev/null; echo eof > \"$0\"; exec sleep 30", marker.string()});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().text();
  const auto pid = (*spawned)->pid();
  std::shared_ptr<adapters::ToolAdapter> command(std::move(*spawned));
  auto closure = [held = command] { return held->name(); };  // a dispatch closure's handle
  EXPECT_EQ(command.use_count(), 2);

  command.reset();  // the command lets go; the closure still holds the adapter
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(closure(), "stdio");

  { auto last = std::move(closure); }  // the last holder ends: the adapter is destroyed
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_TRUE(pid_is_alive(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

}  // namespace
}  // namespace parlanx::korvo_directory
