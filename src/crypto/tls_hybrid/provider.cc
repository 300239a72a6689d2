// The provider's dispatch tables. OpenSSL calls these functions through C function pointers:
// none of them lets an exception escape, and each failure raises an error with a reason of ours
// on the caller's error queue, so a failed handshake says why.
#include "crypto/tls_hybrid/provider.h"

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/prov_ssl.h>
#include <openssl/provider.h>

#include <cstdarg>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "crypto/tls_hybrid/x25519_mlkem768.h"

namespace parlanx::crypto::tls_hybrid {
namespace {

// Reason codes of this provider's errors; their texts are in kReasons.
enum Reason : int {
  // Codes start at 1 because an id of 0 ends kReasons. A new code needs a row there, or its errors
  // print without a text.
  kBadKeyShare = 1,
  kKeyExchangeFailed = 2,
  kUnsupportedGroup = 3,
  kMissingKey = 4,
  kBufferTooSmall = 5,
};

// OSSL_ITEM holds a plain void pointer, hence the casts; the strings are literals and must not be
// written to.
const OSSL_ITEM kReasons[] = {
    {kBadKeyShare, const_cast<char*>("invalid X25519MLKEM768 key share")},
    {kKeyExchangeFailed, const_cast<char*>("X25519MLKEM768 key exchange failed")},
    {kUnsupportedGroup, const_cast<char*>("group is not X25519MLKEM768")},
    {kMissingKey, const_cast<char*>("X25519MLKEM768 key lacks the part this operation needs")},
    {kBufferTooSmall, const_cast<char*>("output buffer too small")},
    {0, nullptr},
};

// What the provider keeps per library context: the core's handle and its error functions.
struct ProviderCtx {
  // Passed back to the core with each error call, so that the error is recorded as this
  // provider's.
  const OSSL_CORE_HANDLE* handle = nullptr;
  // The three function pointers are filled by provider_init from the core's table and stay null if
  // the core does not offer them.
  OSSL_FUNC_core_new_error_fn* new_error = nullptr;
  OSSL_FUNC_core_set_error_debug_fn* set_error_debug = nullptr;
  OSSL_FUNC_core_vset_error_fn* vset_error = nullptr;
};

// Raises `reason` on the calling thread's error queue, with `detail` as its data when given.
void raise(const ProviderCtx* prov, Reason reason, const std::string& detail = {}) {
  // Without these two functions no error can be recorded; the caller still returns its failure
  // value, so only the explanation is lost.
  if (prov == nullptr || prov->new_error == nullptr || prov->vset_error == nullptr) return;
  prov->new_error(prov->handle);
  // The file and line recorded are those of this call, so it is the reason and detail that tell
  // failures apart.
  if (prov->set_error_debug != nullptr)
    prov->set_error_debug(prov->handle, __FILE__, __LINE__, "X25519MLKEM768");
  // The core takes a va_list, which only a function with variable arguments can make, so the call
  // goes through this small variadic lambda.
  auto set = [prov, reason](const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    prov->vset_error(prov->handle, reason, fmt, args);
    va_end(args);
  };
  // A null format records the reason without data. The detail goes through "%s" so that a percent
  // sign in it is not read as a format.
  if (detail.empty())
    set(nullptr);
  else
    set("%s", detail.c_str());
}

// A key object: the client's own key pair (generated), or a client share received by the
// server (set through the encoded public key). Its public key is the client share.
struct KeyData {
  const ProviderCtx* prov = nullptr;
  // At most one of `own` and `peer` is set: keymgmt_gen fills `own`, while keymgmt_set_params
  // clears it and fills `peer`. With both empty the object is a key still waiting for a share.
  std::optional<ClientKey> own;
  std::optional<PeerClientShare> peer;

  // The pointer leads into this object, so it lasts only until the key is freed or given another
  // share.
  const ClientShare* share() const {
    if (own) return &own->share();
    if (peer) return &peer->bytes();
    return nullptr;
  }
};

// Lives from keymgmt_gen_init to keymgmt_gen_cleanup; `selection` decides whether keymgmt_gen
// makes a key pair or an empty object.
struct GenCtx {
  const ProviderCtx* prov = nullptr;
  int selection = 0;
};

// One context type serves both directions. An init function checks that the key has the part its
// direction needs before storing it here.
struct KemCtx {
  const ProviderCtx* prov = nullptr;
  const KeyData* key = nullptr;  // owned by the EVP_PKEY the operation was started with
};

// Dispatch tables store each function under this one type, and OpenSSL casts it back according to
// the id beside it. The compiler cannot check that pairing, so an id next to the wrong function
// shows up only when it is called.
template <class F>
void (*fn(F* f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

// ---- Key management ----

OSSL_FUNC_keymgmt_new_fn keymgmt_new;
// These declarations use OpenSSL's own function types, so a definition below whose signature
// differs does not build once it is named in the table.
OSSL_FUNC_keymgmt_free_fn keymgmt_free;
OSSL_FUNC_keymgmt_gen_init_fn keymgmt_gen_init;
OSSL_FUNC_keymgmt_gen_set_params_fn keymgmt_gen_set_params;
OSSL_FUNC_keymgmt_gen_settable_params_fn keymgmt_gen_settable_params;
OSSL_FUNC_keymgmt_gen_fn keymgmt_gen;
OSSL_FUNC_keymgmt_gen_cleanup_fn keymgmt_gen_cleanup;
OSSL_FUNC_keymgmt_get_params_fn keymgmt_get_params;
OSSL_FUNC_keymgmt_gettable_params_fn keymgmt_gettable_params;
OSSL_FUNC_keymgmt_set_params_fn keymgmt_set_params;
OSSL_FUNC_keymgmt_settable_params_fn keymgmt_settable_params;
OSSL_FUNC_keymgmt_has_fn keymgmt_has;
OSSL_FUNC_keymgmt_match_fn keymgmt_match;
OSSL_FUNC_keymgmt_validate_fn keymgmt_validate;
OSSL_FUNC_keymgmt_dup_fn keymgmt_dup;
OSSL_FUNC_keymgmt_query_operation_name_fn keymgmt_query_operation_name;

// Gives an empty key object. Running out of memory gives null, which OpenSSL takes as failure,
// instead of an exception.
void* keymgmt_new(void* provctx) {
  return new (std::nothrow) KeyData{static_cast<const ProviderCtx*>(provctx), {}, {}};
}

void keymgmt_free(void* keydata) {
  delete static_cast<KeyData*>(keydata);
}

int keymgmt_gen_set_params(void* genctx, const OSSL_PARAM params[]) {
  auto* gen = static_cast<GenCtx*>(genctx);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  // A missing group name is accepted, since there is only one group to choose.
  if (p == nullptr) return 1;
  const char* name = nullptr;
  // The name must match exactly, including case. It is only pointed to inside the caller's
  // parameters, not copied.
  if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1 || name == nullptr ||
      kGroupName != std::string_view(name)) {
    raise(gen->prov, kUnsupportedGroup, name != nullptr ? name : "");
    return 0;
  }
  return 1;
}

void* keymgmt_gen_init(void* provctx, int selection, const OSSL_PARAM params[]) {
  auto* gen = new (std::nothrow) GenCtx{static_cast<const ProviderCtx*>(provctx), selection};
  // On a refused group the context is freed here: the caller receives null and so has nothing to
  // pass to keymgmt_gen_cleanup.
  if (gen != nullptr && params != nullptr && keymgmt_gen_set_params(gen, params) != 1) {
    delete gen;
    return nullptr;
  }
  return gen;
}

const OSSL_PARAM* keymgmt_gen_settable_params(void*, void*) {
  // The table is static because OpenSSL reads it after this function has returned.
  static const OSSL_PARAM kSettable[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_END,
  };
  return kSettable;
}

// With a key pair selected, makes the client's ephemeral key; with only parameters selected
// (how a server starts the key it then fills with the client's share), an empty key object.
void* keymgmt_gen(void* genctx, OSSL_CALLBACK*, void*) {
  auto* gen = static_cast<GenCtx*>(genctx);
  try {
    auto key = std::make_unique<KeyData>(KeyData{gen->prov, {}, {}});
    // OSSL_KEYMGMT_SELECT_KEYPAIR combines the private and public bits, so either one alone also
    // makes a key pair.
    if ((gen->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
      auto made = ClientKey::generate();
      if (!made) {
        raise(gen->prov, kKeyExchangeFailed, made.error().text());
        return nullptr;
      }
      key->own.emplace(std::move(*made));
    }
    // Until this point the unique_ptr frees the key on an early return; from here OpenSSL owns it
    // and gives it back through keymgmt_free.
    return key.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void keymgmt_gen_cleanup(void* genctx) {
  delete static_cast<GenCtx*>(genctx);
}

// Answers only the parameters the caller put in the array. One that is absent is skipped, so an
// array with none of them succeeds.
int keymgmt_get_params(void* keydata, OSSL_PARAM params[]) {
  const auto* key = static_cast<const KeyData*>(keydata);
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS);
  if (p != nullptr && OSSL_PARAM_set_int(p, kSecurityBits) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS);
  if (p != nullptr && OSSL_PARAM_set_int(p, kSecurityBits) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE);
  // The largest output of an operation with this key is the server share that kem_encapsulate
  // writes.
  if (p != nullptr && OSSL_PARAM_set_int(p, static_cast<int>(kServerShareLen)) != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p != nullptr) {
    const ClientShare* share = key->share();
    if (share == nullptr) {
      raise(key->prov, kMissingKey);
      return 0;
    }
    // With no buffer in the parameter, OpenSSL's setter only reports the size needed, so a caller
    // can ask for the length first and the bytes second.
    if (OSSL_PARAM_set_octet_string(p, share->data(), share->size()) != 1) return 0;
  }
  return 1;
}

const OSSL_PARAM* keymgmt_gettable_params(void*) {
  static const OSSL_PARAM kGettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return kGettable;
}

// The server's way in for the client share: the share is checked here (length and the ML-KEM
// modulus check), so a bad share fails the handshake with an illegal_parameter alert.
int keymgmt_set_params(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<KeyData*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  const void* data = nullptr;
  std::size_t len = 0;
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &len) != 1) return 0;
  // Parsing comes before any change to the key, so a refused share leaves the key as it was.
  auto parsed = PeerClientShare::parse(std::span(static_cast<const std::uint8_t*>(data), len));
  if (!parsed) {
    raise(key->prov, kBadKeyShare, parsed.error().text());
    return 0;
  }
  key->own.reset();  // a new public key no longer matches the old private one
  key->peer.emplace(std::move(*parsed));
  return 1;
}

const OSSL_PARAM* keymgmt_settable_params(void*) {
  static const OSSL_PARAM kSettable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return kSettable;
}

// A generated key counts as public and private, a received share as public only. A selection with
// neither bit succeeds even for an empty key, as there is only one group and no parameters can be
// lacking.
int keymgmt_has(const void* keydata, int selection) {
  const auto* key = static_cast<const KeyData*>(keydata);
  if (key == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->share() == nullptr) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->own) return 0;
  return 1;
}

int keymgmt_match(const void* keydata1, const void* keydata2, int selection) {
  const auto* a = static_cast<const KeyData*>(keydata1);
  const auto* b = static_cast<const KeyData*>(keydata2);
  // With no key part selected only the parameters are compared, and these are the same for all
  // keys of this provider.
  if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
  // The share is public, and each private key determines its share.
  const ClientShare* sa = a->share();
  const ClientShare* sb = b->share();
  // Two empty keys do not match: a share must be present on both sides.
  return sa != nullptr && sb != nullptr && *sa == *sb ? 1 : 0;
}

// Every share was checked when it was made or set: a key that has the selected parts is valid.
int keymgmt_validate(const void* keydata, int selection, int) {
  return keymgmt_has(keydata, selection);
}

void* keymgmt_dup(const void* keydata, int selection) {
  const auto* from = static_cast<const KeyData*>(keydata);
  try {
    // A received share is copied whatever the selection; the selection matters only for a
    // generated key, handled next.
    auto key = std::make_unique<KeyData>(KeyData{from->prov, {}, from->peer});
    if (from->own) {
      // The private bit is tested first because a key pair selection has both bits set. The public
      // bit alone turns the copy into a received share, which can encapsulate but not decapsulate,
      // and neither bit leaves the copy empty.
      if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0)
        key->own = from->own;
      else if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0)
        key->peer.emplace(from->own->public_share());
    }
    return key.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const char* keymgmt_query_operation_name(int operation_id) {
  // Tells OpenSSL under which name to fetch the KEM for these keys. The characters of kGroupName
  // must end in a zero byte, since they are read as a C string.
  return operation_id == OSSL_OP_KEM ? kGroupName.data() : nullptr;
}

// The entry with id 0 ends the table. It offers no import or export function, so OpenSSL cannot
// move a key from here to another provider.
const OSSL_DISPATCH kKeymgmtFunctions[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(keymgmt_new)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(keymgmt_free)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(keymgmt_gen_init)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(keymgmt_gen_set_params)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(keymgmt_gen_settable_params)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(keymgmt_gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(keymgmt_gen_cleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(keymgmt_get_params)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(keymgmt_gettable_params)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(keymgmt_set_params)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(keymgmt_settable_params)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(keymgmt_has)},
    {OSSL_FUNC_KEYMGMT_MATCH, fn(keymgmt_match)},
    {OSSL_FUNC_KEYMGMT_VALIDATE, fn(keymgmt_validate)},
    {OSSL_FUNC_KEYMGMT_DUP, fn(keymgmt_dup)},
    {OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, fn(keymgmt_query_operation_name)},
    {0, nullptr},
};

// ---- KEM ----

OSSL_FUNC_kem_newctx_fn kem_newctx;
OSSL_FUNC_kem_freectx_fn kem_freectx;
OSSL_FUNC_kem_dupctx_fn kem_dupctx;
OSSL_FUNC_kem_encapsulate_init_fn kem_encapsulate_init;
OSSL_FUNC_kem_encapsulate_fn kem_encapsulate;
OSSL_FUNC_kem_decapsulate_init_fn kem_decapsulate_init;
OSSL_FUNC_kem_decapsulate_fn kem_decapsulate;

void* kem_newctx(void* provctx) {
  return new (std::nothrow) KemCtx{static_cast<const ProviderCtx*>(provctx), nullptr};
}

// The key is left alone, as the context only borrows it.
void kem_freectx(void* ctx) {
  delete static_cast<KemCtx*>(ctx);
}

// The copy points at the same KeyData, which is not counted or duplicated, so that key must
// outlive both contexts.
void* kem_dupctx(void* ctx) {
  return new (std::nothrow) KemCtx(*static_cast<KemCtx*>(ctx));
}

int kem_encapsulate_init(void* ctx, void* provkey, const OSSL_PARAM[]) {
  auto* kem = static_cast<KemCtx*>(ctx);
  const auto* key = static_cast<const KeyData*>(provkey);
  // Either kind of key will do, because encapsulating needs only the client share.
  if (key == nullptr || key->share() == nullptr) {
    raise(kem->prov, kMissingKey);
    return 0;
  }
  kem->key = key;
  return 1;
}

// Writes the server share to `out` and the 64-byte secret to `secret`; with `out` null, only
// their lengths.
int kem_encapsulate(void* ctx, unsigned char* out, std::size_t* outlen, unsigned char* secret,
                    std::size_t* secretlen) {
  auto* kem = static_cast<KemCtx*>(ctx);
  // The length query comes before the key check, so it works on a context without a key, and
  // either length pointer may be null.
  if (out == nullptr) {
    if (outlen != nullptr) *outlen = kServerShareLen;
    if (secretlen != nullptr) *secretlen = kSharedSecretLen;
    return 1;
  }
  if (kem->key == nullptr) {
    raise(kem->prov, kMissingKey);
    return 0;
  }
  // The lengths go both ways: room available on entry, bytes written on return. The null tests
  // must stay ahead of the reads, and nothing is written unless both outputs fit; a *secretlen of
  // 32 is refused.
  if (secret == nullptr || outlen == nullptr || secretlen == nullptr || *outlen < kServerShareLen ||
      *secretlen < kSharedSecretLen) {
    raise(kem->prov, kBufferTooSmall);
    return 0;
  }
  try {
    const KeyData& key = *kem->key;
    // Without `peer` the key must have `own`: the init function saw a share, and
    // keymgmt_set_params drops `own` only while putting a `peer` in its place.
    auto made = key.peer ? key.peer->encapsulate() : key.own->public_share().encapsulate();
    if (!made) {
      raise(kem->prov, kKeyExchangeFailed, made.error().text());
      return 0;
    }
    std::memcpy(out, made->share.data(), kServerShareLen);
    std::memcpy(secret, made->secret.bytes().data(), kSharedSecretLen);
    *outlen = kServerShareLen;
    *secretlen = kSharedSecretLen;
    return 1;
  } catch (const std::bad_alloc&) {
    // An exception must not pass through OpenSSL's C frames, so running out of memory becomes a
    // plain failure with no reason raised.
    return 0;
  }
}

int kem_decapsulate_init(void* ctx, void* provkey, const OSSL_PARAM[]) {
  auto* kem = static_cast<KemCtx*>(ctx);
  const auto* key = static_cast<const KeyData*>(provkey);
  // Decapsulating needs the private half, so a key that holds only a received share is refused.
  if (key == nullptr || !key->own) {
    raise(kem->prov, kMissingKey);
    return 0;
  }
  kem->key = key;
  return 1;
}

// Takes the server share in `in` and writes the 64-byte secret to `out`; with `out` null, only
// its length.
int kem_decapsulate(void* ctx, unsigned char* out, std::size_t* outlen, const unsigned char* in,
                    std::size_t inlen) {
  auto* kem = static_cast<KemCtx*>(ctx);
  // Without `outlen` there is neither a size to check nor a place to report one.
  if (outlen == nullptr) return 0;
  if (out == nullptr) {
    *outlen = kSharedSecretLen;
    return 1;
  }
  // `own` is tested again after the init, because keymgmt_set_params may have replaced it on the
  // same key object in between.
  if (kem->key == nullptr || !kem->key->own) {
    raise(kem->prov, kMissingKey);
    return 0;
  }
  if (*outlen < kSharedSecretLen) {
    raise(kem->prov, kBufferTooSmall);
    return 0;
  }
  // A null `in` becomes an empty span whatever `inlen` says, so no length is claimed for bytes
  // that are not there.
  auto secret = kem->key->own->decapsulate(std::span(in, in == nullptr ? 0 : inlen));
  if (!secret) {
    // A failure here is reported as a bad share, and the detail text carries the actual cause.
    raise(kem->prov, kBadKeyShare, secret.error().text());
    return 0;
  }
  std::memcpy(out, secret->bytes().data(), kSharedSecretLen);
  *outlen = kSharedSecretLen;
  return 1;
}

const OSSL_DISPATCH kKemFunctions[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(kem_newctx)},
    {OSSL_FUNC_KEM_FREECTX, fn(kem_freectx)},
    {OSSL_FUNC_KEM_DUPCTX, fn(kem_dupctx)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(kem_encapsulate_init)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(kem_encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, fn(kem_decapsulate_init)},
    {OSSL_FUNC_KEM_DECAPSULATE, fn(kem_decapsulate)},
    {0, nullptr},
};

// ---- The provider ----

constexpr const char* kProperties = "provider=parlanx-tls-hybrid";

// Key management and KEM are listed under the same name, by which OpenSSL pairs them. The property
// string lets a fetch ask for this provider in particular.
const OSSL_ALGORITHM kKeymgmtAlgorithms[] = {
    {kGroupName.data(), kProperties, kKeymgmtFunctions, "X25519MLKEM768 TLS key shares"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKemAlgorithms[] = {
    {kGroupName.data(), kProperties, kKemFunctions, "X25519MLKEM768 TLS key exchange"},
    {nullptr, nullptr, nullptr, nullptr},
};

OSSL_FUNC_provider_teardown_fn provider_teardown;
OSSL_FUNC_provider_gettable_params_fn provider_gettable_params;
OSSL_FUNC_provider_get_params_fn provider_get_params;
OSSL_FUNC_provider_query_operation_fn provider_query_operation;
OSSL_FUNC_provider_get_reason_strings_fn provider_get_reason_strings;
OSSL_FUNC_provider_get_capabilities_fn provider_get_capabilities;

// Frees the context made by provider_init when OpenSSL unloads the provider; no other function
// here may use it afterwards.
void provider_teardown(void* provctx) {
  delete static_cast<ProviderCtx*>(provctx);
}

const OSSL_PARAM* provider_gettable_params(void*) {
  static const OSSL_PARAM kGettable[] = {
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_NAME, nullptr, 0),
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_VERSION, nullptr, 0),
      OSSL_PARAM_utf8_ptr(OSSL_PROV_PARAM_BUILDINFO, nullptr, 0),
      OSSL_PARAM_int(OSSL_PROV_PARAM_STATUS, nullptr),
      OSSL_PARAM_END,
  };
  return kGettable;
}

int provider_get_params(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_NAME);
  // The setter stores the pointer and not a copy, so these values must be strings that outlive the
  // call, as literals do.
  if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "parlanx X25519MLKEM768 provider") != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_VERSION);
  if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "1") != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_BUILDINFO);
  if (p != nullptr && OSSL_PARAM_set_utf8_ptr(p, "parlanx") != 1) return 0;
  p = OSSL_PARAM_locate(params, OSSL_PROV_PARAM_STATUS);
  // A status of 1 tells OpenSSL that the provider is usable.
  if (p != nullptr && OSSL_PARAM_set_int(p, 1) != 1) return 0;
  return 1;
}

// Setting no_store to 0 allows OpenSSL to cache the methods it builds from these tables. A null
// result means that this provider has nothing for the operation.
const OSSL_ALGORITHM* provider_query_operation(void*, int operation_id, int* no_store) {
  *no_store = 0;
  switch (operation_id) {
    case OSSL_OP_KEYMGMT:
      return kKeymgmtAlgorithms;
    case OSSL_OP_KEM:
      return kKemAlgorithms;
    default:
      return nullptr;
  }
}

const OSSL_ITEM* provider_get_reason_strings(void*) {
  return kReasons;
}

// The "TLS-GROUP" capability: one group, X25519MLKEM768, in KEM mode, TLS 1.3 and later only.
// Any other capability has nothing to announce, which is not an error.
int provider_get_capabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (std::strcmp(capability, "TLS-GROUP") != 0) return 1;
  // An OSSL_PARAM takes a non-const pointer, hence an array and not a literal. The name must equal
  // kGroupName, since the TLS library uses the algorithm name given here to fetch the key
  // management listed above.
  static char name[] = "X25519MLKEM768";
  unsigned int group_id = kGroupId;
  unsigned int security_bits = kSecurityBits;
  unsigned int is_kem = 1;
  int min_tls = TLS1_3_VERSION;
  int max_tls = 0;    // no upper bound
  int min_dtls = -1;  // not for DTLS: this library's DTLS stops at 1.2
  int max_dtls = -1;
  // The entries point at the local variables above, so they hold only while the callback runs and
  // it must copy what it keeps.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, name, sizeof name),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, name, sizeof name),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &group_id),
      OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, name, sizeof name),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &security_bits),
      OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &is_kem),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &min_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &max_tls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &min_dtls),
      OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &max_dtls),
      OSSL_PARAM_END,
  };
  // The callback's result is passed on, so a failure in it fails the whole query.
  return cb(params, arg);
}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(provider_teardown)},
    {OSSL_FUNC_PROVIDER_GETTABLE_PARAMS, fn(provider_gettable_params)},
    {OSSL_FUNC_PROVIDER_GET_PARAMS, fn(provider_get_params)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(provider_query_operation)},
    {OSSL_FUNC_PROVIDER_GET_REASON_STRINGS, fn(provider_get_reason_strings)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(provider_get_capabilities)},
    {0, nullptr},
};

// OpenSSL calls this when the provider is loaded. It collects the core's error functions, then
// hands back the provider's table and a context, which the core passes to the functions above as
// `provctx` and which provider_teardown frees.
int provider_init(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH* in,
                  const OSSL_DISPATCH** out, void** provctx) {
  auto* prov = new (std::nothrow) ProviderCtx{handle};
  if (prov == nullptr) return 0;
  // The core's table ends at an id of 0. It lists many more functions than are needed here, so
  // unknown ids are skipped.
  for (; in != nullptr && in->function_id != 0; ++in) {
    switch (in->function_id) {
      case OSSL_FUNC_CORE_NEW_ERROR:
        prov->new_error = OSSL_FUNC_core_new_error(in);
        break;
      case OSSL_FUNC_CORE_SET_ERROR_DEBUG:
        prov->set_error_debug = OSSL_FUNC_core_set_error_debug(in);
        break;
      case OSSL_FUNC_CORE_VSET_ERROR:
        prov->vset_error = OSSL_FUNC_core_vset_error(in);
        break;
      default:
        break;
    }
  }
  *out = kProviderFunctions;
  *provctx = prov;
  return 1;
}

}  // namespace

// Registers the provider inside the program, so no shared module is looked up, and loads it into
// `libctx`, where null means the default context. The caller gets the loaded provider and may
// unload it with OSSL_PROVIDER_unload.
std::expected<OSSL_PROVIDER*, HybridError> load_provider(OSSL_LIB_CTX* libctx) {
  // Registering a name twice in one context fails; the registration made first stays and is
  // the same function, so that failure is not one.
  if (OSSL_PROVIDER_add_builtin(libctx, kProviderName, provider_init) != 1) ERR_clear_error();
  // Loading a provider explicitly stops OpenSSL from loading its default provider by itself, so a
  // context that also needs the standard algorithms must have that one loaded too.
  OSSL_PROVIDER* prov = OSSL_PROVIDER_load(libctx, kProviderName);
  if (prov == nullptr) {
    // The code is read before the queue is cleared, and the text is copied into `buf`, cut to fit
    // if necessary. The initial text of `buf` remains when the queue is empty.
    unsigned long code = ERR_peek_last_error();
    char buf[256] = "unknown reason";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return std::unexpected(HybridError{HybridError::ProviderLoad{buf}});
  }
  return prov;
}

}  // namespace parlanx::crypto::tls_hybrid
