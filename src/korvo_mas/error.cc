/*
 * Visits whichever case is held; every case needs a `cause` with `text()`.
 */
#include "korvo_mas/error.h"

namespace parlanx::korvo_mas {

std::string DispatchError::text() const {
  return std::visit([](const auto& k) { return k.cause.text(); }, kind);
}

}  // namespace parlanx::korvo_mas
