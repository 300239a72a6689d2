#pragma once
// What the session benchmarks share: identities without and with MLS keys, a point-to-point role
// whose peer is known from the start (sessions without group security), and the loop that hands
// a processor's messages to an application's session layer (the tests' own, from tests/support).
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/document.h"
#include "crypto/encoding/base64.h"
#include "crypto/mls/cipher_suite.h"
#include "fabric/datapath/message_processor.h"
#include "fabric/session/session_layer.h"
#include "fabric/session/session_moderator.h"
#include "fabric/session/session_participant.h"
#include "support/app_pump.h"

namespace parlanx::bench {

namespace session_parts_detail {
namespace asio = boost::asio;
namespace auth = parlanx::fabric::auth;
namespace session = parlanx::fabric::session;
namespace proto = parlanx::fabric::proto;
namespace dp = parlanx::fabric::datapath;
namespace rt = parlanx::rt;

// A provider whose identity is not exported to another process.
class LocalProvider : public session::TokenProvider {
 public:
  std::optional<session::ExportedIdentity> export_identity() const override { return std::nullopt; }
  auth::AuthResult<std::shared_ptr<session::TokenProvider>> with_exported_identity(
      const session::ExportedIdentity&) const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }
};

// An identity with nothing to prove: sessions without group security check no signature.
class PlainProvider final : public LocalProvider {
 public:
  explicit PlainProvider(std::string id) : id_(std::move(id)) {}
  auth::AuthResult<std::string> get_id() const override { return id_; }
  auth::AuthResult<std::string> get_token() const override { return id_; }
  bool has_mls_key_pair() const override { return false; }
  auth::AuthResult<parlanx::fabric::mls::MlsKeyPair> mls_key_pair() const override {
    return std::unexpected(auth::AuthError::MlsNotSupported{});
  }
  asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(
      parlanx::fabric::mls::MlsKeyPair) override {
    co_return std::unexpected(auth::AuthError::MlsNotSupported{});
  }

 private:
  std::string id_;
};

class PlainVerifier final : public session::TokenVerifier {
 public:
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view) const override {
    return nlohmann::json::object();
  }
  auth::AuthResult<void> try_verify(std::string_view) const override { return {}; }
  asio::awaitable<auth::AuthResult<void>> verify(std::string) const override {
    co_return auth::AuthResult<void>{};
  }
  asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(std::string) const override {
    co_return nlohmann::json::object();
  }
};

// KeyProvider: an identity with its own MLS signing key, in a token "key:<id>|<public key>".
// The peer's KeyVerifier reads it without a network round trip.
class KeyProvider final : public LocalProvider {
 public:
  explicit KeyProvider(std::string id) : id_(std::move(id)) {
    auto key = parlanx::crypto::mls::SignaturePrivateKey::generate(
        parlanx::crypto::mls::SignatureScheme::Ed25519);
    if (!key) throw std::runtime_error("signing key not generated");
    pair_ = parlanx::fabric::mls::MlsKeyPair{key->private_bytes(), key->public_key()};
  }
  auth::AuthResult<std::string> get_id() const override { return id_; }
  auth::AuthResult<std::string> get_token() const override {
    return "key:" + id_ + "|" + parlanx::crypto::encoding::base64::encode(pair_.public_key);
  }
  bool has_mls_key_pair() const override { return true; }
  auth::AuthResult<parlanx::fabric::mls::MlsKeyPair> mls_key_pair() const override { return pair_; }
  asio::awaitable<auth::AuthResult<void>> install_mls_key_pair(
      parlanx::fabric::mls::MlsKeyPair pair) override {
    pair_ = std::move(pair);
    co_return auth::AuthResult<void>{};
  }

 private:
  std::string id_;
  parlanx::fabric::mls::MlsKeyPair pair_;
};

// KeyVerifier reads the claims of a KeyProvider's token: "sub" and "pubkey".
class KeyVerifier final : public session::TokenVerifier {
 public:
  auth::AuthResult<nlohmann::json> try_get_claims(std::string_view token) const override {
    if (!token.starts_with("key:")) return std::unexpected(auth::AuthError::TokenInvalid{});
    const std::string_view rest = token.substr(4);
    const auto bar = rest.rfind('|');
    if (bar == std::string_view::npos) return std::unexpected(auth::AuthError::TokenMalformed{});
    return nlohmann::json{{"sub", std::string(rest.substr(0, bar))},
                          {"pubkey", std::string(rest.substr(bar + 1))}};
  }
  auth::AuthResult<void> try_verify(std::string_view token) const override {
    auto c = try_get_claims(token);
    if (!c) return std::unexpected(c.error());
    return {};
  }
  asio::awaitable<auth::AuthResult<void>> verify(std::string token) const override {
    co_return try_verify(token);
  }
  asio::awaitable<auth::AuthResult<nlohmann::json>> get_claims(std::string token) const override {
    co_return try_get_claims(token);
  }
};

// A point-to-point role whose peer is known from the start: every command goes to the core.
class DataRole final : public session::RoleHandler {
 public:
  DataRole(const session::SessionSettings& s, session::Session core)
      : sender_(session::make_controller_sender(s)), core_(std::move(core)), peer_(s.destination) {}
  asio::awaitable<session::SessionResult<void>> init() override {
    auto r = core_.add_participant(
        proto::Participant{peer_, proto::ParticipantSettings{true, true}, {}});
    if (!r) co_return std::unexpected(r.error());
    co_return session::SessionResult<void>{};
  }
  bool is_draining() const override { return core_.draining(); }
  asio::awaitable<session::SessionResult<session::SessionOutputBatch>> on_message(
      session::SessionMessage&& command) override {
    co_return core_.on_message(std::move(command));
  }
  std::optional<session::SessionResult<session::SessionOutputBatch>> on_message_now(
      session::SessionMessage& command) override {
    return core_.on_message(std::move(command));
  }
  std::vector<proto::Participant> participants() const override { return {}; }
  bool drain_completed() const override { return core_.halves_drained(); }
  asio::awaitable<session::SessionResult<void>> on_shutdown() override {
    core_.close();
    co_return session::SessionResult<void>{};
  }
  session::ControllerSender& controller_sender() override { return sender_; }

 private:
  session::ControllerSender sender_;
  session::Session core_;
  proto::Name peer_;
};

// plain_roles: both ends of a session play DataRole.
inline session::RoleFactories plain_roles() {
  auto role = [](session::SessionSettings s,
                 session::Session core) -> std::unique_ptr<session::RoleHandler> {
    return std::make_unique<DataRole>(s, std::move(core));
  };
  return session::RoleFactories{role, role};
}

// roles: with MLS, the layer's moderator and participant; without, DataRole at both ends.
inline session::RoleFactories roles(bool mls) {
  if (mls) return {session::make_session_moderator, session::make_session_participant};
  return plain_roles();
}

// Identity: an application's identity with MLS keys or without, and the verifier its peers use.
struct Identity {
  std::shared_ptr<session::TokenProvider> provider;
  std::shared_ptr<const session::TokenVerifier> verifier;
};
inline Identity identity(const std::string& who, bool mls) {
  if (mls) return {std::make_shared<KeyProvider>(who), std::make_shared<KeyVerifier>()};
  return {std::make_shared<PlainProvider>(who), std::make_shared<PlainVerifier>()};
}

}  // namespace session_parts_detail

using session_parts_detail::DataRole;
using session_parts_detail::Identity;
using session_parts_detail::identity;
using session_parts_detail::KeyProvider;
using session_parts_detail::KeyVerifier;
using session_parts_detail::plain_roles;
using session_parts_detail::PlainProvider;
using session_parts_detail::PlainVerifier;
using session_parts_detail::roles;
/// pump hands what the processor sends the application to its session layer.
using fabric::session::testing::pump_to_layer;

}  // namespace parlanx::bench
