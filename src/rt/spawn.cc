#include "rt/spawn.h"

#include <cstdio>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "log/log.h"

namespace parlanx::rt {

namespace {
constexpr std::string_view kLogTarget = "parlanx::rt";
}  // namespace

void report_task_failure(const std::string& what, std::exception_ptr error) {
  std::string reason;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) return;
    reason = e.what();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown exception";
  }
  // Through the log when it would be written; otherwise standard error, so that a failure is
  // never lost for want of a configured subscriber.
  if (log::enabled(log::Level::Error, kLogTarget)) {
    log::error(kLogTarget, "task failed", {{"task", what}, {"error", reason}});
  } else {
    std::fprintf(stderr, "task `%s` failed: %s\n", what.c_str(), reason.c_str());
  }
}

}  // namespace parlanx::rt
