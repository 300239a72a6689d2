/*
 * Creates the sessions of one application on one connection, keeps them in a pool by id, and
 * routes what arrives from KOVA to them. A message for a pooled session goes to that session's
 * command queue; for an unknown id, a join request makes a new session, a discovery request gets a
 * background task, and the rest is logged and dropped. A session made by a join request stays
 * parked in pending_sessions_ until its group welcome arrives, and only then does the application
 * get its handle. Sessions report their end over a channel to listen_from_sessions, which takes
 * them out of the pool and deletes their stored state. The pool, the pending table and the app
 * names each have their own lock, and the background work runs in one task set that the destructor
 * and shutdown stop.
 */
#include "fabric/session/session_layer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <openssl/rand.h>

#include <xxhash.h>

#include "fabric/proto/codec.h"
#include "fabric/session/persisted.h"
#include "log/log.h"
#include "rt/span.h"
#include "rt/spawn.h"

namespace parlanx::fabric::session {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLayerTarget = "kova_session::session_layer";

// layer_span: the span `name` of one of the layer's operations, made only when the filter lets
// it through (some run for every publication received).
std::shared_ptr<const log::Span> layer_span(std::string_view name, const std::string& service_id) {
  // Null stands for "no span"; the callers hand it on as it is, so a filtered-out span costs no
  // allocation.
  if (!log::enabled(log::Level::Info, kLayerTarget)) return nullptr;
  return std::make_shared<const log::Span>(log::Level::Info, kLayerTarget, name,
                                           log::Fields{{"service_id", service_id}});
}

// Builds the lookup key for app_names_: the name's components are kept and both id halves are
// overwritten with the null value. Names that differ only in their id therefore share one entry. A
// name without an encoded part gives a default key, which is why the lookups test name.name first.
proto::EncodedName app_key(const proto::Name& name) {
  proto::EncodedName k = name.name.value_or(proto::EncodedName{});
  k.name_id = proto::NameId{proto::kNullIdHalf, proto::kNullIdHalf};
  return k;
}

// draw_session_id: a session id from the system's secure generator, uniform over 0 ..
// kMaxSessionId (a draw above it is drawn again). Ids travel on the wire and name the session a
// message belongs to, so a peer must not be able to predict the next one from those it saw.
std::uint32_t draw_session_id() {
  for (;;) {
    std::uint8_t b[4];
    // The system generator only fails when it cannot be seeded at all: nothing sound to fall
    // back on.
    if (RAND_bytes(b, sizeof b) != 1) std::abort();
    // The bytes are put together by shifts, lowest first, so the result does not depend on the
    // host's byte order. Drawing again, rather than reducing by a modulus, is what keeps the ids
    // uniform.
    const std::uint32_t id = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                             std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    if (id <= kMaxSessionId) return id;
  }
}

proto::Id128 id_of(XXH128_hash_t h) {
  return (proto::Id128(h.high64) << 64) | h.low64;
}
}  // namespace

// Turns an identity text into a 128-bit id. The seed is fixed at 0, so the same text gives the
// same id wherever it is computed. The top 51 values, kNullId among them, are kept out of the
// result by folding them to the bottom: a hash of 2^128 - 51 becomes 0 and one of 2^128 - 1
// becomes 50.
proto::Id128 identity_id_of(std::string_view identity) {
  const proto::Id128 h = id_of(XXH3_128bits_withSeed(identity.data(), identity.size(), 0));
  const proto::Id128 limit = proto::kNullId - 50;  // 2^128 - 51
  return h >= limit ? h - limit : h;
}

// Compares the id inside the name with the one computed from the identity bytes. A name without an
// encoded part never matches. This is a comparison only; no signature is checked here.
bool carries_identity(const proto::Name& name, std::span<const std::uint8_t> identity) {
  const std::string_view text(reinterpret_cast<const char*>(identity.data()), identity.size());
  return name.name.has_value() && name.id() == identity_id_of(text);
}

// Two things must hold: the identity hashes to the id in the source name, and some member of the
// table has that same id and equal components. Members that have no name yet are passed over.
bool names_sealing_member(const ParticipantTable& members, const proto::Name& source,
                          std::span<const std::uint8_t> identity) {
  if (!carries_identity(source, identity)) return false;
  // Reading the id is fine at this point because carries_identity has already returned false for a
  // source without an encoded name.
  const proto::Id128 id = source.id();
  return std::ranges::any_of(members, [&](const auto& entry) {
    const std::optional<proto::Name>& name = entry.second.name;
    return name && name->name && name->components_equal(source) && name->id() == id;
  });
}

// Hashes a channel text, with the salt as seed, so another salt gives another id for the same
// text. Values above 2^128 - 52 are moved to the bottom by adding 53, and this relies on unsigned
// wrap-around: 2^128 - 51 becomes 2 and 2^128 - 1 becomes 52.
proto::Id128 channel_id_of(std::string_view text, std::uint64_t salt) {
  const proto::Id128 h = id_of(XXH3_128bits_withSeed(text.data(), text.size(), salt));
  const proto::Id128 high = proto::kNullId - 51;  // 2^128 - 52
  return h > high ? h + 53 : h;
}

// Names the store after the three name components, 16 hex digits apiece, 48 in all. The id is left
// out, so the store name stays the same when the identity changes. A name without an encoded part
// gives an empty string.
std::string store_name_of(const proto::Name& name) {
  std::string out;
  if (!name.name) return out;
  // Sixteen digits and the terminating zero. The zero padding keeps the width fixed, so components
  // 1 and 16 cannot run together in the way that 11 and 6 would.
  char buf[17];
  for (std::uint64_t c : {name.name->component_0, name.name->component_1, name.name->component_2}) {
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(c));
    out += buf;
  }
  return out;
}

// A tag for the constructor: std::make_shared needs a constructor it can call, but the tag is
// defined only here, so code elsewhere cannot make one and has to go through create.
struct SessionLayer::Private {};

// tx_kova is copied into tx_kova_ and then moved into subscription_manager_. Members are
// initialised in the order of their declaration, so the header must declare tx_kova_ before
// subscription_manager_, or the copy would be taken from a moved-from sender.
SessionLayer::SessionLayer(Private, asio::any_io_executor ex,
                           std::shared_ptr<TokenProvider> provider,
                           std::shared_ptr<const TokenVerifier> verifier, std::uint64_t conn_id,
                           KovaSender tx_kova, rt::Sender<AppNotice> tx_app_notify,
                           SessionDirection direction, std::string service_id, bool mls_suite_flag,
                           LayerOptions options)
    : executor_(ex),
      clock_(options.clock ? options.clock : &rt::system_clock()),
      provider_(std::move(provider)),
      verifier_(std::move(verifier)),
      conn_id_(conn_id),
      tx_kova_(tx_kova),
      tx_app_notify_(std::move(tx_app_notify)),
      direction_(direction),
      service_id_(std::move(service_id)),
      mls_suite_flag_(mls_suite_flag),
      options_(std::move(options)),
      subscription_manager_(std::move(tx_kova)),
      pool_(std::make_shared<std::pair<std::shared_mutex, SessionPool>>()),
      tasks_(std::make_shared<rt::JoinSet>(ex)) {}

// The task set is shared with the sessions through TimerEnv, so letting go of tasks_ need not end
// it. The explicit abort stops loops that were spawned through a callback holding a plain this.
SessionLayer::~SessionLayer() {
  tasks_->abort_all();
}

// Opens the store if one is asked for, settles which identity to use, builds the layer and starts
// its clean-up task. Trouble with the store or with the saved identity is logged and never stops
// the creation: the layer then runs without persistence, or with the provider it was given.
AppPart SessionLayer::create(asio::any_io_executor ex, proto::Name app_name,
                             std::shared_ptr<TokenProvider> provider,
                             std::shared_ptr<const TokenVerifier> verifier, std::uint64_t conn_id,
                             KovaSender tx_kova, rt::Sender<AppNotice> tx_app_notify,
                             SessionDirection direction, std::string service_id,
                             std::optional<StoreSettings> store, bool mls_suite_flag,
                             LayerOptions options) {
  std::optional<mls::PersistenceStore> persistence;
  std::optional<mls::MlsGroupStore> groups;
  if (store) {
    auto opened =
        mls::PersistenceStore::open(store->directory, store_name_of(app_name), store->key);
    if (!opened) {
      log::error(kLayerTarget, "failed to open persistence store; persistence disabled",
                 {{"error", opened.error().text()}});
    } else {
      persistence = opened->store;
      groups = opened->groups;
      auto got = persistence->get(mls::kAppIdentityKey);
      if (!got) {
        log::error(kLayerTarget, "failed to read app identity; keeping current",
                   {{"error", got.error().text()}});
      } else if (*got) {
        auto identity = decode_exported_identity((*got)->bytes());
        if (!identity) {
          log::error(kLayerTarget, "failed to decode app identity; keeping current",
                     {{"error", identity.error().chain()}});
        } else {
          // The restored provider has to take over before get_id is called below, because the id
          // in the local name and the provider handed to the sessions both come from it.
          auto restored = provider->with_exported_identity(*identity);
          if (!restored) {
            log::error(kLayerTarget, "failed to restore app identity; keeping current",
                       {{"error", restored.error().text()}});
          } else {
            log::debug(kLayerTarget, "restored persisted app identity");
            provider = std::move(*restored);
          }
        }
      }
    }
  }
  // When the provider has no id to give, the name stays as the caller passed it, and identity_id_
  // below takes whatever id that name holds, or kNullId when it has no encoded part.
  proto::Name local = app_name;
  if (auto id = provider->get_id()) {
    local = proto::Name::with_id(app_name, identity_id_of(*id));
  } else {
    log::warn(kLayerTarget,
              "Failed to get identity token ID: " + id.error().text() + ", using name without ID");
  }
  auto layer = std::make_shared<SessionLayer>(
      Private{}, ex, std::move(provider), std::move(verifier), conn_id, std::move(tx_kova),
      std::move(tx_app_notify), direction, service_id, mls_suite_flag, std::move(options));
  // These are set before the clean-up task is spawned, since the task receives its own copies of
  // them at that moment and would not see a later change.
  layer->persistence_ = std::move(persistence);
  layer->group_storage_ = std::move(groups);
  layer->identity_id_ = local.name ? local.id() : proto::kNullId;
  // The application's own name is registered with subscription id 0; a later add_app for the same
  // name replaces that value.
  layer->app_names_.emplace(app_key(app_name), 0);
  // The layer keeps one sender and hands copies to its sessions. The clean-up task sees the
  // channel end only when all of them are gone, which is why shutdown resets tx_layer_.
  auto [tx_layer, rx_layer] = rt::bounded_channel<LayerItem>(kLayerChannelCapacity);
  layer->tx_layer_ = std::move(tx_layer);
  // The task gets the shared pool and the stores, not the layer. A shared pointer to the layer
  // held here would keep it alive through its own task set, and the destructor would not run.
  layer->tasks_->spawn(
      rt::in_span(layer_span("listen_from_sessions", service_id),
                  listen_from_sessions(std::move(rx_layer), layer->pool_, layer->persistence_,
                                       layer->group_storage_)),
      "listen_from_sessions");
  return AppPart{std::move(local), service_id, layer, rt::CancellationToken(),
                 layer->subscription_manager_};
}

// ---- names --------------------------------------------------------------------------------------

void SessionLayer::add_app(const proto::Name& name, std::uint64_t subscription_id) {
  if (!name.name) return;
  std::unique_lock lock(names_mu_);
  // Adding a name again replaces its subscription id, so remove_app returns the latest one.
  app_names_.insert_or_assign(app_key(name), subscription_id);
}

// Hands back the subscription id stored with the name, which is 0 for the name that create
// registered unless add_app replaced it. Nothing is returned for an unknown name. The id inside
// the given name plays no part in the lookup.
std::optional<std::uint64_t> SessionLayer::remove_app(const proto::Name& name) {
  std::optional<std::uint64_t> out;
  if (name.name) {
    std::unique_lock lock(names_mu_);
    if (auto it = app_names_.find(app_key(name)); it != app_names_.end()) {
      out = it->second;
      app_names_.erase(it);
    }
  }
  if (!out)
    log::warn(kLayerTarget, "tried to remove unknown app name", {{"name", name.to_string()}});
  return out;
}

// Checks that a destination is one of the registered names, ignoring its id, and returns it with
// this application's own id filled in. A sender that does not yet know the id can thus address the
// application, and the answer or the new session still carries the full name.
SessionResult<proto::Name> SessionLayer::resolve_app_name(const proto::Name& name) const {
  bool known = false;
  if (name.name) {
    std::shared_lock lock(names_mu_);
    known = app_names_.contains(app_key(name));
  }
  if (!known) return std::unexpected(SessionError::SubscriptionNotFound{name});
  return proto::Name::with_id(name, identity_id_);
}

// ---- sessions
// ------------------------------------------------------------------------------------

SessionResult<AppSessionHandle> SessionLayer::insert_session(
    SessionConfig config, proto::Name source, proto::Name destination, proto::Name control,
    std::optional<std::uint32_t> requested) {
  // The id is chosen under the shared lock, the session is built with no lock held, and the id is
  // checked again under the exclusive lock before insertion. Building is thus kept out of the
  // lock, at the price of another round when a drawn id was taken in between.
  for (;;) {
    std::uint32_t id;
    {
      std::shared_lock lock(pool_->first);
      // A requested id must be within kMaxSessionId and unused. It is never replaced by another,
      // because the peer already uses it in its messages or the caller asked for just that one.
      if (requested) {
        if (*requested > kMaxSessionId)
          return std::unexpected(SessionError::InvalidSessionId{*requested});
        if (pool_->second.contains(*requested))
          return std::unexpected(SessionError::SessionIdAlreadyUsed{*requested});
        id = *requested;
      } else {
        // This only shows that the id is free now; the check before the insertion is the one that
        // counts.
        do {
          id = draw_session_id();
        } while (pool_->second.contains(id));
      }
    }
    // The sending end goes to the session and the receiving end into the handle for the
    // application. The channel is made for one id, so a new round makes a new channel.
    auto [app, rx] = make_app_channel(id);
    SessionBuilder b;
    auto self = weak_from_this();
    // The names and the config are passed as copies, since a further round may need them again. If
    // shutdown has already reset tx_layer_, the session gets a sender whose receiver is gone at
    // once, so its reports have nowhere to go.
    auto built =
        std::move(b)
            .with_session_id(id)
            .with_source(source)
            .with_destination(destination)
            .with_control(control)
            .with_config(config)
            .with_auth_provider(provider_)
            .with_verifier(verifier_)
            .with_service_id(service_id_)
            .with_subscription_manager(subscription_manager_)
            .with_tx_kova(tx_kova_)
            .with_tx_app(app)
            .with_tx_layer(tx_layer_ ? *tx_layer_ : rt::bounded_channel<LayerItem>(1).first)
            .with_mls_suite_flag(mls_suite_flag_)
            .with_direction(direction_)
            .with_env(TimerEnv{executor_, clock_, tasks_})
            .with_roles(options_.roles)
            .with_spawner([this](asio::awaitable<void> t) {
              // Session loops join the layer's own task set, which lets shutdown wait for them and
              // the destructor abort them.
              tasks_->spawn(std::move(t), "session_controller_processing_loop");
            });
    if (persistence_) built = std::move(built).with_persistence(*persistence_);
    if (group_storage_) built = std::move(built).with_group_storage(*group_storage_);
    auto ready = std::move(built).ready();
    if (!ready) return std::unexpected(ready.error());
    auto controller = std::move(*ready).build();
    if (!controller) return std::unexpected(controller.error());
    {
      std::unique_lock lock(pool_->first);
      if (!pool_->second.contains(id)) {
        // The pool entry holds a strong reference, while the handle holds a weak one that must be
        // locked before use. Keeping a handle does not keep the session alive.
        pool_->second.emplace(id, *controller);
        return AppSessionHandle{*controller, std::move(rx)};
      }
    }
    // Another insertion took the id meanwhile: this session goes (its loop is cancelled).
    controller->reset();
    // With a drawn id the loop simply starts over with a new one; a requested id has no
    // substitute, so the clash is reported.
    if (requested) return std::unexpected(SessionError::SessionIdAlreadyUsed{id});
  }
}

// Only asks the session to close. The entry stays in the pool until the session reports
// DeleteSession and listen_from_sessions erases it, so lookups can still find the session for a
// while after this returns.
SessionResult<CompletionHandle> SessionLayer::remove_session(std::uint32_t session_id) {
  const log::Span span(log::Level::Info, kLayerTarget, "remove_session",
                       {{"service_id", service_id_}, {"session_id", session_id}});
  const auto entered = span.enter();
  log::debug(kLayerTarget, "try to remove session", {{"id", session_id}});
  // The shared lock is enough because the map is not changed here. It is still held while close()
  // runs, so nothing that close() calls directly may take the pool lock exclusively.
  std::shared_lock lock(pool_->first);
  auto it = pool_->second.find(session_id);
  if (it == pool_->second.end()) return std::unexpected(SessionError::SessionNotFound{session_id});
  return it->second->close();
}

// Runs open_session inside the operation's span. On success the caller gets the session handle and
// a second handle that completes when the opening is acknowledged.
asio::awaitable<SessionResult<std::pair<AppSessionHandle, CompletionHandle>>>
SessionLayer::create_session(SessionConfig config, proto::Name source, proto::Name destination,
                             std::optional<std::uint32_t> session_id) {
  auto opening = rt::in_span(
      layer_span("create_session", service_id_),
      open_session(std::move(config), std::move(source), std::move(destination), session_id));
  co_return co_await std::move(opening);
}

// For multicast, derives separate data and control channel names before inserting the session, and
// returns a completion handle that is already fulfilled. For point to point, both names are the
// destination itself, and a discovery request is queued whose acknowledgement fulfils the handle.
// It returns once the request is queued, without waiting for the peer.
asio::awaitable<SessionResult<std::pair<AppSessionHandle, CompletionHandle>>>
SessionLayer::open_session(SessionConfig config, proto::Name source, proto::Name destination,
                           std::optional<std::uint32_t> session_id) {
  using R = SessionResult<std::pair<AppSessionHandle, CompletionHandle>>;
  const proto::Name kept = destination;
  proto::Name data = destination;
  proto::Name control = destination;
  // Copied out because config is moved into insert_session before the type is needed for the last
  // time.
  const auto type = config.session_type;
  if (type == proto::SessionType::Multicast) {
    auto identity = provider_->get_id();
    if (!identity) co_return R(std::unexpected(SessionError::Auth{identity.error()}));
    // Both forms of the name are needed: the text components go into the hashed strings, and the
    // encoded part receives the resulting ids.
    if (!destination.str_name || !destination.name)
      co_return R(std::unexpected(SessionError::SessionBuilderIncomplete{}));
    auto c = destination.string_components();
    // The creator's identity comes first, so two creators that use the same channel name get
    // different texts. With identity "alice" and components a, b and c, the data text is
    // "alice/a/b/c/data".
    const std::string base =
        *identity + "/" + std::string(c[0]) + "/" + std::string(c[1]) + "/" + std::string(c[2]);
    const std::string data_text = base + "/data";
    const std::string control_text = base + "/control";
    std::optional<std::pair<proto::Id128, proto::Id128>> ids;
    // Data and control must not share an id, or traffic on the two channels would have the same
    // name. Salts 0 to 10 give eleven tries; the first unequal pair wins, and if none is found no
    // session is created.
    for (std::uint64_t salt = 0; salt <= 10; ++salt) {
      auto d = channel_id_of(data_text, salt);
      auto k = channel_id_of(control_text, salt);
      if (d != k) {
        ids.emplace(d, k);
        break;
      }
      log::warn(kLayerTarget, "data_id == ctrl_id hash collision, retrying with new salt",
                {{"salt", salt}});
    }
    if (!ids) co_return R(std::unexpected(SessionError::SessionBuilderIncomplete{}));
    data = proto::Name::with_id(destination, ids->first);
    control = proto::Name::with_id(destination, ids->second);
  }
  auto handle = insert_session(std::move(config), std::move(source), data, control, session_id);
  if (!handle) co_return R(std::unexpected(handle.error()));
  // No discovery is done for the other session types, so a fulfilled completion handle is returned
  // and callers can wait on it in the same way.
  if (type != proto::SessionType::PointToPoint) {
    auto [tx, rx] = rt::oneshot<AckResult>();
    (void)tx.send(AckResult{});
    co_return R(std::pair(std::move(*handle), CompletionHandle(std::move(rx))));
  }
  auto controller = handle->controller.lock();
  if (!controller) co_return R(std::unexpected(SessionError::SessionNotFound{0xFFFFFFFFu}));
  // From here on the session is already in the pool, so a failure must also close it; otherwise it
  // would stay there without the caller ever getting a handle.
  auto fail = [&](SessionError e) -> R {
    (void)remove_session(controller->session_id());
    return std::unexpected(std::move(e));
  };
  auto request = build_discovery_request(*controller, kept);
  if (!request) co_return fail(std::move(request.error()));
  // The sending half travels with the request, so the completion handle tells how the request
  // fared and not merely that the session exists.
  auto [tx, rx] = rt::oneshot<AckResult>();
  auto sent = co_await controller->enqueue_message(std::move(tx), std::move(*request),
                                                   MessageDirection::South);
  if (!sent) co_return fail(SessionError::SessionControllerSendFailed{});
  co_return R(std::pair(std::move(*handle), CompletionHandle(std::move(rx))));
}

// Returns a strong reference, which stays valid after the lock is released even if the session
// leaves the pool meanwhile. An unknown id gives null.
std::shared_ptr<SessionController> SessionLayer::session(std::uint32_t id) const {
  std::shared_lock lock(pool_->first);
  auto it = pool_->second.find(id);
  return it == pool_->second.end() ? nullptr : it->second;
}

std::size_t SessionLayer::num_sessions() const {
  std::shared_lock lock(pool_->first);
  return pool_->second.size();
}

std::size_t SessionLayer::num_pending_sessions() const {
  std::shared_lock lock(pending_mu_);
  return pending_sessions_.size();
}

// ---- dispatch
// ------------------------------------------------------------------------------------

namespace {
// overflow: a session's command channel is full; the message is dropped and the session's
// application learns of it.
SessionError report_overflow(const SessionController& c) {
  (void)c.app_channel()->push(std::unexpected(SessionError::SessionControllerSendFailed{}));
  return SessionError::SessionControllerSendFailed{};
}

// enqueue_north hands a received message to its session, without waiting.
SessionResult<void> enqueue_north(const SessionController& controller, proto::Message&& message) {
  auto sent = controller.try_enqueue_message(std::move(message), MessageDirection::North);
  if (sent) return {};
  // A closed channel means that the session takes no more commands, so its error is returned
  // unchanged. Other failures count as overflow and are also pushed to the application.
  if (controller.tx_session().is_closed()) return std::unexpected(sent.error());
  return std::unexpected(report_overflow(controller));
}

// The order of the tests matters: std::get would throw for a message that is not a publication,
// and open_inbound reads the session header only after its presence has been established here.
bool routable(const proto::Message& message) {
  return message.is_publish() && std::get<proto::Publish>(message.message_type).session &&
         message.validate();
}
}  // namespace

// Sorts a received message: reads its type and session id, looks up the session, and decides
// whether handling it may have to suspend. Returns nothing for a message that is not a valid
// publication with a session header.
std::optional<SessionLayer::Inbound> SessionLayer::open_inbound(const proto::Message& message,
                                                                bool may_wait) const {
  if (!routable(message)) return std::nullopt;
  const auto& sh = message.get_session_header();
  Inbound in{.msg_type = sh.typed_session_message_type(),
             .session_type = sh.typed_session_type(),
             .session_id = sh.session_id,
             .controller = session(sh.session_id)};
  // Two cases wait. A GroupWelcome for a pooled session must send the parked handle to the
  // application, and a JoinRequest for an unknown id goes through identity checks. A JoinRequest
  // whose id is already in the pool does not wait; it goes to that session's queue.
  in.waits = in.controller ? in.msg_type == proto::SessionMessageType::GroupWelcome
                           : in.msg_type == proto::SessionMessageType::JoinRequest;
  // Returns before the trace below, so a message that is refused here and then handed to
  // handle_message_from_kova is traced once and not twice.
  if (in.waits && !may_wait) return in;
  if (log::enabled(log::Level::Trace, kLayerTarget))
    log::trace(kLayerTarget, "received message from KOVA",
               {{"msg_type", proto::protobuf_name(in.msg_type)}, {"session_id", in.session_id}});
  return in;
}

// Handles a message without suspending where that is possible. An empty optional means that
// nothing was done and the message was not moved from, so the caller can still pass it to
// handle_message_from_kova.
std::optional<SessionResult<void>> SessionLayer::handle_message_now(proto::Message& message) {
  using R = SessionResult<void>;
  const auto span = layer_span("handle_message_from_kova", service_id_);
  const log::Span::Entered entered(span.get());
  auto in = open_inbound(message, false);
  if (!in) return R{};  // only validated publications reach here; anything else is released
  if (in->waits) return std::nullopt;
  if (in->controller) return enqueue_north(*in->controller, std::move(message));
  route_unowned(std::move(message), in->msg_type, in->session_type, in->session_id);
  return R{};
}

// Deals with a message whose session id is not in the pool. A discovery request gets its own task,
// so the caller need not wait for identity verification.
void SessionLayer::route_unowned(proto::Message&& message, proto::SessionMessageType msg_type,
                                 proto::SessionType session_type, std::uint32_t session_id) {
  if (msg_type == proto::SessionMessageType::DiscoveryRequest) {
    // The limit covers tasks waiting for a permit as well as those at work, which bounds the
    // memory that a burst of requests can hold.
    if (discovery_tasks_.load() >= kMaxDiscoveryTasks) {
      ++discovery_dropped_;
      log::warn(kLayerTarget, "too many discovery requests in flight, dropping",
                {{"dropped", discovery_dropped_.load()}});
      return;
    }
    // Counted before the spawn, so that a task which has not started yet already takes a place.
    // The Count guard in discovery_task gives the place back.
    ++discovery_tasks_;
    tasks_->spawn(discovery_task(std::move(message), session_type, session_id), "discovery");
    return;
  }
  log::debug(kLayerTarget, "received channel message with unknown session id",
             {{"message", proto::to_text(message)}});
}

// The suspending counterpart of handle_message_now. The message is passed on by reference, so the
// caller's object must stay alive until this coroutine has finished.
asio::awaitable<SessionResult<void>> SessionLayer::handle_message_from_kova(
    proto::Message&& message) {
  auto routing = rt::in_span(layer_span("handle_message_from_kova", service_id_),
                             route_from_kova(std::move(message)));
  co_return co_await std::move(routing);
}

asio::awaitable<SessionResult<void>> SessionLayer::route_from_kova(proto::Message&& message) {
  using R = SessionResult<void>;
  auto in = open_inbound(message, true);
  if (!in) co_return R{};  // only validated publications reach here; anything else is released
  const auto msg_type = in->msg_type;
  const auto session_type = in->session_type;
  const std::uint32_t session_id = in->session_id;
  auto controller = std::move(in->controller);
  if (controller) {
    // The welcome goes to the session before the application hears of it, so by the time the
    // application holds the handle the welcome is already in the session's queue.
    if (auto sent = enqueue_north(*controller, std::move(message)); !sent) co_return sent;
    if (msg_type != proto::SessionMessageType::GroupWelcome) co_return R{};
    std::optional<AppSessionHandle> parked;
    {
      // The handle is moved out inside this block so that the lock is released before the co_await
      // below; a mutex held across a suspension would block other threads for as long as the
      // application's channel is full.
      std::unique_lock lock(pending_mu_);
      if (auto it = pending_sessions_.find(session_id); it != pending_sessions_.end()) {
        parked.emplace(std::move(it->second.handle));
        pending_sessions_.erase(it);
      }
    }
    // No parked handle means that it was already delivered, released as late, or never there. A
    // second welcome for the same session ends here, although the session itself has received it.
    if (!parked) co_return R(std::unexpected(SessionError::NewSessionSendFailed{}));
    AppNotice notice(std::move(*parked));
    auto notifying = tx_app_notify_.send(std::move(notice));
    auto notified = co_await std::move(notifying);
    if (!notified) co_return R(std::unexpected(SessionError::NewSessionSendFailed{}));
    co_return R{};
  }
  if (msg_type == proto::SessionMessageType::JoinRequest)
    co_return co_await on_join_request(std::move(message), session_type, session_id);
  route_unowned(std::move(message), msg_type, session_type, session_id);
  co_return R{};
}

// Creates a session at the request of a remote peer, under the session id the peer chose. The
// checks come first, then the session is built, the request is queued to it, and the handle is
// parked until the welcome. The message is taken by value because it finally moves into the
// session's queue.
asio::awaitable<SessionResult<void>> SessionLayer::on_join_request(proto::Message message,
                                                                   proto::SessionType type,
                                                                   std::uint32_t session_id) {
  using R = SessionResult<void>;
  auto local = resolve_app_name(message.get_destination());
  if (!local) co_return R(std::unexpected(local.error()));
  if (type == proto::SessionType::Unspecified) {
    log::warn(kLayerTarget, "received channel join request with unknown session type",
              {{"session_type", proto::protobuf_name(proto::SessionType::Unspecified)}});
    co_return R(std::unexpected(SessionError::SessionTypeUnknown{proto::SessionType::Unspecified}));
  }
  auto payload = message.get_command_payload();
  if (!payload) co_return R(std::unexpected(SessionError::MessageError{payload.error()}));
  auto join = (*payload)->as_join_request_payload();
  if (!join) co_return R(std::unexpected(SessionError::MessageError{join.error()}));
  // In point to point the peer is the requester, so both names are the message's source. A
  // multicast request must name its data and control channels and bring timer settings.
  proto::Name destination = message.get_source();
  proto::Name control = message.get_source();
  if (type == proto::SessionType::Multicast) {
    if (!(*join)->timer_settings)
      co_return R(std::unexpected(SessionError::MissingPayload{"timer options"}));
    if (!(*join)->channel || !(*join)->control)
      co_return R(std::unexpected(SessionError::MissingChannelName{}));
    destination = *(*join)->channel;
    control = *(*join)->control;
  }
  // Before anything is created: the application may require group security, the number of
  // sessions waiting for their welcome is bounded, and the sender proves its identity.
  if (options_.require_mls && !(*join)->mls_settings)
    co_return R(std::unexpected(SessionError::InvalidJoinRequestPayload{}));
  // Late entries go first, so that they do not use up the limit checked next and keep new requests
  // out.
  release_stale_pending();
  if (num_pending_sessions() >= kMaxPendingSessions) {
    log::warn(kLayerTarget, "too many sessions waiting for their welcome, refusing join request",
              {{"session_id", session_id}});
    co_return R(std::unexpected(SessionError::NewSessionSendFailed{}));
  }
  // Verification applies to requests that bring mls_settings; with require_mls set, the others
  // have already been turned away above.
  if ((*join)->mls_settings) {
    auto verified = co_await verify_identity(message, *verifier_);
    if (!verified) co_return R(std::unexpected(SessionError::Auth{verified.error()}));
  }
  // payload and join were obtained from message, so message has to stay in place until their last
  // use here and is moved into the queue only further down.
  auto config =
      SessionConfig::from_join_request(type, **payload, message.get_metadata_map(), false);
  if (!config) co_return R(std::unexpected(config.error()));
  // Leaves time for twice the full run of retries, the first attempt included, but never less than
  // kMinWelcomeWait. With 4 retries at an interval of 10 seconds this gives 2 * (4 + 1) * 10 = 100
  // seconds, if that is above the minimum.
  rt::Duration wait = kMinWelcomeWait;
  if (config->interval && config->max_retries)
    wait = std::max(wait, 2 * (rt::Duration::rep{*config->max_retries} + 1) * *config->interval);
  // The peer's session id is passed as the requested one, so its later messages find this session.
  // An id that is out of range or taken makes the request fail.
  auto handle = insert_session(std::move(*config), std::move(*local), std::move(destination),
                               std::move(control), session_id);
  if (!handle) co_return R(std::unexpected(handle.error()));
  auto controller = handle->controller.lock();
  if (!controller) co_return R(std::unexpected(SessionError::SessionClosed{}));
  if (auto sent = controller->try_enqueue_message(std::move(message), MessageDirection::North);
      !sent)
    co_return R(std::unexpected(sent.error()));
  // The application is not told yet: the handle waits here for the welcome or for its deadline. An
  // entry left behind by an earlier session with the same id is replaced.
  std::unique_lock lock(pending_mu_);
  pending_sessions_.insert_or_assign(
      session_id, PendingJoin{std::move(*handle), rt::deadline_after(clock_->now(), wait)});
  co_return R{};
}

// Drops parked sessions whose deadline has passed and closes them, and forgets entries whose
// session has already ended. on_join_request calls it before counting, so lateness is noticed when
// a new request comes in.
void SessionLayer::release_stale_pending() {
  std::vector<std::shared_ptr<SessionController>> late;
  {
    const rt::TimePoint now = clock_->now();
    // session() takes the pool lock in the loop below while this lock is held. The order is
    // therefore pending_mu_ first, then the pool; taking them the other way round elsewhere could
    // deadlock.
    std::unique_lock lock(pending_mu_);
    for (auto it = pending_sessions_.begin(); it != pending_sessions_.end();) {
      auto controller = it->second.handle.controller.lock();
      // A session that ended, or whose place another session took, waits for nothing.
      const bool ended = !controller || session(it->first) != controller;
      // An entry is kept strictly before its deadline; at the deadline itself it is released.
      if (!ended && now < it->second.deadline) {
        ++it;
        continue;
      }
      // An ended entry is only erased. Closing by id instead could hit a newer session that now
      // uses the same id, so the exact controller is kept for closing.
      if (!ended) {
        log::debug(kLayerTarget, "no welcome in time, closing the session made by a join request",
                   {{"session_id", it->first}});
        late.push_back(std::move(controller));
      }
      it = pending_sessions_.erase(it);
    }
  }
  // The closing is done after pending_mu_ has been released, so close() does not run under that
  // lock.
  for (auto& c : late) (void)c->close();
}

asio::awaitable<SessionResult<void>> SessionLayer::handle_error_from_kova(SessionError error) {
  auto routing =
      rt::in_span(layer_span("handle_error_from_kova", service_id_), route_error(std::move(error)));
  co_return co_await std::move(routing);
}

// Passes a failed send back to the session it came from. Only a KovaSendFailure with a session
// context can be matched; other errors, and those for sessions already gone, are logged and count
// as handled.
asio::awaitable<SessionResult<void>> SessionLayer::route_error(SessionError error) {
  using R = SessionResult<void>;
  auto* f = error.get<SessionError::KovaSendFailure>();
  if (!f || !f->ctx || !f->ctx->session_context) {
    log::debug(kLayerTarget, "received error without session context in handle_error_from_kova",
               {{"error", error.chain()}});
    co_return R{};
  }
  // f points into error, so the id is copied out before error is moved into the notice below.
  const std::uint32_t id = f->ctx->session_context->session_id;
  auto controller = session(id);
  if (!controller) {
    log::debug(kLayerTarget, "received error from KOVA for unknown session id",
               {{"error", error.chain()}});
    co_return R{};
  }
  log::debug(kLayerTarget, "received error from KOVA for session id",
             {{"error", error.chain()}, {"session_id", id}});
  CommandSender tx = controller->tx_session();
  // The notice is never waited for: the pump that delivers it feeds every session of the
  // application, and one session's full channel must not hold up the others.
  auto sent = tx.try_send(SessionMessage::MessageError{std::move(error)});
  if (!sent) {
    // A closed queue means that the session has ended, so only the caller is told. With a full
    // queue the notice is lost, and the application learns of it through its own channel.
    if (sent.error().is_closed())
      co_return R(std::unexpected(SessionError::SessionControllerSendFailed{}));
    log::warn(kLayerTarget, "session channel full, error notice from KOVA dropped",
              {{"session_id", id}, {"dropped", controller->count_dropped_notice()}});
    co_return R(std::unexpected(report_overflow(*controller)));
  }
  co_return R{};
}

// Verifies the sender of a discovery request and then answers it. It runs detached, so it owns the
// message, and it reports failures only to the log.
asio::awaitable<void> SessionLayer::discovery_task(proto::Message message,
                                                   proto::SessionType session_type,
                                                   std::uint32_t session_id) {
  // Keeps the layer alive until the task ends, since the code below goes on using its members
  // after suspending.
  auto self = shared_from_this();
  // Lowers the counter on all ways out, including the early return. It is declared after self and
  // so destroyed before it, which means that the counter's owner still exists when it is touched.
  struct Count {
    std::atomic<std::size_t>& n;
    ~Count() { --n; }
  } count{discovery_tasks_};
  // Held until the task ends, so it limits how many requests are verified and answered at the same
  // time; the rest wait here.
  auto permit = co_await discovery_permits_.acquire();
  auto verified = co_await verify_identity(message, *verifier_);
  if (!verified) {
    // Dropped without a word to the sender, which learns nothing about this listener. The
    // listener's own log names each refused caller once, not each of its retransmissions.
    const std::string caller = message.get_source().to_string();
    if (refused_callers_.first_report(caller, clock_->now()))
      log::warn(kLayerTarget, "refused a caller: identity verification failed",
                {{"caller", caller},
                 {"error", SessionError(SessionError::Auth{verified.error()}).chain()},
                 {"msg_type", proto::protobuf_name(proto::SessionMessageType::DiscoveryRequest)}});
    co_return;
  }
  auto r = co_await reply_to_discovery_request(message, session_type, session_id);
  if (!r)
    log::debug(kLayerTarget, "error handling discovery request", {{"error", r.error().chain()}});
}

// Answers with this application's full name, whose id the requester may not have known, and
// repeats the session id of the request. The request is only borrowed, so the caller keeps it
// alive until this has finished.
asio::awaitable<SessionResult<void>> SessionLayer::reply_to_discovery_request(
    const proto::Message& request, proto::SessionType session_type, std::uint32_t session_id) {
  using R = SessionResult<void>;
  auto local = resolve_app_name(request.get_destination());
  if (!local) co_return R(std::unexpected(local.error()));
  auto reply = build_discovery_reply(request, *local, session_id, session_type);
  if (!reply) co_return R(std::unexpected(SessionError::MessageError{reply.error()}));
  auto token = provider_->get_token();
  if (!token) co_return R(std::unexpected(SessionError::Auth{token.error()}));
  // The token must be in the header before signing, so that sign_control_header works on the
  // finished header.
  reply->get_kova_header_mut().identity = std::move(*token);
  if (auto s = sign_control_header(*reply, *provider_); !s) co_return R(std::unexpected(s.error()));
  KovaSender tx = tx_kova_;
  // A closed channel is only logged, and the call still counts as a success.
  if (!co_await tx.send_message(std::move(*reply)))
    log::debug(kLayerTarget, "error sending discovery reply", {{"error", "channel closed"}});
  co_return R{};
}

// The clean-up loop: takes ended sessions out of the pool and removes their group state and stored
// record. It uses only its arguments and not the layer, and it handles one report at a time.
// Session errors and unexpected messages are logged and do not stop it.
asio::awaitable<void> SessionLayer::listen_from_sessions(
    rt::Receiver<LayerItem> rx, std::shared_ptr<std::pair<std::shared_mutex, SessionPool>> pool,
    std::optional<mls::PersistenceStore> store, std::optional<mls::MlsGroupStore> groups) {
  for (;;) {
    auto item = co_await rx.recv();
    // Nothing is received once the last sender is gone, that is, after the layer and the sessions
    // have dropped theirs.
    if (!item) co_return;
    if (auto* e = std::get_if<SessionError>(&*item)) {
      log::warn(kLayerTarget, "error from session", {{"error", e->chain()}});
      continue;
    }
    auto& m = std::get<SessionMessage>(*item);
    auto* d = m.get<SessionMessage::DeleteSession>();
    if (!d) {
      log::error(kLayerTarget, "received unexpected message", {{"m", m.debug_text()}});
      continue;
    }
    const std::uint32_t id = d->session_id;
    log::debug(kLayerTarget, "received closing signal, cancel session from the pool",
               {{"session_id", id}});
    // Takes the controller out of the map under the lock and lets go of it after the lock is
    // released. Its destructor then cannot hold up other users of the pool, or deadlock by asking
    // for the same lock.
    std::shared_ptr<SessionController> removed;
    {
      std::unique_lock lock(pool->first);
      if (auto it = pool->second.find(id); it != pool->second.end()) {
        removed = std::move(it->second);
        pool->second.erase(it);
      }
    }
    // A participant the moderator closes leaves the pool at once, and its loop asks again when
    // it ends: a session already gone is no fault.
    if (!removed)
      log::debug(kLayerTarget, "requested to delete unknown session", {{"session_id", id}});
    removed.reset();
    // The steps below run even when the pool had no such session, so a stored record is removed in
    // that case too.
    if (!store) continue;
    const std::string key = session_record_key(id);
    // The group id is found only in the session's record, so the record has to be read before it
    // is removed below. If it cannot be read or names no group, the group step is skipped.
    if (groups) {
      auto got = store->get(key);
      if (got && *got) {
        auto record = PersistedSession::decode((*got)->bytes());
        if (record && record->group_id) {
          if (auto del = groups->delete_group(*record->group_id); !del)
            log::warn(kLayerTarget, "failed to delete MLS group state",
                      {{"session_id", id}, {"error", del.error().text()}});
        }
      }
    }
    if (auto del = store->remove(key); !del)
      log::warn(kLayerTarget, "failed to delete persisted session record",
                {{"session_id", id}, {"error", del.error().text()}});
  }
}

// Closes the sessions, waits up to grace for the tasks to end by themselves, and aborts what is
// left. When it returns, the tasks have been joined and the pool is empty.
asio::awaitable<void> SessionLayer::shutdown(rt::Duration grace) {
  std::vector<std::shared_ptr<SessionController>> all;
  {
    std::shared_lock lock(pool_->first);
    // The controllers are copied so that close() can run without the pool lock, which the clean-up
    // task needs in order to erase them.
    for (auto& [id, c] : pool_->second) all.push_back(c);
  }
  for (auto& c : all) (void)c->close();
  // These copies must go before the wait. They would keep the sessions alive, and with them their
  // senders to the clean-up task, which then could not end before grace ran out.
  all.clear();
  {
    std::unique_lock lock(pending_mu_);
    pending_sessions_.clear();
  }
  tx_layer_.reset();  // the clean-up task ends once the sessions have reported their end
  // An abort only requests the end, so the join after it is still needed to know that no task is
  // running.
  if (!co_await tasks_->join_within(*clock_, grace)) tasks_->abort_all();
  co_await tasks_->join();
  std::unique_lock lock(pool_->first);
  // Sessions that did not report their end within grace are still in the pool; they are released
  // here, after their loops have stopped.
  pool_->second.clear();
}

}  // namespace parlanx::fabric::session
