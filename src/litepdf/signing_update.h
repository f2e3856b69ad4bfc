#pragma once
// The incremental update that one save appends to a document: the signature fields created since
// it was loaded (each merged with its widget), the signature dictionary of the one being signed,
// the appearances of the visible ones, and what these change in the pages' /Annots, the form, the
// catalog, /Info and the trailer. Strings and streams are encrypted as the document's own are.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "litepdf/document.h"
#include "litepdf/signature_placeholder.h"

namespace zuzudid::litepdf {

// A signature field created on the loaded document and not yet saved.
struct PendingSignature {
  std::string nameAnsi;
  unsigned pageIndex = 0;
  bool visible = false;
  double x = 0, y = 0, width = 0, height = 0;  // points, from the visible top-left corner
  unsigned annotationFlags = 0;
  unsigned reservedBytes = 0;
  std::int64_t date = 0;  // wall-clock seconds since 1970, no time zone
  std::u16string reason;
  std::u16string location;
  std::string creatorAnsi;
  bool cades = false;              // /SubFilter /ETSI.CAdES.detached instead of /adbe.pkcs7.detached
  bool documentTimestamp = false;  // a /DocTimeStamp (/ETSI.RFC3161) instead of a signature
};

struct SigningUpdate {
  std::string bytes;  // what follows the original bytes; empty when nothing changed
  // Where the value goes, when the update carries the signature being made.
  std::optional<SignaturePlaceholder> signature;
};

// The update for these new fields and /Info entries. signing: the index in pending of the field
// that gets a signature value, if any. Throws LibraryError when the document is certified
// against changes.
SigningUpdate buildSigningUpdate(Document& document, const std::vector<PendingSignature>& pending,
                                 std::optional<std::size_t> signing,
                                 const std::map<std::string, std::u16string>& infoChanges);

}  // namespace zuzudid::litepdf
