#pragma once
// Secure random bytes drawn ahead, a few hundred at a time, for callers that take a few bytes
// very often (a nonce's reuse guard, an id): the system's generator costs as much for four bytes
// as for a few hundred.
#include <cstdint>
#include <span>

namespace parlanx::crypto::ct {

/// pooled_random_bytes fills `out` from the calling thread's pool of bytes drawn from the
/// system's secure generator, refilling it as it runs out. A byte is handed out once and wiped
/// from the pool as it goes; the rest are wiped when the thread ends. A forked child discards the
/// pool it inherits, so it never hands out bytes its parent drew; where that cannot be ensured,
/// every call draws from the generator itself. Aborts when the generator fails: nothing sound
/// can stand in for it.
void pooled_random_bytes(std::span<std::uint8_t> out);

}  // namespace parlanx::crypto::ct
