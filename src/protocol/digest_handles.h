// Owners of OpenSSL's digest handles: each frees its handle on every way out.
#pragma once

#include <openssl/evp.h>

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

}  // namespace brimvale
