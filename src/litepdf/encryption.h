#pragma once
// The document's own encryption, applied to what an update adds. An encrypted document keeps its
// /Encrypt dictionary and /ID; every string and stream of a new or rewritten object is encrypted
// with the key of that object (RC4 and AESV2: a key made from the file key and the object's
// number; AESV3: the file key itself). Cross-reference streams and the signature value stay in
// the clear, as readers expect.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace zuzudid::litepdf {

enum class CipherMethod { None, Rc4, AesV2, AesV3 };

class DocumentCipher {
 public:
  // No encryption.
  DocumentCipher() = default;
  // The cipher of a document that qpdf has opened. Throws LibraryError(kErrorNotSupported) for a
  // security handler or method that cannot be written back.
  static DocumentCipher of(QPDF& qpdf);

  bool encrypts() const { return strings_ != CipherMethod::None || streams_ != CipherMethod::None; }
  CipherMethod stringMethod() const { return strings_; }

  // The bytes as they are stored in object num gen.
  std::string encryptString(int num, int gen, std::string_view plain) const;
  std::string encryptStream(int num, int gen, std::string_view plain) const;

 private:
  std::string encrypt(CipherMethod method, int num, int gen, std::string_view plain) const;

  CipherMethod strings_ = CipherMethod::None;
  CipherMethod streams_ = CipherMethod::None;
  std::string fileKey_;
  int v_ = 0;
  int r_ = 0;
};

// Writes the values of one indirect object: strings in the clear as literals, or encrypted with
// the object's key as hexadecimal strings.
class ObjectText {
 public:
  ObjectText(const DocumentCipher& cipher, int num, int gen) : cipher_(cipher), num_(num), gen_(gen) {}

  // A string token holding these bytes.
  std::string string(std::string_view bytes) const;
  // A text string token (PDFDocEncoding for printable ASCII, else UTF-16BE with a byte order mark).
  std::string text(std::u16string_view text) const;
  // Any existing value, written again: indirect objects by reference, strings (decrypted by
  // qpdf when read) encrypted again for this object.
  std::string value(QPDFObjectHandle value) const;
  // Stream data as stored.
  std::string stream(std::string_view data) const;

 private:
  const DocumentCipher& cipher_;
  int num_;
  int gen_;
};

}  // namespace zuzudid::litepdf
