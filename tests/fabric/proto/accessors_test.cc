// Accessors, validation and names of the data-plane messages.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fabric/proto/codec.h"
#include "test_util.h"

namespace parlanx::fabric::proto {
namespace {

using K = MessageError::Kind;
using test_util::encoded_name;
using test_util::publish_of;

// Wraps a message kind in a Message without metadata. Each kind converts to MessageType at the
// call, so the tests can write routing(Subscribe{}) directly.
Message routing(MessageType kind) {
  Message m;
  m.message_type = std::move(kind);
  return m;
}

TEST(Names, FromStringsHashesEachComponent) {
  Name n = Name::from_strings("org", "ns", "agent");
  ASSERT_TRUE(n.name && n.str_name);
  EXPECT_EQ(n.id(), kNullId);
  // The id is present with both halves null, unlike a name with no id at all; id() reads the same
  // for both, as the Identifiers test shows.
  EXPECT_EQ(n.name->name_id, (NameId{kNullIdHalf, kNullIdHalf}));
  EXPECT_EQ(n.str_name->str_component_2, "agent");
  // Distinct texts hash apart, equal texts alike, and each component on its own.
  Name same = Name::from_strings("org", "ns", "agent");
  Name other = Name::from_strings("org", "ns", "agent2");
  EXPECT_TRUE(n.components_equal(same));
  EXPECT_FALSE(n.components_equal(other));
  // The first component hashes alike whatever the other two are, so names sharing an organisation
  // text share component_0.
  EXPECT_EQ(n.name->component_0, Name::from_strings("org", "x", "y").name->component_0);
  EXPECT_NE(n.name->component_0, n.name->component_1);
  // XXH64 (seed 0) of the text's bytes and a trailing 0xFF, computed independently.
  EXPECT_EQ(Name::from_strings("", "", "").name->component_0, 0x95634172a60b7544ull);
  // These fixed values pin the hash itself: the comparisons above would pass with any good hash,
  // but names hashed by another program must match too. With empty text only the trailing 0xFF is
  // hashed; here it follows the bytes of "org".
  EXPECT_EQ(n.name->component_0, 0x873e580376ea963bull);
}

TEST(Names, FromStringsHashesShortAndLongTexts) {
  // Texts on both sides of the length hashed from a stack buffer give the same hash as the
  // streaming form: XXH64 (seed 0) of the bytes and a trailing 0xFF, fed a byte at a time.
  const struct {
    // The trailing 0xFF adds one byte, so 255 letters make 256 bytes to hash and 256 letters make
    // 257. The cases put the text, and then the text with its marker, on either side of that size.
    std::size_t len;
    std::uint64_t hash;
  } kCases[] = {
      {255, 0x18f0f4336f9ebccaull},
      {256, 0x7cb19108feb45069ull},
      {257, 0x37575f7b85b85006ull},
      {1000, 0x51e2898cee5b5948ull},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.len);
    const std::string text(c.len, 'a');
    // The long text stands first and last with a short one between, so a buffer that kept
    // something from an earlier component would change the last hash.
    const Name n = Name::from_strings(text, "ns", text);
    EXPECT_EQ(n.name->component_0, c.hash);
    EXPECT_EQ(n.name->component_2, c.hash);
    EXPECT_EQ(n.str_name->str_component_0, text);
  }
}

TEST(Names, Identifiers) {
  // A name with no id reads as the null id, and reset_id() gives the same reading but stores the
  // id explicitly. The two therefore differ in the field's presence, though not in id().
  Name plain = encoded_name(1, 2, 3);
  EXPECT_EQ(plain.id(), kNullId);
  Name reset = plain;
  reset.reset_id();
  EXPECT_EQ(reset.id(), kNullId);
  EXPECT_FALSE(plain.name->name_id.has_value());
  EXPECT_TRUE(reset.name->name_id.has_value());

  // The upper 64 bits go to id_0 and the lower 64 to id_1. The halves have different digits, so
  // swapping them would be noticed.
  Id128 v = (Id128{0x0123456789ABCDEFull} << 64) | 0xFEDCBA9876543210ull;
  Name with = Name::with_id(plain, v);
  EXPECT_EQ(with.name->name_id->id_0, 0x0123456789ABCDEFull);
  EXPECT_EQ(with.name->name_id->id_1, 0xFEDCBA9876543210ull);
  EXPECT_EQ(with.id(), v);

  // Has another id and other strings than plain but the same hashed components, which are what
  // components_equal() compares.
  Name differs = with;
  differs.str_name = StringName{"a", "b", "c"};
  EXPECT_TRUE(differs.components_equal(plain));
  EXPECT_EQ(differs.string_components()[1], "b");
}

// GoogleTest runs suites whose names end in DeathTest before the others, which matters because a
// death test forks the process and does so best before threads exist.
TEST(NamesDeathTest, PreconditionsStop) {
  Name empty;
  EXPECT_DEATH(empty.id(), "encoded name missing");
  EXPECT_DEATH(empty.string_components(), "string name missing");
  // The left name is complete here; it is the argument whose encoded form is missing, so both
  // sides are checked.
  EXPECT_DEATH(encoded_name(1, 2, 3).components_equal(empty), "encoded name missing");
}

// Each invalid case shows which check comes first: kind, header, source, the source's encoded
// form, destination, its encoded form, then the session header for a publish. A message with
// several gaps reports the earliest. For example, an unsubscribe whose source has only strings and
// whose destination is absent gives SourceEncodedNameNotFound, not DestinationNotFound.
TEST(MessageValidate, ChecksInOrder) {
  Name full = encoded_name(1, 2, 3);
  // Has its strings but no hashed form; validation asks for the latter.
  Name no_encoded;
  no_encoded.str_name = StringName{"a", "b", "c"};
  auto header = [&](std::optional<Name> src, std::optional<Name> dst) {
    KovaHeader h;
    h.source = std::move(src);
    h.destination = std::move(dst);
    return h;
  };
  Message full_meta;
  full_meta.metadata = {{"a", "b"}, {"c", "d"}};
  const struct {
    const char* what;
    Message msg;
    // Empty means that the message must pass. A publish without content is among those that pass:
    // the gap is reported later, when a payload is asked for.
    std::optional<K> error;
  } kCases[] = {
      {"no kind, even with metadata", full_meta, K::MessageTypeNotFound},
      {"subscribe without header", routing(Subscribe{}), K::KovaHeaderNotFound},
      {"subscribe, no source", routing(Subscribe{header(std::nullopt, full), 0}),
       K::SourceNotFound},
      {"source without encoded form is checked before an absent destination",
       routing(Unsubscribe{header(no_encoded, std::nullopt), 0}), K::SourceEncodedNameNotFound},
      {"no destination", routing(Subscribe{header(full, std::nullopt), 0}), K::DestinationNotFound},
      {"destination without encoded form", routing(Subscribe{header(full, no_encoded), 0}),
       K::DestinationEncodedNameNotFound},
      {"subscribe needs no session header", routing(Subscribe{header(full, full), 0}),
       std::nullopt},
      {"publish without session header",
       routing(Publish{header(full, full), std::nullopt, std::nullopt}), K::SessionHeaderNotFound},
      {"publish without content",
       routing(Publish{header(full, full), SessionHeader{}, std::nullopt}), std::nullopt},
      {"link without type", routing(Link{}), K::LinkTypeNotSet},
      {"link with type", routing(Link{LinkNegotiationPayload{}}), std::nullopt},
      {"subscription ack", routing(SubscriptionAck{}), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto r = c.msg.validate();
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    }
  }
}

TEST(MessageAccessors, RoutingHeader) {
  Message m = publish_of(CommandPayload{});
  // A reference into the message, so the fields set through it are what the getters below read.
  KovaHeader& h = m.get_kova_header_mut();
  h.recv_from = 4;
  h.forward_to = 5;
  h.ttl = 1;
  EXPECT_EQ(m.get_source_encoded().component_0, 1u);
  EXPECT_EQ(m.get_destination_encoded().component_2, 6u);
  EXPECT_EQ(m.get_fanout(), 1u);
  // From 1 the count goes to 0 and then stays there; an unsigned value that went on down would
  // wrap to its maximum and keep the message travelling.
  EXPECT_EQ(m.decrement_ttl(), 0u);
  EXPECT_EQ(m.decrement_ttl(), 0u);
  EXPECT_EQ(m.get_ttl(), 0u);
  // The try_ form reports an unset connection as empty, where get_incoming_conn() would stop the
  // process.
  EXPECT_FALSE(m.try_get_incoming_conn().has_value());
  m.set_incoming_conn(9);
  EXPECT_EQ(m.get_incoming_conn(), 9u);
  // The fields come in the order received from, incoming connection, forward to.
  EXPECT_EQ(m.get_kova_header().get_forwarding_info(), (ForwardingInfo{4, 9, 5}));
  // Clears the two hints but keeps the incoming connection, 9, which records where the message
  // came in and not where it should go.
  m.clear_routing_hints();
  EXPECT_EQ(m.get_kova_header().get_forwarding_info(),
            (ForwardingInfo{std::nullopt, 9, std::nullopt}));
  EXPECT_FALSE(m.get_error().has_value());

  Message link = routing(Link{});
  link.clear_routing_hints();  // nothing to clear, and no failure
  EXPECT_EQ(link, routing(Link{}));
  // A publish is simply not a link, so the getter answers with nothing and does not stop the
  // process.
  EXPECT_FALSE(m.get_link_negotiation_payload().has_value());
  EXPECT_TRUE(
      routing(Link{LinkNegotiationPayload{"l"}}).get_link_negotiation_payload().has_value());
}

TEST(MessageAccessors, SessionHeaderReadsUnknownAsUnspecified) {
  Message m = publish_of(CommandPayload{});
  // The field can hold numbers that have no enumerator, as a peer with more message types might
  // send. The getter turns 25 into Unspecified, while 2 is a known session type and comes through
  // as Multicast.
  m.get_session_header_mut().session_message_type = static_cast<SessionMessageType>(25);
  m.get_session_header_mut().session_type = static_cast<SessionType>(2);
  EXPECT_EQ(m.get_session_message_type(), SessionMessageType::Unspecified);
  EXPECT_EQ(m.get_session_type(), SessionType::Multicast);
  m.set_message_id(77);
  EXPECT_EQ(m.get_message_id(), 77u);
  EXPECT_EQ(protobuf_name(SessionMessageType::JoinRequest), "SESSION_MESSAGE_TYPE_JOIN_REQUEST");
  EXPECT_EQ(protobuf_name(SessionType::Unspecified), "SESSION_TYPE_UNSPECIFIED");
  // 20 is a known value and 21 is not, so the pair pins the upper edge of the range; unlike the
  // getter, this conversion reports an unknown number as empty and not as Unspecified.
  EXPECT_EQ(session_message_type_from_i32(21), std::nullopt);
  EXPECT_EQ(session_message_type_from_i32(20), SessionMessageType::RejoinReply);
  // Negative numbers are possible in an int32 field and must be refused as well.
  EXPECT_EQ(participant_status_from_i32(-1), std::nullopt);
}

TEST(MessageAccessors, CommandPayloadExtraction) {
  // Application content is present but of the other sort, so the error is NotCommandPayload. The
  // two messages after it, one without content and one whose content has nothing set, both give
  // ContentTypeNotSet.
  Message app = routing(
      Publish{KovaHeader{}, SessionHeader{}, ApplicationPayload::create("t", {1}).as_content()});
  EXPECT_EQ(app.get_command_payload().error().kind, K::NotCommandPayload);
  Message no_msg = routing(Publish{KovaHeader{}, SessionHeader{}, std::nullopt});
  EXPECT_EQ(no_msg.get_command_payload().error().kind, K::ContentTypeNotSet);
  Message unset_content = routing(Publish{KovaHeader{}, SessionHeader{}, Content{}});
  EXPECT_EQ(unset_content.get_heartbeat_payload().error().kind, K::ContentTypeNotSet);

  // A command payload with no kind set still counts as a command payload, so the first step
  // succeeds. Only asking it for a certain kind fails, and the error names what was found as None.
  Message unset_kind = publish_of(CommandPayload{});
  ASSERT_TRUE(unset_kind.get_command_payload().has_value());
  auto none = (*unset_kind.get_command_payload())->as_heartbeat_payload();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "invalid command payload type: expected Heartbeat, got None");

  Message hb = publish_of(CommandPayload{HeartbeatPayload{3}});
  ASSERT_TRUE(hb.get_heartbeat_payload().has_value());
  EXPECT_EQ((*hb.get_heartbeat_payload())->epoch, 3u);
  // The shortcut takes both steps in one, the content and then its kind, and passes on the error
  // of whichever fails. The text quotes the payload found with its fields, so a change to that
  // rendering changes this message.
  auto wrong = hb.get_join_request_payload();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(),
            "invalid command payload type: expected JoinRequest, got "
            "Heartbeat(HeartbeatPayload { epoch: 3 })");
  EXPECT_EQ(
      wrong.error().debug_text(),
      "InvalidCommandPayloadType { expected: \"JoinRequest\", got: \"Heartbeat(HeartbeatPayload "
      "{ epoch: 3 })\" }");

  // The same conversions work on a payload that is not inside a message.
  CommandPayload ups{UpdateParticipantStatePayload{}};
  EXPECT_TRUE(ups.as_update_participant_state_payload().has_value());
  EXPECT_EQ(ups.as_rejoin_request_payload().error().expected, "RejoinRequest");
  EXPECT_EQ(ups.kind_name(), "UpdateParticipantState");

  Participant p;
  // A participant may lack a name, so the getter returns an error and does not stop the process.
  EXPECT_EQ(p.get_name().error().kind, K::ParticipantNameNotFound);
  p.name = encoded_name(1, 1, 1);
  EXPECT_EQ(p.get_name().value(), encoded_name(1, 1, 1));
}

TEST(MessageAccessors, Metadata) {
  Message m;
  m.insert_metadata("k", "1");
  // A second insert under the same key replaces the value and adds no entry.
  m.insert_metadata("k", "2");
  EXPECT_EQ(m.metadata.at("k"), "2");
  EXPECT_EQ(m.remove_metadata("missing"), std::nullopt);
  EXPECT_EQ(m.metadata.size(), 1u);
  // The merge overwrites "k", which is held, and adds "j"; entries that the new map does not name
  // would stay.
  m.insert_metadata_map({{"k", "3"}, {"j", "4"}});
  EXPECT_EQ(m.get_metadata_map(), (MetadataMap{{"k", "3"}, {"j", "4"}}));
  EXPECT_EQ(m.remove_metadata("k"), "3");
  EXPECT_FALSE(m.contains_metadata("k"));
  EXPECT_TRUE(m.contains_metadata("j"));
}

TEST(MessageAccessors, MetadataMapGoesInAsOneByOne) {
  // insert_metadata_map gives the message what inserting the map's entries one by one, in the
  // map's order, gives: the same entries, the same values for keys already held, and the same
  // encoding (its entries in the same order).
  const std::string kLong(40, 'v');
  // The long strings are past what common standard libraries keep inside a std::string, so entries
  // that own heap memory are covered as well as short ones.
  const struct {
    const char* what;
    MetadataMap held;
    MetadataMap added;
  } kCases[] = {
      {"into nothing", {}, {{"a", "1"}, {"b", "2"}, {"c", kLong}, {kLong, "d"}, {"", ""}}},
      {"nothing added", {{"a", "1"}}, {}},
      {"over keys held",
       {{"a", "0"}, {"x", kLong}, {kLong, "0"}},
       {{"a", "1"}, {"b", "2"}, {kLong, kLong}, {"x", ""}}},
      {"many",
       {{"k7", "held"}},
       [] {
         MetadataMap m;
         // Forty keys make the table grow several times. The values run from empty to 39 letters,
         // and k7, already held, must change from "held" to seven letters.
         for (int i = 0; i < 40; ++i) m["k" + std::to_string(i)] = std::string(i, 'x');
         return m;
       }()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Message one_by_one;
    one_by_one.message_type = Link{};
    one_by_one.metadata = c.held;
    // Copied before either insertion, so both messages start from the same entries.
    Message whole = one_by_one;
    for (const auto& [k, v] : c.added) one_by_one.insert_metadata(k, v);
    whole.insert_metadata_map(c.added);
    EXPECT_EQ(whole.metadata, one_by_one.metadata);
    // Map equality ignores order, so only the encoded bytes show that both ways leave the entries
    // in the same order.
    EXPECT_EQ(encode_to_bytes(whole), encode_to_bytes(one_by_one));
  }
}

TEST(MetadataMaps, EveryEmptyMapBehavesAsOneAndTakesEntries) {
  // A map holds no table until its first entry; every way of coming to hold nothing, with a
  // table or without, must look the same to a reader and take entries again.
  const struct {
    const char* what;
    std::function<MetadataMap()> make;
  } kCases[] = {
      {"made empty", [] { return MetadataMap(); }},
      {"from an empty list", [] { return MetadataMap{}; }},
      {"last entry erased",
       [] {
         MetadataMap m{{"a", "1"}};
         m.erase("a");
         return m;
       }},
      {"last entry erased by iterator",
       [] {
         MetadataMap m{{"a", "1"}};
         m.erase(m.find("a"));
         return m;
       }},
      {"cleared",
       [] {
         MetadataMap m{{"a", "1"}, {"b", "2"}};
         m.clear();
         return m;
       }},
      {"moved from",
       [] {
         // The standard promises only some valid state for a moved-from container; this map must
         // be empty, and the checks below rely on it.
         MetadataMap m{{"a", "1"}};
         MetadataMap taken = std::move(m);
         EXPECT_EQ(taken.size(), 1u);
         return m;  // NOLINT(bugprone-use-after-move): a moved-from map is empty
       }},
      {"assigned an empty one",
       [] {
         MetadataMap m{{"a", "1"}};
         m = MetadataMap();
         return m;
       }},
      {"copy-assigned an empty one",
       [] {
         MetadataMap m{{"a", "1"}};
         const MetadataMap none;
         m = none;
         return m;
       }},
      {"its only entry extracted",
       [] {
         MetadataMap m{{"a", "1"}};
         // The node handle owns the entry once it is extracted, so the value stays readable while
         // the map is already empty.
         auto node = m.extract("a");
         EXPECT_EQ(node.mapped(), "1");
         return m;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    MetadataMap m = c.make();
    // Lookups through a const reference pick the const overloads, which need their own handling of
    // a map without a table.
    const MetadataMap& read = m;
    EXPECT_TRUE(m.empty());
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m.begin(), m.end());
    EXPECT_EQ(read.begin(), read.end());
    EXPECT_EQ(m.find("a"), m.end());
    EXPECT_EQ(read.find("a"), read.end());
    EXPECT_EQ(m.count("a"), 0u);
    EXPECT_FALSE(m.contains("a"));
    EXPECT_EQ(m.erase("a"), 0u);
    // Taking out an absent key gives an empty node handle, and erasing one above counts 0; only
    // at() treats absence as an error and throws.
    EXPECT_TRUE(m.extract("a").empty());
    EXPECT_THROW((void)read.at("a"), std::out_of_range);
    EXPECT_THROW((void)m.at("a"), std::out_of_range);
    EXPECT_EQ(m, MetadataMap());
    EXPECT_EQ(MetadataMap(m), MetadataMap());
    // An absent key is not the same as a key with an empty value.
    EXPECT_NE(m, (MetadataMap{{"a", ""}}));
    Message msg;
    msg.message_type = Link{};
    msg.metadata = m;
    // However the map became empty, it must leave nothing in the encoding, as with a message that
    // was given no metadata.
    EXPECT_EQ(encode_to_bytes(msg), encode_to_bytes(routing(Link{})));
    // And it takes entries in each of the ways a map does.
    m["a"] = "1";
    // The assignment above has made the first entry, and with it a table. try_emplace() then finds
    // "a" held and must leave "1" in place, unlike insert_or_assign().
    EXPECT_TRUE(m.emplace("b", "2").second);
    EXPECT_FALSE(m.try_emplace("a", "x").second);
    m.insert_or_assign("c", "3");
    MetadataMap other{{"d", "4"}};
    // The node moves over from another map's table without its entry being copied.
    EXPECT_TRUE(m.insert(other.extract("d")).inserted);
    EXPECT_EQ(m, (MetadataMap{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
  }
}

TEST(MetadataMaps, CopiesAndMovesKeepTheirOwnEntries) {
  const MetadataMap original{{"a", "1"}, {"b", std::string(40, 'v')}};
  MetadataMap copy = original;
  // Changing and erasing in the copy must not reach the original, which would happen if the two
  // shared a table.
  copy["a"] = "changed";
  copy.erase("b");
  EXPECT_EQ(original, (MetadataMap{{"a", "1"}, {"b", std::string(40, 'v')}}));
  // Copy assignment into a map with a table, one without, and onto itself.
  MetadataMap with_table{{"z", "9"}};
  with_table = original;
  EXPECT_EQ(with_table, original);
  MetadataMap without_table;
  without_table = original;
  EXPECT_EQ(without_table, original);
  without_table["a"] = "other";
  EXPECT_EQ(original.at("a"), "1");
  // Going through a reference keeps compilers from warning about a plain self-assignment. An
  // assignment that cleared the target before copying would lose the entries here.
  MetadataMap& self = with_table;
  with_table = self;
  EXPECT_EQ(with_table, original);
  // A moved map takes the entries (and the very nodes: references stay good); the one moved
  // from takes new entries of its own.
  MetadataMap from{{"k", "v"}};
  // The address of the value, not its text, is kept: finding the same address after the move shows
  // that the node itself went over and was not copied.
  const std::string* value = &from.at("k");
  MetadataMap to = std::move(from);
  EXPECT_EQ(&to.at("k"), value);
  // The map moved from has to make a table of its own; writing "k" into it must leave the other
  // map's "k" at "v".
  from["k"] = "new";  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to.at("k"), "v");
  EXPECT_EQ(from.at("k"), "new");
  // An empty node handle adds nothing, and a map without a table stays without entries.
  MetadataMap none;
  // Matches the standard maps: an empty handle inserts nothing and the position returned is the
  // end.
  const auto put = none.insert(MetadataMap::node_type());
  EXPECT_FALSE(put.inserted);
  EXPECT_EQ(put.position, none.end());
  EXPECT_TRUE(none.empty());
}

// A key is found as a string_view, a std::string or a literal alike, in a small table (looked
// through) and a large one (looked up by hash), and the entries keep the order of a table of
// std::hash<std::string>: the order in which they are encoded.
TEST(MetadataMaps, LookupsFindTheirKeyAtEverySizeInTheStandardOrder) {
  for (const int n : {1, 16, 17, 40}) {
    SCOPED_TRACE(n);
    MetadataMap m;
    std::unordered_map<std::string, std::string> standard;
    for (int i = 0; i < n; ++i) {
      // Spreads the numbers out, giving key-0, key-7919, key-15838 and so on. Both maps take the
      // same keys in the same sequence, since the iteration order of a hash table depends on how
      // it was filled as well as on its hash.
      const std::string key = "key-" + std::to_string(i * 7919);
      m[key] = "v" + std::to_string(i);
      standard[key] = "v" + std::to_string(i);
    }
    std::vector<std::string> order, standard_order;
    for (const auto& [k, v] : m) order.push_back(k);
    for (const auto& [k, v] : standard) standard_order.push_back(k);
    EXPECT_EQ(order, standard_order);
    const MetadataMap& read = m;
    for (const auto& [k, v] : standard) {
      const std::string_view view = k;
      ASSERT_NE(read.find(view), read.end());
      EXPECT_EQ(read.find(view)->second, v);
      // Comparing addresses shows that the lookup by std::string and the one by view reach the
      // same entry, not just equal values.
      EXPECT_EQ(&m.find(k)->second, &read.at(view));
      EXPECT_EQ(m.at(k), v);
      EXPECT_TRUE(read.contains(view));
      EXPECT_EQ(read.count(view), 1u);
    }
    // Neither a key's prefix, nor one a byte longer or different in its last byte, is found.
    for (const std::string_view missing : {"", "key-", "key-00", "key-79190", "key-1"}) {
      SCOPED_TRACE(missing);
      // Some of these texts are real keys at larger sizes: 10 * 7919 is 79190, so "key-79190" is
      // held for 16 entries or more and is skipped there, but looked for in vain when there is
      // only one.
      if (standard.contains(std::string(missing))) continue;
      EXPECT_EQ(read.find(missing), read.end());
      EXPECT_EQ(m.find(missing), m.end());
      EXPECT_FALSE(read.contains(missing));
      EXPECT_THROW((void)read.at(missing), std::out_of_range);
      EXPECT_THROW((void)m.at(missing), std::out_of_range);
      EXPECT_EQ(m.erase(missing), 0u);
      EXPECT_TRUE(m.extract(missing).empty());
    }
    // None of the failed erases and extracts may have changed the number of entries.
    EXPECT_EQ(m.size(), std::size_t(n));
    // Erased and extracted by a view of the key, once.
    EXPECT_EQ(m.erase(std::string_view("key-0")), 1u);
    EXPECT_EQ(m.erase("key-0"), 0u);
    // "key-7919" belongs to entry 1, so it exists only with two entries or more. That is why the
    // final count is n - 2 there, such as 38 of 40, and 0 when the one entry has been erased.
    if (n > 1) {
      auto node = m.extract(std::string_view("key-7919"));
      ASSERT_FALSE(node.empty());
      EXPECT_EQ(node.mapped(), "v1");
      EXPECT_FALSE(m.contains("key-7919"));
    }
    EXPECT_EQ(m.size(), std::size_t(n > 1 ? n - 2 : 0));
  }
}

// EXPECT_DEATH runs its statement in a child process and matches the text against what that writes
// to the error stream, so the messages here stay unchanged and can be used again.
TEST(MessageAccessorsDeathTest, PreconditionsStopWithTheirTexts) {
  Message none;
  Message ack = routing(SubscriptionAck{});
  // Three ways of lacking something: ack is of a kind without a routing header, sub_no_header
  // could have one but does not, and sub has one with nothing filled in.
  Message sub_no_header = routing(Subscribe{});
  Message sub = routing(Subscribe{KovaHeader{}, 0});
  Message pub_no_session = routing(Publish{KovaHeader{}, std::nullopt, std::nullopt});
  // Even asking whether this is a publish needs a kind; without one the question stops the process
  // and does not answer false.
  EXPECT_DEATH(none.is_publish(), "message type not found");
  EXPECT_DEATH(none.get_type(), "message type not found");
  EXPECT_DEATH(none.clear_routing_hints(), "message type not found");
  EXPECT_DEATH(sub.get_subscription_ack(), "message type is not subscription_ack");
  EXPECT_DEATH(ack.get_kova_header(), "KOVA header not found");
  // The wording depends on the getter: get_kova_header() says "not found", while a getter that
  // reads a field through the header says "missing". The session header getters below differ in
  // the same way.
  EXPECT_DEATH(sub_no_header.get_ttl(), "KOVA header missing");
  EXPECT_DEATH(sub.get_source(), "source not found");
  EXPECT_DEATH(sub.get_destination_encoded(), "destination not found");
  EXPECT_DEATH(sub.get_incoming_conn(), "incoming connection not found");
  EXPECT_DEATH(sub.get_session_header(), "session header not found");
  EXPECT_DEATH(pub_no_session.get_message_id(), "session header missing");
  EXPECT_DEATH(sub.get_payload(), "payload not found");
  // Setting content on a subscribe stops the process too, so a payload cannot be dropped
  // unnoticed.
  EXPECT_DEATH(sub.set_payload(Content{}), "no payload allowed");
}

}  // namespace
}  // namespace parlanx::fabric::proto
