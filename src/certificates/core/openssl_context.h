#pragma once
// One OpenSSL library context for the certificate code, with the "legacy" provider (RC4, RC2)
// loaded beside "default". Loading legacy alone would switch default off, so both are loaded.
#include <openssl/types.h>
#include <string>

namespace zuzudid::certificates::detail {

// Created on first use, thread-safe, lives for the process. Throws std::runtime_error with
// OpenSSL's error text when a provider cannot be loaded.
OSSL_LIB_CTX* legacyLibraryContext();

// Text of OpenSSL's most recent error on this thread (and clears the queue); "" when none.
std::string lastOpensslError();

} // namespace zuzudid::certificates::detail
