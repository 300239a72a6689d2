// Fuzz harness (libFuzzer form) for every MLS decoder of outside input: MLSMessage in all its
// wire formats (whatever decodes must encode back to the same bytes), key packages with their
// signatures, welcomes joined with a fixed key package, messages processed by a fixed two-member
// group, ratchet trees, and saved group state. Nothing may crash or abort; the first input byte
// picks the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/mls/group.h"
#include "crypto/mls/ratchet_tree.h"

namespace {

namespace mls = parlanx::crypto::mls;

struct Fixture {
  mls::KeyPackageBundle bob_kp;
  mls::Group alice;
  mls::Group bob;
};

Fixture make_fixture() {
  const auto suite = mls::CipherSuiteId::X25519Aes128Sha256Ed25519;
  auto a_key = *mls::SignaturePrivateKey::generate(mls::SignatureScheme::Ed25519);
  auto b_key = *mls::SignaturePrivateKey::generate(mls::SignatureScheme::Ed25519);
  const mls::Bytes a_id{'a'}, b_id{'b'};
  auto alice = *mls::Group::create(suite, mls::Credential::basic(a_id), a_key, nullptr);
  auto bob_kp = *mls::create_key_package(suite, mls::Credential::basic(b_id), b_key);
  auto out = *alice.add_members({bob_kp.message});
  auto bob = *mls::Group::join(*out.welcome, bob_kp, nullptr);
  return Fixture{std::move(bob_kp), std::move(alice), std::move(bob)};
}

Fixture& fixture() {
  static Fixture f = make_fixture();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto m = mls::decode_exact<mls::MlsMessage>(in, "message")) {
        const mls::Bytes again = mls::encode_to_bytes(*m);
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
      }
      break;
    case 1:
      (void)mls::decode_key_package(in);
      break;
    case 2:
      (void)mls::Group::join(in, fixture().bob_kp, nullptr);
      break;
    case 3: {
      // Processing must never change the group unless the message is genuine: the same
      // application message sealed afterwards still opens.
      Fixture& f = fixture();
      (void)f.bob.process(in);
      if (f.bob.active() && f.alice.epoch() == f.bob.epoch()) {
        auto m = f.alice.seal(mls::Bytes{1, 2, 3}, {});
        if (!m || !f.bob.process(*m)) std::abort();
      }
      break;
    }
    case 4:
      if (auto t = mls::RatchetTree::decode(in)) (void)t->encode();
      break;
    case 5:
      (void)mls::Group::restore(in, nullptr);
      break;
  }
  return 0;
}
