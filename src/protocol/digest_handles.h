// Owners of OpenSSL's digest and key-derivation handles: each frees its
// handle on every way out.
#pragma once

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace brimvale {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
/// A digest context.
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
/// A fetched digest (SHA3-256).
using Md = std::unique_ptr<EVP_MD, MdDeleter>;

struct KdfDeleter {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
/// A fetched key derivation (HKDF).
using Kdf = std::unique_ptr<EVP_KDF, KdfDeleter>;

struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
/// A key-derivation context.
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter>;

}  // namespace brimvale
