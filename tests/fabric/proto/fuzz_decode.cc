// Fuzz harness (libFuzzer form) for the decoders of the fabric's messages: whatever the bytes,
// decoding, validation, the accessors that validation makes safe, the text forms and
// re-encoding must neither crash nor stop the process.
#include <cstddef>
#include <cstdint>

#include "exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  parlanx::fabric::proto::test_util::receive({data, size});
  return 0;
}
