#include "fabric/auth/file_watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "platform/error.h"
#include "platform/unique_fd.h"
#include "rt/cancellation.h"
#include "rt/join_set.h"
#include "rt/select.h"

namespace asio = boost::asio;

namespace parlanx::fabric::auth {

namespace {
constexpr std::string_view kWatcherTarget = "kova_auth::file_watcher";
// A change of content, and any name renamed into or created in the directory: a link that a
// watched path goes through may be what changed.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;

// What a watched path leads to: the file at the end of its links and that file's state. Two
// equal identities mean nothing that a reload would read has changed.
struct Identity {
  bool exists = false;
  std::string resolved;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

// identity_of resolves the path's links first and then looks at the file it found, not at the
// path again: a link swapped between the two steps must not pair the new name with the old file.
Identity identity_of(const std::string& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return {};
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return {};
  Identity id;
  id.exists = true;
  id.resolved = resolved.string();
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

const char* event_kind(std::uint32_t mask) {
  if (mask & IN_MODIFY) return "modify(data)";
  if (mask & IN_MOVED_TO) return "moved_to";
  return "create";
}
}  // namespace

struct FileWatcher::State {
  platform::UniqueFd fd;
  Reload reload;
  rt::CancellationToken token;

  struct File {
    std::string path;  // as added
    Identity seen;     // at the last reload, or when added
  };
  struct Dir {
    std::string path;
    std::map<std::string, File> files;  // by file name
  };
  std::mutex mutex;
  std::map<int, Dir> dirs;  // by watch descriptor

  struct Due {
    std::string path;
    std::string event;
  };
  // due gives the files of the directory of `wd` that an event named `name` asks to reload.
  // The file's own data changing is reloaded every time; any other event reloads a file only
  // when what its path leads to has changed: another file renamed over it, or a link on its way
  // swapped, as Kubernetes updates a mounted Secret, ConfigMap or projected token by renaming a
  // new `..data` link over the old one.
  std::vector<Due> due(int wd, std::string_view name, std::uint32_t mask) {
    std::vector<Due> out;
    std::lock_guard lock(mutex);
    auto d = dirs.find(wd);
    if (d == dirs.end()) return out;
    const std::string kind = event_kind(mask);
    for (auto& [file_name, f] : d->second.files) {
      const bool own = file_name == name;
      // A file made anew under the watched name is reloaded once its data is written; a link
      // made there is whole at once.
      if (own && (mask & IN_CREATE) && !is_link(f.path)) continue;
      Identity now = identity_of(f.path);
      if (own && (mask & IN_MODIFY)) {
        f.seen = std::move(now);
        out.push_back({f.path, kind + " " + f.path});
        continue;
      }
      if (now == f.seen) continue;
      const bool exists = now.exists;
      f.seen = std::move(now);
      if (!exists) continue;  // nothing to load until it is back
      std::string event = kind + " " + f.path;
      if (!own) event = kind + " " + d->second.path + "/" + std::string(name) + " (" + f.path + ")";
      out.push_back({f.path, std::move(event)});
    }
    return out;
  }
};

namespace {

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
    asio::posix::stream_descriptor& desc, std::span<char> buf) {
  auto [ec, n] = co_await desc.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
  co_return std::pair{ec, n};
}

// handle_events runs the reload for each qualifying event in one read's worth of events.
void handle_events(FileWatcher::State& st, const char* data, std::size_t len) {
  std::size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, data + off, sizeof ev);
    const char* name_ptr = data + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    if (ev.mask & IN_Q_OVERFLOW) {
      log::error(kWatcherTarget, "watch error",
                 {{"error", "event queue overflow: changes were lost"}});
      continue;
    }
    if (ev.mask & IN_IGNORED) {
      log::error(kWatcherTarget, "watch error", {{"error", "watched directory is gone"}});
      continue;
    }
    if (ev.len == 0 || !(ev.mask & (IN_MODIFY | IN_MOVED_TO | IN_CREATE))) continue;
    std::string_view name(name_ptr, ::strnlen(name_ptr, ev.len));
    for (auto& due : st.due(ev.wd, name, ev.mask)) {
      log::debug(kWatcherTarget, "detected event", {{"event", due.event}});
      if (auto r = st.reload(due.path); !r) {
        log::error(kWatcherTarget, "failed to reload watched file",
                   {{"file_name", due.path}, {"error", r.error()}});
      }
    }
  }
}

asio::awaitable<void> watch_task(std::shared_ptr<FileWatcher::State> st) {
  log::debug(kWatcherTarget, "starting new watcher");
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor desc(ex, st->fd.get());
  // The descriptor belongs to the state; the stream only borrows it.
  struct Borrow {
    asio::posix::stream_descriptor& d;
    ~Borrow() { d.release(); }
  } borrow{desc};
  alignas(inotify_event) std::array<char, 16 * 1024> buf;
  for (;;) {
    std::variant<rt::Cancelled, std::pair<boost::system::error_code, std::size_t>> ev;
    try {
      ev = co_await rt::select(st->token.cancelled(), read_some(desc, buf));
    } catch (const boost::system::system_error&) {
      // Dropping the watcher cancels the token and then aborts the task: either ends it.
      if (!st->token.is_cancelled()) throw;
      ev = rt::Cancelled{};
    }
    if (std::holds_alternative<rt::Cancelled>(ev)) {
      log::debug(kWatcherTarget, "cancellation token signaled, stop watcher");
      co_return;
    }
    auto [ec, n] = std::get<std::pair<boost::system::error_code, std::size_t>>(ev);
    if (ec) {
      if (ec == asio::error::operation_aborted) continue;
      // The descriptor is unusable: nothing more will arrive.
      log::error(kWatcherTarget, "watch error", {{"error", ec.message()}});
      log::debug(kWatcherTarget, "channel closed, stop watcher");
      co_return;
    }
    handle_events(*st, buf.data(), n);
  }
}

}  // namespace

std::expected<std::unique_ptr<FileWatcher>, WatchError> FileWatcher::make(asio::any_io_executor ex,
                                                                          Reload reload) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        WatchError{"error creating the watcher", {}, platform::os_message(errno)});
  }
  auto st = std::make_shared<State>();
  st->fd.reset(fd);
  st->reload = std::move(reload);
  auto tasks = std::make_unique<rt::JoinSet>(ex);
  tasks->spawn(watch_task(st), "file watcher");
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(st), std::move(tasks)));
}

FileWatcher::FileWatcher(std::shared_ptr<State> state, std::unique_ptr<rt::JoinSet> tasks)
    : state_(std::move(state)), tasks_(std::move(tasks)) {}

FileWatcher::~FileWatcher() {
  // The task sees the cancellation at its next wait; the join set's destructor aborts it too.
  state_->token.cancel();
}

std::expected<void, WatchError> FileWatcher::add_file(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(
        WatchError{"error adding file to the watcher", {path}, "not a file name"});
  }
  // The lock covers the call too, so an event for a new watch finds its entry.
  std::lock_guard lock(state_->mutex);
  int wd = ::inotify_add_watch(state_->fd.get(), dir.c_str(), kWatchMask);
  if (wd < 0) {
    return std::unexpected(
        WatchError{"error adding file to the watcher", {path}, platform::os_message(errno)});
  }
  auto& d = state_->dirs[wd];
  d.path = dir;
  d.files[name] = State::File{path, identity_of(path)};
  log::debug(kWatcherTarget, "start watching file", {{"file_name", path}});
  return {};
}

asio::awaitable<void> FileWatcher::stop() {
  state_->token.cancel();
  co_await tasks_->join();
}

}  // namespace parlanx::fabric::auth
