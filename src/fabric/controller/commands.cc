// handle_control_message: the dispatch of one control message, the listings, and the
// configuration commands (connections, then routes, then one acknowledgement).
#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "common/error.h"
#include "common/json/read.h"
#include "common/json/value.h"
#include "fabric/config/server_connection.h"
#include "fabric/controller/controller.h"
#include "fabric/datapath/connection_table.h"
#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"
#include "log/log.h"
#include "rt/join_set.h"

namespace parlanx::fabric::controller {

namespace asio = boost::asio;
namespace pc = proto::control;

namespace {

// The id made here is new for each message. A peer pairs an answer with its request through
// original_message_id in the payload, which the caller has to fill in.
ControlMessage reply(pc::ControlPayload payload) {
  return ControlMessage{config::new_link_id(), std::move(payload)};
}

// The result is a view into the caller's own text, so it must not outlive that text. Input of
// nothing but whitespace comes back empty, which is how callers detect a blank link id. The cast
// to unsigned char is needed because std::isspace is undefined for negative char values.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// store_result runs `task` and keeps its result in `results[i]`.
template <class R>
asio::awaitable<void> store_result(asio::awaitable<R> task,
                                   std::shared_ptr<std::vector<std::optional<R>>> results,
                                   std::size_t i) {
  // If the task throws, the assignment below is not reached and slot i stays empty. Each task
  // writes only its own slot and the vector is never resized, so the slots stay put while the
  // tasks run.
  R r = co_await std::move(task);
  (*results)[i] = std::move(r);
}

// join_all runs every task at once and gives their results in input order (a task that failed
// gives a default result). The tasks are its own: cancelling the caller stops them.
template <class R>
asio::awaitable<std::vector<R>> join_all(std::vector<asio::awaitable<R>> tasks) {
  const std::size_t n = tasks.size();
  // The result vector is shared with every task rather than kept in this frame alone, so a task
  // that is still unwinding after the caller was cancelled has a valid place to write to.
  auto results = std::make_shared<std::vector<std::optional<R>>>(n);
  rt::JoinSet running(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < n; ++i)
    running.spawn(store_result(std::move(tasks[i]), results, i), "controller command");
  auto joining = running.join();
  co_await std::move(joining);
  std::vector<R> out;
  out.reserve(n);
  // The order of the output comes from the slot index and not from which task finished first, so
  // callers can pair result i with input i.
  for (auto& r : *results) out.push_back(r ? std::move(*r) : R{});
  co_return out;
}

// ---- listings ---------------------------------------------------------------------------------

template <class Response, class Entry>
asio::awaitable<void> send_listing(OutboundSender& outbound, const std::string& request_id,
                                   std::vector<Entry> entries, std::string_view empty_error,
                                   std::string_view batch_error) {
  // An empty listing needs its own branch: the batch count below would be 0 and nothing would be
  // sent, leaving the requester without a message that has done set.
  if (entries.empty()) {
    Response r;
    r.original_message_id = request_id;
    r.done = true;
    auto sending = outbound.send(OutboundItem(reply(std::move(r))));
    auto sent = co_await std::move(sending);
    if (!sent) log::error(kTarget, empty_error, {{"error", sent.error().text()}});
    co_return;
  }
  // Division rounded up. With a batch size of 100, say, 250 entries give (250 + 99) / 100 = 3
  // batches, holding 100, 100 and 50 entries.
  const std::size_t batches = (entries.size() + kListingBatchSize - 1) / kListingBatchSize;
  for (std::size_t k = 0; k < batches; ++k) {
    Response r;
    r.original_message_id = request_id;
    const std::size_t from = k * kListingBatchSize;
    // The last batch may be short; without the min its end iterator would run past the entries.
    const std::size_t to = std::min(entries.size(), from + kListingBatchSize);
    r.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(from),
                     entries.begin() + static_cast<std::ptrdiff_t>(to));
    // Only the final batch carries done. With 3 batches that is k = 2, since 2 + 1 == 3.
    r.done = k + 1 == batches;
    auto sending = outbound.send(OutboundItem(reply(std::move(r))));
    auto sent = co_await std::move(sending);
    // The first failed send ends the listing. The batches after it are dropped, so in that case no
    // message with done set follows.
    if (!sent) {
      log::error(kTarget, batch_error, {{"error", sent.error().text()}});
      co_return;
    }
  }
}

// ---- connections ------------------------------------------------------------------------------

pc::ConnectionAck ack_for(std::string link_id, CommandResult<void> r) {
  // The link id given here is the one the control plane used in its command, which lets it match
  // the ack. The error text is filled in only on failure.
  pc::ConnectionAck a;
  a.link_id = std::move(link_id);
  a.success = r.has_value();
  if (!r) a.error_msg = r.error().text();
  return a;
}

// Removes a link in three steps: disconnect it in the datapath, forget its link id, then forget
// the routes held over it. A blank or unknown link id fails before anything is changed. The two
// mutexes are taken one after the other and never held together.
CommandResult<void> delete_connection_by_link_id(ControllerState& state,
                                                 const std::string& link_id) {
  if (trimmed(link_id).empty()) return std::unexpected(CommandError::EmptyLinkId{});
  // The connection id has to be read before the disconnect, because the route cleanup below still
  // needs it to find the entries of this link.
  auto conn = state.processor->connection_id_by_link_id(link_id);
  if (!conn) return std::unexpected(CommandError::LinkNotFound{link_id});
  // A failed disconnect is logged but does not stop the deletion. The bookkeeping is still cleared
  // and the command is acknowledged as a success.
  if (auto d = state.processor->disconnect(*conn); !d) {
    log::info(kTarget, "Disconnect returned an error; continuing delete flow",
              {{"link_id", link_id}, {"conn_id", *conn}, {"error", d.error().text()}});
  }
  {
    std::unique_lock lock(state.links_mu);
    state.link_connections.erase(link_id);
  }
  {
    std::lock_guard lock(state.routes_mu);
    // Routes are keyed by name and connection, so every key with this connection goes, whatever
    // its name. Entries left behind would show up in remove_stale as routes still to be withdrawn.
    std::erase_if(state.control_routes, [&](const auto& e) { return e.first.conn == *conn; });
  }
  log::info(kTarget, "Successfully deleted connection by link_id",
            {{"link_id", link_id}, {"conn_id", *conn}});
  return {};
}

// The settings of a link are never taken from the control plane where they decide its
// security: a file path names a local file, an insecure flag lowers TLS.
std::optional<std::string> refused_tls_field(const config::TlsClientConfig& t, std::string prefix) {
  // The checks run in order and the first hit is returned, so a command with several refused
  // fields learns of one at a time. The prefix tells the two callers' cases apart, as in
  // "tls.insecure" against "proxy.tls.insecure".
  if (t.insecure) return prefix + "insecure";
  if (t.insecure_skip_verify) return prefix + "insecure_skip_verify";
  if (std::holds_alternative<config::tls_source::File>(t.config.source)) return prefix + "source";
  if (std::holds_alternative<config::ca_source::File>(t.config.ca_source))
    return prefix + "ca_source";
  return std::nullopt;
}

// Gives the dotted name of the first refused field, or nothing if the settings may be used. It has
// to see the settings exactly as the command sent them, before any local values are put in.
std::optional<std::string> refused_remote_field(const config::ClientConfig& c) {
  if (auto f = refused_tls_field(c.tls_setting, "tls.")) return f;
  if (auto f = refused_tls_field(c.proxy.tls_setting, "proxy.tls.")) return f;
  // This kind of credentials is refused as a whole, whatever it holds, while the OIDC kind below
  // is refused only when one of its two token file fields is set.
  if (std::holds_alternative<config::static_jwt::Config>(c.auth)) return std::string("auth.file");
  if (const auto* o = std::get_if<config::oidc::Config>(&c.auth)) {
    if (o->refresh_token_file) return std::string("auth.refresh_token_file");
    if (o->access_token_file) return std::string("auth.access_token_file");
  }
  return std::nullopt;
}

// The local settings a link to `endpoint` takes its TLS and credentials from: the first base
// entry, then the first data-plane client entry, whose endpoint names the same server.
const config::ClientConfig* matching_local_settings(const ControllerState& state,
                                                    const std::string& endpoint) {
  // Both sides are normalized before the comparison, so different spellings of one endpoint can
  // match. The pointer returned refers to an element of the state's own lists and is null when no
  // entry matches.
  const std::string want = normalize_endpoint(endpoint);
  // Entries without an endpoint are skipped on purpose: they name no server, and
  // create_desired_connection looks them up separately as a fallback.
  for (const auto& c : state.base_clients)
    if (!c.endpoint.empty() && normalize_endpoint(c.endpoint) == want) return &c;
  for (const auto& c : state.data_plane_clients)
    if (!c.endpoint.empty() && normalize_endpoint(c.endpoint) == want) return &c;
  return nullptr;
}

// Replaces the TLS settings and the credentials together, so a link never mixes local credentials
// with TLS settings from the command. Without a matching local entry both go back to their
// defaults, which means no credentials. Other fields of the settings are left alone.
void take_local_security(const ControllerState& state, config::ClientConfig& c) {
  if (const auto* local = matching_local_settings(state, c.endpoint)) {
    c.tls_setting = local->tls_setting;
    c.auth = local->auth;
  } else {
    c.tls_setting = config::TlsClientConfig{};
    c.auth = config::AuthNone{};
  }
}

asio::awaitable<CommandResult<std::uint64_t>> connect(ControllerState& state,
                                                      config::ClientConfig c) {
  // Without a dialer no outgoing link can be made, so the command fails here with its own error
  // instead of reaching the processor.
  if (!state.dialer) co_return std::unexpected(CommandError::NoLinkDialer{});
  auto connecting = state.processor->connect_dataplane_client(*state.dialer, std::move(c));
  auto id = co_await std::move(connecting);
  if (!id) co_return std::unexpected(CommandError::ConnectFailed{std::move(id.error())});
  co_return *id;
}

// An entry already filed under this link id is overwritten, so the map points at the latest
// connection.
void remember_link(ControllerState& state, const std::string& link_id, std::uint64_t conn) {
  std::unique_lock lock(state.links_mu);
  state.link_connections[link_id] = conn;
}

// filing_link_id: the link id a connection that `conn` creates is filed under: the one its
// settings give, else the command's own. Never one made up here: the control plane would not
// know it, and could not delete the connection.
std::string filing_link_id(const pc::Connection& conn, const config::ClientConfig& parsed) {
  // The raw text is read a second time because only the JSON shows whether the key was present at
  // all. With {"link_id": "a"} in the settings and "b" in the command, the connection is filed
  // under "a"; without the key it is filed under "b". A key that is present but blank is returned
  // as it is and rejected by the caller.
  auto data = common::json::from_text<common::json::Value>(conn.config_data);
  const bool given = data && data->find("link_id") != nullptr;
  return given ? parsed.link_id : conn.link_id;
}

// Handles one connection of a command that does not reconcile. Each failure becomes an ack with
// the reason, so the caller can go on with the next connection. Every ack carries the command's
// link id, even when the connection is filed under the id from its settings.
asio::awaitable<pc::ConnectionAck> create_connection(ControllerState& state,
                                                     const pc::Connection& conn) {
  log::info(kTarget, "received a connection to create", {{"conn", proto::to_text(conn)}});
  auto parsed = config::ClientConfig::from_json(conn.config_data);
  if (!parsed)
    co_return ack_for(conn.link_id,
                      std::unexpected(CommandError::InvalidConfig{std::move(parsed.error())}));
  // This check must come before take_local_security, which overwrites the TLS settings and
  // credentials and would hide a refused field.
  if (auto field = refused_remote_field(*parsed))
    co_return ack_for(conn.link_id, std::unexpected(CommandError::RefusedField{*field}));
  take_local_security(state, *parsed);
  parsed->link_id = filing_link_id(conn, *parsed);
  // The link id and, further down, the endpoint are copied out because the settings are moved into
  // connect, while both values are still needed after it.
  const std::string link_id = parsed->link_id;
  if (trimmed(link_id).empty())
    co_return ack_for(conn.link_id, std::unexpected(CommandError::EmptyLinkId{}));
  // A link that already exists counts as success, which makes a repeated command harmless. The new
  // settings are not compared with or applied to the existing link; changing them takes a delete
  // first.
  if (auto found = state.processor->connection_id_by_link_id(link_id)) {
    remember_link(state, link_id, *found);
    log::info(kTarget, "Connection already exists for link_id",
              {{"link_id", link_id}, {"conn_id", *found}});
    co_return ack_for(conn.link_id, {});
  }
  const std::string endpoint = parsed->endpoint;
  auto connecting = connect(state, *std::move(parsed));
  auto id = co_await std::move(connecting);
  if (!id) co_return ack_for(conn.link_id, std::unexpected(std::move(id.error())));
  // The link is recorded only once the connection stands, so a failed dial leaves no entry behind.
  remember_link(state, link_id, *id);
  log::info(kTarget, "Successfully created connection", {{"endpoint", endpoint}});
  co_return ack_for(conn.link_id, {});
}

// The counterpart of create_connection for a reconciling command. Here the command's data is laid
// over a set of local settings instead of being a full client configuration. The caller has
// already skipped empty link ids and links that exist.
asio::awaitable<pc::ConnectionAck> create_desired_connection(ControllerState& state,
                                                             const pc::Connection& conn) {
  log::info(kTarget, "desired state: creating connection", {{"conn", proto::to_text(conn)}});
  auto data = config::ServerConnectionConfig::from_json(conn.config_data);
  if (!data)
    co_return ack_for(conn.link_id,
                      std::unexpected(CommandError::InvalidConfig{std::move(data.error())}));
  const std::string want = normalize_endpoint(data->endpoint);
  // The base settings: a matching local entry keeps its credentials; an entry without endpoint
  // (or none) gives its TLS settings only.
  config::ClientConfig c;
  bool matched = false;
  if (const auto* local = matching_local_settings(state, data->endpoint)) {
    c = *local;
    matched = true;
  } else {
    // With no local entry for this server, the first base entry without an endpoint serves as the
    // template. Its credentials are cleared below, so they are not sent to a server they were not
    // configured for.
    auto it = std::find_if(state.base_clients.begin(), state.base_clients.end(),
                           [](const auto& b) { return b.endpoint.empty(); });
    if (it != state.base_clients.end()) c = *it;
    c.auth = config::AuthNone{};
  }
  (void)matched;
  // Read before the merge, so that only the local configuration can allow a link without TLS. The
  // flag ends up true in one case: it was true locally and the command does not require TLS. The
  // other three combinations all turn it off.
  const bool local_insecure = c.tls_setting.insecure;
  config::merge_into(c, *data);
  // The control plane may ask for TLS, never take it away.
  c.tls_setting.insecure = local_insecure && !data->tls_required;
  // The check follows the merge because it needs the combined settings, and comes before the dial
  // so that a link lacking credentials is never attempted.
  if (auto missing = config::missing_credentials(c, *data))
    co_return ack_for(conn.link_id, std::unexpected(CommandError::MissingCredentials{*missing}));
  // In this mode the connection is always filed under the command's link id. The reconcile step
  // compares live links with exactly these ids, so another id would make the link look unwanted
  // next time.
  c.link_id = conn.link_id;
  c.connection_type = config::ConnType::Remote;
  auto connecting = connect(state, std::move(c));
  auto id = co_await std::move(connecting);
  if (!id) co_return ack_for(conn.link_id, std::unexpected(std::move(id.error())));
  remember_link(state, conn.link_id, *id);
  log::info(kTarget, "Successfully created connection", {{"link_id", conn.link_id}});
  co_return ack_for(conn.link_id, {});
}

// ---- routes -----------------------------------------------------------------------------------

std::optional<std::uint64_t> route_connection(ControllerState& state, const pc::Route& r) {
  // An absent, blank or unknown link id all give an empty result, and callers treat the three
  // alike. The id is looked up afresh on each call, so a link made earlier in the same command is
  // found.
  if (!r.link_id) return std::nullopt;
  auto t = trimmed(*r.link_id);
  if (t.empty()) return std::nullopt;
  return state.processor->connection_id_by_link_id(t);
}

// A route's name as the datapath needs it, or why it has none.
CommandResult<proto::Name> route_name(const pc::Route& r) {
  // Both levels are checked here, the name and the encoded form inside it. Callers rely on this
  // when they dereference name->name to build a RouteKey.
  if (!r.name)
    return std::unexpected(
        CommandError::InvalidRoute{ControllerError::MalformedName{"route without a name"}});
  if (!r.name->name)
    return std::unexpected(
        CommandError::InvalidRoute{ControllerError::MalformedName{"encoded name missing"}});
  return *r.name;
}

proto::Message route_message(const proto::Name& name, std::uint64_t conn, proto::Id128 source_id,
                             bool subscribe) {
  proto::MessageBuilder b;
  // The source is the route's own name with the given id put in, and the destination is the name
  // itself. The connection is set as the one the message was received from, which ties the route
  // to that link.
  b.source(proto::Name::with_id(name, source_id)).destination(name).recv_from(conn);
  auto m = subscribe ? b.build_subscribe() : b.build_unsubscribe();
  return *std::move(m);  // source and destination are given
}

pc::RouteAck route_ack(pc::Route route, CommandResult<void> r) {
  pc::RouteAck a;
  a.route = std::move(route);
  a.success = r.has_value();
  if (!r) a.error_msg = r.error().text();
  return a;
}

// Sets one route and waits for the datapath to acknowledge it. The route is recorded as held only
// after that, so control_routes does not list one whose subscription failed.
asio::awaitable<pc::RouteAck> set_route(ControllerState& state, const pc::Route& route) {
  auto conn = route_connection(state, route);
  if (!conn) co_return route_ack(route, std::unexpected(CommandError::LinkNotFound{route.link_id}));
  auto name = route_name(route);
  if (!name)
    co_return route_ack(route,
                        std::unexpected(CommandError::subscribe_failed(std::move(name.error()))));
  auto subscribing = subscribe_with_ack(state, route_message(*name, *conn, proto::kNullId, true));
  auto id = co_await std::move(subscribing);
  if (!id)
    co_return route_ack(route,
                        std::unexpected(CommandError::subscribe_failed(std::move(id.error()))));
  {
    // The lock is taken after the wait, never across it. A route set twice replaces its entry, so
    // the latest subscription id is the one kept for a later withdrawal.
    std::lock_guard lock(state.routes_mu);
    state.control_routes[RouteKey{*name->name, *conn}] = HeldRoute{*name, *id};
  }
  log::info(kTarget, "Successfully created route", {{"route", proto::to_text(route)}});
  co_return route_ack(route, {});
}

asio::awaitable<pc::RouteAck> delete_route(ControllerState& state, const pc::Route& route) {
  auto conn = route_connection(state, route);
  if (!conn) co_return route_ack(route, std::unexpected(CommandError::LinkNotFound{route.link_id}));
  auto name = route_name(route);
  if (!name)
    co_return route_ack(route,
                        std::unexpected(CommandError::unsubscribe_failed(std::move(name.error()))));
  std::optional<std::uint64_t> held;
  {
    // The entry is found and erased under one lock, so two deletions of the same route cannot both
    // pick up its subscription id. It is gone before the datapath answers and is not put back if
    // the unsubscribe fails.
    std::lock_guard lock(state.routes_mu);
    if (auto it = state.control_routes.find(RouteKey{*name->name, *conn});
        it != state.control_routes.end()) {
      held = it->second.subscription_id;
      state.control_routes.erase(it);
    }
  }
  // A route the controller does not hold is still withdrawn from the datapath, under a newly drawn
  // id in place of the recorded one.
  const std::uint64_t id = held ? *held : state.subscriptions.new_waiter().first;
  auto unsubscribing =
      unsubscribe_with_ack(state, route_message(*name, *conn, proto::kNullId, false), id);
  auto done = co_await std::move(unsubscribing);
  if (!done)
    co_return route_ack(route,
                        std::unexpected(CommandError::unsubscribe_failed(std::move(done.error()))));
  log::info(kTarget, "Successfully deleted route", {{"route", proto::to_text(route)}});
  co_return route_ack(route, {});
}

// One wanted route in three forms: the key to compare it with the held ones, the name to subscribe
// with, and the route as received to echo in its ack.
struct DesiredRoute {
  RouteKey key;
  proto::Name name;
  pc::Route route;
};

// The reconcile-mode tasks: each returns its outcome as a value.
asio::awaitable<CommandResult<std::uint64_t>> set_route_task(std::shared_ptr<ControllerState> state,
                                                             proto::Name name, std::uint64_t conn) {
  // The state is shared and the name is passed by value because an awaitable starts only when it
  // is awaited or spawned. These tasks are collected in a loop and run later, so the coroutine has
  // to own what it uses.
  auto subscribing = subscribe_with_ack(*state, route_message(name, conn, 0, true));
  auto r = co_await std::move(subscribing);
  co_return r;
}

asio::awaitable<CommandResult<void>> delete_route_task(std::shared_ptr<ControllerState> state,
                                                       proto::Name name, std::uint64_t conn,
                                                       std::uint64_t subscription_id) {
  // If the connection has gone there is nothing left to withdraw over it. This counts as success,
  // so remove_stale drops the entry instead of trying it again on each reconcile.
  if (!state->processor->forwarder().get_connection(conn)) co_return CommandResult<void>{};
  auto unsubscribing =
      unsubscribe_with_ack(*state, route_message(name, conn, 0, false), subscription_id);
  auto r = co_await std::move(unsubscribing);
  if (!r) co_return std::unexpected(CommandError::unsubscribe_failed(std::move(r.error())));
  co_return r;
}

// DesiredRoutes: the routes a reconciling command wants, the last of each key kept, in order.
struct DesiredRoutes {
  // The two members go together: index maps each key to the position of its entry in routes.
  // Entries are replaced or appended but never removed, so the positions stay valid.
  std::vector<DesiredRoute> routes;
  std::unordered_map<RouteKey, std::size_t, RouteKeyHash> index;
};

// desired_routes reads the wanted routes; one whose link or name is missing is acknowledged as
// failed in `acks` at once.
DesiredRoutes desired_routes(ControllerState& state, const std::vector<pc::Route>& wanted,
                             std::vector<pc::RouteAck>& acks) {
  DesiredRoutes desired;
  for (const auto& route : wanted) {
    auto conn = route_connection(state, route);
    if (!conn) {
      // A bad route is answered and skipped, and the rest are still processed. It is also left out
      // of the desired set, so it does not protect a held route from removal.
      acks.push_back(route_ack(route, std::unexpected(CommandError::ConnectionNotFound{})));
      continue;
    }
    auto name = route_name(route);
    if (!name) {
      acks.push_back(route_ack(route, std::unexpected(name.error())));
      continue;
    }
    RouteKey key{*name->name, *conn};
    if (auto it = desired.index.find(key); it != desired.index.end()) {
      // A repeated key replaces the earlier entry in its place. Routes A, B and then A again give
      // two entries, the second A followed by B, and only the second A gets an ack.
      desired.routes[it->second] = DesiredRoute{key, *name, route};
    } else {
      // The size is read before the push, so it is the position the new entry is about to take.
      // Swapping these two lines would make each index one too high.
      desired.index.emplace(key, desired.routes.size());
      desired.routes.push_back(DesiredRoute{key, *name, route});
    }
  }
  return desired;
}

// remove_stale withdraws, all at once, the routes the controller holds that are not desired.
asio::awaitable<void> remove_stale(std::shared_ptr<ControllerState> state,
                                   const DesiredRoutes& desired, std::vector<pc::RouteAck>& acks) {
  std::vector<std::pair<RouteKey, HeldRoute>> stale;
  {
    // The stale entries are copied out so that the mutex is released before the withdrawals are
    // awaited. Other tasks can change the map in the meantime.
    std::lock_guard lock(state->routes_mu);
    for (const auto& [key, held] : state->control_routes)
      if (!desired.index.contains(key)) stale.emplace_back(key, held);
  }
  std::vector<asio::awaitable<CommandResult<void>>> removals;
  for (const auto& [key, held] : stale)
    removals.push_back(delete_route_task(state, held.name, key.conn, held.subscription_id));
  auto removing = join_all(std::move(removals));
  auto removed = co_await std::move(removing);
  // The results come in the order of stale, so index i means the same route in both lists.
  for (std::size_t i = 0; i < stale.size(); ++i) {
    if (removed[i]) {
      std::lock_guard lock(state->routes_mu);
      // Only a route that was really withdrawn is forgotten. One that failed stays held and is
      // tried again by the next reconcile.
      state->control_routes.erase(stale[i].first);
    }
    // A held route keeps no copy of the route the control plane once sent, so its ack carries the
    // name alone, without a link id.
    pc::Route only_name;
    only_name.name = stale[i].second.name;
    acks.push_back(route_ack(std::move(only_name), removed[i]));
  }
}

// create_missing sets, all at once, the desired routes the controller does not hold yet; those
// it holds are acknowledged as they are.
asio::awaitable<void> create_missing(std::shared_ptr<ControllerState> state,
                                     const DesiredRoutes& desired,
                                     std::vector<pc::RouteAck>& acks) {
  // These pointers lead into desired.routes. They stay valid across the wait because the list is
  // const here and is owned by reconcile_routes, which awaits this coroutine to its end.
  std::vector<const DesiredRoute*> missing;
  for (const auto& d : desired.routes) {
    bool present;
    {
      std::lock_guard lock(state->routes_mu);
      present = state->control_routes.contains(d.key);
    }
    // A route already held costs no datapath traffic. This is why repeating the same reconciling
    // command is cheap.
    if (present)
      acks.push_back(route_ack(d.route, {}));
    else
      missing.push_back(&d);
  }
  std::vector<asio::awaitable<CommandResult<std::uint64_t>>> creations;
  for (const auto* d : missing) creations.push_back(set_route_task(state, d->name, d->key.conn));
  auto creating = join_all(std::move(creations));
  auto created = co_await std::move(creating);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const DesiredRoute& d = *missing[i];
    if (!created[i]) {
      acks.push_back(route_ack(
          d.route, std::unexpected(CommandError::subscribe_failed(std::move(created[i].error())))));
      continue;
    }
    {
      std::lock_guard lock(state->routes_mu);
      // Recorded only after a successful subscription, so a route that failed still counts as
      // missing in the next reconcile.
      state->control_routes[d.key] = HeldRoute{d.name, *created[i]};
    }
    log::info(kTarget, "desired state: created route", {{"sub", proto::to_text(d.route)}});
    acks.push_back(route_ack(d.route, {}));
  }
}

// reconcile_routes brings the controller's routes to the wanted set: stale ones go first, then
// the missing ones are set.
asio::awaitable<std::vector<pc::RouteAck>> reconcile_routes(std::shared_ptr<ControllerState> state,
                                                            const std::vector<pc::Route>& wanted) {
  std::vector<pc::RouteAck> acks;
  // The desired set has to live in this frame until both steps are done, since each takes it by
  // reference. The acks come out in this order: unusable routes, withdrawn ones, those already
  // held, then newly set ones.
  const DesiredRoutes desired = desired_routes(*state, wanted, acks);
  auto removing = remove_stale(state, desired, acks);
  co_await std::move(removing);
  auto creating = create_missing(state, desired, acks);
  co_await std::move(creating);
  co_return acks;
}

// Carries out a command in one of two modes and answers with one ack that holds a status per item.
// When reconciling, the lists are the full wanted state and anything else is removed; otherwise
// they are changes applied as given. A failed item does not stop the others.
asio::awaitable<void> configuration_command(std::shared_ptr<ControllerState> state,
                                            const std::string& message_id,
                                            const pc::ConfigurationCommand& cmd,
                                            OutboundSender& outbound) {
  pc::ConfigurationCommandAck ack;
  ack.original_message_id = message_id;
  if (cmd.reconcile) {
    // In this mode removals are worked out from the live links, so the command's own lists of
    // connections and routes to delete are not applied.
    std::unordered_map<std::string, bool> wanted;
    for (const auto& c : cmd.connections_to_create) wanted[c.link_id] = true;
    for (const auto& link_id :
         datapath::collect_remote_link_ids(state->processor->forwarder().connections())) {
      if (wanted.contains(link_id)) continue;
      log::info(kTarget, "desired state: removing connection", {{"link_id", link_id}});
      ack.connections_status.push_back(
          ack_for(link_id, delete_connection_by_link_id(*state, link_id)));
    }
    for (const auto& c : cmd.connections_to_create) {
      // A connection without a link id is passed over silently and gets no status in the ack.
      if (c.link_id.empty()) continue;
      // Only the link id is compared. An existing link is acknowledged as it stands, even if the
      // command describes it with other settings.
      if (state->processor->connection_id_by_link_id(c.link_id)) {
        ack.connections_status.push_back(ack_for(c.link_id, {}));
        continue;
      }
      auto creating = create_desired_connection(*state, c);
      auto a = co_await std::move(creating);
      ack.connections_status.push_back(std::move(a));
    }
    // Routes come after the connections because each route is resolved through its link id. Run
    // earlier, a route over a link created by this same command would fail as having no
    // connection.
    auto reconciling = reconcile_routes(state, cmd.routes_to_set);
    ack.routes_status = co_await std::move(reconciling);
  } else {
    // Deletions go before creations. A link id in both lists is thus dropped and dialed again with
    // the new settings; in the other order create_connection would find the old link and the
    // deletion would then remove it.
    for (const auto& link_id : cmd.connections_to_delete) {
      log::info(kTarget, "received a connection to delete", {{"link_id", link_id}});
      ack.connections_status.push_back(
          ack_for(link_id, delete_connection_by_link_id(*state, link_id)));
    }
    for (const auto& c : cmd.connections_to_create) {
      auto creating = create_connection(*state, c);
      auto a = co_await std::move(creating);
      ack.connections_status.push_back(std::move(a));
    }
    for (const auto& r : cmd.routes_to_set) {
      auto setting = set_route(*state, r);
      auto a = co_await std::move(setting);
      ack.routes_status.push_back(std::move(a));
    }
    // Routes are deleted after they are set, so a route that appears in both lists ends up
    // removed.
    for (const auto& r : cmd.routes_to_delete) {
      auto deleting = delete_route(*state, r);
      auto a = co_await std::move(deleting);
      ack.routes_status.push_back(std::move(a));
    }
  }
  // The ack goes out even when items in it failed. If the send itself fails, that is only logged,
  // and the changes already made stay in place.
  auto sending = outbound.send(OutboundItem(reply(std::move(ack))));
  auto sent = co_await std::move(sending);
  if (!sent)
    log::error(kTarget, "failed to send ConfigurationCommandAck", {{"error", sent.error().text()}});
  log::info(kTarget, "Processed ConfigurationCommand",
            {{"connections", cmd.connections_to_create.size()},
             {"connections_to_delete", cmd.connections_to_delete.size()},
             {"routes_to_set", cmd.routes_to_set.size()},
             {"routes_to_del", cmd.routes_to_delete.size()}});
}

}  // namespace

// Takes the message and the sender by value, so they live in this coroutine's frame. The handlers
// below receive references into them and are awaited before the frame ends; starting one without
// waiting would leave those references dangling.
asio::awaitable<void> handle_control_message(std::shared_ptr<ControllerState> state,
                                             ControlMessage message, OutboundSender outbound) {
  auto& p = message.payload;
  if (std::holds_alternative<std::monostate>(p)) {
    log::error(kTarget, "received control message with no payload",
               {{"message_id", message.message_id}});
    co_return;
  }
  if (auto* cmd = std::get_if<pc::ConfigurationCommand>(&p)) {
    auto handling = configuration_command(state, message.message_id, *cmd, outbound);
    co_await std::move(handling);
    co_return;
  }
  if (std::holds_alternative<pc::RouteListRequest>(p)) {
    auto& f = state->processor->forwarder();
    // The list is built in full before the first batch is sent, so all batches show the same
    // moment even if routes change during sending.
    auto listing = send_listing<pc::RouteListResponse>(
        outbound, message.message_id, f.subscriptions().build_subscription_list(f.connections()),
        "failed to send route list response", "failed to send route batch");
    co_await std::move(listing);
    co_return;
  }
  if (std::holds_alternative<pc::ConnectionListRequest>(p)) {
    auto listing = send_listing<pc::ConnectionListResponse>(
        outbound, message.message_id,
        datapath::list_connection_entries(state->processor->forwarder().connections()),
        "failed to send connection list response", "failed to send connection list batch");
    co_await std::move(listing);
    co_return;
  }
  // Node registration requests are not served here. This one and the next are logged as errors and
  // get no reply.
  if (std::holds_alternative<pc::RegisterNodeRequest>(p)) {
    log::error(kTarget, "received a register node request");
    co_return;
  }
  if (std::holds_alternative<pc::DeregisterNodeRequest>(p)) {
    log::error(kTarget, "received a deregister node request");
    co_return;
  }
  log::debug(kTarget, "received unsupported message type from control - ignoring");
}

}  // namespace parlanx::fabric::controller
