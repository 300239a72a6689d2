#pragma once
// Ctrl-C: SIGINT and SIGTERM as the request to stop a long-running command.
#include "platform/error.h"

namespace parlanx::platform {

/// install_interrupt_handler routes SIGINT and SIGTERM to an internal pipe instead of ending the
/// process, once per process (later calls return the same descriptor). The descriptor becomes
/// readable when one arrives, for event loops that watch it; each signal is one byte holding its
/// number.
PlatformResult<int> install_interrupt_handler();

/// wait_for_interrupt installs the handler if needed, then blocks until SIGINT or SIGTERM
/// arrives and returns its number. One thread waits at a time; a signal that arrived before the
/// call (after the handler was installed) is returned at once.
PlatformResult<int> wait_for_interrupt();

}  // namespace parlanx::platform
