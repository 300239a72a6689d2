#pragma once
// FileWatcher: watches files for changes of their content and runs its owner's reload once per
// change, one at a time, on a watch task of its own.
//
// Each file is watched through its parent directory. A write of the file's data is reloaded
// every time; any other event in that directory (a name renamed into it or created there)
// reloads the file when what its path leads to has changed: the file at the end of its links,
// and that file's identity, size and modification time. So a file replaced by renaming another
// over it (editors, configuration tools, our own atomic writers) is seen, and so is a path that
// goes through a link that is swapped, as Kubernetes updates a mounted Secret, ConfigMap or
// projected token: the visible file links to `..data/<name>`, and an update renames a new
// `..data` link, to a new folder, over the old one. A reload that fails is logged and the watch
// goes on: the next change is reloaded again.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "fabric/auth/error.h"

namespace parlanx::rt {
class JoinSet;
}

namespace parlanx::fabric::auth {

class FileWatcher {
 public:
  /// Reload is called on the watch task with the path of the changed file, as it was added.
  /// It returns the text of its failure, if any; a failure changes nothing and is logged.
  using Reload = std::function<std::expected<void, std::string>(const std::string& path)>;

  /// make creates the watcher and starts its watch task on `ex`; nothing is watched until
  /// add_file. Fails when the operating system's watcher cannot be created.
  static std::expected<std::unique_ptr<FileWatcher>, WatchError> make(
      boost::asio::any_io_executor ex, Reload reload);

  /// Stops the watch task (it may still be ending when this returns: stop() waits for it).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  /// add_file watches `path` (not recursively) through its parent directory, which must exist.
  /// Logs DEBUG "start watching file" on success.
  std::expected<void, WatchError> add_file(const std::string& path);

  /// stop cancels the watch task and waits until it has ended.
  boost::asio::awaitable<void> stop();

  struct State;

 private:
  FileWatcher(std::shared_ptr<State> state, std::unique_ptr<rt::JoinSet> tasks);
  std::shared_ptr<State> state_;
  std::unique_ptr<rt::JoinSet> tasks_;
};

}  // namespace parlanx::fabric::auth
