// libprotobuf, built from proto/*.proto, as the oracle of our codec: random messages made by
// its reflection are serialised by it, decoded and re-encoded by us, and parsed back by it;
// they must come back equal. Where no map is involved the bytes must also be identical.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

#include "controller.pb.h"
#include "dataplane.pb.h"
#include "fabric/proto/codec.h"
#include "test_util.h"

namespace parlanx::fabric::proto {
namespace {

namespace gp = google::protobuf;
using FD = gp::FieldDescriptor;

// Fills any message type through its descriptor, so new fields are covered without changes here as
// long as set_scalar and the repeated branch know their type. The same seed gives the same
// sequence of messages.
class RandomFiller {
 public:
  explicit RandomFiller(std::uint64_t seed) : rng_(seed) {}

  // Works in two passes: ordinary fields first, then at most one member for each oneof. The depth
  // limit stops both passes from descending, which ends the recursion of self-nesting types such
  // as Struct.
  void fill(gp::Message* m, int depth) {
    const gp::Descriptor* d = m->GetDescriptor();
    const gp::Reflection* r = m->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      // Proto3 optional fields sit in a synthetic oneof, for which this returns null, so they are
      // handled in this loop as fields with presence.
      if (f->real_containing_oneof() != nullptr) continue;  // one member per oneof, below
      if (f->is_map()) {
        int n = depth < kMaxDepth ? pick(3) : 0;
        for (int k = 0; k < n; ++k) {
          // Reflection presents a map as repeated entry messages with a key and a value, so the
          // same fill serves for an entry.
          gp::Message* entry = r->AddMessage(m, f);
          fill(entry, depth + 1);
        }
      } else if (f->is_repeated()) {
        int n = depth < kMaxDepth ? pick(3) : 0;
        for (int k = 0; k < n; ++k) {
          if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
            fill(r->AddMessage(m, f), depth + 1);
          } else {
            // Takes for granted that a repeated field that is not a message holds strings.
            // AddString is a fatal error on a numeric field, so a repeated number in the schema
            // needs its own branch here.
            r->AddString(m, f, random_string());
          }
        }
      } else if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
        if (depth < kMaxDepth && pick(4) != 0) fill(r->MutableMessage(m, f), depth + 1);
      } else if (!f->has_presence() || pick(2) == 0) {
        // Fields without presence are always set, perhaps to their default; optional ones are set
        // half of the time, so absent, present and present-with-zero all occur.
        set_scalar(m, r, f);
      }
    }
    // Descriptors list the real oneofs before the synthetic ones, so indices below this count are
    // exactly the real ones.
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) {
      const gp::OneofDescriptor* o = d->oneof_decl(i);
      // One extra outcome stands for no member: with three members the pick is 0 to 3, and 3
      // leaves the oneof unset.
      int k = pick(o->field_count() + 1);
      if (k == o->field_count()) continue;  // leave the oneof unset
      const FD* f = o->field(k);
      if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
        // MutableMessage selects the member even when the depth limit keeps it empty, so an empty
        // payload that is still present gets tested too.
        gp::Message* sub = r->MutableMessage(m, f);
        if (depth < kMaxDepth) fill(sub, depth + 1);
      } else {
        set_scalar(m, r, f);
      }
    }
  }

 private:
  // Deep enough for Struct, entry and Value to repeat a few times, and far below the decoder's
  // limit of 100 levels, so no generated message is refused for its nesting.
  static constexpr int kMaxDepth = 12;

  // n must be positive: zero would be a modulo by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  std::uint64_t random_u64() {
    static constexpr std::uint64_t kEdges[] = {
        0, 1, 127, 128, 300, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
    // Half of the values are edges of the varint form: 127 takes one byte, 128 takes two and the
    // largest takes ten. The others are shifted right by 0 to 63 bits, so that short encodings are
    // as likely as long ones. The index range must match the table's length.
    return pick(2) ? kEdges[pick(7)] : rng_() >> pick(64);
  }

  // Also feeds enums, so numbers without an enumerator, such as -1, occur and must survive the
  // round trip unchanged. Negative values are sign-extended and take ten bytes as a varint.
  std::int32_t random_i32() {
    static constexpr std::int32_t kEdges[] = {0,
                                              1,
                                              2,
                                              7,
                                              20,
                                              -1,
                                              std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max()};
    return pick(2) ? kEdges[pick(8)] : static_cast<std::int32_t>(rng_());
  }

  std::string random_string() {
    // Each piece is complete UTF-8, from one to four bytes per character, so any joining stays
    // valid; a string that is not UTF-8 would be refused by the decoder. Quotes, backslashes and
    // newlines are mixed in.
    static const char* kPieces[] = {"a",  "org",      "\"",           "\\",
                                    "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                    "",   " ",        "ns/agent"};
    std::string s;
    int n = pick(6);
    for (int i = 0; i < n; ++i) s += kPieces[pick(11)];
    return s;
  }

  // Arbitrary bytes, zero and invalid UTF-8 included, up to 39 of them: fit for bytes fields only.
  std::string random_bytes() {
    std::string s(static_cast<std::size_t>(pick(40)), '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }

  void set_scalar(gp::Message* m, const gp::Reflection* r, const FD* f) {
    switch (f->cpp_type()) {
      case FD::CPPTYPE_UINT64:
        r->SetUInt64(m, f, random_u64());
        break;
      case FD::CPPTYPE_UINT32:
        // Keeps the low 32 bits, so the largest 64-bit edge becomes the largest 32-bit one.
        r->SetUInt32(m, f, static_cast<std::uint32_t>(random_u64()));
        break;
      case FD::CPPTYPE_INT32:
        r->SetInt32(m, f, random_i32());
        break;
      case FD::CPPTYPE_ENUM:
        r->SetEnumValue(m, f, random_i32());
        break;
      case FD::CPPTYPE_BOOL:
        r->SetBool(m, f, pick(2) == 1);
        break;
      case FD::CPPTYPE_DOUBLE:
        // Dividing by 8 is exact in binary and never yields NaN, which would compare unequal to
        // itself and fail the round trip.
        r->SetDouble(m, f, static_cast<double>(random_i32()) / 8.0);
        break;
      case FD::CPPTYPE_STRING:
        // string and bytes share one C++ type, so the declared type decides which generator is
        // allowed.
        r->SetString(m, f, f->type() == FD::TYPE_BYTES ? random_bytes() : random_string());
        break;
      default:
        // Reports a scalar type that has no case yet, instead of silently leaving the field
        // untested.
        FAIL() << "unexpected field type in " << f->full_name();
    }
  }

  std::mt19937_64 rng_;
};

// Deterministic mode writes map entries in sorted order, so the input bytes do not depend on hash
// order and a seed reproduces them.
std::string serialize_deterministic(const gp::Message& m) {
  std::string out;
  gp::io::StringOutputStream stream(&out);
  gp::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // The string stream grows its buffer ahead of need. Trim flushes and cuts the string to the
  // bytes written; left to the destructor, that would happen only after the return value is
  // formed.
  coded.Trim();
  return out;
}

// Tells whether the byte comparison may be used, as entry order is the one permitted difference.
// ListFields reports only fields that are set, so a map without entries does not count and such
// messages are still compared byte by byte.
bool has_map_entries(const gp::Message& m) {
  const gp::Reflection* r = m.GetReflection();
  std::vector<const FD*> fields;
  r->ListFields(m, &fields);
  for (const FD* f : fields) {
    if (f->is_map()) return true;
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i)
        if (has_map_entries(r->GetRepeatedMessage(m, f, i))) return true;
    } else if (has_map_entries(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

void note_types(const gp::Message& m, std::set<std::string>& seen) {
  seen.insert(m.GetDescriptor()->full_name());
  const gp::Reflection* r = m.GetReflection();
  std::vector<const FD*> fields;
  r->ListFields(m, &fields);
  for (const FD* f : fields) {
    // Maps are not followed, so a type that occurs only as a map value would not be noted.
    if (f->cpp_type() != FD::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) note_types(r->GetRepeatedMessage(m, f, i), seen);
    } else {
      note_types(r->GetMessage(m, f), seen);
    }
  }
}

// Serialised by libprotobuf, decoded and re-encoded by us, parsed again by libprotobuf.
// Adds to `seen` the full names of the message types that the random messages reached.
template <class Ours, class Theirs>
void round_trip_through_oracle(int iterations, std::uint64_t seed, std::set<std::string>& seen) {
  RandomFiller filler(seed);
  for (int i = 0; i < iterations; ++i) {
    Theirs original;
    filler.fill(&original, 0);
    note_types(original, seen);
    std::string theirs = serialize_deterministic(original);
    SCOPED_TRACE(::testing::Message() << "iteration " << i << ": " << original.ShortDebugString());

    Bytes in(theirs.begin(), theirs.end());
    auto ours = decode<Ours>(in);
    // ASSERT leaves only this helper, so the calling test goes on with its next call and its
    // coverage check.
    ASSERT_TRUE(ours.has_value()) << ours.error().text();
    Bytes out = encode_to_bytes(*ours);
    // encoded_len must agree with the bytes really written, since length prefixes and buffer sizes
    // depend on such a count.
    ASSERT_EQ(out.size(), encoded_len(*ours));

    Theirs parsed;
    ASSERT_TRUE(parsed.ParseFromArray(out.data(), static_cast<int>(out.size())));
    // Compares values, not bytes, so it holds for messages with maps too.
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(original, parsed))
        << "after our re-encoding: " << parsed.ShortDebugString();
    if (!has_map_entries(original)) {
      EXPECT_EQ(test_util::hex(out), test_util::hex(in));
    }

    // And our own decode of our bytes gives the same value.
    auto again = decode<Ours>(out);
    EXPECT_TRUE(again.has_value() && *again == *ours);
  }
}

// Every message type of `file` except those listed must have been reached.
void expect_covered(const std::set<std::string>& seen, const gp::FileDescriptor* file,
                    std::set<std::string> unreachable) {
  // Walks the top-level types of the file; nested ones, including the generated map entry types,
  // are not checked.
  for (int i = 0; i < file->message_type_count(); ++i) {
    std::string name = file->message_type(i)->full_name();
    if (unreachable.contains(name)) continue;
    EXPECT_TRUE(seen.contains(name)) << name << " never generated";
  }
}

TEST(ProtobufOracle, DataPlaneMessages) {
  std::set<std::string> seen;
  // One set collects the types from all three calls, and coverage is judged on their union. Each
  // call has its own seed, so that the runs draw different sequences.
  round_trip_through_oracle<Message, dataplane::proto::v1::Message>(600, 1, seen);
  // Command payloads as roots too, so that every payload is reached often.
  round_trip_through_oracle<CommandPayload, dataplane::proto::v1::CommandPayload>(600, 2, seen);
  round_trip_through_oracle<HeaderIntegrityAad, dataplane::proto::v1::HeaderIntegrityAad>(200, 3,
                                                                                          seen);
  expect_covered(seen, dataplane::proto::v1::Message::descriptor()->file(), {});
}

TEST(ProtobufOracle, ControlMessages) {
  std::set<std::string> seen;
  round_trip_through_oracle<control::ControlMessage, controller::proto::v1::ControlMessage>(600, 4,
                                                                                            seen);
  expect_covered(seen, controller::proto::v1::ControlMessage::descriptor()->file(), {});
}

TEST(ProtobufOracle, RegistrationWithStructMetadata) {
  std::set<std::string> seen;
  // Starts from the registration itself, so its Struct metadata is filled far more often than
  // through the payload oneof. The set is passed because the helper requires it; coverage is not
  // checked here.
  round_trip_through_oracle<control::RegisterNodeRequest,
                            controller::proto::v1::RegisterNodeRequest>(300, 5, seen);
}

// Our encoding of a value libprotobuf never generates by itself: every optional present with
// its zero value, as the fabric sends them.
TEST(ProtobufOracle, ZeroValuedPresenceIsReadByLibprotobuf) {
  // Both optional members are engaged but hold empty values, so each must appear on the wire as a
  // key with its length, or has_key_package and has_participant would be false.
  Message m = test_util::publish_of(CommandPayload{JoinReplyPayload{Bytes{}, Participant{}}});
  KovaHeader& h = m.get_kova_header_mut();
  // Each of these optionals is given its zero value explicitly. An encoder that dropped zeros, as
  // is right for fields without presence, would make the has_ checks below fail.
  h.recv_from = 0;
  h.forward_to = 0;
  h.incoming_conn = 0;
  h.error = false;
  h.header_mac = Bytes{};
  h.e2e_header_sig = Bytes{};
  Bytes out = encode_to_bytes(m);
  dataplane::proto::v1::Message parsed;
  ASSERT_TRUE(parsed.ParseFromArray(out.data(), static_cast<int>(out.size())));
  const auto& ph = parsed.publish().header();
  EXPECT_TRUE(ph.has_recv_from() && ph.has_forward_to() && ph.has_incoming_conn());
  EXPECT_TRUE(ph.has_error() && ph.has_header_mac() && ph.has_e2e_header_sig());
  // Not set in this test: both values arrive with the message from publish_of and show that
  // ordinary header fields are read correctly beside the zero ones.
  EXPECT_EQ(ph.fanout(), 1u);
  EXPECT_EQ(ph.version(), "2.3.2");
  const auto& jr = parsed.publish().msg().command_payload().join_reply();
  EXPECT_TRUE(jr.has_key_package());
  EXPECT_TRUE(jr.has_participant());

  // The same rule for the control plane: a direction numbered 0 and an empty link id must both
  // read as present.
  control::Route route;
  route.direction = control::RouteDirection::Outgoing;
  route.link_id = "";
  Bytes rb = encode_to_bytes(route);
  controller::proto::v1::Route pr;
  ASSERT_TRUE(pr.ParseFromArray(rb.data(), static_cast<int>(rb.size())));
  EXPECT_TRUE(pr.has_direction() && pr.has_link_id());
}

}  // namespace
}  // namespace parlanx::fabric::proto
