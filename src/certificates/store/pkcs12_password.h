#pragma once
// Opening PKCS#12 (PFX) data with a password a person typed: the one way the store layer and the
// PDF library's own PFX signing both do it. Header only, so that the PDF library (a module of its
// own) needs nothing but OpenSSL and the text conversions.
//
// PKCS#12 passwords are Unicode text, and OpenSSL takes them as UTF-8: it derives the integrity
// MAC's key and the keys of the old RC2/3DES bags from the password's BMP (UTF-16) form, and the
// PBKDF2 keys of AES files from the UTF-8 bytes themselves. The clients send passwords in their
// code page (Windows-1252), so they are converted first: the code-page bytes of an accented
// password still open a legacy file (OpenSSL reads bytes that are no UTF-8 as Latin-1 for the BMP
// form) but never an AES one. Files whose PBKDF2 key was derived from the code-page bytes
// themselves (made by tools that passed them on unconverted) open with those bytes, so they are
// the second form tried. A password that is plain ASCII has one form only.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace zuzudid::certstore {

// How the caller's password text is encoded.
enum class PasswordEncoding { Utf8, Windows1252 };

// The forms of one password to try, in order; wiped when it goes out of scope.
class Pkcs12PasswordForms {
 public:
  Pkcs12PasswordForms(std::string_view password, PasswordEncoding encoding) {
    forms_.push_back(encoding == PasswordEncoding::Utf8 ? std::string(password) : text::ansiToUtf8(password));
    const std::string& utf8 = forms_.front();
    if (text::isAnsiRepresentable(utf8)) {
      std::string ansi = text::utf8ToAnsi(utf8);
      if (ansi != utf8) forms_.push_back(std::move(ansi));
    }
  }
  ~Pkcs12PasswordForms() {
    for (std::string& form : forms_)
      if (!form.empty()) OPENSSL_cleanse(form.data(), form.size());
  }
  Pkcs12PasswordForms(const Pkcs12PasswordForms&) = delete;
  Pkcs12PasswordForms& operator=(const Pkcs12PasswordForms&) = delete;

  const std::vector<std::string>& forms() const noexcept { return forms_; }

 private:
  std::vector<std::string> forms_;
};

enum class Pkcs12Open {
  Ok,
  WrongPassword,  // no form passed the integrity check
  Failed,         // a form passed it but the contents could not be read (unsupported
                  // algorithm, damaged data); OpenSSL's error queue holds that attempt's errors
};

// PKCS12_parse with each form of the password until one opens the data. An empty password is
// tried as no password too (PKCS12_parse does that). On Ok, key, cert and ca are what
// PKCS12_parse gives; otherwise they are left as they were (ca) or null (key, cert).
inline Pkcs12Open parsePkcs12(PKCS12* p12, std::string_view password, PasswordEncoding encoding, EVP_PKEY** key,
                              X509** cert, STACK_OF(X509) * *ca) {
  Pkcs12PasswordForms passwords(password, encoding);
  Pkcs12Open result = Pkcs12Open::WrongPassword;
  ERR_clear_error();
  for (const std::string& form : passwords.forms()) {
    ERR_set_mark();
    if (PKCS12_parse(p12, form.c_str(), key, cert, ca) == 1) {
      ERR_clear_error();  // what earlier forms left is no failure any more
      return Pkcs12Open::Ok;
    }
    const unsigned long last = ERR_peek_last_error();
    const bool macFailed = ERR_GET_LIB(last) == ERR_LIB_PKCS12 && ERR_GET_REASON(last) == PKCS12_R_MAC_VERIFY_FAILURE;
    if (macFailed || result == Pkcs12Open::Failed) {
      ERR_pop_to_mark();  // the first form that got past the integrity check keeps its errors
    } else {
      ERR_clear_last_mark();
      result = Pkcs12Open::Failed;
    }
  }
  return result;
}

// PKCS12_verify_mac with each form (an empty password also as no password): whether one of them
// opens the integrity check. Data without a MAC takes any password.
inline bool verifyPkcs12Mac(PKCS12* p12, std::string_view password, PasswordEncoding encoding) {
  if (!PKCS12_mac_present(p12)) return true;
  Pkcs12PasswordForms passwords(password, encoding);
  for (const std::string& form : passwords.forms()) {
    if (PKCS12_verify_mac(p12, form.c_str(), static_cast<int>(form.size())) ||
        (form.empty() && PKCS12_verify_mac(p12, nullptr, 0))) {
      ERR_clear_error();
      return true;
    }
  }
  ERR_clear_error();
  return false;
}

}  // namespace zuzudid::certstore
