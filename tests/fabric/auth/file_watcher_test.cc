#include "fabric/auth/file_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "auth_test_util.h"
#include "log/capture.h"
#include "net_test_util.h"

namespace parlanx::fabric::auth {
namespace {

using net::testing::IoThread;
using net::testing::TempDir;
using testing::replace_by_rename;
using testing::wait_until;
using testing::write_in_place;

class FileWatcherTest : public ::testing::Test {
 protected:
  // A reload that records its paths and fails while `fail` is set.
  FileWatcher::Reload recorder() {
    return [this](const std::string& path) -> std::expected<void, std::string> {
      std::lock_guard lock(mutex_);
      paths_.push_back(path);
      if (fail_) return std::unexpected(std::string("cannot use it"));
      return {};
    };
  }
  std::size_t reloads() {
    std::lock_guard lock(mutex_);
    return paths_.size();
  }
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  TempDir dir_;
  IoThread io_;
  std::mutex mutex_;
  std::vector<std::string> paths_;
  std::atomic<bool> fail_ = false;
};

TEST_F(FileWatcherTest, ReloadsWritesAndRenamesOfTheWatchedFileOnly) {
  const auto file = dir_.path() / "token";
  write_in_place(file, "one");
  auto watcher = FileWatcher::make(io_.executor(), recorder());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->add_file(file.string()).has_value());

  write_in_place(dir_.path() / "other", "x");  // same directory, another file
  write_in_place(file, "two");
  ASSERT_TRUE(wait_until([&] { return reloads() >= 1; }));
  const auto after_write = reloads();

  // Replacement by rename: the new inode is seen because the directory is watched.
  replace_by_rename(file, "three");
  ASSERT_TRUE(wait_until([&] { return reloads() > after_write; }));
  for (const auto& p : paths()) EXPECT_EQ(p, file.string());
}

TEST_F(FileWatcherTest, FollowsAKubernetesVolumeWhoseDataLinkIsSwapped) {
  log::ScopedCapture capture;
  testing::KubeVolume volume(dir_.path(), {{"token", "k8s-1"}, {"ca.crt", "ca-1"}});
  std::mutex mutex;
  std::vector<std::string> read;  // what each reload found behind the path
  auto watcher = FileWatcher::make(
      io_.executor(), [&](const std::string& path) -> std::expected<void, std::string> {
        std::lock_guard lock(mutex);
        read.push_back(net::testing::read_file(path));
        return {};
      });
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->add_file(volume.path("token").string()).has_value());
  auto reads = [&] {
    std::lock_guard lock(mutex);
    return read;
  };

  volume.update({{"token", "k8s-2"}, {"ca.crt", "ca-1"}});
  ASSERT_TRUE(wait_until([&] { return !reads().empty(); }));
  // Once per swap: a later one is reloaded after it, with nothing in between.
  volume.update({{"token", "k8s-3"}, {"ca.crt", "ca-2"}});
  ASSERT_TRUE(wait_until([&] { return reads().size() >= 2; }));
  EXPECT_EQ(reads(), (std::vector<std::string>{"k8s-2", "k8s-3"}));
  EXPECT_EQ(capture.count(log::Level::Error, "watch error"), 0u);  // the old folders went quietly
  EXPECT_EQ(capture.count(log::Level::Error, "failed to reload watched file"), 0u);
}

TEST_F(FileWatcherTest, AFailedReloadIsLoggedAndTheNextChangeIsReloadedAgain) {
  log::ScopedCapture capture;
  const auto file = dir_.path() / "key.pem";
  write_in_place(file, "old");
  auto watcher = FileWatcher::make(io_.executor(), recorder());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->add_file(file.string()).has_value());

  fail_ = true;
  write_in_place(file, "half");
  ASSERT_TRUE(wait_until(
      [&] { return capture.count(log::Level::Error, "failed to reload watched file") >= 1; }));
  auto failed = capture.find("failed to reload watched file");
  EXPECT_EQ(failed->field("error"), "cannot use it");
  EXPECT_EQ(failed->field("file_name"), file.string());
  EXPECT_EQ(failed->target, "kova_auth::file_watcher");

  fail_ = false;
  const auto before = reloads();
  replace_by_rename(file, "whole");
  EXPECT_TRUE(wait_until([&] { return reloads() > before; }));
}

TEST_F(FileWatcherTest, StoppingOrDroppingEndsTheWatch) {
  log::ScopedCapture capture;
  const auto file = dir_.path() / "token";
  write_in_place(file, "one");
  auto watcher = FileWatcher::make(io_.executor(), recorder());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE((*watcher)->add_file(file.string()).has_value());
  EXPECT_TRUE(
      wait_until([&] { return capture.count(log::Level::Debug, "starting new watcher") == 1; }));
  EXPECT_EQ(capture.count(log::Level::Debug, "start watching file"), 1u);

  io_.run((*watcher)->stop());
  EXPECT_EQ(capture.count(log::Level::Debug, "cancellation token signaled, stop watcher"), 1u);
  write_in_place(file, "two");
  replace_by_rename(file, "three");

  // A second watcher, dropped while it waits.
  auto second = FileWatcher::make(io_.executor(), recorder());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE((*second)->add_file(file.string()).has_value());
  ASSERT_TRUE(
      wait_until([&] { return capture.count(log::Level::Debug, "starting new watcher") == 2; }));
  second->reset();
  EXPECT_TRUE(wait_until([&] {
    return capture.count(log::Level::Debug, "cancellation token signaled, stop watcher") == 2;
  }));
  // A live watcher of the same file marks when the write has been seen: a stopped watcher that
  // still reloaded would have done so by then, on the same thread.
  std::atomic<int> marks = 0;
  auto marker = FileWatcher::make(io_.executor(), [&](const std::string&) {
    ++marks;
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(marker.has_value());
  ASSERT_TRUE((*marker)->add_file(file.string()).has_value());
  write_in_place(file, "four");
  ASSERT_TRUE(wait_until([&] { return marks.load() > 0; }));
  EXPECT_EQ(reloads(), 0u);
  io_.run((*marker)->stop());
}

TEST_F(FileWatcherTest, AddingAFileInAMissingDirectoryFails) {
  auto watcher = FileWatcher::make(io_.executor(), recorder());
  ASSERT_TRUE(watcher.has_value());
  auto added = (*watcher)->add_file((dir_.path() / "nowhere" / "key.pem").string());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().text(), "watch error");
  EXPECT_EQ(added.error().context, "error adding file to the watcher");
  EXPECT_EQ(added.error().message, "No such file or directory");
}

}  // namespace
}  // namespace parlanx::fabric::auth
