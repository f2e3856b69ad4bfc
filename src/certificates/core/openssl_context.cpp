/*
 * Builds, once per process, an OpenSSL library context with both providers, and turns OpenSSL's
 * per-thread error queue into text for exception messages.
 */
#include "certificates/core/openssl_context.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <memory>
#include <stdexcept>

namespace zuzudid::certificates::detail {

namespace {

struct LibraryContext {
  OSSL_LIB_CTX* ctx = nullptr;
  OSSL_PROVIDER* legacy = nullptr;
  OSSL_PROVIDER* deflt = nullptr;

  LibraryContext() {
    ctx = OSSL_LIB_CTX_new();
    if (!ctx) throw std::runtime_error("OpenSSL: OSSL_LIB_CTX_new: " + lastOpensslError());
    deflt = OSSL_PROVIDER_load(ctx, "default");
    legacy = OSSL_PROVIDER_load(ctx, "legacy");
    // If either provider is missing, the whole setup is undone; the error text is taken first,
    // before release runs.
    if (!deflt || !legacy) {
      std::string why = lastOpensslError();
      release();
      throw std::runtime_error("OpenSSL: cannot load the legacy and default providers: " + why);
    }
  }
  ~LibraryContext() { release(); }
  LibraryContext(const LibraryContext&) = delete;
  LibraryContext& operator=(const LibraryContext&) = delete;

  // Providers are unloaded before the context they belong to is freed, and the pointers are nulled
  // so a repeated release does nothing.
  void release() {
    if (legacy) OSSL_PROVIDER_unload(legacy);
    if (deflt) OSSL_PROVIDER_unload(deflt);
    if (ctx) OSSL_LIB_CTX_free(ctx);
    legacy = deflt = nullptr;
    ctx = nullptr;
  }
};

} // namespace

OSSL_LIB_CTX* legacyLibraryContext() {
  // A failed construction throws and is retried by the next call.
  static LibraryContext context;
  return context.ctx;
}

std::string lastOpensslError() {
  std::string text;
  unsigned long code;
  char buffer[256];
  // Each queued error is rendered into 256 bytes, with longer texts cut by ERR_error_string_n, and
  // the errors are joined with "; " oldest first.
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

} // namespace zuzudid::certificates::detail
