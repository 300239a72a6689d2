// Fuzz harness (libFuzzer form) for what group security takes from outside: session messages
// (decoded, validated as the datapath does, then handed to the MLS state as welcome, commit,
// data message or join reply), raw MLS content inside a well-formed GroupUpdate, data message,
// welcome or join reply, credential identifiers for the identity provider, and sealed store
// values. Nothing may crash or stop the process. The first input byte picks the path.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fabric/mls/identity_provider.h"
#include "fabric/mls/mls_state.h"
#include "fabric/proto/builder.h"
#include "fabric/proto/codec.h"
#include "fakes.h"

namespace {

namespace mls = parlanx::fabric::mls;
namespace proto = parlanx::fabric::proto;

const proto::Name kModerator = proto::Name::from_strings("org", "ns", "moderator");
const proto::Name kParticipant = proto::Name::from_strings("org", "ns", "participant");

// Makes a state around a new FakeProvider that holds no key pair yet, and gives nullopt when init
// fails. The coroutine returns void and leaves its result in `out`; capturing by reference works
// because run blocks until the coroutine has ended.
std::optional<mls::MlsState> init_state(const std::string& subject,
                                        std::shared_ptr<const mls::ClaimsVerifier> verifier) {
  std::optional<mls::MlsState> out;
  mls::testing::run([&]() -> boost::asio::awaitable<void> {
    auto r = co_await mls::MlsState::init(
        mls::MlsClient(std::make_shared<mls::testing::FakeProvider>(subject), verifier), 100);
    if (r) out.emplace(*std::move(r));
  }());
  return out;
}

// Session, message id and destination are fixed, even for messages handed to the moderator; the
// type, the content and the sender vary.
proto::Message publish(proto::SessionMessageType type, proto::Content content,
                       const proto::Name& from = kModerator) {
  proto::MessageBuilder b;
  b.source(from)
      .destination(kParticipant)
      .session_type(proto::SessionType::Multicast)
      .session_message_type(type)
      .session_id(1)
      .message_id(2)
      .payload(std::move(content));
  return *b.build_publish();
}

proto::Content command(proto::CommandPayloadType p) {
  return proto::Content{proto::CommandPayload{std::move(p)}};
}

// Holds the parties at the stages the paths need. The steps of the constructor depend on each
// other: the group must exist before add_participant, and the welcome comes out of that call.
struct Fixture {
  std::shared_ptr<mls::testing::FakeVerifier> verifier =
      std::make_shared<mls::testing::FakeVerifier>();
  std::optional<mls::MlsModeratorState> moderator;
  std::optional<mls::MlsState> member;   // admitted
  std::optional<mls::MlsState> waiting;  // has a key package, no welcome yet
  std::shared_ptr<const mls::ValueCipher> cipher;

  Fixture() {
    moderator.emplace(*init_state("moderator", verifier));
    (void)moderator->state().client().create_group();
    member = init_state("participant", verifier);
    proto::JoinReplyPayload reply;
    // The key package must come from the state that later processes the welcome, because joining
    // needs the private keys made along with it.
    reply.key_package = *member->generate_key_package();
    auto added = moderator->add_participant(
        publish(proto::SessionMessageType::JoinReply, command(reply), kParticipant));
    proto::GroupWelcomePayload welcome;
    welcome.mls = proto::MlsPayload{1, added->second};
    (void)member->process_welcome_message(
        publish(proto::SessionMessageType::GroupWelcome, command(welcome)));
    waiting = init_state("waiting", verifier);
    (void)waiting->generate_key_package();
    cipher = *mls::ValueCipher::make(mls::StoreKeyMaterial::secret("fuzz"), "fuzz");
  }
};

// Built at the first input that is not empty and kept for the life of the process, so keys are
// generated once. State carries over: an input that is accepted can change what later inputs meet.
Fixture& fixture() {
  static Fixture f;
  return f;
}

}  // namespace

// The first byte modulo 6 selects the case, so 8 selects case 2, and the remaining bytes are the
// content. Empty input returns before data[0] is read. Results are cast to void because an error
// is an acceptable outcome here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  const mls::Bytes bytes(in.begin(), in.end());
  switch (data[0] % 6) {
    case 0: {
      // A whole session message, as the datapath delivers it: only valid publish messages.
      auto m = proto::decode_message(in);
      // The order matters: the message is dereferenced only once decoding has succeeded.
      if (!m || !m->validate() || !m->is_publish()) break;
      (void)f.waiting->process_welcome_message(*m);
      (void)f.member->process_control_message(*m);
      // process_message gets a copy, so that *m keeps its decoded form for the type check and for
      // the moderator below.
      auto copy = *m;
      (void)f.member->process_message(copy, mls::MessageDirection::North);
      if (m->get_session_header().typed_session_message_type() ==
          proto::SessionMessageType::JoinReply) {
        (void)f.moderator->add_participant(*m);
      }
      break;
    }
    case 1: {
      proto::GroupUpdatePayload update;
      // Uses the id that follows the member's last one, read anew for each input, since the
      // fixture outlives a single input.
      update.mls = proto::MlsPayload{f.member->last_mls_msg_id() + 1, bytes};
      (void)f.member->process_control_message(
          publish(proto::SessionMessageType::GroupUpdate, command(update)));
      break;
    }
    case 2: {
      auto m = publish(proto::SessionMessageType::Msg,
                       proto::ApplicationPayload::create("t", bytes).as_content());
      (void)f.member->process_message(m, mls::MessageDirection::North);
      break;
    }
    case 3: {
      // The same bytes are tried twice, as a welcome for the waiting state and then as a key
      // package for the moderator.
      proto::GroupWelcomePayload welcome;
      welcome.mls = proto::MlsPayload{1, bytes};
      (void)f.waiting->process_welcome_message(
          publish(proto::SessionMessageType::GroupWelcome, command(welcome)));
      proto::JoinReplyPayload reply;
      reply.key_package = bytes;
      (void)f.moderator->add_participant(
          publish(proto::SessionMessageType::JoinReply, command(reply), kParticipant));
      break;
    }
    case 4: {
      // The input serves both as the credential's identifier and as the public key it is compared
      // with.
      mls::KovaIdentityProvider provider(f.verifier);
      (void)provider.validate_member_identity(parlanx::crypto::mls::Credential::basic(in), in);
      break;
    }
    case 5:
      (void)f.cipher->decrypt(in, mls::kvs_value_aad("k"));
      break;
  }
  return 0;
}
