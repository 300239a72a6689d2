#include "fabric/datapath/header_mac.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "crypto/ct/ct.h"
#include "fabric/datapath/link_labels.h"
#include "fabric/proto/codec.h"
#include "fabric/proto/same_name.h"

namespace parlanx::fabric::datapath {

namespace {

// The input is sized first and written through a pointer: one resize of the buffer rather
// than a capacity check per byte.
constexpr std::size_t kU32Len = 4;
constexpr std::size_t kU64Len = 8;

std::uint8_t* put_u8(std::uint8_t* p, std::uint8_t v) {
  *p = v;
  return p + 1;
}
std::uint8_t* put_u32(std::uint8_t* p, std::uint32_t v) {
  for (std::size_t i = 0; i < kU32Len; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + kU32Len;
}
std::uint8_t* put_u64(std::uint8_t* p, std::uint64_t v) {
  for (std::size_t i = 0; i < kU64Len; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + kU64Len;
}
std::uint8_t* put_bytes(std::uint8_t* p, std::string_view s) {
  p = put_u32(p, static_cast<std::uint32_t>(s.size()));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}
std::uint8_t* put_opt_u64(std::uint8_t* p, const std::optional<std::uint64_t>& v) {
  p = put_u8(p, v ? 1 : 0);
  return v ? put_u64(p, *v) : p;
}

std::size_t name_len(const std::optional<proto::Name>& name) {
  if (!name) return 1;
  std::size_t n = 1 + 1 + 1;  // present, encoded part flag, string part flag
  if (name->name) n += 3 * kU64Len + 1 + (name->name->name_id ? 2 * kU64Len : 0);
  if (const auto& s = name->str_name) {
    n += 3 * kU32Len + s->str_component_0.size() + s->str_component_1.size() +
         s->str_component_2.size();
  }
  return n;
}

std::uint8_t* put_name(std::uint8_t* p, const std::optional<proto::Name>& name) {
  if (!name) return put_u8(p, 0);
  p = put_u8(p, 1);
  if (const auto& e = name->name) {
    p = put_u8(p, 1);
    p = put_u64(p, e->component_0);
    p = put_u64(p, e->component_1);
    p = put_u64(p, e->component_2);
    p = put_u8(p, e->name_id ? 1 : 0);
    if (e->name_id) {
      p = put_u64(p, e->name_id->id_0);
      p = put_u64(p, e->name_id->id_1);
    }
  } else {
    p = put_u8(p, 0);
  }
  if (const auto& s = name->str_name) {
    p = put_u8(p, 1);
    p = put_bytes(p, s->str_component_0);
    p = put_bytes(p, s->str_component_1);
    p = put_bytes(p, s->str_component_2);
  } else {
    p = put_u8(p, 0);
  }
  return p;
}

// Grows `out` by `len` bytes and returns where they start.
std::uint8_t* grow(std::vector<std::uint8_t>& out, std::size_t len) {
  const std::size_t at = out.size();
  out.resize(at + len);
  return out.data() + at;
}

// The input is the prefix (domain label and link id) then the tail (the header's fields): a
// SharedMacInput encodes the tail once for the signatures of one header on many links.
std::size_t prefix_room(std::string_view link_id) {
  return kHeaderMacDomain.size() + 1 + kU32Len + link_id.size();
}

// names_len is the length of the encoding of the header's two names, the tail's first part.
std::size_t names_len(const proto::KovaHeader& header) {
  return name_len(header.source) + name_len(header.destination);
}

std::uint8_t* put_names(std::uint8_t* p, const proto::KovaHeader& header) {
  return put_name(put_name(p, header.source), header.destination);
}

// rest_room is the most bytes the tail takes after the names: absent hints and error take fewer.
std::size_t rest_room(const proto::KovaHeader& header) {
  return kU32Len + header.identity.size() + kU32Len + (1 + kU64Len) * 2 + 2 + kU32Len;
}

// tail_room is the most bytes the tail of `header` takes.
std::size_t tail_room(const proto::KovaHeader& header) {
  return names_len(header) + rest_room(header);
}

std::size_t input_room(const proto::KovaHeader& header, std::string_view link_id) {
  return prefix_room(link_id) + tail_room(header);
}

// The names of the last header whose MAC input this thread wrote, and their encoding: the
// headers of a stream carry the same names one after another, and comparing them costs less
// than encoding them. Names are sent in the clear with every header: nothing to wipe.
struct KeptNames {
  std::optional<proto::Name> source;
  std::optional<proto::Name> destination;
  std::vector<std::uint8_t> bytes;
  bool valid = false;
};

// names_of is the encoding of the header's names, from the thread's kept names when they are
// the header's, else written afresh and kept.
std::span<const std::uint8_t> names_of(const proto::KovaHeader& header) {
  thread_local KeptNames kept;
  if (!kept.valid || !proto::same_name(kept.source, header.source) ||
      !proto::same_name(kept.destination, header.destination)) {
    kept.valid = false;
    kept.bytes.resize(names_len(header));
    put_names(kept.bytes.data(), header);
    kept.source = header.source;
    kept.destination = header.destination;
    kept.valid = true;
  }
  return kept.bytes;
}

// write_prefix writes the prefix at `p`, which has prefix_room bytes, and returns its end.
std::uint8_t* write_prefix(std::uint8_t* p, std::string_view link_id) {
  std::memcpy(p, kHeaderMacDomain.data(), kHeaderMacDomain.size());
  p = put_u8(p + kHeaderMacDomain.size(), 0);
  return put_bytes(p, link_id);
}

// write_rest writes the tail after the names at `p`, which has rest_room bytes, and returns the
// end of what it wrote.
std::uint8_t* write_rest(std::uint8_t* p, const proto::KovaHeader& header) {
  p = put_bytes(p, header.identity);
  p = put_u32(p, header.fanout);
  p = put_opt_u64(p, header.recv_from);
  p = put_opt_u64(p, header.forward_to);
  p = put_u8(p, header.error ? 1 : 0);
  if (header.error) p = put_u8(p, *header.error ? 1 : 0);
  return put_u32(p, header.ttl);
}

// write_tail writes the tail at `p`, which has tail_room bytes, and returns the end of what it
// wrote: the names encoded here, not taken from the kept ones.
std::uint8_t* write_tail(std::uint8_t* p, const proto::KovaHeader& header) {
  return write_rest(put_names(p, header), header);
}

// write_input writes the header MAC input at `p`, which has input_room bytes, and returns the
// end of what it wrote.
std::uint8_t* write_input(std::uint8_t* p, const proto::KovaHeader& header,
                          std::string_view link_id) {
  return write_tail(write_prefix(p, link_id), header);
}

// tail_into writes the tail into `out` (resized to fit), its names from the thread's kept
// ones, and returns its length.
std::size_t tail_into(std::vector<std::uint8_t>& out, std::size_t at,
                      const proto::KovaHeader& header) {
  const std::span<const std::uint8_t> names = names_of(header);
  const std::size_t room = at + names.size() + rest_room(header);
  if (out.size() < room) out.resize(room);
  std::memcpy(out.data() + at, names.data(), names.size());
  std::uint8_t* const end = write_rest(out.data() + at + names.size(), header);
  return static_cast<std::size_t>(end - (out.data() + at));
}

// The input buffer of this thread, reused by every sign and verify on it. It holds no identity
// between uses: a use whose input holds one (a bearer credential) wipes the bytes it wrote; the
// rest of an input (names, counts, the link id) is sent in the clear with every header anyway.
std::vector<std::uint8_t>& thread_buffer() {
  thread_local std::vector<std::uint8_t> buf;
  return buf;
}

// The innermost SharedMacInput alive on this thread.
thread_local SharedMacInput* t_shared_input = nullptr;

// shared_input_of is the innermost SharedMacInput of `header` itself on this thread, if any.
SharedMacInput* shared_input_of(const proto::KovaHeader& header) {
  SharedMacInput* shared = t_shared_input;
  return shared && &shared->header() == &header ? shared : nullptr;
}

std::array<std::uint8_t, kHeaderMacTagLen> compute(const LinkMacKey& key,
                                                   const proto::KovaHeader& header,
                                                   std::string_view link_id) {
  if (SharedMacInput* shared = shared_input_of(header)) {
    // The shared input is signed where it is kept, and wiped when the sharing ends.
    const std::span<const std::uint8_t> input = shared->input(link_id);
#ifndef NDEBUG
    std::vector<std::uint8_t> fresh(input_room(header, link_id));
    fresh.resize(
        static_cast<std::size_t>(write_input(fresh.data(), header, link_id) - fresh.data()));
    assert(std::equal(fresh.begin(), fresh.end(), input.begin(), input.end()) &&
           "a header changed while its MAC input was shared");
    if (!header.identity.empty()) crypto::ct::secure_wipe(fresh.data(), fresh.size());
#endif
    return key.mac(input);
  }
  // Written in place, in room the buffer keeps: it grows only for a larger input than any
  // before, so that a steady stream neither clears nor fills it before each write.
  auto& buf = thread_buffer();
  const std::size_t prefix = prefix_room(link_id);
  const std::size_t tail = tail_into(buf, prefix, header);
  write_prefix(buf.data(), link_id);
  const std::size_t len = prefix + tail;
  auto tag = key.mac(std::span<const std::uint8_t>(buf.data(), len));
  if (!header.identity.empty()) crypto::ct::secure_wipe(buf.data(), len);
  return tag;
}

HeaderMacError err(HeaderMacError::Kind k) {
  return HeaderMacError{std::move(k)};
}

}  // namespace

SharedMacInput::SharedMacInput(const proto::KovaHeader& header)
    : header_(&header), outer_(t_shared_input) {
  t_shared_input = this;
}

SharedMacInput::~SharedMacInput() {
  assert(t_shared_input == this && "shared MAC inputs end in the order they began");
  t_shared_input = outer_;
  // The header may be gone (moved to its last target): the tail says whether it holds an
  // identity by its being encoded with one.
  if (encoded_ && wipe_) crypto::ct::secure_wipe(bytes_.data(), bytes_.size());
}

std::span<const std::uint8_t> SharedMacInput::input(std::string_view link_id) {
  // Room for the prefixes of link ids of common lengths; a longer one moves the tail once.
  constexpr std::size_t kLeadRoom = 64;
  const std::size_t prefix = prefix_room(link_id);
  if (!encoded_) {
    lead_ = std::max(prefix, kLeadRoom);
    bytes_.resize(lead_ + tail_into(bytes_, lead_, *header_));
    wipe_ = !header_->identity.empty();
    encoded_ = true;
  } else if (prefix > lead_) {
    // Moved into fresh room: the room let go holds no identity.
    const std::size_t tail = bytes_.size() - lead_;
    std::vector<std::uint8_t> moved(prefix + tail);
    std::memcpy(moved.data() + prefix, bytes_.data() + lead_, tail);
    if (wipe_) crypto::ct::secure_wipe(bytes_.data(), bytes_.size());
    bytes_.swap(moved);
    lead_ = prefix;
  }
  std::uint8_t* const start = bytes_.data() + (lead_ - prefix);
  write_prefix(start, link_id);
  return {start, bytes_.size() - (lead_ - prefix)};
}

void encode_name_for_mac(std::vector<std::uint8_t>& out, const std::optional<proto::Name>& name) {
  std::uint8_t* p = grow(out, name_len(name));
  p = put_name(p, name);
  assert(p == out.data() + out.size());
}

void encode_header_mac_input(std::vector<std::uint8_t>& out, const proto::KovaHeader& header,
                             std::string_view link_id) {
  const std::size_t room = input_room(header, link_id);
  std::uint8_t* const start = grow(out, room);
  std::uint8_t* const end = write_input(start, header, link_id);
  assert(end <= start + room);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

static_assert(kHeaderMacTagLen <= proto::MacTag::kInline, "a link's tag is held in place");

void set_header_mac(const LinkMacKey& key, proto::KovaHeader& header, std::string_view link_id) {
  // The tag is not part of its own input: an earlier one is replaced, in its own storage.
  const auto tag = compute(key, header, link_id);
  if (header.header_mac) {
    header.header_mac->assign(tag);
  } else {
    header.header_mac.emplace(tag);
  }
}

MacResult<void> sign_header_mac(const LinkMacKey& key, proto::KovaHeader& header,
                                std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(err(HeaderMacError::EmptyLinkId{}));
  set_header_mac(key, header, link_id);
  return {};
}

MacResult<void> check_header_mac(const LinkMacKey& key, const proto::KovaHeader& header,
                                 std::string_view link_id, std::span<const std::uint8_t> tag) {
  auto expected = compute(key, header, link_id);
  if (tag.size() != expected.size() || !crypto::ct::ct_equal(expected, tag))
    return std::unexpected(err(HeaderMacError::VerificationFailed{}));
  return {};
}

MacResult<void> verify_header_mac(const LinkMacKey& key, const proto::KovaHeader& header,
                                  std::string_view link_id) {
  if (link_id.empty()) return std::unexpected(err(HeaderMacError::EmptyLinkId{}));
  if (!header.header_mac) return std::unexpected(err(HeaderMacError::MissingTag{}));
  if (header.header_mac->size() != kHeaderMacTagLen)
    return std::unexpected(err(HeaderMacError::InvalidTagLength{}));
  return check_header_mac(key, header, link_id, header.header_mac->view());
}

}  // namespace parlanx::fabric::datapath
