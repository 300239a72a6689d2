#pragma once
// The dispatch of a coordination agent that is an adapter on this machine (a profile adapter or
// a generic-stdio child).
#include <memory>

#include "adapters/tool_adapter.h"
#include "korvo_mas/agents.h"

namespace parlanx::cli::coordinate {

/// dispatch_to_local_adapter runs the message's payload, which must be valid UTF-8, as one
/// execute request on `adapter`, and replies with the answer as payload (unchanged, even when
/// empty) and the message's id and epoch. A payload that is not UTF-8 fails before the adapter
/// is asked; an adapter failure gives the adapter error's display text.
korvo_mas::DispatchResult dispatch_to_local_adapter(adapters::ToolAdapter& adapter,
                                                    korvo_mas::DispatchMessage message);

/// local_dispatch wraps dispatch_to_local_adapter into an agent's dispatch; the adapter lives as
/// long as the dispatch.
std::shared_ptr<korvo_mas::Dispatch> local_dispatch(std::shared_ptr<adapters::ToolAdapter> adapter);

}  // namespace parlanx::cli::coordinate
