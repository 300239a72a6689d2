// The record guard deletes its listener's record on every way out, exactly once.
#include "korvo_directory/record_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fixture.h"
#include "platform/env.h"

namespace parlanx::korvo_directory {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

LocalAdapterRecord record(std::string name) {
  return {std::move(name),        "did:key:z6MkG", "127.0.0.1:1", "", korvo_a2a::A2aBinding::Grpc,
          platform::current_pid()};
}

TEST(LocalRecordGuard, RemovesTheRecordOnEveryWayOut) {
  TempDir tmp;
  fs::path path;
  {  // the normal end
    auto guard =
        LocalRecordGuard::from_registration(register_local_adapter(tmp.path(), record("a")));
    ASSERT_TRUE(guard.record_path().has_value());
    path = *guard.record_path();
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));

  // A listener that fails after writing its record (an error unwinding through it).
  try {
    auto guard =
        LocalRecordGuard::from_registration(register_local_adapter(tmp.path(), record("b")));
    path = *guard.record_path();
    throw std::runtime_error("bind failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(path));

  // Moving the guard hands over the deletion: it happens once, when the last owner ends.
  {
    auto first =
        LocalRecordGuard::from_registration(register_local_adapter(tmp.path(), record("c")));
    path = *first.record_path();
    LocalRecordGuard second = std::move(first);
    EXPECT_FALSE(first.record_path().has_value());
    { LocalRecordGuard dropped = std::move(first); }
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(LocalRecordGuard, FailedRegistrationReportsAndHoldsNothing) {
  TempDir tmp;
  ::testing::internal::CaptureStderr();
  {
    auto guard =
        LocalRecordGuard::from_registration(register_local_adapter(tmp.path(), record("a.b")));
    EXPECT_FALSE(guard.record_path().has_value());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[parlanx] local registry: unsafe agent name 'a.b'\n");
}

TEST(LocalRecordGuard, AlreadyRemovedRecordIsSilent) {
  TempDir tmp;
  ::testing::internal::CaptureStderr();
  {
    auto guard =
        LocalRecordGuard::from_registration(register_local_adapter(tmp.path(), record("a")));
    remove_local_record(*guard.record_path());
  }
  remove_local_record(tmp.path() / "never-1.json");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace parlanx::korvo_directory
