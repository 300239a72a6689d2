#pragma once
// Ownership of OpenSSL objects: one deleter for every object the library frees with a function
// of its own, and the owning pointers the code uses. An object is freed when its pointer goes,
// on every way out.
//
//   ct::Pkey key(EVP_PKEY_new_raw_private_key(...));     // freed with EVP_PKEY_free
//   std::shared_ptr<EVP_PKEY>(key.release(), ct::FreeWith<EVP_PKEY_free>{});
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace parlanx::crypto::ct {

/// FreeWith<F> frees an object with the library's function F (which accepts null).
template <auto F>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};

/// Owned<T, F> is the one owner of a T that F frees.
template <class T, auto F>
using Owned = std::unique_ptr<T, FreeWith<F>>;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using MacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Kdf = Owned<EVP_KDF, EVP_KDF_free>;
using KdfCtx = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using Bio = Owned<BIO, BIO_free>;
/// A big number that may hold a secret: its digits are wiped when it is freed.
using Bn = Owned<BIGNUM, BN_clear_free>;
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using EcPoint = Owned<EC_POINT, EC_POINT_clear_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using X509Ptr = Owned<X509, X509_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using DecoderCtx = Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

}  // namespace parlanx::crypto::ct
