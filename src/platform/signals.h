#pragma once
// Ctrl-C: SIGINT and SIGTERM as the request to stop a long-running command.
#include "platform/error.h"

namespace parlanx::platform {

/// install_interrupt_handler routes SIGINT and SIGTERM to an internal pipe instead of ending the
/// process, once per process (later calls return the same descriptor). The descriptor becomes
/// readable when one arrives, for event loops that watch it; each signal is one byte holding its
/// number.
PlatformResult<int> install_interrupt_handler();

/// install_termination_handler makes SIGINT and SIGTERM end the process as they do by default,
/// after killing the process groups of the children started in groups of their own
/// (kill_process_groups), which a Ctrl-C at the terminal does not reach and which the end of
/// this process would leave running. A signal this process was started ignoring stays ignored;
/// install_interrupt_handler later takes both signals over.
PlatformResult<void> install_termination_handler();

/// wait_for_interrupt installs the handler if needed, then blocks until SIGINT or SIGTERM
/// arrives and returns its number. One thread waits at a time; a signal that arrived before the
/// call (after the handler was installed) is returned at once.
PlatformResult<int> wait_for_interrupt();

}  // namespace parlanx::platform
