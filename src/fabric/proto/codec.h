#pragma once
// Binary encoding and decoding of the fabric's messages (data plane and control plane), and
// their structural text forms.
//
// The templates below are instantiated in the library for every record type of messages.h and
// control_plane.h (using them with another type fails to link).
//
// Encoding writes fields in field-number order (a Message writes its kind before its metadata),
// leaves out plain scalars at their zero value and writes every present optional scalar and
// message field. Decoding drops unknown fields, keeps unknown enumeration numbers, merges a
// repeated message field or oneof member as protobuf does, and fails as a whole with a
// DecodeError whose text names the path of fields through which the failure returned.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fabric/proto/control_plane.h"
#include "fabric/proto/error.h"
#include "fabric/proto/messages.h"

namespace parlanx::fabric::proto {

/// The nesting budget with which a decode starts.
inline constexpr int kRecursionLimit = 100;

/// encoded_len is the length of the message's body (without its own key and length prefix).
template <class T>
std::size_t encoded_len(const T& message);

/// encode appends the body to `out`.
template <class T>
void encode(const T& message, Bytes& out);

/// encode_to_bytes returns a vector holding exactly the encoded body.
template <class T>
Bytes encode_to_bytes(const T& message);

/// encode_into writes the body at the start of `out` and returns its length; when `out` cannot
/// take it, nothing is written and the error carries the required and remaining counts.
template <class T>
EncodeResult<std::size_t> encode_into(const T& message, std::span<std::uint8_t> out);

/// NameEncodings keeps the encodings of the names a stream wrote last, and of the routing header
/// it wrote last without its MAC, so that an encoding made with it copies the bytes of a name or
/// header met again instead of measuring and writing it anew. The bytes written are those of an
/// encoding without it. A header that carries an identity (a credential) or an end-to-end
/// signature is never kept. One encoding at a time uses it: from its construction to its last
/// write, no other encoding is made with the same NameEncodings.
class NameEncodings {
 public:
  struct Entry {
    Name name;
    Bytes bytes;
    bool valid = false;
    bool held = false;  // used by the encoding in progress: not to be refilled
  };
  /// The header kept: its value without the MAC, and the body it encodes to.
  struct HeaderEntry {
    KovaHeader header;
    Bytes bytes;
  };
  static constexpr std::size_t kSlots = 4;

  /// begin starts an encoding: it holds no entry yet.
  void begin();
  /// find is the index of the entry holding `name`'s encoding, or -1.
  int find(const Name& name) const;
  /// claim is the index of an entry the encoding in progress does not hold (the oldest first),
  /// to be refilled; -1 when it holds them all.
  int claim();
  Entry& at(int i) { return entries_[static_cast<std::size_t>(i)]; }
  const Entry& at(int i) const { return entries_[static_cast<std::size_t>(i)]; }
  /// header is the header kept, or null before one is; kept_header makes room for one (kept
  /// apart, so that a stream that never writes a header holds no room for one).
  const HeaderEntry* header() const { return header_.get(); }
  HeaderEntry* header() { return header_.get(); }
  HeaderEntry& kept_header();

 private:
  std::array<Entry, kSlots> entries_;
  std::size_t next_ = 0;
  std::unique_ptr<HeaderEntry> header_;
};

/// SizedEncoding measures a message once and then writes its body: the lengths of its nested
/// records, found by the measure, are kept for the write (encode_into measures again). The
/// message must outlive the encoding and stay unchanged while it lives. Its room for the lengths
/// comes from, and goes back to, the thread's own, so that a steady stream allocates nothing.
template <class T>
class SizedEncoding {
 public:
  explicit SizedEncoding(const T& message);
  /// With `names`: the names of the message are written from, and kept in, `names`.
  SizedEncoding(const T& message, NameEncodings& names);
  ~SizedEncoding();
  SizedEncoding(const SizedEncoding&) = delete;
  SizedEncoding& operator=(const SizedEncoding&) = delete;

  /// size is encoded_len(message).
  std::size_t size() const { return len_; }
  /// write_to writes the body at the start of `out`, which holds at least size() bytes; the
  /// bytes written, or the error of encode_into when `out` is too small.
  EncodeResult<std::size_t> write_to(std::span<std::uint8_t> out) const;

 private:
  const T& message_;
  std::vector<std::size_t> sizes_;
  std::size_t len_ = 0;
  NameEncodings* names_ = nullptr;
};

/// decode reads a whole body into a fresh value.
template <class T>
DecodeResult<T> decode(std::span<const std::uint8_t> bytes);

/// merge reads a body into an existing value, as protobuf merging does. On failure `into` may
/// hold part of the input; callers that need all-or-nothing decode into a fresh value.
template <class T>
DecodeResult<void> merge(T& into, std::span<const std::uint8_t> bytes);

/// NameMemo keeps the names a stream decoded last, each with its bytes, and the routing headers
/// it decoded last, with their bytes, so that a stream whose messages carry the same names, or the
/// same header, again copies each of them instead of decoding it anew (a copied name shares its
/// string form). A decode with a memo gives what a decode without one gives. A header that
/// carries an identity is never kept: the memo holds no credential. One memo serves one decoder
/// at a time (a stream's own reader).
///
/// It starts with room for a few names and one header, held in place, and grows on the heap, up
/// to a bound, only when names or headers it let go keep coming back: a stream that carries
/// several flows, each with its own names and header, interleaved. A stream whose names and
/// headers are met once each (a client's commands) does not grow it.
class NameMemo {
 public:
  /// The room held in place, and the most it grows to.
  static constexpr std::size_t kFewNames = 4;
  static constexpr std::size_t kMostNames = 16;
  static constexpr std::size_t kMostHeaders = 16;
  /// How many of those it let go must come back before it grows a step.
  static constexpr unsigned kGrowAfter = 8;

  /// find is the name decoded from exactly `bytes` with nesting budget `depth`, when kept.
  const Name* find(std::span<const std::uint8_t> bytes, int depth) const;
  /// remember keeps `name`, decoded from `bytes` with budget `depth`, in place of the oldest
  /// when there is no room left.
  void remember(std::span<const std::uint8_t> bytes, int depth, const Name& name);
  /// find_header is the header decoded from exactly `bytes` with budget `depth`, when kept.
  /// With `mac`, it is also a kept header when `bytes` are its bytes followed by one
  /// header-MAC field of at least one byte and nothing else: `*mac` is then that field's value,
  /// which the header decoded from `bytes` carries besides (empty for an exact match).
  const KovaHeader* find_header(std::span<const std::uint8_t> bytes, int depth,
                                std::span<const std::uint8_t>* mac = nullptr) const;
  /// remember_header keeps `header`, decoded from `bytes` with budget `depth`, in place of the
  /// oldest kept when there is no room left, unless it carries an identity (a credential). A
  /// header whose bytes end in its MAC's field is kept without that field and without the MAC,
  /// which differs from one message to the next: later headers that differ from it only in
  /// their MAC are found through `mac`. One that carries a MAC in any other form is not kept.
  void remember_header(std::span<const std::uint8_t> bytes, int depth, const KovaHeader& header);

  /// How many names and headers it has room for now.
  std::size_t name_room() const { return kFewNames + more_names_.size(); }
  std::size_t header_room() const { return 1 + more_headers_.size(); }

 private:
  struct Entry {
    Bytes bytes;
    int depth = -1;
    std::uint16_t mark = 0;  // its bytes' fingerprint while the room can grow, else 0
    Name name;
  };
  struct HeaderEntry {
    Bytes bytes;
    int depth = -1;
    std::uint16_t mark = 0;
    KovaHeader header;
    // The bytes were cut before a MAC field: they alone need not decode to `header` (an
    // earlier MAC field among them is replaced by the cut one), so only a match followed by a
    // MAC field is served.
    bool mac_cut = false;
  };
  // find_more looks among the names kept on the heap (kept apart: the common find is short).
  [[gnu::noinline]] const Name* find_more(std::span<const std::uint8_t> bytes, int depth) const;
  Entry& name_at(std::size_t i) { return i < kFewNames ? entries_[i] : more_names_[i - kFewNames]; }
  const HeaderEntry& header_at(std::size_t i) const {
    return i == 0 ? header_ : more_headers_[i - 1];
  }
  HeaderEntry& header_at(std::size_t i) { return i == 0 ? header_ : more_headers_[i - 1]; }
  // The fingerprints of the names, or of the headers, let go last, and how many came back
  // since the room last grew.
  struct Gone {
    static constexpr std::size_t kMarks = 32;
    std::array<std::uint16_t, kMarks> marks{};
    std::uint8_t next = 0;
    std::uint8_t back = 0;
    // came_back: whether `mark` is among those let go (then no longer); let_go records one.
    bool came_back(std::uint16_t mark);
    void let_go(std::uint16_t mark);
  };

  // Slots are refilled oldest first; the header held in place is tried first, then the one
  // found last.
  std::array<Entry, kFewNames> entries_;
  std::size_t next_ = 0;
  HeaderEntry header_;
  std::size_t next_header_ = 0;
  mutable std::size_t last_header_ = 0;
  std::vector<Entry> more_names_;
  std::vector<HeaderEntry> more_headers_;
  Gone names_gone_;
  Gone headers_gone_;
};

/// merge with a memo: a name or header field met unset is copied from `names` when its bytes
/// were decoded before, and kept there when not.
template <class T>
DecodeResult<void> merge(T& into, std::span<const std::uint8_t> bytes, NameMemo& names);

/// to_text is the single-line structural text form ("HeartbeatPayload { epoch: 3 }"). Bearer
/// credentials and configuration texts print as <redacted> when not empty.
template <class T>
std::string to_text(const T& message);

/// Convenience names for the two envelopes.
inline DecodeResult<Message> decode_message(std::span<const std::uint8_t> bytes) {
  return decode<Message>(bytes);
}
inline DecodeResult<control::ControlMessage> decode_control_message(
    std::span<const std::uint8_t> bytes) {
  return decode<control::ControlMessage>(bytes);
}

}  // namespace parlanx::fabric::proto
