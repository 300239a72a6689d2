// The table-driven protobuf codec: encode, decode and encoded length over the field tables of
// schema.h. Encoding makes two passes: the first computes the length of every nested message
// once, in pre-order, into a size cache; the second writes into a buffer of exactly the total
// length, reading the nested lengths back in the same order.
#include "fabric/proto/codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "fabric/proto/same_name.h"
#include "fabric/proto/schema.h"
#include "fabric/proto/wire.h"

namespace parlanx::fabric::proto {
namespace detail {
namespace {

// ---- scalar traits ------------------------------------------------------------------------

template <class S>
struct Scalar;

template <>
struct Scalar<std::uint64_t> {
  static constexpr WireType kWire = WireType::Varint;
  static bool is_default(std::uint64_t v) { return v == 0; }
  static std::size_t size(std::uint64_t v) { return varint_len(v); }
  static std::uint8_t* write(std::uint8_t* p, std::uint64_t v) { return put_varint(p, v); }
  static void set(std::uint64_t& out, std::uint64_t raw) { out = raw; }
};

template <>
struct Scalar<std::uint32_t> {
  static constexpr WireType kWire = WireType::Varint;
  static bool is_default(std::uint32_t v) { return v == 0; }
  static std::size_t size(std::uint32_t v) { return varint_len(v); }
  static std::uint8_t* write(std::uint8_t* p, std::uint32_t v) { return put_varint(p, v); }
  static void set(std::uint32_t& out, std::uint64_t raw) {
    out = static_cast<std::uint32_t>(raw);  // a 32-bit field keeps the low 32 bits
  }
};

template <>
struct Scalar<bool> {
  static constexpr WireType kWire = WireType::Varint;
  static bool is_default(bool v) { return !v; }
  static std::size_t size(bool) { return 1; }
  static std::uint8_t* write(std::uint8_t* p, bool v) {
    *p++ = v ? 1 : 0;
    return p;
  }
  static void set(bool& out, std::uint64_t raw) { out = raw != 0; }
};

// int32 fields and enumerations: written sign-extended to 64 bits, read back as the low 32.
template <class E>
requires(std::is_same_v<E, std::int32_t> || std::is_enum_v<E>) struct Scalar<E> {
  static constexpr WireType kWire = WireType::Varint;
  static std::uint64_t wide(E v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
  }
  static bool is_default(E v) { return static_cast<std::int32_t>(v) == 0; }
  static std::size_t size(E v) { return varint_len(wide(v)); }
  static std::uint8_t* write(std::uint8_t* p, E v) { return put_varint(p, wide(v)); }
  static void set(E& out, std::uint64_t raw) {
    out = static_cast<E>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
  }
};

template <>
struct Scalar<double> {
  static constexpr WireType kWire = WireType::SixtyFourBit;
  static bool is_default(double v) { return v == 0.0 && !std::signbit(v); }
  static std::size_t size(double) { return 8; }
  static std::uint8_t* write(std::uint8_t* p, double v) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
    return p;
  }
};

template <>
struct Scalar<std::string> {
  static constexpr WireType kWire = WireType::LengthDelimited;
  static bool is_default(const std::string& v) { return v.empty(); }
  static std::size_t size(const std::string& v) { return varint_len(v.size()) + v.size(); }
  static std::uint8_t* write(std::uint8_t* p, const std::string& v) {
    p = put_varint(p, v.size());
    return put_bytes(p, v.data(), v.size());
  }
};

// Bytes fields, and a header's MAC tag.
template <class B>
requires(std::is_same_v<B, Bytes> || std::is_same_v<B, MacTag>) struct Scalar<B> {
  static constexpr WireType kWire = WireType::LengthDelimited;
  static bool is_default(const B& v) { return v.empty(); }
  static std::size_t size(const B& v) { return varint_len(v.size()) + v.size(); }
  static std::uint8_t* write(std::uint8_t* p, const B& v) {
    p = put_varint(p, v.size());
    return put_bytes(p, v.data(), v.size());
  }
};

// ---- encoding -----------------------------------------------------------------------------

// The lengths of nested records, in pre-order. The store's size is room: a measure counts the
// slots it uses, and grows the store only when it runs out, so that measuring is a store and an
// increment per record.
using SizeStore = std::vector<std::size_t>;

class SizeCache {
 public:
  explicit SizeCache(SizeStore& store, NameEncodings* names = nullptr)
      : store_(store), names_(names) {}
  /// slot reserves the next length and returns its index.
  [[gnu::always_inline]] std::size_t slot() {
    if (used_ == store_.size()) [[unlikely]]
      grow();
    return used_++;
  }
  std::size_t& operator[](std::size_t i) { return store_[i]; }
  /// The slots reserved so far; rewind gives back those reserved after `used`.
  std::size_t used() const { return used_; }
  void rewind(std::size_t used) { used_ = used; }
  const SizeStore& store() const { return store_; }
  NameEncodings* names() const { return names_; }

 private:
  [[gnu::noinline]] void grow() { store_.resize(std::max<std::size_t>(32, store_.size() * 2)); }
  SizeStore& store_;
  std::size_t used_ = 0;
  NameEncodings* names_;
};

// What the write reads back: the measured lengths and, when the measure used one, the name
// encodings it wrote from.
struct Sizes {
  Sizes(const SizeStore& s, const NameEncodings* n = nullptr) : store(s), names(n) {}
  std::size_t operator[](std::size_t i) const { return store[i]; }
  const SizeStore& store;
  const NameEncodings* names;
};

// The mark of a name measured without a kept encoding.
inline constexpr std::size_t kNotKept = ~std::size_t{0};

template <std::uint32_t N, WireType W>
constexpr std::size_t kKeyLen = varint_len(make_key(N, W));

template <std::uint32_t N, WireType W>
inline std::uint8_t* put_key(std::uint8_t* p) {
  return put_varint(p, make_key(N, W));
}

template <Record T>
std::size_t body_size(const T& m, SizeCache& c);
template <Record T>
std::uint8_t* write_body(const T& m, std::uint8_t* p, const Sizes& c, std::size_t& idx);

// nested_size reserves the record's slot before its descendants' (pre-order) and returns the
// length prefix plus the body.
std::size_t kept_name_size(const Name& m, SizeCache& c);
std::uint8_t* write_kept_name(const Name& m, std::uint8_t* p, const Sizes& c, std::size_t& idx);

std::size_t kept_header_size(const KovaHeader& m, SizeCache& c);
std::uint8_t* write_kept_header(const KovaHeader& m, std::uint8_t* p, const Sizes& c,
                                std::size_t& idx);

template <Record T>
std::size_t nested_size(const T& m, SizeCache& c) {
  if constexpr (std::is_same_v<T, Name>) {
    if (c.names()) return kept_name_size(m, c);
  }
  if constexpr (std::is_same_v<T, KovaHeader>) {
    if (c.names()) return kept_header_size(m, c);
  }
  const std::size_t slot = c.slot();
  std::size_t s = body_size(m, c);
  c[slot] = s;
  return varint_len(s) + s;
}

template <Record T>
std::uint8_t* write_nested(const T& m, std::uint8_t* p, const Sizes& c, std::size_t& idx) {
  if constexpr (std::is_same_v<T, Name>) {
    if (c.names) return write_kept_name(m, p, c, idx);
  }
  if constexpr (std::is_same_v<T, KovaHeader>) {
    if (c.names) return write_kept_header(m, p, c, idx);
  }
  p = put_varint(p, c[idx++]);
  return write_body(m, p, c, idx);
}

// A map entry is a nested record of its own: key as field 1, value as field 2, each left out
// when empty.
template <class K, class V>
std::size_t entry_size(const K& key, const V& val, SizeCache& c) {
  const std::size_t slot = c.slot();
  std::size_t s = 0;
  if (!key.empty()) s += 1 + Scalar<std::string>::size(key);
  if constexpr (Record<V>) {
    s += 1 + nested_size(val, c);
  } else {
    if (!val.empty()) s += 1 + Scalar<std::string>::size(val);
  }
  c[slot] = s;
  return varint_len(s) + s;
}

template <class K, class V>
std::uint8_t* write_entry(const K& key, const V& val, std::uint8_t* p, const Sizes& c,
                          std::size_t& idx) {
  p = put_varint(p, c[idx++]);
  if (!key.empty()) {
    p = put_key<1, WireType::LengthDelimited>(p);
    p = Scalar<std::string>::write(p, key);
  }
  if constexpr (Record<V>) {
    p = put_key<2, WireType::LengthDelimited>(p);
    p = write_nested(val, p, c, idx);
  } else if (!val.empty()) {
    p = put_key<2, WireType::LengthDelimited>(p);
    p = Scalar<std::string>::write(p, val);
  }
  return p;
}

// Size and write of one element that is present (a value of an optional, a list element or a
// oneof member): records nest, scalars are written even at their zero value.
template <std::uint32_t N, class E>
std::size_t present_size(const E& v, SizeCache& c) {
  if constexpr (Record<E>) {
    return kKeyLen<N, WireType::LengthDelimited> + nested_size(v, c);
  } else {
    return kKeyLen<N, Scalar<E>::kWire> + Scalar<E>::size(v);
  }
}

template <std::uint32_t N, class E>
std::uint8_t* write_present(const E& v, std::uint8_t* p, const Sizes& c, std::size_t& idx) {
  if constexpr (Record<E>) {
    p = put_key<N, WireType::LengthDelimited>(p);
    return write_nested(v, p, c, idx);
  } else {
    p = put_key<N, Scalar<E>::kWire>(p);
    return Scalar<E>::write(p, v);
  }
}

template <auto M, std::uint32_t N, class T>
std::size_t field_size(const T& m, const Field<M, N>&, SizeCache& c) {
  using V = MemberTypeT<M>;
  const V& v = m.*M;
  if constexpr (std::is_same_v<V, SharedContent>) {
    // A shared content's body is written from its encoding: nothing of it is measured.
    if (const Bytes* body = v.encoding())
      return kKeyLen<N, WireType::LengthDelimited> + Scalar<Bytes>::size(*body);
  }
  if constexpr (IsOptional<V>::value) {
    return v ? present_size<N>(*v, c) : 0;
  } else if constexpr (IsList<V>::value) {
    std::size_t s = 0;
    for (const auto& e : v) s += present_size<N>(e, c);
    return s;
  } else if constexpr (IsMap<V>::value) {
    std::size_t s = 0;
    for (const auto& [k, val] : v)
      s += kKeyLen<N, WireType::LengthDelimited> + entry_size(k, val, c);
    return s;
  } else {
    return Scalar<V>::is_default(v) ? 0 : present_size<N>(v, c);
  }
}

template <auto M, std::uint32_t N, class T>
std::uint8_t* field_write(const T& m, const Field<M, N>&, std::uint8_t* p, const Sizes& c,
                          std::size_t& idx) {
  using V = MemberTypeT<M>;
  const V& v = m.*M;
  if constexpr (std::is_same_v<V, SharedContent>) {
    if (const Bytes* body = v.encoding()) {
      p = put_key<N, WireType::LengthDelimited>(p);
      return Scalar<Bytes>::write(p, *body);
    }
  }
  if constexpr (IsOptional<V>::value) {
    if (v) p = write_present<N>(*v, p, c, idx);
  } else if constexpr (IsList<V>::value) {
    for (const auto& e : v) p = write_present<N>(e, p, c, idx);
  } else if constexpr (IsMap<V>::value) {
    for (const auto& [k, val] : v) {
      p = put_key<N, WireType::LengthDelimited>(p);
      p = write_entry(k, val, p, c, idx);
    }
  } else {
    if (!Scalar<V>::is_default(v)) p = write_present<N>(v, p, c, idx);
  }
  return p;
}

template <auto M, std::uint32_t... Ns, class T>
std::size_t field_size(const T& m, const Oneof<M, Ns...>&, SizeCache& c) {
  const auto& v = m.*M;
  std::size_t s = 0;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((v.index() == I + 1 ? (s = present_size<Oneof<M, Ns...>::numbers[I]>(std::get<I + 1>(v), c), 0)
                         : 0),
     ...);
  }
  (std::make_index_sequence<sizeof...(Ns)>{});
  return s;
}

template <auto M, std::uint32_t... Ns, class T>
std::uint8_t* field_write(const T& m, const Oneof<M, Ns...>&, std::uint8_t* p, const Sizes& c,
                          std::size_t& idx) {
  const auto& v = m.*M;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((v.index() == I + 1
          ? (p = write_present<Oneof<M, Ns...>::numbers[I]>(std::get<I + 1>(v), p, c, idx), 0)
          : 0),
     ...);
  }
  (std::make_index_sequence<sizeof...(Ns)>{});
  return p;
}

template <Record T>
std::size_t body_size(const T& m, SizeCache& c) {
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + field_size(m, f, c)); },
                    Schema<T>::fields);
}

template <Record T>
std::uint8_t* write_body(const T& m, std::uint8_t* p, const Sizes& c, std::size_t& idx) {
  std::apply([&](const auto&... f) { ((p = field_write(m, f, p, c, idx)), ...); },
             Schema<T>::fields);
  return p;
}

// adopt_boxes: a kept name equal to `m` but in a box of its own takes `m`'s, so that the next
// name decoded into that box is found equal by the box alone, not by its texts (a link reader
// gives every name it decodes again the box it decoded it into first).
void adopt_boxes(Name& kept, const Name& m) {
  if (!kept.str_name.shares(m.str_name)) kept.str_name = m.str_name;
}

// A name measured with name encodings takes two slots, its length and the index of the entry
// holding its bytes (kNotKept when every entry is held by this encoding: it is then measured
// and written as usual). A name not kept yet is encoded into an entry here, with slots of the
// cache it gives back at once.
std::size_t kept_name_size(const Name& m, SizeCache& c) {
  NameEncodings& names = *c.names();
  const std::size_t slot = c.slot();
  const std::size_t mark = c.slot();
  int at = names.find(m);
  if (at < 0) {
    at = names.claim();
    if (at < 0) {
      c[mark] = kNotKept;
      const std::size_t s = body_size(m, c);
      c[slot] = s;
      return varint_len(s) + s;
    }
    NameEncodings::Entry& e = names.at(at);
    const std::size_t first = c.used();
    const std::size_t len = body_size(m, c);
    e.bytes.resize(len);
    std::size_t idx = first;
    write_body(m, e.bytes.data(), Sizes(c.store()), idx);
    c.rewind(first);
    e.name = m;
    e.valid = true;
  }
  NameEncodings::Entry& e = names.at(at);
  adopt_boxes(e.name, m);
  e.held = true;
  c[mark] = static_cast<std::size_t>(at);
  const std::size_t s = e.bytes.size();
  c[slot] = s;
  return varint_len(s) + s;
}

std::uint8_t* write_kept_name(const Name& m, std::uint8_t* p, const Sizes& c, std::size_t& idx) {
  const std::size_t len = c[idx++];
  const std::size_t mark = c[idx++];
  p = put_varint(p, len);
  if (mark == kNotKept) return write_body(m, p, c, idx);
  if (len != 0) std::memcpy(p, c.names->at(static_cast<int>(mark)).bytes.data(), len);
  return p + len;
}

// A header's MAC field and the field after it, the last of its schema: a header without the
// latter is written as every field but the MAC, then the MAC.
using HeaderMacField =
    std::tuple_element_t<10, std::remove_cv_t<decltype(Schema<KovaHeader>::fields)>>;
using HeaderSigField =
    std::tuple_element_t<11, std::remove_cv_t<decltype(Schema<KovaHeader>::fields)>>;
static_assert(HeaderMacField::member == &KovaHeader::header_mac);
static_assert(HeaderSigField::member == &KovaHeader::e2e_header_sig &&
              std::tuple_size_v<std::remove_cv_t<decltype(Schema<KovaHeader>::fields)>> == 12);

// A header that may be kept: it carries no credential, and no field after its MAC.
bool keepable(const KovaHeader& h) {
  return h.identity.empty() && !h.e2e_header_sig;
}

// same_but_mac: every field of the two headers but the MAC is equal (the cheap ones first).
bool same_but_mac(const KovaHeader& a, const KovaHeader& b) {
  return a.fanout == b.fanout && a.ttl == b.ttl && a.recv_from == b.recv_from &&
         a.forward_to == b.forward_to && a.incoming_conn == b.incoming_conn && a.error == b.error &&
         same_name(a.source, b.source) && same_name(a.destination, b.destination) &&
         a.version == b.version && a.identity == b.identity && a.e2e_header_sig == b.e2e_header_sig;
}

// The mark of a header written from the kept header's bytes.
inline constexpr std::size_t kKeptHeader = 0;

// A header measured with name encodings takes two slots, its length and a mark: kKeptHeader when
// its body is the kept header's bytes followed by its own MAC field, kNotKept when it is measured
// and written as usual (a header never kept). A header that may be kept and differs from the one
// kept (but for the MAC) replaces it here: its body without the MAC is encoded into the entry,
// its names through the name encodings, with slots of the cache it gives back at once.
std::size_t kept_header_size(const KovaHeader& m, SizeCache& c) {
  NameEncodings& names = *c.names();
  const std::size_t slot = c.slot();
  const std::size_t mark = c.slot();
  if (!keepable(m)) {
    c[mark] = kNotKept;
    const std::size_t s = body_size(m, c);
    c[slot] = s;
    return varint_len(s) + s;
  }
  NameEncodings::HeaderEntry* kept = names.header();
  if (kept && same_but_mac(kept->header, m)) {
    if (kept->header.source) adopt_boxes(*kept->header.source, *m.source);
    if (kept->header.destination) adopt_boxes(*kept->header.destination, *m.destination);
  } else {
    NameEncodings::HeaderEntry& e = names.kept_header();
    e.header = m;
    e.header.header_mac.reset();
    const std::size_t first = c.used();
    const std::size_t len = body_size(e.header, c);
    e.bytes.resize(len);
    std::size_t idx = first;
    write_body(e.header, e.bytes.data(), Sizes(c.store(), &names), idx);
    c.rewind(first);
    kept = &e;
  }
  c[mark] = kKeptHeader;
  const std::size_t s = kept->bytes.size() + field_size(m, HeaderMacField{}, c);
  c[slot] = s;
  return varint_len(s) + s;
}

std::uint8_t* write_kept_header(const KovaHeader& m, std::uint8_t* p, const Sizes& c,
                                std::size_t& idx) {
  const std::size_t len = c[idx++];
  const std::size_t mark = c[idx++];
  p = put_varint(p, len);
  if (mark == kNotKept) return write_body(m, p, c, idx);
  const Bytes& kept = c.names->header()->bytes;
  p = put_bytes(p, kept.data(), kept.size());
  return field_write(m, HeaderMacField{}, p, c, idx);
}

// The room for lengths is kept per thread, so that encoding a message allocates only its output.
SizeStore& thread_store() {
  thread_local SizeStore store;
  return store;
}

// A message waiting in a queue has gone cold by the time its writer measures it. The parts it
// keeps on the heap (its names' strings, a MAC too long to be held in place) are asked for at once,
// so that their misses overlap one another and the reading of the message itself, instead of coming
// one after another as the measure meets them. Inlined always: a call to a function that only
// prefetches is dropped as one without effect.
[[gnu::always_inline]] inline void prefetch_name(const std::optional<Name>& name) {
  if (!name || !name->str_name) return;
  const auto* box = reinterpret_cast<const char*>(&*name->str_name);
  __builtin_prefetch(box);
  __builtin_prefetch(box + sizeof(StringName) - 1);
}

[[gnu::always_inline]] inline void prefetch_heap(const Message& m) {
  const auto* publish = std::get_if<Publish>(&m.message_type);
  if (!publish || !publish->header) return;
  const KovaHeader& h = *publish->header;
  prefetch_name(h.source);
  prefetch_name(h.destination);
  if (h.header_mac && h.header_mac->size() > MacTag::kInline)
    __builtin_prefetch(h.header_mac->data());
}

// ---- decoding -----------------------------------------------------------------------------

struct DecodeState {
  const std::uint8_t* end;  // end of the whole input
  DecodeError error;
  NameMemo* names = nullptr;  // names met unset are looked up here first

  // Failures are rare: their texts are built out of line, away from the decoding loops.
  [[gnu::noinline, gnu::cold]] bool fail(std::string description) {
    error.description = std::move(description);
    return false;
  }
  [[gnu::noinline, gnu::cold]] bool fail(const char* description) {
    error.description = description;
    return false;
  }
};

using Ptr = const std::uint8_t*;

[[gnu::noinline, gnu::cold]] bool bad_key(std::uint64_t key, DecodeState& st) {
  if (key > std::numeric_limits<std::uint32_t>::max())
    return st.fail("invalid key value: " + std::to_string(key));
  if ((key & 7) > 5) return st.fail("invalid wire type value: " + std::to_string(key & 7));
  return st.fail("invalid tag value: 0");
}

[[gnu::always_inline]] inline bool read_key(Ptr& p, Ptr limit, DecodeState& st,
                                            std::uint32_t& number, WireType& wt) {
  std::uint64_t key = 0;
  if (!read_varint(p, limit, key)) return st.fail("invalid varint");
  if (key > std::numeric_limits<std::uint32_t>::max() || (key & 7) > 5 || (key >> 3) == 0)
      [[unlikely]] {
    return bad_key(key, st);
  }
  number = static_cast<std::uint32_t>(key >> 3);
  wt = static_cast<WireType>(key & 7);
  return true;
}

[[gnu::noinline, gnu::cold]] bool wrong_wire(WireType got, WireType want, DecodeState& st) {
  return st.fail("invalid wire type: " + std::string(wire_type_name(got)) + " (expected " +
                 std::string(wire_type_name(want)) + ")");
}

[[gnu::always_inline]] inline bool expect_wire(WireType got, WireType want, DecodeState& st) {
  if (got == want) [[likely]]
    return true;
  return wrong_wire(got, want, st);
}

// advance checks a read of `len` bytes: beyond the input is "buffer underflow", beyond the
// enclosing message (but within the input) is "delimited length exceeded".
[[gnu::always_inline]] inline bool advance(Ptr& p, Ptr limit, std::uint64_t len, DecodeState& st,
                                           Ptr& start) {
  if (len > static_cast<std::uint64_t>(limit - p)) [[unlikely]] {
    if (len > static_cast<std::uint64_t>(st.end - p)) return st.fail("buffer underflow");
    return st.fail("delimited length exceeded");
  }
  start = p;
  p += len;
  return true;
}

[[gnu::always_inline]] inline bool read_delimited(Ptr& p, Ptr limit, DecodeState& st, Ptr& start,
                                                  Ptr& stop) {
  std::uint64_t len = 0;
  if (!read_varint(p, limit, len)) return st.fail("invalid varint");
  if (!advance(p, limit, len, st, start)) return false;
  stop = p;
  return true;
}

bool skip_field(WireType wt, std::uint32_t number, Ptr& p, Ptr limit, int depth, DecodeState& st) {
  Ptr start = nullptr;
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      if (!read_varint(p, limit, ignored)) return st.fail("invalid varint");
      return true;
    }
    case WireType::SixtyFourBit:
      return advance(p, limit, 8, st, start);
    case WireType::ThirtyTwoBit:
      return advance(p, limit, 4, st, start);
    case WireType::LengthDelimited: {
      Ptr stop = nullptr;
      return read_delimited(p, limit, st, start, stop);
    }
    case WireType::StartGroup: {
      // A group runs to the end-group key of the same number; each level of nesting spends one
      // level of the recursion budget.
      if (depth <= 0) return st.fail("recursion limit reached");
      for (;;) {
        std::uint32_t inner = 0;
        WireType iwt = WireType::Varint;
        if (!read_key(p, limit, st, inner, iwt)) return false;
        if (iwt == WireType::EndGroup) {
          if (inner != number) return st.fail("unexpected end group tag");
          return true;
        }
        if (!skip_field(iwt, inner, p, limit, depth - 1, st)) return false;
      }
    }
    case WireType::EndGroup:
      return st.fail("unexpected end group tag");
  }
  return st.fail("invalid wire type value: " + std::to_string(static_cast<int>(wt)));
}

template <Record T>
bool merge_body(T& m, Ptr& p, Ptr limit, int depth, DecodeState& st);

// Reads one length-delimited nested record into `m` (merging into what it holds). Inlined into
// its field: a publication nests four records deep, and the call cost as much as the checks.
template <Record T>
[[gnu::always_inline]] inline bool merge_nested(T& m, WireType wt, Ptr& p, Ptr limit, int depth,
                                                DecodeState& st) {
  if (!expect_wire(wt, WireType::LengthDelimited, st)) return false;
  if (depth <= 0) return st.fail("recursion limit reached");
  Ptr start = nullptr, stop = nullptr;
  if (!read_delimited(p, limit, st, start, stop)) return false;
  Ptr q = start;
  return merge_body(m, q, stop, depth - 1, st);
}

// A name or header field met unset, read through the decode's memo: the same checks and the
// same result as merge_nested into a value emplaced in `slot`, with the decode itself skipped
// when the memo holds its bytes (the value is then made as a copy of the one kept).
template <class V>
bool merge_remembered(V& slot, WireType wt, Ptr& p, Ptr limit, int depth, DecodeState& st) {
  using R = typename V::value_type;
  Ptr start = nullptr, stop = nullptr;
  if (!expect_wire(wt, WireType::LengthDelimited, st) ||
      (depth <= 0 && !st.fail("recursion limit reached")) ||
      !read_delimited(p, limit, st, start, stop)) {
    slot.emplace();  // a refused field is left set and empty, as merge_nested leaves it
    return false;
  }
  const std::span<const std::uint8_t> bytes(start, stop);
  const R* known = nullptr;
  std::span<const std::uint8_t> mac;
  if constexpr (std::is_same_v<R, Name>)
    known = st.names->find(bytes, depth);
  else
    known = st.names->find_header(bytes, depth, &mac);
  if (known) {
    R& value = slot.emplace(*known);
    if constexpr (!std::is_same_v<R, Name>) {
      if (!mac.empty()) value.header_mac.emplace(mac);
    }
    return true;
  }
  R& value = slot.emplace();
  Ptr q = start;
  if (!merge_body(value, q, stop, depth - 1, st)) return false;
  if constexpr (std::is_same_v<R, Name>)
    st.names->remember(bytes, depth, value);
  else
    st.names->remember_header(bytes, depth, value);
  return true;
}

// read_text reads one string occurrence as the bytes it spans, checked as UTF-8.
bool read_text(WireType wt, Ptr& p, Ptr limit, DecodeState& st, Ptr& start, Ptr& stop) {
  if (!expect_wire(wt, WireType::LengthDelimited, st)) return false;
  if (!read_delimited(p, limit, st, start, stop)) return false;
  if (!valid_utf8(start, static_cast<std::size_t>(stop - start)))
    return st.fail("invalid string value: data is not UTF-8 encoded");
  return true;
}

std::string_view text_of(Ptr start, Ptr stop) {
  return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(stop - start)};
}

// read_varint_scalar reads one occurrence of a varint scalar into `out`: inlined into the field
// loop, since records of small numbers (session headers) spend more on the call than the read.
template <class S>
[[gnu::always_inline]] inline bool read_varint_scalar(S& out, WireType wt, Ptr& p, Ptr limit,
                                                      DecodeState& st) {
  if (!expect_wire(wt, WireType::Varint, st)) return false;
  std::uint64_t raw = 0;
  if (!read_varint(p, limit, raw)) return st.fail("invalid varint");
  Scalar<S>::set(out, raw);
  return true;
}

// read_scalar replaces `out` with one occurrence of a scalar; on failure `out` is unchanged.
template <class S>
bool read_scalar(S& out, WireType wt, Ptr& p, Ptr limit, DecodeState& st) {
  if constexpr (std::is_same_v<S, std::string>) {
    Ptr start = nullptr, stop = nullptr;
    if (!read_text(wt, p, limit, st, start, stop)) return false;
    // Written in place (assign takes the general path that allows for overlapping input).
    const auto len = static_cast<std::size_t>(stop - start);
    out.clear();
    out.resize_and_overwrite(len, [start, len](char* to, std::size_t) {
      if (len != 0) std::memcpy(to, start, len);
      return len;
    });
    return true;
  } else if constexpr (std::is_same_v<S, Bytes> || std::is_same_v<S, MacTag>) {
    if (!expect_wire(wt, Scalar<S>::kWire, st)) return false;
    Ptr start = nullptr, stop = nullptr;
    if (!read_delimited(p, limit, st, start, stop)) return false;
    out.assign(start, stop);
    return true;
  } else if constexpr (std::is_same_v<S, double>) {
    if (!expect_wire(wt, Scalar<S>::kWire, st)) return false;
    Ptr start = nullptr;
    if (!advance(p, limit, 8, st, start)) return false;
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(start[i]) << (8 * i);
    out = std::bit_cast<double>(bits);
    return true;
  } else {
    return read_varint_scalar(out, wt, p, limit, st);
  }
}

// One occurrence of a value into `out`: records merge, scalars replace.
template <class E>
bool merge_value(E& out, WireType wt, Ptr& p, Ptr limit, int depth, DecodeState& st) {
  if constexpr (Record<E>) {
    return merge_nested(out, wt, p, limit, depth, st);
  } else {
    return read_scalar(out, wt, p, limit, st);
  }
}

// A text-to-text entry (message metadata): the key and the value are read as the bytes they
// span (the last occurrence of each wins) and built once, in the map's own node.
bool merge_text_entry(MetadataMap& map, Ptr start, Ptr stop, int depth, DecodeState& st) {
  std::string_view key, val;
  Ptr q = start;
  while (q < stop) {
    std::uint32_t number = 0;
    WireType ewt = WireType::Varint;
    if (!read_key(q, stop, st, number, ewt)) return false;
    Ptr from = nullptr, to = nullptr;
    if (number == 1 || number == 2) {
      if (!read_text(ewt, q, stop, st, from, to)) return false;
      (number == 1 ? key : val) = text_of(from, to);
    } else if (!skip_field(ewt, number, q, stop, depth - 1, st)) {
      return false;
    }
  }
  auto [it, inserted] =
      map.emplace(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple(val));
  if (!inserted) it->second.assign(val);
  return true;
}

template <class Map>
bool merge_entry(Map& map, WireType wt, Ptr& p, Ptr limit, int depth, DecodeState& st) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  if (!expect_wire(wt, WireType::LengthDelimited, st)) return false;
  if (depth <= 0) return st.fail("recursion limit reached");
  Ptr start = nullptr, stop = nullptr;
  if (!read_delimited(p, limit, st, start, stop)) return false;
  if constexpr (std::is_same_v<Map, MetadataMap>) {
    return merge_text_entry(map, start, stop, depth, st);
  } else {
    K key{};
    V val{};
    Ptr q = start;
    while (q < stop) {
      std::uint32_t number = 0;
      WireType ewt = WireType::Varint;
      if (!read_key(q, stop, st, number, ewt)) return false;
      bool ok;
      if (number == 1) {
        ok = read_scalar(key, ewt, q, stop, st);
      } else if (number == 2) {
        ok = merge_value(val, ewt, q, stop, depth - 1, st);
      } else {
        ok = skip_field(ewt, number, q, stop, depth - 1, st);
      }
      if (!ok) return false;
    }
    map.insert_or_assign(std::move(key), std::move(val));
    return true;
  }
}

template <auto M, std::uint32_t N, class T>
bool merge_field(T& m, const Field<M, N>&, WireType wt, std::uint32_t, Ptr& p, Ptr limit, int depth,
                 DecodeState& st) {
  using V = MemberTypeT<M>;
  V& v = m.*M;
  if constexpr (IsOptional<V>::value) {
    using E = typename V::value_type;
    if constexpr (Record<E>) {
      if constexpr (std::is_same_v<E, Name> || std::is_same_v<E, KovaHeader>) {
        if (!v && st.names) return merge_remembered(v, wt, p, limit, depth, st);
      }
      if (!v) v.emplace();
      return merge_nested(*v, wt, p, limit, depth, st);
    } else {
      // Read in place: read_scalar leaves its target unchanged when it fails.
      if (v) return read_scalar(*v, wt, p, limit, st);
      if (!read_scalar(v.emplace(), wt, p, limit, st)) {
        v.reset();
        return false;
      }
      return true;
    }
  } else if constexpr (IsList<V>::value) {
    using E = typename V::value_type;
    if constexpr (Record<E>) {
      // Check the wire type before growing the list, so a refused field adds nothing.
      if (!expect_wire(wt, WireType::LengthDelimited, st)) return false;
      v.emplace_back();
      return merge_nested(v.back(), wt, p, limit, depth, st);
    } else {
      E tmp{};
      if (!read_scalar(tmp, wt, p, limit, st)) return false;
      v.push_back(std::move(tmp));
      return true;
    }
  } else if constexpr (IsMap<V>::value) {
    return merge_entry(v, wt, p, limit, depth, st);
  } else if constexpr (Scalar<V>::kWire == WireType::Varint) {
    return read_varint_scalar(v, wt, p, limit, st);
  } else {
    return read_scalar(v, wt, p, limit, st);
  }
}

// Oneof merge: the same member again merges into it; another member is decoded into a fresh
// value that replaces the current one only when it decoded (an unset oneof is decoded into
// directly, since there is nothing to keep).
template <auto M, std::uint32_t... Ns, class T>
bool merge_field(T& m, const Oneof<M, Ns...>&, WireType wt, std::uint32_t number, Ptr& p, Ptr limit,
                 int depth, DecodeState& st) {
  auto& v = m.*M;
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((Oneof<M, Ns...>::numbers[I] == number
          ? (
                ok =
                    [&] {
                      using A = std::variant_alternative_t<I + 1, std::remove_cvref_t<decltype(v)>>;
                      if constexpr (Record<A>) {
                        if (v.index() == I + 1)
                          return merge_nested(std::get<I + 1>(v), wt, p, limit, depth, st);
                        // Nothing to keep: decode in place. A failure fails the whole decode.
                        if (v.index() == 0)
                          return merge_nested(v.template emplace<I + 1>(), wt, p, limit, depth, st);
                      }
                      A fresh{};
                      if (!merge_value(fresh, wt, p, limit, depth, st)) return false;
                      v.template emplace<I + 1>(std::move(fresh));
                      return true;
                    }(),
                0)
          : 0),
     ...);
  }
  (std::make_index_sequence<sizeof...(Ns)>{});
  return ok;
}

// try_field decodes one occurrence when `f` owns `number`: 0 when it does not, 1 when decoded,
// -1 on failure (with this level's step added to the error path).
template <Record T, class F>
int try_field(T& m, const F& f, WireType wt, std::uint32_t number, Ptr& p, Ptr limit, int depth,
              DecodeState& st) {
  if (!F::matches(number)) return 0;
  if (merge_field(m, f, wt, number, p, limit, depth, st)) return 1;
  st.error.path.push_back({Schema<T>::kName, f.name});
  return -1;
}

template <Record T>
bool merge_body(T& m, Ptr& p, Ptr limit, int depth, DecodeState& st) {
  while (p < limit) {
    std::uint32_t number = 0;
    WireType wt = WireType::Varint;
    if (!read_key(p, limit, st, number, wt)) return false;
    int r = std::apply(
        [&](const auto&... f) {
          int found = 0;
          (void)(((found = try_field(m, f, wt, number, p, limit, depth, st)) != 0) || ...);
          return found;
        },
        Schema<T>::fields);
    if (r == 0 && !skip_field(wt, number, p, limit, depth, st)) return false;
    if (r < 0) return false;
  }
  return true;
}

// A session header is read by a loop of its own, a switch on the field number: the same checks,
// errors and result as the field table's loop above, at a fraction of its cost.
[[gnu::noinline, gnu::cold]] bool session_field_failed(std::uint32_t number, DecodeState& st) {
  const auto& f = Schema<SessionHeader>::fields;
  const std::string_view names[] = {std::get<0>(f).name, std::get<1>(f).name, std::get<2>(f).name,
                                    std::get<3>(f).name};
  st.error.path.push_back({Schema<SessionHeader>::kName, names[number - 1]});
  return false;
}

template <>
bool merge_body<SessionHeader>(SessionHeader& m, Ptr& p, Ptr limit, int depth, DecodeState& st) {
  constexpr auto& f = Schema<SessionHeader>::fields;
  static_assert(std::get<0>(f).member == &SessionHeader::session_type &&
                std::get<0>(f).number == 1);
  static_assert(std::get<1>(f).member == &SessionHeader::session_message_type &&
                std::get<1>(f).number == 2);
  static_assert(std::get<2>(f).member == &SessionHeader::session_id && std::get<2>(f).number == 3);
  static_assert(std::get<3>(f).member == &SessionHeader::message_id && std::get<3>(f).number == 4);
  while (p < limit) {
    std::uint32_t number = 0;
    WireType wt = WireType::Varint;
    if (!read_key(p, limit, st, number, wt)) return false;
    bool ok;
    switch (number) {
      case 1:
        ok = read_varint_scalar(m.session_type, wt, p, limit, st);
        break;
      case 2:
        ok = read_varint_scalar(m.session_message_type, wt, p, limit, st);
        break;
      case 3:
      case 4:
        ok = read_varint_scalar(number == 3 ? m.session_id : m.message_id, wt, p, limit, st);
        break;
      default:
        if (!skip_field(wt, number, p, limit, depth, st)) return false;
        continue;
    }
    if (!ok) [[unlikely]]
      return session_field_failed(number, st);
  }
  return true;
}

}  // namespace

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Unknown";
}

bool read_varint_slow(const std::uint8_t*& p, const std::uint8_t* limit, std::uint64_t& out) {
  std::uint64_t v = 0;
  if (limit - p >= 10) {
    // All ten bytes a varint may take are there: no bound check per byte (64-bit hashes, the
    // name components, take all ten).
    for (int i = 0; i < 9; ++i) {
      const std::uint8_t b = p[i];
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        out = v;
        p += i + 1;
        return true;
      }
    }
    // The tenth byte holds bit 63 only; more would not fit in 64 bits.
    if (p[9] > 1) return false;
    out = v | (static_cast<std::uint64_t>(p[9]) << 63);
    p += 10;
    return true;
  }
  const std::uint8_t* q = p;
  for (int i = 0; i < 10; ++i) {
    if (q >= limit) return false;
    std::uint8_t b = *q++;
    // The tenth byte holds bit 63 only; more would not fit in 64 bits.
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      out = v;
      p = q;
      return true;
    }
  }
  return false;
}

bool valid_utf8(const std::uint8_t* p, std::size_t len) {
  const std::uint8_t* end = p + len;
  while (p < end) {
    // Eight ASCII bytes at a time: the common case for names, versions and identities.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (end - p < 8) {
      // Fewer than eight bytes left (short names and versions end here): all ASCII when no top
      // bit is set in any of them. Two loads of four that may overlap cover four to seven bytes,
      // the first, middle and last byte cover one to three (none are left when the words above
      // ended the text).
      const auto n = static_cast<std::size_t>(end - p);
      std::uint32_t top = 0;
      if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, end - 4, 4);
        top = head | tail;
      } else if (n != 0) {
        top = p[0] | p[n / 2] | p[n - 1];
      }
      if ((top & 0x80808080U) == 0) return true;
    }
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i < n; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

}  // namespace detail

// ---- public entry points ------------------------------------------------------------------

template <class T>
std::size_t encoded_len(const T& message) {
  detail::SizeCache cache(detail::thread_store());
  return detail::body_size(message, cache);
}

template <class T>
void encode(const T& message, Bytes& out) {
  detail::SizeStore& store = detail::thread_store();
  detail::SizeCache cache(store);
  std::size_t len = detail::body_size(message, cache);
  std::size_t at = out.size();
  out.resize(at + len);
  std::size_t idx = 0;
  detail::write_body(message, out.data() + at, store, idx);
}

template <class T>
Bytes encode_to_bytes(const T& message) {
  Bytes out;
  encode(message, out);
  return out;
}

template <class T>
EncodeResult<std::size_t> encode_into(const T& message, std::span<std::uint8_t> out) {
  detail::SizeStore& store = detail::thread_store();
  detail::SizeCache cache(store);
  std::size_t len = detail::body_size(message, cache);
  if (len > out.size()) return std::unexpected(EncodeError{len, out.size()});
  std::size_t idx = 0;
  detail::write_body(message, out.data(), store, idx);
  return len;
}

template <class T>
SizedEncoding<T>::SizedEncoding(const T& message) : message_(message) {
  // The thread's room is taken along (it is measured into, then kept), and given back after.
  sizes_.swap(detail::thread_store());
  detail::SizeCache cache(sizes_);
  len_ = detail::body_size(message_, cache);
}

template <class T>
SizedEncoding<T>::SizedEncoding(const T& message, NameEncodings& names)
    : message_(message), names_(&names) {
  if constexpr (std::is_same_v<T, Message>) detail::prefetch_heap(message);
  sizes_.swap(detail::thread_store());
  names.begin();
  detail::SizeCache cache(sizes_, &names);
  len_ = detail::body_size(message_, cache);
}

template <class T>
SizedEncoding<T>::~SizedEncoding() {
  detail::SizeStore& store = detail::thread_store();
  if (store.size() < sizes_.size()) store.swap(sizes_);
}

template <class T>
EncodeResult<std::size_t> SizedEncoding<T>::write_to(std::span<std::uint8_t> out) const {
  if (len_ > out.size()) return std::unexpected(EncodeError{len_, out.size()});
  std::size_t idx = 0;
  detail::write_body(message_, out.data(), detail::Sizes(sizes_, names_), idx);
  return len_;
}

template <class T>
DecodeResult<void> merge(T& into, std::span<const std::uint8_t> bytes) {
  detail::DecodeState st{bytes.data() + bytes.size(), {}};
  const std::uint8_t* p = bytes.data();
  if (!detail::merge_body(into, p, st.end, kRecursionLimit, st))
    return std::unexpected(std::move(st.error));
  return {};
}

template <class T>
DecodeResult<void> merge(T& into, std::span<const std::uint8_t> bytes, NameMemo& names) {
  detail::DecodeState st{bytes.data() + bytes.size(), {}, &names};
  const std::uint8_t* p = bytes.data();
  if (!detail::merge_body(into, p, st.end, kRecursionLimit, st))
    return std::unexpected(std::move(st.error));
  return {};
}

void NameEncodings::begin() {
  for (Entry& e : entries_) e.held = false;
}

int NameEncodings::find(const Name& name) const {
  for (std::size_t i = 0; i < kSlots; ++i) {
    if (entries_[i].valid && entries_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

NameEncodings::HeaderEntry& NameEncodings::kept_header() {
  if (!header_) header_ = std::make_unique<HeaderEntry>();
  return *header_;
}

int NameEncodings::claim() {
  for (std::size_t tries = 0; tries < kSlots; ++tries) {
    const std::size_t i = next_;
    next_ = (next_ + 1) % kSlots;
    if (!entries_[i].held) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// field_number: the number of the field of record T whose member is M, from T's schema.
template <class T, auto M>
consteval std::uint32_t field_number() {
  return std::apply(
      [](const auto&... d) {
        std::uint32_t n = 0;
        (
            [&] {
              using D = std::decay_t<decltype(d)>;
              if constexpr (!detail::IsOneofDesc<D>::value &&
                            std::is_same_v<std::remove_cv_t<decltype(D::member)>, decltype(M)>) {
                if (D::member == M) n = D::number;
              }
            }(),
            ...);
        return n;
      },
      detail::Schema<T>::fields);
}

// The key of the header's MAC field (length-delimited), and the longest MAC whose length takes
// one byte: the form a header's MAC field has at the end of its bytes.
constexpr std::uint64_t kHeaderMacKey = detail::make_key(
    field_number<KovaHeader, &KovaHeader::header_mac>(), detail::WireType::LengthDelimited);
static_assert(kHeaderMacKey > 0 && kHeaderMacKey < 0x80, "the key takes one byte");
constexpr std::size_t kMaxShortLen = 0x7f;

// mac_tail_len: the length of the MAC field that `bytes` end with, given the length `prefix`
// of what comes before it; 0 when the rest is not exactly one such field of 1 to 127 bytes.
std::size_t mac_tail_len(std::span<const std::uint8_t> bytes, std::size_t prefix) {
  if (bytes.size() < prefix + 3) return 0;
  const std::size_t len = bytes[prefix + 1];
  if (bytes[prefix] != kHeaderMacKey || len == 0 || len > kMaxShortLen) return 0;
  return bytes.size() - prefix == len + 2 ? len + 2 : 0;
}

// fingerprint: a mark of what is kept for `bytes` decoded with budget `depth` (and `kind`, the
// form it is kept in), never 0. Two marks may collide: a mark only tells whether the room should
// grow.
std::uint16_t fingerprint(std::span<const std::uint8_t> bytes, int depth, unsigned kind) {
  const std::size_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const std::uint64_t m = (static_cast<std::uint64_t>(h) ^
                           (static_cast<std::uint64_t>(static_cast<unsigned>(depth)) << 2 | kind)) *
                          0x9E3779B97F4A7C15ull;
  return static_cast<std::uint16_t>(m >> 48 | 1u);
}

// The room after growing a step from `room`, up to `most`.
std::size_t grown(std::size_t room, std::size_t most) {
  return std::min(most, room * 4);
}

}  // namespace

bool NameMemo::Gone::came_back(std::uint16_t mark) {
  for (std::uint16_t& m : marks) {
    if (m == mark) {
      m = 0;
      return true;
    }
  }
  return false;
}

void NameMemo::Gone::let_go(std::uint16_t mark) {
  marks[next] = mark;
  next = static_cast<std::uint8_t>((next + 1) % kMarks);
}

namespace {

// holds: whether `e` holds what was decoded from `bytes` with budget `depth`.
template <class E>
bool holds(const E& e, std::span<const std::uint8_t> bytes, int depth) {
  return e.depth == depth && e.bytes.size() == bytes.size() &&
         (bytes.empty() || std::memcmp(e.bytes.data(), bytes.data(), bytes.size()) == 0);
}

}  // namespace

const Name* NameMemo::find(std::span<const std::uint8_t> bytes, int depth) const {
  for (const Entry& e : entries_) {
    if (holds(e, bytes, depth)) return &e.name;
  }
  return more_names_.empty() ? nullptr : find_more(bytes, depth);
}

const Name* NameMemo::find_more(std::span<const std::uint8_t> bytes, int depth) const {
  for (const Entry& e : more_names_) {
    if (holds(e, bytes, depth)) return &e.name;
  }
  return nullptr;
}

void NameMemo::remember(std::span<const std::uint8_t> bytes, int depth, const Name& name) {
  std::uint16_t mark = 0;
  if (name_room() < kMostNames) {
    mark = fingerprint(bytes, depth, 0);
    if (names_gone_.came_back(mark) && ++names_gone_.back >= kGrowAfter) {
      names_gone_.back = 0;
      next_ = name_room();  // the first new slot
      more_names_.resize(grown(name_room(), kMostNames) - kFewNames);
    }
  }
  Entry& e = name_at(next_);
  if (e.depth >= 0 && name_room() < kMostNames) names_gone_.let_go(e.mark);
  next_ = (next_ + 1) % name_room();
  e.bytes.assign(bytes.begin(), bytes.end());
  e.depth = depth;
  e.mark = mark;
  e.name = name;
}

const KovaHeader* NameMemo::find_header(std::span<const std::uint8_t> bytes, int depth,
                                        std::span<const std::uint8_t>* mac) const {
  // served: the header of `e` when it stands for `bytes` (exactly, or followed by a MAC field).
  const auto served = [&](const HeaderEntry& e) -> const KovaHeader* {
    if (e.depth != depth || e.bytes.size() > bytes.size() ||
        (!e.bytes.empty() && std::memcmp(e.bytes.data(), bytes.data(), e.bytes.size()) != 0))
      return nullptr;
    if (e.bytes.size() == bytes.size()) {
      if (e.mac_cut) return nullptr;
      if (mac) *mac = {};
      return &e.header;
    }
    if (!mac || mac_tail_len(bytes, e.bytes.size()) == 0) return nullptr;
    *mac = bytes.subspan(e.bytes.size() + 2);
    return &e.header;
  };
  if (const KovaHeader* h = served(header_)) return h;
  if (more_headers_.empty()) return nullptr;
  // Grown: the header found last first, then the others.
  if (last_header_ != 0) {
    if (const KovaHeader* h = served(header_at(last_header_))) return h;
  }
  for (std::size_t i = 1; i < header_room(); ++i) {
    if (i == last_header_) continue;
    if (const KovaHeader* h = served(header_at(i))) {
      last_header_ = i;
      return h;
    }
  }
  return nullptr;
}

void NameMemo::remember_header(std::span<const std::uint8_t> bytes, int depth,
                               const KovaHeader& header) {
  if (!header.identity.empty()) return;
  std::size_t keep = bytes.size();
  const bool has_mac = header.header_mac && !header.header_mac->empty();
  if (has_mac) {
    // Kept only when its bytes end in the field of that MAC, which is cut off.
    const MacTag& tag = *header.header_mac;
    if (tag.size() > kMaxShortLen || bytes.size() < tag.size() + 2) return;
    keep = bytes.size() - tag.size() - 2;
    if (mac_tail_len(bytes, keep) == 0 ||
        std::memcmp(bytes.data() + keep + 2, tag.data(), tag.size()) != 0)
      return;
  }
  std::uint16_t mark = 0;
  if (header_room() < kMostHeaders) {
    mark = fingerprint(bytes.first(keep), depth, has_mac ? 1 : 0);
    if (headers_gone_.came_back(mark) && ++headers_gone_.back >= kGrowAfter) {
      headers_gone_.back = 0;
      next_header_ = header_room();  // the first new slot
      more_headers_.resize(grown(header_room(), kMostHeaders) - 1);
    }
  }
  HeaderEntry& e = header_at(next_header_);
  if (e.depth >= 0 && header_room() < kMostHeaders) headers_gone_.let_go(e.mark);
  next_header_ = (next_header_ + 1) % header_room();
  e.bytes.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
  e.depth = depth;
  e.mark = mark;
  e.header = header;
  e.mac_cut = has_mac;
  if (has_mac) e.header.header_mac.reset();
}

template <class T>
DecodeResult<T> decode(std::span<const std::uint8_t> bytes) {
  T value{};
  if (auto r = merge(value, bytes); !r) return std::unexpected(std::move(r.error()));
  return value;
}

#define PARLANX_PROTO_INSTANTIATE(T)                                                    \
  template std::size_t encoded_len<T>(const T&);                                        \
  template void encode<T>(const T&, Bytes&);                                            \
  template Bytes encode_to_bytes<T>(const T&);                                          \
  template EncodeResult<std::size_t> encode_into<T>(const T&, std::span<std::uint8_t>); \
  template DecodeResult<void> merge<T>(T&, std::span<const std::uint8_t>);              \
  template DecodeResult<void> merge<T>(T&, std::span<const std::uint8_t>, NameMemo&);   \
  template DecodeResult<T> decode<T>(std::span<const std::uint8_t>);                    \
  template class SizedEncoding<T>;
#include "fabric/proto/record_list.inc"
#undef PARLANX_PROTO_INSTANTIATE

}  // namespace parlanx::fabric::proto
