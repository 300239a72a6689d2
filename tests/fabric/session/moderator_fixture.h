/*
 * Builds a moderator session role over in-memory channels and a virtual clock, then lets a test
 * play both the application and the participants around it. A test calls `start` first, since the
 * other helpers rely on the options, names and channels it sets. In direct mode `handle` feeds one
 * message to the moderator and returns its output batch, which the search helpers pick apart to
 * find the message ids that the next scripted reply must carry. In loop mode the moderator belongs
 * to a spawned coroutine, so tests talk to it through the command channel and read its traffic
 * from the vector filled by `ack_datapath`.
 */
#pragma once
// ModeratorTest: a moderator role on the virtual clock, driven command by command (or by its
// own processing loop), with a datapath that acknowledges its routes and subscriptions, and the
// helpers that script its participants.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fabric/datapath/link.h"
#include "fabric/proto/codec.h"
#include "fabric/session/persisted.h"
#include "fabric/session/session_moderator.h"
#include "log/capture.h"
#include "moderator_fakes.h"
#include "rt/join_set.h"
#include "rt/spawn.h"

namespace parlanx::fabric::session {
namespace moderator_role_tests {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::name_of;
using testing::Requester;
using Answer = Requester::Answer;
using T = proto::SessionMessageType;
using Batch = SessionOutputBatch;

// Shared by the session, the scripted messages and the storage key, so messages built here match
// the session under test and `record` finds what it saved.
constexpr std::uint32_t kSessionId = 7;

struct Options {
  proto::SessionType type = proto::SessionType::Multicast;
  bool mls = true;
  // Opens a store in a temporary directory; `record` dereferences that store, so it needs this
  // set.
  bool store = false;
  // Only reaches the default provider; it has no effect when `provider` is given.
  bool signing_key = true;
  // Hands the moderator to its loop, which leaves `mod_` null: use `post` and `published` then,
  // not `handle` or the helpers built on it.
  bool in_loop = false;
  /// The moderator's identity, when not a plain TestProvider.
  std::shared_ptr<TokenProvider> provider;
  /// SessionConfig::discovery_retries.
  std::optional<std::uint32_t> discovery_retries;
};

/// Member: a scripted participant, with its own MLS state in a session with MLS.
struct Member {
  proto::Name name;
  std::shared_ptr<testing::TestProvider> provider;
  std::optional<mls::MlsState> mls;
};

// Takes the name by value, so the caller's copy keeps its id. The result is the form used to
// invite a member and to look it up in the group list.
inline proto::Name key_of(proto::Name n) {
  n.reset_id();
  return n;
}

class ModeratorTest : public ::testing::Test {
 protected:
  // With a loop running, cancellation is delivered first, then the virtual clock jumps 61 s so
  // that waits due within that span expire without real time passing. The moderator is destroyed
  // before the directory is deleted because it was given a handle to the store inside it.
  ~ModeratorTest() override {
    if (in_loop_) {
      token_.cancel();
      rt::run_until_idle(ctx_);
      clock_.advance(61s);
    }
    mod_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Returns void because the ASSERT macros leave the function with a plain return. A store that
  // fails to open therefore ends the setup before `mod_` is created.
  void start(Options o = {}) {
    opts_ = o;
    auto [writer, inbound] = datapath::make_inbound_queue(256, datapath::LinkLimits{});
    auto [cmd_tx, cmd_rx] = rt::bounded_channel<SessionMessage>(kSessionChannelCapacity);
    cmd_rx_.emplace(std::move(cmd_rx));
    auto [app, app_rx] = make_app_channel(kSessionId);
    app_rx_.emplace(std::move(app_rx));
    auto [layer_tx, layer_rx] = rt::bounded_channel<LayerItem>(kLayerChannelCapacity);
    layer_rx_.emplace(std::move(layer_rx));
    SubscriptionManager manager(writer);
    // Spawned ahead of the moderator's setup, so that subscriptions sent while `init` runs have a
    // reader to answer them; otherwise `block_on` could wait on an acknowledgement that never
    // comes.
    asio::co_spawn(ctx_, ack_datapath(std::move(inbound), manager, datapath_), asio::detached);

    SessionConfig config;
    config.session_type = o.type;
    config.interval = 1500ms;
    config.max_retries = 3;
    config.initiator = true;
    config.metadata = {{"k", "v"}};
    config.discovery_retries = o.discovery_retries;
    if (o.mls) config.mls = SessionMlsSettings{std::nullopt, 100};
    const proto::Name channel =
        proto::Name::with_id(proto::Name::from_strings("org", "ns", "chan"), 1);
    // A multicast session talks on the channel with id 1 and controls on the same name with id 2.
    // Other types use the id 1 name for control, and their destination is the peer's name without
    // an id.
    control_ = o.type == proto::SessionType::Multicast ? proto::Name::with_id(channel, 2) : channel;
    destination_ = o.type == proto::SessionType::Multicast ? channel : key_of(name_of("peer"));
    std::optional<mls::PersistenceStore> store;
    if (o.store) {
      // The process id and test name keep test processes running side by side out of each other's
      // directory; the removal below clears leftovers when a process id is reused.
      dir_ = fs::temp_directory_path() /
             ("parlanx-moderator-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::remove_all(dir_);
      auto opened = mls::PersistenceStore::open(dir_, "app", mls::StoreKeyMaterial::secret("s"));
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      store = opened->store;
      // A second handle on the moderator's store, through which `record` reads back what was
      // persisted.
      store_.emplace(opened->store);
    }
    provider_ = o.provider ? o.provider
                           : std::make_shared<testing::TestProvider>("moderator", o.signing_key);
    TimerEnv env{ctx_.get_executor(), &clock_, timers_};
    auto routes = std::make_shared<SessionRoutes>(self_, manager, clock_);
    // Filled by position, so the order here must follow the declaration of the settings.
    SessionSettings s{std::nullopt, self_,      destination_, control_,
                      config,       provider_,  verifier_,    "",
                      std::nullopt, writer,     app,          cmd_tx,
                      layer_tx,     manager,    routes,       kDefaultReplayMemorySize,
                      store,        kSessionId, false,        SessionDirection::Bidirectional,
                      env};
    Session session(kSessionId, config, self_, cmd_tx, SessionDirection::Bidirectional, env);
    mod_ = std::make_unique<SessionModerator>(std::move(s), std::move(session));
    if (o.in_loop) {
      // The session's own processing loop drives the moderator.
      cmd_tx_.emplace(cmd_tx);
      LoopContext lc{nullptr,    false,  kDefaultReplayMemorySize, 10s, writer, app, layer_tx,
                     kSessionId, &clock_};
      auto [done_tx, done_rx] = rt::oneshot<bool>();
      done_rx_.emplace(std::move(done_rx));
      // The raw pointer must be taken before the move below, which empties `mod_`. From then on
      // the loop's coroutine owns the moderator.
      in_loop_ = mod_.get();
      asio::co_spawn(ctx_,
                     processing_loop(std::move(mod_), std::move(*cmd_rx_), token_, std::move(lc),
                                     TaskDone(std::move(done_tx))),
                     asio::detached);
      rt::run_until_idle(ctx_);
      return;
    }
    auto init = rt::block_on(ctx_, mod_->init());
    ASSERT_TRUE(init.has_value()) << init.error().chain();
  }

  /// post: a command into the loop's channel, without running it.
  void post(SessionMessage m) { ASSERT_TRUE(cmd_tx_->try_send(std::move(m)).has_value()); }
  /// published: what the loop sent to the fabric since the last call.
  std::vector<proto::Message> published() {
    std::vector<proto::Message> out;
    // Only publishes are returned, but the clear drops the recorded subscriptions and
    // unsubscriptions as well. Run the context beforehand, or messages still queued on the link
    // are missed.
    for (auto& m : *datapath_)
      if (m.is_publish()) out.push_back(m);
    datapath_->clear();
    return out;
  }

  // Runs until the queue ends, skipping items that carry an error. Each message is recorded before
  // it is acknowledged, so a test woken by the acknowledgement already finds it in `seen`.
  static asio::awaitable<void> ack_datapath(std::unique_ptr<datapath::LinkInbound> in,
                                            SubscriptionManager manager,
                                            std::shared_ptr<std::vector<proto::Message>> seen) {
    for (;;) {
      auto next = in->next();
      auto item = co_await std::move(next);
      if (!item) co_return;
      if (!item->has_value()) continue;
      proto::Message m = std::move(**item);
      // Stays 0 for messages that are neither subscribe nor unsubscribe; these are acknowledged
      // too, under id 0.
      std::uint64_t id = 0;
      if (auto* s = std::get_if<proto::Subscribe>(&m.message_type)) id = s->subscription_id;
      if (auto* u = std::get_if<proto::Unsubscribe>(&m.message_type)) id = u->subscription_id;
      seen->push_back(m);
      manager.on_subscription_ack(proto::SubscriptionAck{id, true, ""});
    }
  }

  Member member(std::string_view who, proto::Id128 id = 2) {
    Member m{name_of(who, id), std::make_shared<testing::TestProvider>(std::string(who)), {}};
    if (opts_.mls) {
      // The lambda captures nothing and takes its shared pointers by value, so they live in the
      // coroutine frame. `out` points at the local member, which is valid because `block_on`
      // finishes before `member` returns.
      auto init = [](std::shared_ptr<testing::TestProvider> p, std::shared_ptr<TokenVerifier> v,
                     std::optional<mls::MlsState>* out) -> asio::awaitable<void> {
        auto starting = mls::MlsState::init(mls::MlsClient(std::move(p), std::move(v)), 100);
        auto r = co_await std::move(starting);
        if (r) out->emplace(std::move(*r));
      };
      rt::block_on(ctx_, init(m.provider, verifier_, &m.mls));
      EXPECT_TRUE(m.mls.has_value());
    }
    return m;
  }

  // The second run lets work woken by the message finish, such as a `Requester` receiving its
  // answer, so a test can check results right after the call.
  SessionResult<Batch> handle(SessionMessage m) {
    auto r = rt::block_on(ctx_, mod_->on_message(std::move(m)));
    rt::run_until_idle(ctx_);
    return r;
  }
  // A failure is recorded without stopping the test; the empty batch then makes later lookups with
  // `only` fail too.
  Batch must(SessionMessage m) {
    auto r = handle(std::move(m));
    EXPECT_TRUE(r.has_value()) << r.error().chain();
    return r ? std::move(*r) : Batch{};
  }
  /// replay: the requests the moderator queued for its loop, handled in order.
  Batch replay() {
    // Asks for the next command after each one is handled, so requests queued while replaying are
    // also processed before it returns.
    Batch out;
    while (auto c = mod_->take_local_command()) append(out, must(std::move(*c)));
    return out;
  }
  // A message arriving from a participant, which never carries an acknowledgement sender; `south`
  // is the application's side and may carry one.
  static SessionMessage north(proto::Message m) {
    return SessionMessage::OnMessage{std::move(m), MessageDirection::North, {}};
  }
  static SessionMessage south(proto::Message m, std::optional<AckSender> ack = std::nullopt) {
    return SessionMessage::OnMessage{std::move(m), MessageDirection::South, std::move(ack)};
  }
  // Keeps the order of the batch and leaves out outputs that are not bound for the fabric.
  static std::vector<proto::Message> fabric(const Batch& b) {
    std::vector<proto::Message> out;
    for (const auto& o : b)
      if (auto* k = std::get_if<ToKova>(&o)) out.push_back(k->message);
    return out;
  }
  static std::vector<T> types(const Batch& b) {
    std::vector<T> out;
    for (const auto& m : fabric(b)) out.push_back(m.get_session_message_type());
    return out;
  }
  static std::optional<proto::Message> find(const Batch& b, T type) {
    for (auto& m : fabric(b))
      if (m.get_session_message_type() == type) return m;
    return std::nullopt;
  }
  // Fails the test when there is no match; with several, it returns the first.
  static proto::Message only(const Batch& b, T type) {
    auto m = find(b, type);
    EXPECT_TRUE(m.has_value()) << "no message of type " << kind_name(type);
    return m ? *m : proto::Message{};
  }

  proto::Message from(const Member& m, T type, std::uint32_t id, proto::CommandPayloadType p) {
    return testing::control_from(m.name, self_, type, id, std::move(p), opts_.type, kSessionId);
  }
  proto::Message ack_of(const Member& m, std::uint32_t id) {
    return from(m, T::GroupAck, id, proto::GroupAckPayload{});
  }
  // The source is the moderator's own name, since the application making the request sits on the
  // moderator's side.
  proto::Message app_request(T type, const proto::Name& dst, proto::CommandPayloadType p,
                             std::uint32_t id = 1) {
    return testing::control_from(self_, dst, type, id, std::move(p), opts_.type, kSessionId);
  }
  static proto::Participant record_of(const Member& m) {
    return proto::Participant{m.name, proto::ParticipantSettings{true, true},
                              proto::ParticipantStatus::Online};
  }

  // The moderator's output after each of the three steps: the application's request, the discovery
  // reply and the join reply.
  struct Invited {
    Batch discovery, join, welcome;
  };
  /// invite_until_welcome runs an invitation of `m` up to the moderator's welcome.
  Invited invite_until_welcome(Member& m, std::optional<AckSender> ack) {
    Invited out;
    // The application invites by name without an id; the replies then come from the member's full
    // name. Each reply reuses the id of the message it answers, taken from the preceding batch.
    out.discovery = must(
        south(app_request(T::DiscoveryRequest, key_of(m.name), proto::DiscoveryRequestPayload{}),
              std::move(ack)));
    auto disc = only(out.discovery, T::DiscoveryRequest);
    out.join = must(
        north(from(m, T::DiscoveryReply, disc.get_message_id(), proto::DiscoveryReplyPayload{})));
    auto jr = only(out.join, T::JoinRequest);
    // Stays empty without MLS. The package must come from the member's own state, as that same
    // state later has to open the welcome built from it.
    proto::Bytes kp;
    if (m.mls) kp = *m.mls->generate_key_package();
    out.welcome = must(north(
        from(m, T::JoinReply, jr.get_message_id(), proto::JoinReplyPayload{kp, record_of(m)})));
    return out;
  }
  /// acknowledge: the members apply the group update and welcome of `b` and acknowledge them.
  Batch acknowledge(const Batch& b, Member& newcomer, const std::vector<Member*>& others) {
    Batch out;
    // A group update is optional here, whereas the welcome is required. With two members in
    // `others` and an update present, three acknowledgements go in: one from each of the two under
    // the update's id, then the newcomer's under the welcome's id.
    if (auto update = find(b, T::GroupUpdate)) {
      for (Member* o : others) {
        if (o->mls) {
          EXPECT_TRUE(o->mls->process_control_message(*update).has_value());
        }
        append(out, must(north(ack_of(*o, update->get_message_id()))));
      }
    }
    auto welcome = only(b, T::GroupWelcome);
    if (newcomer.mls) {
      EXPECT_TRUE(newcomer.mls->process_welcome_message(welcome).has_value());
    }
    append(out, must(north(ack_of(newcomer, welcome.get_message_id()))));
    return out;
  }
  /// join: a whole invitation of `m`, the members in `others` already in the group.
  void join(Member& m, const std::vector<Member*>& others) {
    // Success is expected only after the last acknowledgement, when the moderator must also have
    // no task left, so joins can be run one after another.
    Requester r(ctx_);
    Invited i = invite_until_welcome(m, std::move(r.ack));
    acknowledge(i.welcome, m, others);
    EXPECT_EQ(r.answer(), Answer::Success) << r.error_text();
    EXPECT_FALSE(mod_->current_task().has_value());
  }
  proto::ParticipantStatus status_of(const Member& m) const {
    return mod_->group_list().at(key_of(m.name)).status;
  }
  std::vector<AppItem> app_items() {
    // Drains the channel, so a second call returns only what arrived in between.
    std::vector<AppItem> out;
    while (auto got = app_rx_->try_recv()) out.push_back(std::move(*got));
    return out;
  }
  std::optional<PersistedSession> record() {
    // A failed read and a missing record both give nullopt, while a record that does not decode
    // also fails the test.
    auto got = store_->get(session_record_key(kSessionId));
    if (!got || !*got) return std::nullopt;
    auto r = PersistedSession::decode((*got)->bytes());
    EXPECT_TRUE(r.has_value());
    return r ? std::optional<PersistedSession>(std::move(*r)) : std::nullopt;
  }

  // Declared first and so destroyed last, after the clock and timers that are built on it.
  asio::io_context ctx_;
  rt::VirtualClock clock_{ctx_};
  // The owner of the timers the test starts.
  std::shared_ptr<rt::JoinSet> timers_ = std::make_shared<rt::JoinSet>(ctx_.get_executor());
  Options opts_;
  proto::Name self_ = name_of("moderator", 9);
  proto::Name destination_, control_;
  std::shared_ptr<TokenVerifier> verifier_ = std::make_shared<testing::TestVerifier>();
  std::shared_ptr<TokenProvider> provider_;
  // Shared with the `ack_datapath` coroutine, whose frame can outlive this member until the
  // context is destroyed.
  std::shared_ptr<std::vector<proto::Message>> datapath_ =
      std::make_shared<std::vector<proto::Message>>();
  std::optional<rt::Receiver<SessionMessage>> cmd_rx_;
  std::optional<rt::Receiver<AppItem>> app_rx_;
  std::optional<rt::Receiver<LayerItem>> layer_rx_;
  std::optional<mls::PersistenceStore> store_;
  fs::path dir_;
  std::unique_ptr<SessionModerator> mod_;
  // Non-owning, and null in direct mode; the destructor uses it only to tell whether a loop must
  // be stopped.
  SessionModerator* in_loop_ = nullptr;
  // Set only in loop mode, which `post` therefore requires.
  std::optional<CommandSender> cmd_tx_;
  std::optional<rt::OneshotReceiver<bool>> done_rx_;
  rt::CancellationToken token_;
};

}  // namespace moderator_role_tests
}  // namespace parlanx::fabric::session
