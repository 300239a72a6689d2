// Fuzz harness for the JSON reader: any input must give a value or an error with a place,
// never a crash, and what is read must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "records.h"

namespace {

using namespace parlanx::common;
using namespace parlanx::common::json;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void read_as(std::string_view text, const Value* parsed) {
  auto r = from_text<T>(text);
  if (!r) check(r.error().position.has_value() && !r.error().message.empty());
  if (parsed) {
    auto a = from_value<T>(*parsed, Flavor::Parsed);
    auto b = from_value<T>(*parsed, Flavor::Buffered);
    if (!a) check(!a.error().position.has_value());
    if (!b) check(!b.error().position.has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = parse(text);
  if (v) {
    // A value written out reads back to the same value.
    auto again = parse(write_compact(*v));
    check(again.has_value() && *again == *v);
  } else {
    check(v.error().position.has_value());
  }
  const Value* parsed = v ? &*v : nullptr;
  read_as<testing::CliProfile>(text, parsed);
  read_as<testing::ContextPacket>(text, parsed);
  read_as<testing::Response>(text, parsed);
  read_as<testing::LocalRecord>(text, parsed);
  read_as<testing::ClientConfig>(text, parsed);

  std::string lossy = text::from_utf8_lossy(text);
  check(text::is_valid_utf8(lossy));
  check(text::trim(text::trim(lossy)) == text::trim(lossy));
  check(text::floor_char_boundary(lossy, size / 2) <= size / 2);
  return 0;
}
