/*
 * Drives one MLS group for a session through the engine, using credentials that carry the
 * provider's token. initialize must succeed first: it settles the suite and the signing key and
 * builds the EngineClient that create_group, generate_key_package and process_welcome require. The
 * group comes from create_group or, for a joiner, from process_welcome using a key package made
 * earlier. Operations such as add_member and seal_framed let the engine change the group, then
 * call write() to save its state before returning their bytes. Received messages are opened first
 * and checked later, through UncheckedMessage.
 */
#include "fabric/mls/mls.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "common/json/document.h"
#include "crypto/mls/cipher_suite.h"
#include "crypto/mls/group.h"
#include "fabric/mls/identity_provider.h"
#include "log/log.h"

namespace parlanx::fabric::mls {

namespace engine = crypto::mls;

namespace {

constexpr std::string_view kMlsTarget = "parlanx::fabric::mls";

// Two lowercase digits per byte, high half first: 0xA5 gives 10 and 5, hence "a5".
std::string hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (std::uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Returns std::unexpected rather than a result, so one helper serves functions of every MlsResult
// type, coroutines included.
std::unexpected<MlsError> mls_failure(engine::MlsError e) {
  return std::unexpected(MlsError{MlsError::Mls{std::move(e)}});
}

std::unexpected<MlsError> provider_failure(auth::AuthError e) {
  return std::unexpected(MlsError{MlsError::IdentityProviderError{std::move(e)}});
}

// usable tells whether `pair` is a key pair of `scheme` whose public half is the one its secret
// half gives.
bool usable(const MlsKeyPair& pair, engine::SignatureScheme scheme) {
  // Bytes that cannot form a key of this scheme make from_bytes fail, which yields false here and
  // not an error. initialize relies on that to replace a pair left from another suite.
  auto key = engine::SignaturePrivateKey::from_bytes(scheme, pair.secret_key.bytes());
  return key && key->public_key() == pair.public_key;
}

// Whatever the engine's reason, the caller sees MlsKeyGenerationFailed; the engine's own error is
// dropped.
auth::AuthResult<MlsKeyPair> generate_key_pair(engine::SignatureScheme scheme) {
  auto key = engine::SignaturePrivateKey::generate(scheme);
  if (!key) return std::unexpected(auth::AuthError::MlsKeyGenerationFailed{});
  return MlsKeyPair{key->private_bytes(), key->public_key()};
}

}  // namespace

// The engine client: the suite, the signing identity, the identity hooks and the private keys
// of the key packages this client made and has not used yet.
struct EngineClient {
  std::uint16_t suite = kSuiteP256;
  // Holds the token as of the last fetch that was adopted. generate_key_package and refresh_leaf
  // replace it, but only with a token fetched alongside the signer's own public key.
  engine::Credential credential;
  engine::SignaturePrivateKey signer;
  std::shared_ptr<const KovaIdentityProvider> identity;
  // New bundles are appended, so the newest is at the back; process_welcome depends on this order.
  // A bundle leaves the list when a join with it succeeds.
  std::vector<engine::KeyPackageBundle> key_packages;
};

struct MlsClient::Impl {
  std::shared_ptr<MlsCredentialSource> provider;
  std::shared_ptr<const ClaimsVerifier> verifier;
  // Empty until initialize has run to its end. The group is set only by methods that require the
  // client, so a present group implies a present client.
  std::optional<EngineClient> client;
  std::optional<engine::Group> group;
  std::optional<std::string> identity;
  std::optional<CachedIdentity> cached_identity;
  MlsGroupStore group_store = MlsGroupStore::in_memory();
  bool mls_suite_flag = false;
  // The identities of the leaves that sealed messages in epoch `sender_epoch`.
  std::map<engine::LeafIndex, Bytes> senders;
  // The epoch that `senders` belongs to; sender_identity empties the map when the group's epoch
  // differs from it.
  std::uint64_t sender_epoch = 0;

  MlsResult<void> write() const;
  MlsResult<Bytes> sender_identity(engine::LeafIndex leaf);
  MlsResult<std::uint32_t> leaf_of(ByteView identity) const;
};

MlsClient::MlsClient(std::shared_ptr<MlsCredentialSource> identity_provider,
                     std::shared_ptr<const ClaimsVerifier> verifier,
                     std::optional<MlsGroupStore> storage)
    : impl_(std::make_unique<Impl>()) {
  impl_->provider = std::move(identity_provider);
  impl_->verifier = std::move(verifier);
  // Without a store from the caller, the in-memory one that Impl starts with stays, and write()
  // then does nothing.
  if (storage) with_group_store(*std::move(storage));
}

// The moves and the destructor are defined here because Impl is a complete type only in this file,
// which deleting it requires.
MlsClient::MlsClient(MlsClient&&) noexcept = default;
MlsClient& MlsClient::operator=(MlsClient&&) noexcept = default;
MlsClient::~MlsClient() = default;

// Later writes go to the new store; the current group is not written to it by this call.
MlsClient& MlsClient::with_group_store(MlsGroupStore storage) {
  impl_->group_store = std::move(storage);
  return *this;
}

// Only initialize reads the flag, to choose the suite. A change made afterwards has no effect on
// the existing client or group until initialize runs again.
void MlsClient::set_mls_suite_flag(bool flag) {
  impl_->mls_suite_flag = flag;
}
bool MlsClient::mls_suite_flag() const {
  return impl_->mls_suite_flag;
}

// Runs in a fixed order: identity, suite, key pair, token, signer. The client is assigned last, so
// a failure on the way leaves it as it was, although the identity and the cached identity may
// already be new.
boost::asio::awaitable<MlsResult<void>> MlsClient::initialize() {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Initializing MLS");
  auto id = s.provider->get_id();
  if (!id) co_return provider_failure(id.error());
  s.identity = *id;
  // Must exist before fetch_credential runs, since that fills in the token and both keys only when
  // there is a cached identity. Generation 1 marks the first token.
  s.cached_identity = CachedIdentity{Bytes(id->begin(), id->end()), {}, {}, std::nullopt, 1};

  const std::uint16_t suite = suite_of_flag(s.mls_suite_flag);
  auto scheme = engine::signature_scheme_of(static_cast<engine::CipherSuiteId>(suite));
  if (!scheme) co_return mls_failure(scheme.error());

  // A pair the provider holds is used when it is of the suite's scheme; otherwise a pair of
  // that scheme is made and handed to the provider, whose tokens then name it.
  bool have_pair = false;
  // A held pair that cannot be read is an error, but one that is merely unusable for the scheme
  // falls through to a fresh pair.
  if (s.provider->has_mls_key_pair()) {
    auto held = s.provider->mls_key_pair();
    if (!held) co_return provider_failure(held.error());
    have_pair = usable(*held, *scheme);
  }
  if (!have_pair) {
    auto fresh = generate_key_pair(*scheme);
    if (!fresh) co_return provider_failure(fresh.error());
    auto installed = co_await s.provider->install_mls_key_pair(*std::move(fresh));
    if (!installed) co_return provider_failure(installed.error());
  }
  // Fetched only after the install has finished, so that the token is one the provider gives for
  // the new pair. The argument is false because this first token keeps generation 1.
  auto fetched = fetch_credential(false);
  if (!fetched) co_return provider_failure(fetched.error());

  auto signer =
      engine::SignaturePrivateKey::from_bytes(*scheme, fetched->signature_secret_key.bytes());
  if (!signer) co_return mls_failure(signer.error());
  // Confirms that the halves the provider returned belong together. The signer signs with the
  // secret half, while other members compare the leaf's key with the one in the token, so a mixed
  // pair would be refused by them.
  if (signer->public_key() != fetched->signature_public_key) {
    co_return provider_failure(auth::AuthError::MlsKeyGenerationFailed{});
  }
  s.client = EngineClient{suite,
                          std::move(fetched->credential),
                          *std::move(signer),
                          std::make_shared<const KovaIdentityProvider>(s.verifier),
                          {}};
  log::debug(kMlsTarget, "MLS client initialization completed successfully");
  co_return MlsResult<void>{};
}

// Asks the provider for its current token and key pair and mirrors both into the cached identity.
// Adopting the result is left to the caller, which first compares its public key with the
// signer's. `refresh` is true only from refresh_leaf.
auth::AuthResult<FetchedCredential> MlsClient::fetch_credential(bool refresh) {
  Impl& s = *impl_;
  auto token = s.provider->get_token();
  if (!token) return std::unexpected(token.error());
  auto pair = s.provider->mls_key_pair();
  if (!pair) return std::unexpected(pair.error());
  if (s.cached_identity) {
    CachedIdentity& c = *s.cached_identity;
    // These are copies, and must come before the return below, which moves the keys out of `pair`.
    c.token = Bytes(token->begin(), token->end());
    c.signature_public_key = pair->public_key;
    c.signature_secret_key = pair->secret_key;
    // The counter stops at its maximum instead of wrapping to 0, so a generation never appears
    // older than the one before it.
    if (refresh && c.generation != UINT64_MAX) ++c.generation;
  }
  const std::string_view t = *token;
  // The token's bytes become the credential's identifier unchanged, which is the form
  // identity_from_credential reads back.
  return FetchedCredential{std::move(pair->secret_key), std::move(pair->public_key),
                           engine::Credential::basic(ByteView(
                               reinterpret_cast<const std::uint8_t*>(t.data()), t.size()))};
}

// Saves the group's whole state under its id and epoch. A store that is not SQLite makes this a
// success before the group is even looked at, so GroupNotExists can come only from a SQLite store.
MlsResult<void> MlsClient::Impl::write() const {
  if (!group_store.is_sqlite()) return {};
  if (!group) return std::unexpected(MlsError::GroupNotExists{});
  const engine::Secret state = group->save();
  auto ok = group_store.write_group(group->group_id(), state, group->epoch(), state);
  if (!ok) {
    // A storage failure is reported as an engine error of kind InvalidState, with the store's text
    // behind "group state storage: ". Callers therefore handle one error type.
    return mls_failure(engine::MlsError{engine::MlsError::Kind::InvalidState,
                                        "group state storage: " + ok.error().text()});
  }
  return {};
}

MlsResult<void> MlsClient::write_to_storage() {
  return impl_->write();
}

MlsResult<Bytes> MlsClient::create_group() {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Creating new MLS group");
  if (!s.client) return std::unexpected(MlsError::ClientNotInitialized{});
  log::debug(kMlsTarget, "Creating the MLS group with the engine");
  // The identity provider is shared with the group, which calls its hooks; the client keeps its
  // own reference for add_member and for later groups.
  auto group = engine::Group::create(static_cast<engine::CipherSuiteId>(s.client->suite),
                                     s.client->credential, s.client->signer, s.client->identity);
  if (!group) return mls_failure(group.error());
  s.group = *std::move(group);
  Bytes id = s.group->group_id();
  log::debug(kMlsTarget, "MLS group created successfully", {{"id", hex(id)}});
  if (auto ok = s.write(); !ok) return std::unexpected(ok.error());
  return id;
}

MlsResult<Bytes> MlsClient::generate_key_package() {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Generating key package");
  if (!s.client) return std::unexpected(MlsError::ClientNotInitialized{});
  // A key package carries a fresh token: one made long after initialisation (a rejoin) must
  // not present a token that has expired meanwhile.
  auto fetched = fetch_credential(false);
  if (!fetched) return provider_failure(fetched.error());
  // If the provider has changed its pair since initialize, the new token would name a key other
  // than the signer's, and validate_member_identity would refuse the leaf. The earlier credential
  // is kept in that case.
  if (fetched->signature_public_key == s.client->signer.public_key())
    s.client->credential = std::move(fetched->credential);
  auto bundle = engine::create_key_package(static_cast<engine::CipherSuiteId>(s.client->suite),
                                           s.client->credential, s.client->signer);
  if (!bundle) return mls_failure(bundle.error());
  // Copied out before the bundle is moved into the list. The caller sends the message, while the
  // bundle with its private keys stays here for process_welcome.
  Bytes message = bundle->message;
  s.client->key_packages.push_back(*std::move(bundle));
  return message;
}

// Adds one member and returns the welcome for it, the commit for the others, its identity and its
// leaf. The subject check comes before the engine is asked, so a duplicate leaves the group
// untouched.
MlsResult<MlsMemberChange> MlsClient::add_member(ByteView key_package) {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Adding member to the MLS group");
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  auto kp = engine::decode_key_package(key_package);
  if (!kp) return mls_failure(kp.error());

  const KovaIdentityProvider& ids = *s.client->identity;
  std::set<std::string> subjects;
  // Each member's token is verified again to read its subject, and the first that fails ends the
  // call with that member's error.
  for (const auto& m : s.group->members()) {
    auto member = ids.identity_from_credential(m.credential);
    if (!member) return std::unexpected(member.error());
    subjects.insert(std::move(member->subject));
  }
  auto joining = ids.identity_from_credential(kp->leaf_node.credential);
  if (!joining) return std::unexpected(joining.error());
  // A second leaf with a member's subject could never be told apart from the first: it would
  // be recorded without identity and could not be removed.
  if (subjects.contains(joining->subject)) {
    return std::unexpected(
        MlsError::VerificationFailed{"a member with this identity is already in the group"});
  }

  auto out = s.group->add_members({Bytes(key_package.begin(), key_package.end())});
  if (!out) return mls_failure(out.error());
  if (!out->welcome) return std::unexpected(MlsError::NoWelcomeMessage{});
  // The identity is the subject's bytes, the same form that member_identity gives, so the caller
  // can later pass it to remove_member. The leaf is the first one the engine reports as added, or
  // 0 if it reports none.
  MlsMemberChange change{*std::move(out->welcome), std::move(out->commit),
                         Bytes(joining->subject.begin(), joining->subject.end()),
                         out->added.empty() ? 0 : out->added.front()};
  if (auto ok = s.write(); !ok) return std::unexpected(ok.error());
  return change;
}

// Turns the engine's empty answer for an unknown identity into a MemberNotFound error, so that
// removal and rejoin by identity fail before they touch the group.
MlsResult<std::uint32_t> MlsClient::Impl::leaf_of(ByteView identity) const {
  if (!group) return std::unexpected(MlsError::GroupNotExists{});
  auto leaf = group->find_member(identity);
  if (!leaf) {
    return mls_failure(
        engine::MlsError{engine::MlsError::Kind::MemberNotFound, "no member has this identity"});
  }
  return *leaf;
}

MlsResult<Bytes> MlsClient::remove_member(ByteView identity) {
  auto leaf = impl_->leaf_of(identity);
  if (!leaf) return std::unexpected(leaf.error());
  return remove_member_at(*leaf);
}

MlsResult<Bytes> MlsClient::remove_member_at(std::uint32_t leaf) {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Removing member from the MLS group");
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  // Our own leaf is refused here, before the engine is asked, with the same error kind as an
  // unknown member. remove_member passes through this check too.
  if (leaf == s.group->own_leaf()) {
    return mls_failure(engine::MlsError{engine::MlsError::Kind::MemberNotFound,
                                        "leaf " + std::to_string(leaf) + " is our own"});
  }
  auto out = s.group->remove_members({leaf});
  if (!out) return mls_failure(out.error());
  if (auto ok = s.write(); !ok) return std::unexpected(ok.error());
  return std::move(out->commit);
}

MlsResult<MlsMemberChange> MlsClient::rejoin_member(ByteView identity, ByteView key_package) {
  auto leaf = impl_->leaf_of(identity);
  if (!leaf) return std::unexpected(leaf.error());
  return rejoin_member_at(*leaf, key_package);
}

MlsResult<MlsMemberChange> MlsClient::rejoin_member_at(std::uint32_t leaf, ByteView key_package) {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Rejoining member in the MLS group (remove + re-add)");
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  // Read before the replacement, so a key package that cannot be read fails while the group is
  // still unchanged.
  auto identity = s.group->key_package_identity(key_package);
  if (!identity) return mls_failure(identity.error());
  // The engine refuses a key package whose identity differs from the member's.
  auto out = s.group->replace_member(leaf, key_package);
  if (!out) return mls_failure(out.error());
  if (!out->welcome) return std::unexpected(MlsError::NoWelcomeMessage{});
  return MlsMemberChange{*std::move(out->welcome), std::move(out->commit), *std::move(identity),
                         out->added.empty() ? 0 : out->added.front()};
}

// Puts a new token into our leaf and returns the commit that tells the group. The signing key
// stays the same; only the credential changes.
MlsResult<Bytes> MlsClient::refresh_leaf() {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Refreshing our leaf with a fresh token");
  if (!s.client) return std::unexpected(MlsError::ClientNotInitialized{});
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  auto fetched = fetch_credential(true);
  if (!fetched) return provider_failure(fetched.error());
  // The engine is handed a credential but no new signer, so a token fetched with another key would
  // not match the key that signs our leaf.
  if (fetched->signature_public_key != s.client->signer.public_key()) {
    return provider_failure(auth::AuthError::MlsKeyGenerationFailed{});
  }
  auto out = s.group->update(fetched->credential);
  if (!out) return mls_failure(out.error());
  // Key packages made from now on carry the fresh token too.
  s.client->credential = std::move(fetched->credential);
  if (auto ok = s.write(); !ok) return std::unexpected(ok.error());
  return std::move(out->commit);
}

// A welcome is not matched to a key package beforehand: each kept bundle is tried until one joins.
// An existing group is replaced only after a successful join, and bundles that fail stay in the
// list.
MlsResult<Bytes> MlsClient::process_welcome(ByteView welcome) {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Processing welcome message and joining MLS group");
  if (!s.client) return std::unexpected(MlsError::ClientNotInitialized{});
  auto& bundles = s.client->key_packages;
  std::optional<engine::MlsError> failure;
  // The newest key package first: it is the one a moderator most likely answers.
  for (auto it = bundles.rbegin(); it != bundles.rend(); ++it) {
    auto group = engine::Group::join(welcome, *it, s.client->identity);
    if (!group) {
      // Keeps the first error, which belongs to the newest bundle; failures of older ones would
      // say less about a welcome meant for the newest.
      if (!failure) failure = group.error();
      continue;
    }
    // A reverse iterator's base() points one past its element, hence the step. With three bundles
    // and `it` at the last, it.base() is the end, and std::next(it).base() is index 2, the one to
    // erase. This invalidates `it`, so the loop must return and not go on.
    bundles.erase(std::next(it).base());
    s.group = *std::move(group);
    Bytes id = s.group->group_id();
    log::debug(kMlsTarget, "Successfully joined MLS group", {{"id", hex(id)}});
    if (auto ok = s.write(); !ok) return std::unexpected(ok.error());
    return id;
  }
  // No failure was recorded, so the loop never ran: there were no bundles at all.
  if (!failure) {
    failure = engine::MlsError{engine::MlsError::Kind::InvalidWelcome,
                               "no key package of this client to join with"};
  }
  return mls_failure(*std::move(failure));
}

MlsResult<void> MlsClient::process_commit(ByteView message) {
  Impl& s = *impl_;
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  auto received = s.group->process(message);
  if (!received) return mls_failure(received.error());
  return s.write();
}

MlsResult<Bytes> MlsClient::process_proposal(ByteView message, bool create_commit) {
  Impl& s = *impl_;
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  auto received = s.group->process(message);
  if (!received) return mls_failure(received.error());
  // The empty result is a success meaning that there is no commit to send, so callers must test
  // for it before sending.
  if (!create_commit) {
    log::debug(kMlsTarget, "process proposal but do not create commit. return empty commit");
    return Bytes{};
  }
  auto out = s.group->commit_pending();
  if (!out) return mls_failure(out.error());
  if (auto ok = s.write(); !ok) return std::unexpected(ok.error());
  return std::move(out->commit);
}

// Frames and seals in one call. The two halves are also separate methods, so a caller can do work
// between them; the message from frame_message must then go to seal_framed.
MlsResult<Bytes> MlsClient::encrypt_message(ByteView plaintext, Bytes authenticated_data) {
  auto framed = frame_message(plaintext, authenticated_data);
  if (!framed) return std::unexpected(std::move(framed.error()));
  return seal_framed(std::move(*framed));
}

MlsResult<engine::UnsignedApplication> MlsClient::frame_message(ByteView plaintext,
                                                                ByteView authenticated_data) {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Encrypting MLS message");
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  auto framed = s.group->frame(plaintext, authenticated_data);
  if (!framed) return mls_failure(framed.error());
  return std::move(*framed);
}

MlsResult<Bytes> MlsClient::seal_framed(engine::UnsignedApplication message) {
  Impl& s = *impl_;
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  auto sealed = s.group->seal_signed(std::move(message));
  if (!sealed) return mls_failure(sealed.error());
  // Sealing uses up a key of the sender's ratchet, so the new state is stored before the
  // ciphertext is handed out. If the write fails, the caller gets the error and no message.
  if (auto ok = s.write(); !ok) return std::unexpected(ok.error());
  return *std::move(sealed);
}

MlsResult<OpenedMessage> MlsClient::decrypt_message(ByteView message) {
  auto opened = open_unchecked(message);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(*opened).take();
}

// Decrypts without running the engine's check, which travels in the result until check() or take()
// runs it. Until then the content must be treated as unverified.
MlsResult<UncheckedMessage> MlsClient::open_unchecked(ByteView message) {
  Impl& s = *impl_;
  log::debug(kMlsTarget, "Decrypting MLS message");
  if (!s.group) return std::unexpected(MlsError::GroupNotExists{});
  auto decoded = engine::decode_exact<engine::MlsMessage>(message, "MLSMessage");
  if (!decoded) return mls_failure(decoded.error());
  // get_if gives null when the body is of another kind, and the test below relies on that order.
  // Handshake messages are turned away here, before the group's state is involved.
  const auto* priv = std::get_if<engine::PrivateMessage>(&decoded->body);
  if (priv == nullptr || priv->content_type != engine::ContentType::Application) {
    return std::unexpected(MlsError::VerificationFailed{"Message was not an application message"});
  }
  auto received = s.group->open_unchecked(*decoded);
  if (!received) return mls_failure(received.error());
  auto sender = s.sender_identity(received->message.sender);
  // An unknown sender does not end the call. The error is carried along with an empty identity, so
  // that take() can report a failed check ahead of it.
  std::optional<MlsError> sender_error;
  if (!sender) sender_error = std::move(sender.error());
  return UncheckedMessage(OpenedMessage{std::move(received->message.data),
                                        std::move(received->message.authenticated_data),
                                        sender ? *std::move(sender) : Bytes{}},
                          std::move(received->check), std::move(sender_error));
}

void UncheckedMessage::check() {
  // Tests whether a result is present, not whether it is good: a failed check is remembered as
  // well, and the engine's check runs at most once.
  if (checked_) return;
  auto ok = check_.run();
  checked_ = ok ? MlsResult<void>{} : MlsResult<void>(mls_failure(std::move(ok.error())));
}

// The only step here that hands over the content, and only after the check has passed and the
// sender is known. It moves the content out, so it is called once, on an object being given up.
MlsResult<OpenedMessage> UncheckedMessage::take() && {
  check();
  if (!*checked_) return std::unexpected(std::move(checked_->error()));
  if (sender_error_) return std::unexpected(std::move(*sender_error_));
  return std::move(opened_);
}

// Needs a group; open_unchecked has made sure of one.
MlsResult<Bytes> MlsClient::Impl::sender_identity(engine::LeafIndex leaf) {
  // A leaf's identity holds for the epoch: it is read from its credential once per epoch, not
  // once per message.
  if (sender_epoch != group->epoch()) {
    senders.clear();
    sender_epoch = group->epoch();
  }
  if (auto it = senders.find(leaf); it != senders.end()) return it->second;
  auto identity = group->member_identity(leaf);
  if (!identity) return mls_failure(identity.error());
  // Only a successful lookup is remembered, so a failed one is tried again with the next message
  // from that leaf.
  senders.emplace(leaf, *identity);
  return *std::move(identity);
}

// Judges the token in our own leaf, the one the other members verify, not the provider's current
// one. With no group or no client there is nothing to renew.
bool MlsClient::leaf_needs_refresh(std::chrono::system_clock::time_point now) const {
  const Impl& s = *impl_;
  if (!s.group || !s.client) return false;
  const engine::LeafIndex own = s.group->own_leaf();
  for (const auto& m : s.group->members()) {
    if (m.leaf != own) continue;
    if (m.credential.type != engine::kCredentialBasic) return false;
    const Bytes& token = m.credential.identity;
    auto claims =
        s.verifier->try_get_claims({reinterpret_cast<const char*>(token.data()), token.size()});
    if (!claims) return true;  // expired, or no longer valid: a fresh one is due
    const auto iat = claims->find("iat");
    const auto exp = claims->find("exp");
    // A token without a numeric expiry gives no moment to renew at, so none is asked for.
    if (exp == claims->end() || !exp->is_number()) return false;
    // Seconds since the Unix epoch, the unit of the `iat` and `exp` claims.
    const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
    // Without its issue time a token's lifetime is unknown: it is renewed in its last minute.
    if (iat == claims->end() || !iat->is_number())
      return at >= exp->get<double>() - kRefreshWithoutIssueTime.count();
    // Due from the middle of the lifetime: issued at 1000 and expiring at 4600, a token is renewed
    // from 2800 on, leaving the other half for the commit to reach the group.
    return at >= (exp->get<double>() + iat->get<double>()) / 2;
  }
  return false;
}

std::optional<Bytes> MlsClient::group_id() const {
  if (!impl_->group) return std::nullopt;
  return impl_->group->group_id();
}

std::optional<std::uint64_t> MlsClient::epoch() const {
  if (!impl_->group) return std::nullopt;
  return impl_->group->epoch();
}

// Zero means that there is no group, since a group contains at least our own leaf.
std::size_t MlsClient::num_members() const {
  return impl_->group ? impl_->group->members().size() : 0;
}

// Empty until initialize has read the id. The reference leads into Impl, so it follows later
// changes and must not outlive the client.
const std::optional<std::string>& MlsClient::identity() const {
  return impl_->identity;
}
const std::optional<CachedIdentity>& MlsClient::cached_identity() const {
  return impl_->cached_identity;
}
const MlsGroupStore& MlsClient::group_store() const {
  return impl_->group_store;
}

}  // namespace parlanx::fabric::mls
