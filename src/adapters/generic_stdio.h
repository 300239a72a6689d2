#pragma once
// GenericStdio: the ToolAdapter for any program that speaks the line protocol on its standard
// input and output. The child is started once, when the adapter is built, and kept for the
// adapter's life; each operation writes one compact JSON request line and reads one JSON
// response line:
//   {"cmd":"snapshot"}            -> {"ok":true,"data":<packet>}
//   {"cmd":"inject","context":{}} -> {"ok":true}
//   {"cmd":"execute","prompt":""} -> {"ok":true,"data":"reply"}
// and {"ok":false,"error":"why"} on failure. The child's standard error is ours.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "adapters/tool_adapter.h"
#include "common/json/value.h"
#include "platform/line_child.h"

namespace parlanx::adapters {

/// The longest response line accepted, its line feed included.
inline constexpr std::size_t kMaxResponseLineBytes = 65536;

/// One request of the line protocol.
struct AdapterRequest {
  struct Snapshot {};
  struct Inject {
    const ContextPacket* context;  // borrowed for the exchange
  };
  struct Execute {
    std::string_view prompt;
  };
  std::variant<Snapshot, Inject, Execute> kind;

  /// to_line is the compact JSON text of the request (without its line feed).
  std::string to_line() const;
};

/// One response of the line protocol.
struct StdioResponse {
  bool ok = false;
  common::json::Value data;  // null when absent
  std::optional<std::string> error;
  bool operator==(const StdioResponse&) const = default;
};
const common::json::RecordSpec<StdioResponse>& json_spec(common::json::Tag<StdioResponse>);

class GenericStdio final : public ToolAdapter {
 public:
  /// spawn starts `program` with `args` (a bare name is found on PATH), its standard input and
  /// output on pipes and its standard error inherited. Nothing is exchanged yet. A program that
  /// cannot be started gives an Io error.
  static AdapterResult<std::unique_ptr<GenericStdio>> spawn(std::string name, std::string program,
                                                            std::vector<std::string> args);

  /// Closes the child's standard input (a child that follows the protocol then ends); the child
  /// is neither killed nor waited for.
  ~GenericStdio() override = default;

  const std::string& name() const override { return name_; }
  AdapterResult<ContextPacket> snapshot() override;
  AdapterResult<void> inject(const ContextPacket& packet) override;
  AdapterResult<std::string> execute(std::string_view prompt) override;
  /// The key is ignored: the same request as execute().
  AdapterResult<std::string> execute_in_session(std::string_view session_key,
                                                std::string_view prompt) override;
  void cleanup() override {}

  /// exchange is one round trip: the request line written, one response line read and parsed.
  /// Exchanges are serialised; a response always belongs to the request just written.
  AdapterResult<StdioResponse> exchange(const AdapterRequest& request);

  /// pid of the child, for tests and logs.
  std::uint32_t pid() const;

  /// terminate kills the child at once, from any thread: an exchange under way ends with an
  /// error, and so do the later ones. For an owner that stops waiting for a run, which would
  /// otherwise hold its thread until the child answers.
  void terminate();

 private:
  GenericStdio(std::string name, platform::LineChild child);

  std::string name_;
  std::mutex io_mutex_;
  platform::LineChild child_;        // guarded by io_mutex_
  platform::ProcessHandle process_;  // the child's, for terminate without the lock
};

/// parse_response reads one response line (surrounding white space allowed).
AdapterResult<StdioResponse> parse_response(std::string_view line);

}  // namespace parlanx::adapters
