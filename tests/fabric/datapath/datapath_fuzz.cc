// Fuzz harness for what a datapath reads from its peers outside the message decoders: the
// peer's version text in a link negotiation, and the JSON error payload a local application
// gets back for a failed message. The first byte picks the target (even: version, odd:
// payload); the rest is the text. What either accepts must read back the same once written.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fabric/datapath/error_payload.h"
#include "fabric/datapath/semver.h"

using namespace parlanx::fabric::datapath;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ".") + id;
  return out;
}

void version(std::string_view text) {
  auto v = SemVer::parse(text);
  if (!v) {
    check(!v.error().empty());
    return;
  }
  std::string again =
      std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
  if (!v->pre.empty()) again += "-" + joined(v->pre);
  if (!v->build.empty()) again += "+" + joined(v->build);
  auto back = SemVer::parse(again);
  check(back && *back == *v);
}

void payload(std::string_view text) {
  auto p = ErrorPayload::from_json(text);
  if (!p) {
    check(!p.error().text().empty());
    return;
  }
  check(!p->text().empty());
  auto back = ErrorPayload::from_json(p->to_json());
  check(back && *back == *p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0)
    version(text);
  else
    payload(text);
  return 0;
}
