/*
 * Works out how an incremental update must encrypt new strings and streams, and writes object
 * values as text under that encryption. DocumentCipher::of reads qpdf's encryption parameters
 * after parsing and keeps the string and stream methods, the file key, V and R. encrypt() then has
 * qpdf derive each object's key and runs RC4 or AES-CBC through OpenSSL. ObjectText binds a cipher
 * to one object number and generation, so every string it writes, including strings nested in
 * arrays and dictionaries, is encrypted for that object.
 */
#include "litepdf/encryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "litepdf/cms_signer.h"
#include "litepdf/errors.h"
#include "litepdf/pdf_syntax.h"
#include "support/openssl_ptr.h"

namespace zuzudid::litepdf {

namespace {

const char* const kUnsupportedEncryption = "The document is encrypted in a way that cannot be written back (";

// Handles qpdf's method values for handlers of version 4 and above. A value outside the four known
// ones is refused as not supported, naming whether the string or the stream method was unknown.
CipherMethod methodOf(QPDF::encryption_method_e m, const char* what) {
  switch (m) {
    case QPDF::e_none:
      return CipherMethod::None;
    case QPDF::e_rc4:
      return CipherMethod::Rc4;
    case QPDF::e_aes:
      return CipherMethod::AesV2;
    case QPDF::e_aesv3:
      return CipherMethod::AesV3;
    default:
      break;
  }
  throw LibraryError(kErrorNotSupported, std::string(kUnsupportedEncryption) + "unknown " + what + " method)");
}

[[noreturn]] void cryptFailure(const char* what) {
  throw LibraryError(kErrorCryptFailure, std::string(what) + " failed: " + takeOpenSslError());
}

// Fetches the cipher by name from the library's OpenSSL context and encrypts the whole input in
// one pass. Every OpenSSL failure becomes kErrorCryptFailure with OpenSSL's error text; a null iv
// serves RC4.
std::string runCipher(const char* name, const std::string& key, const unsigned char* iv, std::string_view plain) {
  support::OpenSslPtr<EVP_CIPHER> cipher(EVP_CIPHER_fetch(libraryOpenSslContext(), name, nullptr));
  if (!cipher) cryptFailure(name);
  support::OpenSslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  // The cipher is set first without a key, so that the key length can be changed before the second
  // init call supplies the key.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) != 1) cryptFailure(name);
  // RC4 keys have the length the document chose (5 to 16 bytes); AES keys are fixed.
  if (EVP_CIPHER_CTX_get_key_length(ctx.get()) != static_cast<int>(key.size()) &&
      EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) {
    cryptFailure(name);
  }
  if (EVP_EncryptInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv, nullptr) != 1) {
    cryptFailure(name);
  }
  // The 32 spare bytes leave room for the padding added by the final call. The string is then
  // trimmed to what was produced, so 20 plain bytes under AES-CBC come out as 32.
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_EncryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
    cryptFailure(name);
  }
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return out;
}

}  // namespace

DocumentCipher DocumentCipher::of(QPDF& qpdf) {
  int r = 0, p = 0, v = 0;
  QPDF::encryption_method_e stream = QPDF::e_none, string = QPDF::e_none, file = QPDF::e_none;
  // An unencrypted document gets the default cipher, which writes everything in the clear.
  if (!qpdf.isEncrypted(r, p, v, stream, string, file)) return DocumentCipher();
  QPDFObjectHandle dict = qpdf.getTrailer().getKey("/Encrypt");
  // Only the standard security handler at revisions 2 to 6 can be written back; anything else is
  // refused before the key is read.
  if (!dict.getKey("/Filter").isNameAndEquals("/Standard")) {
    throw LibraryError(kErrorNotSupported, std::string(kUnsupportedEncryption) + "not the standard security handler)");
  }
  if (r < 2 || r > 6) {
    throw LibraryError(kErrorNotSupported,
                       std::string(kUnsupportedEncryption) + "security handler revision " + std::to_string(r) + ")");
  }
  DocumentCipher c;
  if (v < 4) {
    // Before crypt filters, everything is RC4 (qpdf names no method for these versions).
    c.strings_ = c.streams_ = CipherMethod::Rc4;
  } else {
    c.strings_ = methodOf(string, "string");
    c.streams_ = methodOf(stream, "stream");
  }
  c.fileKey_ = qpdf.getEncryptionKey();
  c.v_ = v;
  c.r_ = r;
  // An encrypting method with an empty file key is refused as not supported instead of producing
  // output.
  if (c.encrypts() && c.fileKey_.empty()) {
    throw LibraryError(kErrorNotSupported, std::string(kUnsupportedEncryption) + "no file key)");
  }
  return c;
}

// The key for each object comes from qpdf's compute_data_key, using the number, generation, AES
// flag, V and R. An AES key must be 16 bytes for AESV2 or 32 bytes for AESV3, or the write is
// refused. AES output is the random 16-byte IV followed by the ciphertext, so 20 plain bytes
// become 16 + 32 = 48.
std::string DocumentCipher::encrypt(CipherMethod method, int num, int gen, std::string_view plain) const {
  if (method == CipherMethod::None) return std::string(plain);
  const bool aes = method != CipherMethod::Rc4;
  const std::string key = QPDF::compute_data_key(fileKey_, num, gen, aes, v_, r_);
  if (!aes) return runCipher("RC4", key, nullptr, plain);
  const char* name = method == CipherMethod::AesV3 ? "AES-256-CBC" : "AES-128-CBC";
  if (key.size() != (method == CipherMethod::AesV3 ? 32u : 16u)) {
    throw LibraryError(kErrorNotSupported,
                       std::string(kUnsupportedEncryption) + "an AES key of " + std::to_string(key.size()) + " bytes)");
  }
  // AES strings and streams start with their random initialisation vector.
  unsigned char iv[16];
  if (RAND_bytes_ex(libraryOpenSslContext(), iv, sizeof iv, 0) != 1) cryptFailure("Random numbers");
  return std::string(reinterpret_cast<const char*>(iv), sizeof iv) + runCipher(name, key, iv, plain);
}

std::string DocumentCipher::encryptString(int num, int gen, std::string_view plain) const {
  return encrypt(strings_, num, gen, plain);
}

std::string DocumentCipher::encryptStream(int num, int gen, std::string_view plain) const {
  return encrypt(streams_, num, gen, plain);
}

std::string ObjectText::string(std::string_view bytes) const {
  // In the clear the bytes go into a literal string; encrypted bytes are binary, so they are
  // written as an uppercase hexadecimal string.
  if (cipher_.stringMethod() == CipherMethod::None) return pdfLiteralString(bytes);
  const std::string stored = cipher_.encryptString(num_, gen_, bytes);
  return "<" + hexUpper(reinterpret_cast<const unsigned char*>(stored.data()), stored.size()) + ">";
}

std::string ObjectText::text(std::u16string_view text) const {
  // Under encryption, the bytes that pdfTextBytes gives for the text go through string() and come
  // out as a hexadecimal string.
  if (cipher_.stringMethod() == CipherMethod::None) return pdfTextString(text);
  return string(pdfTextBytes(text));
}

// Writes a value again for this object. A reference only names the other object; strings are
// encrypted again with this object's key. Arrays recurse, dictionaries go through DictWriter with
// this same function for their values, and every other value uses qpdf's unparse.
std::string ObjectText::value(QPDFObjectHandle v) const {
  if (v.isIndirect()) return pdfRef(v.getObjGen().getObj(), v.getObjGen().getGen());
  if (v.isString()) return string(v.getStringValue());
  if (v.isArray()) {
    std::string out = "[";
    for (const QPDFObjectHandle& item : v.aitems()) {
      if (out.size() > 1) out += ' ';
      out += value(item);
    }
    return out + "]";
  }
  if (v.isDictionary()) {
    DictWriter dict(v, [this](const QPDFObjectHandle& item) { return value(item); });
    return dict.str();
  }
  return v.unparse();
}

std::string ObjectText::stream(std::string_view data) const { return cipher_.encryptStream(num_, gen_, data); }

}  // namespace zuzudid::litepdf
