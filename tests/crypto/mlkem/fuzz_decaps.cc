// Fuzz harness (libFuzzer form) for the ML-KEM-768 and HPKE decoders of outside input: the
// encapsulation-key and decapsulation-key parsers, decapsulation, and the HPKE recipient set-up
// and open of both MLS suites. None may crash, and a ciphertext of the right length must
// always decapsulate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/hpke/hpke.h"
#include "crypto/mlkem/mlkem768.h"

namespace {

namespace mlkem = parlanx::crypto::mlkem;
namespace hpke = parlanx::crypto::hpke;

const mlkem::DecapsulationKey& fixed_mlkem_key() {
  static const auto key = *mlkem::DecapsulationKey::from_seed(std::vector<std::uint8_t>(64, 3));
  return key;
}

const hpke::PrivateKey& fixed_hpke_key(hpke::KemId kem) {
  static const auto p256 = *hpke::PrivateKey::derive(hpke::KemId::DhkemP256Sha256, {});
  static const auto xwing = *hpke::PrivateKey::derive(hpke::KemId::XWing, {});
  return kem == hpke::KemId::XWing ? xwing : p256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)mlkem::EncapsulationKey::parse(in);
      break;
    case 1:
      if (auto dk = mlkem::DecapsulationKey::parse(in))
        (void)dk->decapsulate(std::vector<std::uint8_t>(mlkem::kCiphertextLen));
      break;
    case 2: {
      auto k = fixed_mlkem_key().decapsulate(in);
      if (in.size() == mlkem::kCiphertextLen && !k) std::abort();
      break;
    }
    default: {
      // The first byte after the selector picks the suite; the enc is cut from the front.
      if (in.empty()) break;
      const hpke::Suite suite = in[0] & 1 ? hpke::kMlsSuiteXWing : hpke::kMlsSuite2;
      const auto rest = in.subspan(1);
      const std::size_t enc_len = std::min(rest.size(), hpke::kem_sizes(suite.kem)->enc_len);
      (void)hpke::open(suite, rest.first(enc_len), fixed_hpke_key(suite.kem), {}, {},
                       rest.subspan(enc_len));
      break;
    }
  }
  return 0;
}
