#include "crypto/ct/hmac.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include "crypto/ct/ct.h"

namespace parlanx::crypto::ct {
namespace {

// The digests through OpenSSL's own SHA-2 functions. They are deprecated in OpenSSL 3, but
// their state is plain memory that a tag copies on the stack: an EVP_MD_CTX or EVP_MAC_CTX
// copy frees and allocates the provider's state every time (about a tenth of a link header's
// tag), and a remembered state per block would cost an allocation each. They run the same
// block functions as the EVP digests, SHA extensions included where the CPU has them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class C, int (*Init)(C*), int (*Update)(C*, const void*, std::size_t),
          int (*Final)(unsigned char*, C*), std::size_t BlockLen, std::size_t OutLen>
struct Sha {
  using Ctx = C;
  static constexpr std::size_t kBlockLen = BlockLen;
  static constexpr std::size_t kOutLen = OutLen;
  static bool init(Ctx& c) { return Init(&c) == 1; }
  static bool update(Ctx& c, const std::uint8_t* p, std::size_t n) { return Update(&c, p, n) == 1; }
  static bool final(Ctx& c, std::uint8_t* out) { return Final(out, &c) == 1; }
};
using Sha256 =
    Sha<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_CBLOCK, SHA256_DIGEST_LENGTH>;
using Sha384 =
    Sha<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final, SHA512_CBLOCK, SHA384_DIGEST_LENGTH>;
using Sha512 =
    Sha<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_CBLOCK, SHA512_DIGEST_LENGTH>;
#pragma GCC diagnostic pop

template <class T>
void wipe_object(T& t) {
  secure_wipe(&t, sizeof t);
}

template <class T>
void wipe_vector(std::vector<T>& v) {
  secure_wipe(v.data(), v.size() * sizeof(T));
}

// grow_wiping gives `v` room for `cap` elements, keeping its elements and wiping the storage
// it leaves.
template <class T>
void grow_wiping(std::vector<T>& v, std::size_t cap) {
  if (v.capacity() >= cap) return;
  std::vector<T> fresh;
  fresh.reserve(std::max(cap, v.capacity() * 2));
  fresh.assign(v.begin(), v.end());
  wipe_vector(v);
  v.swap(fresh);
}

// Hashes the key's inner and outer blocks (RFC 2104) into `inner` and `outer`: the key, hashed
// first when it is longer than a block, padded with zeros and masked with 0x36 and 0x5c.
template <class H>
bool key_states(std::span<const std::uint8_t> key, typename H::Ctx& inner, typename H::Ctx& outer) {
  std::array<std::uint8_t, H::kBlockLen> block{};
  bool ok = true;
  if (key.size() > H::kBlockLen) {
    typename H::Ctx c;
    ok = H::init(c) && H::update(c, key.data(), key.size()) && H::final(c, block.data());
    wipe_object(c);
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  for (auto& b : block) b ^= 0x36;
  ok = ok && H::init(inner) && H::update(inner, block.data(), block.size());
  for (auto& b : block) b ^= 0x36 ^ 0x5c;
  ok = ok && H::init(outer) && H::update(outer, block.data(), block.size());
  wipe_object(block);
  return ok;
}

// Ends the inner hash in `c` and makes the tag from it with the outer state.
template <class H>
bool finish_tag(typename H::Ctx& c, const typename H::Ctx& outer, std::uint8_t* out) {
  std::array<std::uint8_t, H::kOutLen> inner_hash;
  typename H::Ctx o = outer;
  const bool ok = H::final(c, inner_hash.data()) &&
                  H::update(o, inner_hash.data(), inner_hash.size()) && H::final(o, out);
  wipe_object(o);
  wipe_object(inner_hash);
  return ok;
}

// TryLock is a lock that is only ever tried, never waited for: a taker that finds it held does
// the work without what it guards. An atomic flag costs a fraction of a mutex's try_lock and
// unlock, each a call into the thread library.
class TryLock {
 public:
  bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// The state of a hash at a block boundary: its chaining value and the length hashed. There the
// context's partial block is empty, so this is all of it that differs from another state of the
// same key at a boundary: a third of an SHA-256 context, held for every block an input memo
// keeps.
template <class Ctx>
struct BoundaryState {
  std::remove_cvref_t<decltype(Ctx::h[0])> h[8];
  decltype(Ctx::Nl) nl, nh;
};

template <class Ctx>
void keep_boundary(BoundaryState<Ctx>& b, const Ctx& c) {
  std::memcpy(b.h, c.h, sizeof b.h);
  b.nl = c.Nl;
  b.nh = c.Nh;
}

// The context of `b`, from `base`, a context of the same key at a block boundary.
template <class Ctx>
Ctx resume_boundary(const BoundaryState<Ctx>& b, const Ctx& base) {
  Ctx c = base;
  std::memcpy(c.h, b.h, sizeof b.h);
  c.Nl = b.nl;
  c.Nh = b.nh;
  return c;
}

}  // namespace

class KeyedHmac::State {
 public:
  virtual ~State() = default;
  virtual std::size_t tag_len() const = 0;
  // Both write tag_len() bytes to `out` and return false only when the library fails.
  virtual bool mac(std::span<const std::uint8_t> data, std::uint8_t* out) const = 0;
  virtual bool mac_reusing(std::span<const std::uint8_t> data, std::uint8_t* out) = 0;
  virtual bool mac_after_lead(std::span<const std::uint8_t> data, std::size_t lead,
                              std::uint8_t* out) = 0;
};

namespace {

template <class H>
class HmacState final : public KeyedHmac::State {
 public:
  using Ctx = typename H::Ctx;
  static constexpr std::size_t kBlockLen = H::kBlockLen;
  static constexpr std::size_t kOutLen = H::kOutLen;

  bool init(std::span<const std::uint8_t> key) { return key_states<H>(key, inner_, outer_); }

  ~HmacState() override {
    wipe_object(inner_);
    wipe_object(outer_);
    for (auto& r : reused_) r.forget();
    if (lead_) wipe_object(lead_->state);
  }

  std::size_t tag_len() const override { return kOutLen; }

  bool mac(std::span<const std::uint8_t> data, std::uint8_t* out) const override {
    Ctx c = inner_;
    const bool ok = H::update(c, data.data(), data.size()) && finish(c, out);
    wipe_object(c);
    return ok;
  }

  bool mac_after_lead(std::span<const std::uint8_t> data, std::size_t lead,
                      std::uint8_t* out) override {
    const std::size_t len =
        std::min(std::min(lead, data.size()) / kBlockLen, KeyedHmac::kMaxLeadBlocks) * kBlockLen;
    if (len == 0) return mac(data, out);
    std::unique_lock lock(lead_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return mac(data, out);
    if (!lead_) lead_ = std::make_unique<Lead>();
    Lead& kept = *lead_;
    if (kept.len != len || std::memcmp(kept.bytes.data(), data.data(), len) != 0) {
      kept.len = 0;
      Ctx c = inner_;
      const bool ok = H::update(c, data.data(), len);
      if (ok) kept.state = c;
      wipe_object(c);
      if (!ok) return false;
      std::memcpy(kept.bytes.data(), data.data(), len);
      kept.len = len;
    }
    Ctx c = kept.state;
    lock.unlock();
    const bool ok = H::update(c, data.data() + len, data.size() - len) && finish(c, out);
    wipe_object(c);
    return ok;
  }

  bool mac_reusing(std::span<const std::uint8_t> data, std::uint8_t* out) override {
    if (data.size() > KeyedHmac::kMaxReusedLen) return mac(data, out);
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return mac(data, out);
    ++uses_;
    // The input used last, when this is it again, gives its tag after one comparison of the
    // whole input: a link's headers repeat, and the scan below compares block by block.
    if (Reused* r = recent_;
        r != nullptr && r->valid && r->input.size() == data.size() &&
        (data.empty() || std::memcmp(r->input.data(), data.data(), data.size()) == 0)) {
      std::memcpy(out, r->tag.data(), kOutLen);
      r->last_use = uses_;
      return true;
    }
    // A remembered input equal to this one gives its tag; else the one sharing the most
    // leading whole blocks with it gives the state to start from. Each remembered input is
    // read once: its leading whole blocks that match, then, when those are all of this
    // input's and the lengths agree, the bytes after them.
    const std::size_t num_blocks = data.size() / kBlockLen;
    const std::size_t tail_at = num_blocks * kBlockLen;
    Reused* from = nullptr;
    std::size_t shared = 0;
    for (auto& r : reused_) {
      if (!r.valid) continue;
      const std::size_t limit = std::min(num_blocks, r.blocks.size());
      // One that differs in block `shared`, the first one the best so far does not share, can
      // neither share more blocks nor be this input: one compare rules out most of a stream's
      // remembered inputs, which all begin alike.
      if (shared > 0 && shared < limit &&
          std::memcmp(r.input.data() + shared * kBlockLen, data.data() + shared * kBlockLen,
                      kBlockLen) != 0)
        continue;
      std::size_t k = 0;
      while (k < limit && std::memcmp(r.input.data() + k * kBlockLen, data.data() + k * kBlockLen,
                                      kBlockLen) == 0) {
        ++k;
      }
      if (k == num_blocks && r.input.size() == data.size() &&
          (tail_at == data.size() || std::memcmp(r.input.data() + tail_at, data.data() + tail_at,
                                                 data.size() - tail_at) == 0)) {
        std::memcpy(out, r.tag.data(), kOutLen);
        r.last_use = uses_;
        recent_ = &r;
        return true;
      }
      if (k > shared) {
        from = &r;
        shared = k;
      }
    }

    // The input takes the place of the one used least recently (or an unused one), so that
    // inputs of a few streams that begin alike each keep their own.
    Reused& slot = *std::min_element(reused_.begin(), reused_.end(), [](auto& a, auto& b) {
      return a.valid != b.valid ? !a.valid : a.last_use < b.last_use;
    });
    slot.valid = false;
    slot.resize(data.size(), num_blocks);
    if (from != nullptr && from != &slot)
      std::copy_n(from->blocks.begin(), shared, slot.blocks.begin());

    Ctx c = shared > 0 ? resume_boundary(slot.blocks[shared - 1], inner_) : inner_;
    bool ok = true;
    for (std::size_t k = shared; ok && k < num_blocks; ++k) {
      ok = H::update(c, data.data() + k * kBlockLen, kBlockLen);
      keep_boundary(slot.blocks[k], c);
    }
    const std::size_t done = num_blocks * kBlockLen;
    ok = ok && H::update(c, data.data() + done, data.size() - done) && finish(c, out);
    wipe_object(c);
    if (!ok) {
      slot.forget();
      return false;
    }
    if (!data.empty()) std::memcpy(slot.input.data(), data.data(), data.size());
    std::memcpy(slot.tag.data(), out, kOutLen);
    slot.last_use = uses_;
    slot.valid = true;
    recent_ = &slot;
    return true;
  }

 private:
  // One remembered input: its bytes, its tag, and blocks[k], the state after the key's inner
  // block and the input's first k + 1 blocks (a boundary state: inner_ is one too).
  struct Reused {
    std::vector<std::uint8_t> input;
    std::vector<BoundaryState<Ctx>> blocks;
    std::array<std::uint8_t, kOutLen> tag{};
    std::uint64_t last_use = 0;
    bool valid = false;

    // Sizes both vectors, wiping what a shorter input leaves behind in their storage, and the
    // storage a longer one moves them out of.
    void resize(std::size_t input_len, std::size_t num_blocks) {
      grow_wiping(input, input_len);
      grow_wiping(blocks, num_blocks);
      if (input_len < input.size()) secure_wipe(input.data() + input_len, input.size() - input_len);
      if (num_blocks < blocks.size())
        secure_wipe(blocks.data() + num_blocks,
                    (blocks.size() - num_blocks) * sizeof(BoundaryState<Ctx>));
      input.resize(input_len);
      blocks.resize(num_blocks);
    }

    void forget() {
      wipe_vector(input);
      wipe_vector(blocks);
      wipe_object(tag);
      input.clear();
      blocks.clear();
      valid = false;
    }
  };

  bool finish(Ctx& c, std::uint8_t* out) const { return finish_tag<H>(c, outer_, out); }

  Ctx inner_{};
  Ctx outer_{};
  TryLock mu_;  // guards what follows
  std::array<Reused, KeyedHmac::kNumReused> reused_;
  std::uint64_t uses_ = 0;
  Reused* recent_ = nullptr;  // the input used last, while it is remembered (valid)

  // The lead mac_after_lead keeps: its whole blocks (len bytes, none when 0) and the state
  // after the key's inner block and them.
  struct Lead {
    std::array<std::uint8_t, kBlockLen * KeyedHmac::kMaxLeadBlocks> bytes{};
    std::size_t len = 0;
    Ctx state{};
  };
  TryLock lead_mu_;  // guards lead_
  // Made by the first call with a lead: the keys of links never take one.
  std::unique_ptr<Lead> lead_;
};

template <class H>
std::shared_ptr<KeyedHmac::State> make_state(std::span<const std::uint8_t> key) {
  auto state = std::make_shared<HmacState<H>>();
  if (!state->init(key)) return nullptr;
  return state;
}

}  // namespace

std::optional<KeyedHmac> KeyedHmac::make(HmacDigest digest, std::span<const std::uint8_t> key) {
  std::shared_ptr<State> state;
  switch (digest) {
    case HmacDigest::Sha256:
      state = make_state<Sha256>(key);
      break;
    case HmacDigest::Sha384:
      state = make_state<Sha384>(key);
      break;
    case HmacDigest::Sha512:
      state = make_state<Sha512>(key);
      break;
  }
  if (!state) return std::nullopt;
  return KeyedHmac(std::move(state));
}

std::size_t KeyedHmac::tag_len() const {
  return state_ ? state_->tag_len() : 0;
}

bool KeyedHmac::mac(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  const bool made = state_ && out.size() == state_->tag_len() && state_->mac(data, out.data());
  if (!made) secure_wipe(out.data(), out.size());
  return made;
}

bool KeyedHmac::mac_reusing(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  const bool made =
      state_ && out.size() == state_->tag_len() && state_->mac_reusing(data, out.data());
  if (!made) secure_wipe(out.data(), out.size());
  return made;
}

bool KeyedHmac::mac_after_lead(std::span<const std::uint8_t> data, std::size_t lead,
                               std::span<std::uint8_t> out) const {
  const bool made =
      state_ && out.size() == state_->tag_len() && state_->mac_after_lead(data, lead, out.data());
  if (!made) secure_wipe(out.data(), out.size());
  return made;
}

static_assert(sizeof(Sha256::Ctx) == HmacSha256Key::kStateLen);

HmacSha256Key::HmacSha256Key(std::span<const std::uint8_t> key) {
  Sha256::Ctx inner, outer;
  ok_ = key_states<Sha256>(key, inner, outer);
  std::memcpy(inner_, &inner, kStateLen);
  std::memcpy(outer_, &outer, kStateLen);
  wipe_object(inner);
  wipe_object(outer);
}

HmacSha256Key::~HmacSha256Key() {
  secure_wipe(inner_, sizeof(inner_));
  secure_wipe(outer_, sizeof(outer_));
}

bool HmacSha256Key::mac(std::span<const std::span<const std::uint8_t>> parts,
                        std::span<std::uint8_t, 32> out) const {
  Sha256::Ctx c, outer;
  std::memcpy(&c, inner_, kStateLen);
  std::memcpy(&outer, outer_, kStateLen);
  bool ok = ok_;
  for (auto part : parts) ok = ok && Sha256::update(c, part.data(), part.size());
  ok = ok && finish_tag<Sha256>(c, outer, out.data());
  wipe_object(c);
  wipe_object(outer);
  if (!ok) secure_wipe(out.data(), out.size());
  return ok;
}

bool hmac_sha256(std::span<const std::uint8_t> key,
                 std::span<const std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, 32> out) {
  return HmacSha256Key(key).mac(parts, out);
}

}  // namespace parlanx::crypto::ct
