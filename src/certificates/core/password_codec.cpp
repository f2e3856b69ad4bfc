/*
 * Derives the RC4 key from the key text and runs the password codec. Encoding is Windows-1252
 * bytes, then RC4, then Base64; decoding is Base64, then RC4, then back to UTF-8. RC4 is its own
 * inverse, so both directions share rc4InPlace with the same key. The key and each plaintext
 * buffer are wiped with OPENSSL_cleanse on normal and failing exits.
 */
#include "certificates/core/password_codec.h"

#include "certificates/core/certificate_errors.h"
#include "certificates/store/certstore.h"
#include "settings/settings.h"
#include "support/openssl_ptr.h"
#include "text/base64.h"
#include "text/text.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace zuzudid::certificates {

namespace {

// The clients run RC4 in blocks of this size over one key stream; the output does not depend on
// it, but the peak of the temporary buffers does.
constexpr std::size_t kBlockSize = 1048576;

std::string lastOpensslError() {
  std::string text;
  char buffer[256];
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

// Drains OpenSSL's error queue into the message, so a later failure on this thread does not carry
// these errors.
[[noreturn]] void fail(const char* step) {
  throw std::runtime_error(std::string("CriptografarSenha: ") + step + ": " + lastOpensslError());
}

// RC4 over the whole buffer, in place, one key stream.
void rc4InPlace(std::string& data, const std::array<unsigned char, 16>& key) {
  OSSL_LIB_CTX* ctx = certstore::cryptoContext();
  support::OpenSslPtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(ctx, "RC4", nullptr));
  if (!cipher) fail("RC4");
  support::OpenSslPtr<EVP_CIPHER_CTX> cctx(EVP_CIPHER_CTX_new());
  if (!cctx) fail("EVP_CIPHER_CTX_new");
  // No IV is passed because RC4 takes none; the 16-byte array matches RC4's default key length.
  if (EVP_CipherInit_ex2(cctx.get(), cipher.get(), key.data(), nullptr, 1, nullptr) != 1) fail("EVP_CipherInit");
  // The output buffer holds one block at most and is reused for each block. For empty data it is
  // empty, the loop does not run, and only the final call remains.
  std::string out(std::min(kBlockSize, data.size()), '\0');
  for (std::size_t offset = 0; offset < data.size(); offset += kBlockSize) {
    int len = int(std::min(kBlockSize, data.size() - offset));
    int written = 0;
    if (EVP_CipherUpdate(cctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                         reinterpret_cast<const unsigned char*>(data.data() + offset), len) != 1 ||
        written != len)
      fail("EVP_CipherUpdate");
    std::copy_n(out.data(), len, data.data() + offset);
  }
  // A stream cipher emits nothing at the end, so any tail bytes count as a failure.
  int tail = 0;
  if (EVP_CipherFinal_ex(cctx.get(), reinterpret_cast<unsigned char*>(out.data()), &tail) != 1 || tail != 0)
    fail("EVP_CipherFinal");
  OPENSSL_cleanse(out.data(), out.size());
}

}  // namespace

std::array<unsigned char, 16> passwordCodecKey(std::string_view keyText) {
  std::u16string units = text::utf8ToUtf16(keyText);
  if (units.size() < 4) throw std::invalid_argument("PASSWORD_KEY: the password key text needs at least 4 characters");
  unsigned char material[7];
  // For key text "abcd" the seven bytes are 61 00 62 00 63 00 64: an even i takes the low byte of
  // unit i/2, an odd i its high byte.
  for (int i = 0; i < 7; ++i) {
    char16_t unit = units[std::size_t(i / 2)];
    material[i] = (i % 2 == 0) ? static_cast<unsigned char>(unit & 0xFF) : static_cast<unsigned char>(unit >> 8);
  }
  support::OpenSslPtr<EVP_MD> sha1(EVP_MD_fetch(certstore::cryptoContext(), "SHA1", nullptr));
  if (!sha1) fail("SHA1");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(material, sizeof material, digest, &digestLength, sha1.get(), nullptr) != 1 || digestLength != 20)
    fail("SHA1");
  std::array<unsigned char, 16> key{};
  std::copy_n(digest, key.size(), key.begin());
  OPENSSL_cleanse(digest, sizeof digest);
  return key;
}

std::string CriptografarSenha(std::string_view prTexto, bool prCriptografar, std::string_view keyText) {
  std::array<unsigned char, 16> key = passwordCodecKey(keyText);
  std::string bytes = text::utf8ToAnsi(prTexto);
  if (!prCriptografar) {
    std::optional<std::string> decoded = text::base64Decode(bytes);
    // The input copy is wiped as soon as decoding has run, whether or not it succeeded.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!decoded) {
      OPENSSL_cleanse(key.data(), key.size());
      throw ExceptionCertificadoZEQ("CriptografarSenha: a senha informada não está codificada em Base64.");
    }
    bytes = std::move(*decoded);
  }
  try {
    rc4InPlace(bytes, key);
  } catch (...) {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw;
  }
  OPENSSL_cleanse(key.data(), key.size());
  // Encoding ends in Base64 of the ciphertext bytes; decoding maps the recovered Windows-1252
  // bytes back to UTF-8.
  std::string result = prCriptografar ? text::base64Encode(bytes) : text::ansiToUtf8(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return result;
}

std::string CriptografarSenha(std::string_view prTexto, bool prCriptografar) {
  return CriptografarSenha(prTexto, prCriptografar, currentSettings().passwordKey);
}

}  // namespace zuzudid::certificates
