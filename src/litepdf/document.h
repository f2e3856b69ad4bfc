#pragma once
// The parsed document: qpdf over the original bytes, plus the few things a signing revision
// needs to know of it (pages with their inherited boxes and rotation, the signature fields,
// the certification level, the kind and place of the last cross-reference section).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "litepdf/encryption.h"
#include "litepdf/source.h"

namespace zuzudid::litepdf {

enum class XrefKind { Table, Stream };

// A rectangle in default user space, normalised (llx <= urx, lly <= ury).
struct Box {
  double llx = 0, lly = 0, urx = 0, ury = 0;
  double width() const { return urx - llx; }
  double height() const { return ury - lly; }
};

struct PageInfo {
  QPDFObjectHandle page;
  Box cropBox;     // the visible area: the crop box clipped to the media box
  int rotate = 0;  // 0, 90, 180 or 270
};

struct SignatureFieldInfo {
  QPDFObjectHandle field;
  std::string fullName;    // UTF-8
  QPDFObjectHandle value;  // the signature dictionary (/V), or a null handle when unsigned
};

class Document {
 public:
  // Parses the bytes. An encrypted document opens with the password given (the empty one when
  // none is), as readers open it; one that needs another password is refused. A file whose
  // cross-reference data is broken is parsed again with qpdf's reconstruction and then counts
  // as damaged(). forceRecovery parses with reconstruction straight away (after a damage found
  // later).
  explicit Document(std::shared_ptr<Source> source, std::string password = {}, bool forceRecovery = false);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const std::shared_ptr<Source>& source() const { return source_; }
  const std::string& password() const { return password_; }
  QPDF& qpdf() { return *qpdf_; }
  bool damaged() const { return damaged_; }
  // How what an update adds must be encrypted (no encryption for a plain document).
  const DocumentCipher& cipher() const { return cipher_; }

  // Only meaningful for an undamaged document.
  XrefKind lastXrefKind() const { return lastXrefKind_; }
  std::uint64_t lastXrefOffset() const { return lastXrefOffset_; }

  QPDFObjectHandle trailer() { return qpdf_->getTrailer(); }
  QPDFObjectHandle root() { return qpdf_->getRoot(); }
  // The first object number that no section of the file uses.
  int nextObjectNumber();

  unsigned pageCount();
  // Throws LibraryError(kErrorInvalidIndex) for an index past the last page.
  PageInfo page(unsigned index);

  // True when the page's /Annots is an array object that another page uses too.
  bool annotsShared(QPDFObjectHandle page);

  std::vector<SignatureFieldInfo> signatureFields();
  // Fully qualified names of every terminal form field (UTF-8).
  std::vector<std::string> fieldNames();
  // True for a document certified with DocMDP permissions 1 (no changes allowed).
  bool certifiedAgainstChanges();

 private:
  void parse(bool attemptRecovery);
  void readLastXref();
  void validate();

  std::shared_ptr<Source> source_;
  std::string password_;
  std::unique_ptr<QPDF> qpdf_;
  DocumentCipher cipher_;
  bool damaged_ = false;
  XrefKind lastXrefKind_ = XrefKind::Table;
  std::uint64_t lastXrefOffset_ = 0;
};

// Is this qpdf failure one that reconstruction could repair?
bool isDamageError(const std::exception& e);

}  // namespace zuzudid::litepdf
