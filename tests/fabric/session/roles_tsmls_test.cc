// The moderator's welcome is real RFC 9420: a ts-mls member (interop/mls/mls_peer.mjs) answers
// the moderator's join request with its own key package, joins the group from the welcome the
// session sends, and follows the commit of the next member's admission. Every credential is a
// JWT minted by the peer's `jose` issuer; the moderator's verifier checks it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json/document.h"
#include "crypto/jose/jwk.h"
#include "crypto/jose/jws.h"
#include "crypto/jose/keys.h"
#include "fabric/datapath/link.h"
#include "fabric/proto/builder.h"
#include "fabric/session/session_moderator.h"
#include "platform/line_child.h"
#include "route_acks.h"
#include "rt/clock.h"
#include "rt/join_set.h"

namespace parlanx::fabric::session {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;
using T = proto::SessionMessageType;

// Two lowercase digits per byte, high half first, so leading zeros survive: the bytes 0f a7 become
// "0fa7".
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The reverse of hex(): "0fa7" gives the bytes 0f and a7. An odd last digit is ignored, empty text
// gives no bytes, and a pair such as "zz" makes std::stoi throw.
proto::Bytes unhex(const std::string& s) {
  proto::Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

/// TsMlsPeer: the ts-mls process, one JSON request and answer per line.
class TsMlsPeer {
 public:
  // A failed start is not reported here. It leaves child_ empty, and the first call() then answers
  // with an error.
  TsMlsPeer() {
    auto child = platform::LineChild::spawn(
        platform::Command("node", {std::string(PARLANX_SOURCE_DIR) + "/interop/mls/mls_peer.mjs"}));
    if (child) child_.emplace(std::move(*child));
  }
  // Blocks until the answer line is read, so requests and answers pair up by order alone. Every
  // failure, be it no process, no line or no valid JSON, comes back as an object with an "error"
  // member, which leaves callers one thing to check.
  Json call(const Json& request) {
    if (!child_ || !child_->write_line(request.dump())) return {{"error", "peer did not start"}};
    auto line = child_->read_line(1 << 20);
    if (!line || !*line) return {{"error", "peer ended"}};
    auto j = Json::parse(**line, nullptr, false);
    return j.is_discarded() ? Json{{"error", "unreadable answer"}} : j;
  }

 private:
  std::optional<platform::LineChild> child_;
};

/// IssuerVerifier: takes the JWTs the peer's issuer signs (EdDSA).
class IssuerVerifier final : public TokenVerifier {
 public:
  explicit IssuerVerifier(crypto::jose::DecodingKey key) : key_(std::move(key)) {}
  // The one place where a token is checked; the other three methods go through it. The token is
  // decoded with the issuer's key and for EdDSA alone, and a payload that is not a JSON object is
  // refused as malformed.
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    auto v = crypto::jose::Validation::for_algorithm(crypto::jose::Algorithm::EdDSA);
    // The mint request names a subject and a public key but no audience, so none is demanded.
    v.validate_aud = false;
    auto decoded = crypto::jose::decode(token, key_, v);
    if (!decoded) return std::unexpected(auth::AuthError::JwtTokenInvalid{decoded.error()});
    auto claims = nlohmann::json::parse(decoded->payload, nullptr, false);
    if (!claims.is_object()) return std::unexpected(auth::AuthError::TokenMalformed{});
    return claims;
  }
  auth::AuthResult<void> try_verify(std::string_view token) const override {
    auto c = try_get_claims(token);
    if (!c) return std::unexpected(c.error());
    return {};
  }
  // Completes without suspending: the key is held locally, so there is nothing to wait for.
  asio::awaitable<auth::AuthResult<void>> verify(std::string token) const override {
    co_return try_verify(token);
  }
  asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(std::string token) const override {
    co_return try_get_claims(token);
  }

 private:
  crypto::jose::DecodingKey key_;
};

/// MintedProvider: our moderator's identity, its token minted by the peer's issuer for the key
/// pair the MLS client installs.
class MintedProvider final : public TokenProvider {
 public:
  // Keeps a reference to the peer, which therefore has to outlive the provider.
  MintedProvider(std::string subject, TsMlsPeer& peer)
      : subject_(std::move(subject)), peer_(peer) {}
  auth::AuthResult<std::string> get_id() const override { return subject_; }
  auth::AuthResult<std::string> get_token() const override {
    // There is no token until install_mls_key_pair() has run, because the token is minted for that
    // key pair.
    if (token_.empty()) return std::unexpected(auth::AuthError::TokenInvalid{});
    return token_;
  }
  bool has_mls_key_pair() const override { return pair_.has_value(); }
  auth::AuthResult<mls::MlsKeyPair> mls_key_pair() const override {
    // An empty pair stands in before the installation; has_mls_key_pair() is what tells the two
    // cases apart.
    return pair_.value_or(mls::MlsKeyPair{});
  }
  asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(mls::MlsKeyPair pair) override {
    // The token is bound to the public key, so each newly installed pair gets a new token. The key
    // is read before the pair is moved into place. An error answer has no "token" member and
    // leaves the token empty, which get_token() then reports.
    token_ = peer_.call({{"op", "mint"}, {"sub", subject_}, {"pubkey", hex(pair.public_key)}})
                 .value("token", "");
    pair_ = std::move(pair);
    co_return auth::AuthResult<void>{};
  }
  std::optional<ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<TokenProvider>> with_exported_identity(
      const ExportedIdentity&) const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }

 private:
  std::string subject_;
  TsMlsPeer& peer_;
  std::string token_;
  std::optional<mls::MlsKeyPair> pair_;
};

proto::Name name_of(std::string_view agent, proto::Id128 id) {
  return proto::Name::with_id(proto::Name::from_strings("org", "ns", agent), id);
}

// Fixture that drives one SessionModerator directly, without a session loop or layer. The test
// hands it commands through on_message() and reads the messages it returns, while the ts-mls
// process supplies the members' cryptography. Time is virtual and moves only through clock_.
class TsMlsMember : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any other request, and stops the test at once when the peer did not start.
    ASSERT_FALSE(call({{"op", "suite"}, {"suite", 2}}).contains("error"));
    // The moderator's token and the members' credentials come from the same issuer, so this single
    // key checks them all.
    auto jwk = crypto::jose::parse_jwk(call({{"op", "issuer_jwk"}})["jwk"].dump());
    ASSERT_TRUE(jwk.has_value());
    auto key = crypto::jose::DecodingKey::from_jwk(*jwk);
    ASSERT_TRUE(key.has_value());
    verifier_ = std::make_shared<IssuerVerifier>(*key);

    // Whatever the moderator or its subscription manager writes to the fabric lands in this queue,
    // as both are given the same writer.
    auto [writer, inbound] = datapath::make_inbound_queue(256, datapath::LinkLimits{});
    inbound_ = std::move(inbound);
    manager_.emplace(writer);
    auto [loop_tx, loop_rx] = rt::bounded_channel<SessionMessage>(64);
    auto [layer_tx, layer_rx] = rt::bounded_channel<LayerItem>(4);
    auto [app, app_rx] = make_app_channel(9);
    // The receiving ends are kept as members so that the channels stay open for as long as the
    // moderator holds their senders.
    loop_rx_.emplace(std::move(loop_rx));
    layer_rx_.emplace(std::move(layer_rx));
    app_rx_.emplace(std::move(app_rx));
    SessionConfig config;
    config.session_type = proto::SessionType::Multicast;
    config.interval = std::chrono::seconds(1);
    config.max_retries = 3;
    config.initiator = true;
    config.mls = SessionMlsSettings{};
    SessionSettings s{
        .group_storage = std::nullopt,
        .source = moderator_,
        .destination = name_of("group", 10),
        .control = name_of("group", 11),
        .config = config,
        .auth_provider = std::make_shared<MintedProvider>("moderator", peer_),
        .verifier = verifier_,
        .service_id = "",
        .grace_period = std::nullopt,
        .tx_kova = writer,
        .tx_app = app,
        .tx_session = loop_tx,
        .tx_layer = layer_tx,
        .subscription_manager = *manager_,
        .routes = std::make_shared<SessionRoutes>(moderator_, *manager_, clock_),
        .max_seen_control_message_ids_size = kDefaultReplayMemorySize,
        .persistence = std::nullopt,
        .session_id = 9,
        .mls_suite_flag = false,
        .direction = SessionDirection::Bidirectional,
        .env = TimerEnv{io_.get_executor(), &clock_, timers_},
    };
    // Built before `s` is moved into the moderator on the next line, since it reads the
    // configuration, direction and timers from it. The id 9 has to match the settings and the
    // session id in the members' messages.
    Session session(9, s.config, moderator_, loop_tx, s.direction, s.env);
    mod_ = std::make_unique<SessionModerator>(std::move(s), std::move(session));
    // Spawned ahead of init(), so that a request written to the queue during init() finds somebody
    // ready to acknowledge it.
    asio::co_spawn(io_, testing::ack_routes(inbound_.get(), *manager_, &requests_), asio::detached);
    std::optional<SessionResult<void>> init;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { init = co_await mod_->init(); }, asio::detached);
    clock_.run_until_idle();
    ASSERT_TRUE(init && init->has_value()) << (init ? init->error().chain() : "unfinished");
  }

  // Like the peer's own call, but an error answer also fails the test. The answer is returned
  // either way.
  Json call(const Json& request) {
    Json out = peer_.call(request);
    EXPECT_FALSE(out.contains("error")) << request["op"] << ": " << out["error"];
    return out;
  }

  /// handle: the moderator's fabric-bound output for one command.
  std::vector<proto::Message> handle(SessionMessage command) {
    // Empty after the clock has run idle means that the command never finished; otherwise it holds
    // the moderator's output or its error. Both failures give an empty list. Output that is not
    // bound for the fabric is left out.
    std::optional<SessionResult<SessionOutputBatch>> out;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto handling = mod_->on_message(std::move(command));
          out = co_await std::move(handling);
        },
        asio::detached);
    clock_.run_until_idle();
    EXPECT_TRUE(out.has_value());
    std::vector<proto::Message> msgs;
    if (!out) return msgs;
    EXPECT_TRUE(out->has_value()) << out->error().chain();
    if (!out->has_value()) return msgs;
    for (auto& o : **out)
      if (auto* k = std::get_if<ToKova>(&o)) msgs.push_back(k->message);
    return msgs;
  }
  // A message as it arrives from the fabric, with no acknowledgement sender. The moderator's own
  // commands go South instead, as in admit().
  std::vector<proto::Message> north(proto::Message m) {
    return handle(SessionMessage::OnMessage{std::move(m), MessageDirection::North, std::nullopt});
  }

  // `id` is the id of the moderator's message that is being answered, as the reply is matched to
  // its request by it.
  proto::Message from_member(const proto::Name& member, T type, std::uint32_t id,
                             proto::CommandPayloadType payload) {
    return *proto::MessageBuilder()
                .source(member)
                .destination(moderator_)
                .incoming_conn(3)
                .session_type(proto::SessionType::Multicast)
                .session_message_type(type)
                .session_id(9)
                .message_id(id)
                .payload(proto::Content{proto::CommandPayload{std::move(payload)}})
                .build_publish();
  }

  /// admit: the moderator invites `sub`, whose answers are the ts-mls member's; the welcome it
  /// sends and the commit it multicasts to the others.
  std::pair<proto::Message, std::vector<proto::Message>> admit(const std::string& sub,
                                                               AckSender ack) {
    // Plays the member's side step by step: discovery request, discovery reply, join request, join
    // reply. It stops short of the group acknowledgement, so `ack` stays unanswered until the test
    // sends one. Both bob and carol have the id 7 and differ by agent name.
    const proto::Name member = name_of(sub, 7);
    auto discovery =
        proto::MessageBuilder()
            .source(moderator_)
            .destination(member)
            .session_type(proto::SessionType::Multicast)
            .session_message_type(T::DiscoveryRequest)
            .session_id(9)
            .message_id(1)
            .payload(proto::Content{proto::CommandPayload{proto::DiscoveryRequestPayload{}}})
            .build_publish();
    auto sent =
        handle(SessionMessage::OnMessage{*discovery, MessageDirection::South, std::move(ack)});
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    auto join = north(from_member(member, T::DiscoveryReply, sent[0].get_message_id(),
                                  proto::DiscoveryReplyPayload{}));
    EXPECT_EQ(join.size(), 1u);
    if (join.empty()) return {};
    EXPECT_EQ(join[0].get_session_message_type(), T::JoinRequest);
    // Only the public key package leaves the peer. The later "join" names just the subject and the
    // welcome, so the private part has to stay in the same process.
    const proto::Bytes kp = unhex(call({{"op", "key_package"}, {"sub", sub}})["key_package"]);
    auto out =
        north(from_member(member, T::JoinReply, join[0].get_message_id(),
                          proto::JoinReplyPayload{
                              kp, proto::Participant{member, proto::ParticipantSettings{true, true},
                                                     proto::ParticipantStatus::Online}}));
    // The batch is split by type: the welcome is for the new member, the rest for those already in
    // the group. Without a welcome a default message is returned, and the test's own assertions
    // catch that.
    proto::Message welcome;
    std::vector<proto::Message> updates;
    for (auto& m : out) {
      if (m.get_session_message_type() == T::GroupWelcome)
        welcome = m;
      else
        updates.push_back(m);
    }
    return {welcome, updates};
  }

  // Gives 1 for a success, 0 for an error, and nothing while the answer is pending or when the
  // sender went away without one.
  std::optional<std::uint64_t> answered(AckReceiver& rx) {
    std::optional<std::optional<AckResult>> got;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
    clock_.run_until_idle();
    if (!got || !*got) return std::nullopt;
    return (*got)->has_value() ? 1 : 0;
  }

  // Declared before mod_ and so destroyed after it, because the moderator's token provider refers
  // to this peer. The loop, the clock and the manager outlive the moderator in the same way.
  TsMlsPeer peer_;
  std::shared_ptr<IssuerVerifier> verifier_;
  std::unique_ptr<datapath::LinkInbound> inbound_;
  asio::io_context io_;
  rt::VirtualClock clock_{io_};
  // The owner of the timers the test starts.
  std::shared_ptr<rt::JoinSet> timers_ = std::make_shared<rt::JoinSet>(io_.get_executor());
  std::optional<SubscriptionManager> manager_;
  std::optional<rt::Receiver<SessionMessage>> loop_rx_;
  std::optional<rt::Receiver<LayerItem>> layer_rx_;
  std::optional<rt::Receiver<AppItem>> app_rx_;
  std::vector<std::string> requests_;
  proto::Name moderator_ = name_of("moderator", 5);
  std::unique_ptr<SessionModerator> mod_;
};

TEST_F(TsMlsMember, JoinsThroughTheSessionsWelcomeAndFollowsTheNextCommit) {
  auto [tx, rx] = rt::oneshot<AckResult>();
  // bob is the first member, so nobody else has to follow his admission and the second result is
  // not looked at.
  auto [welcome, none] = admit("bob", std::move(tx));
  ASSERT_EQ(welcome.get_session_message_type(), T::GroupWelcome);
  auto payload = welcome.get_group_welcome_payload();
  ASSERT_TRUE(payload.has_value() && (*payload)->mls.has_value());
  auto joined =
      call({{"op", "join"}, {"sub", "bob"}, {"welcome", hex((*payload)->mls->mls_content)}});
  // Equal epochs show that the other implementation read the welcome and reached the same group
  // state as the moderator.
  EXPECT_EQ(joined["epoch"].get<std::uint64_t>(), mod_->epoch().value_or(0));
  // bob's acknowledgement ends the invitation.
  (void)north(from_member(name_of("bob", 7), T::GroupAck, welcome.get_message_id(),
                          proto::GroupAckPayload{}));
  EXPECT_EQ(answered(rx), std::optional<std::uint64_t>(1));

  // carol's admission: bob follows its commit from the group update.
  auto [tx2, rx2] = rt::oneshot<AckResult>();
  // Starts only after bob's invitation has been answered. carol's own acknowledgement is not sent,
  // so rx2 is not read.
  auto [carol_welcome, updates] = admit("carol", std::move(tx2));
  ASSERT_EQ(updates.size(), 1u);
  auto update = updates[0].get_group_update_payload();
  ASSERT_TRUE(update.has_value() && (*update)->mls.has_value());
  // bob is not told of a new epoch; he has to derive it by processing the commit. Matching the
  // moderator's epoch afterwards shows that the commit was applied and not merely parsed.
  auto followed =
      call({{"op", "open"}, {"sub", "bob"}, {"message", hex((*update)->mls->mls_content)}});
  EXPECT_EQ(followed["kind"], "commit");
  EXPECT_EQ(followed["epoch"].get<std::uint64_t>(), mod_->epoch().value_or(0));
  auto carol_payload = carol_welcome.get_group_welcome_payload();
  ASSERT_TRUE(carol_payload.has_value() && (*carol_payload)->mls.has_value());
  // carol enters by her own welcome while bob arrived by the commit, and both must stand at the
  // same epoch.
  auto carol = call(
      {{"op", "join"}, {"sub", "carol"}, {"welcome", hex((*carol_payload)->mls->mls_content)}});
  EXPECT_EQ(carol["epoch"].get<std::uint64_t>(), mod_->epoch().value_or(0));
}

}  // namespace
}  // namespace parlanx::fabric::session
