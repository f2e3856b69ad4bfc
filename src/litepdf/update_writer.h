#pragma once
// Writes the bytes of one incremental update: the changed and new objects, then a
// cross-reference section (a table or a stream, like the document's last one) whose /Prev
// chains it to the earlier sections, then startxref and %%EOF.
#include <cstdint>
#include <map>
#include <string>

#include "litepdf/document.h"
#include "litepdf/encryption.h"
#include "litepdf/pdf_syntax.h"
#include "litepdf/signature_placeholder.h"

namespace zuzudid::litepdf {

class UpdateWriter {
 public:
  // baseOffset: the size of the document the update is appended to. lastByte: its last byte,
  // so that the update starts on a line of its own.
  UpdateWriter(std::uint64_t baseOffset, char lastByte);

  // Adds "num gen obj <body> endobj".
  void addObject(int num, int gen, const std::string& body);
  // Adds a stream object; /Length is set from data.
  void addStream(int num, int gen, DictWriter dict, const std::string& data);
  // Adds a signature dictionary: dict's entries, then the /ByteRange and /Contents that
  // placeholder reserves (it learns where they sit in bytes()).
  void addSignature(int num, int gen, const DictWriter& dict, SignaturePlaceholder& placeholder);

  // Ends the update. trailer holds the entries to carry over (/Root, /Info, /ID ...);
  // /Size and /Prev are set here. For a stream, xrefStreamNumber is the object number
  // of the cross-reference stream itself and must be below size.
  void finish(XrefKind kind, DictWriter trailer, std::uint64_t prev, int size, int xrefStreamNumber);

  std::string& bytes() { return bytes_; }

  // A writer for an update appended to these bytes.
  static UpdateWriter after(const Source& source);

 private:
  std::uint64_t absolute() const { return base_ + bytes_.size(); }
  void beginObject(int num, int gen);
  std::string xrefStreamData(int& offsetWidth) const;

  std::uint64_t base_;
  std::string bytes_;
  std::map<int, std::pair<std::uint64_t, int>> offsets_;  // object number -> (offset, generation)
};

// Helpers shared by the updates (the signature's and the validation data's).

std::string refTo(QPDFObjGen og);
// An array holding the items of an existing one (if any), written for the object that holds
// the array, followed by extra items.
std::string arrayWith(QPDFObjectHandle existing, const std::string& extraItems, const ObjectText& text);
// Existing values of a dictionary, written for the object that holds it.
DictWriter::ValueText valuesOf(const ObjectText& text);
// The trailer of an update: it keeps /Root, /Info, /ID and /Encrypt and is never encrypted; what
// described the last cross-reference section itself is left out.
DictWriter carriedOverTrailer(Document& document);

}  // namespace zuzudid::litepdf
