#include "litepdf/signing_update.h"

#include <cstdio>

#include "litepdf/appearance.h"
#include "litepdf/appearance_font.h"
#include "litepdf/encryption.h"
#include "litepdf/errors.h"
#include "litepdf/geometry.h"
#include "litepdf/pdf_syntax.h"
#include "litepdf/update_writer.h"
#include "text/text.h"

namespace zuzudid::litepdf {

namespace {

std::string displayDate(std::int64_t seconds) {
  const CivilTime t = civilFromSeconds(seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04lld %02d:%02d:%02d", t.day, t.month, static_cast<long long>(t.year),
                t.hour, t.minute, t.second);
  return buf;
}

std::string num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s == "-0") s = "0";
  return s;
}

// References to new objects, each followed by a blank, as array items.
std::string refItems(const std::vector<int>& numbers) {
  std::string out;
  for (const int n : numbers) out += pdfRef(n, 0) + " ";
  return out;
}

// The object numbers of one new field and of what belongs to it alone (0: not written).
struct FieldNumbers {
  int field = 0;
  int value = 0;       // the signature dictionary, for the field being signed
  int appearance = 0;  // the form XObject and its typeface, for a visible field
  int font = 0;
  int fontDescriptor = 0;
  int fontFile = 0;
};

// Every new object of the update, numbered from the document's first free number.
struct ObjectNumbers {
  std::vector<FieldNumbers> fields;
  int acroForm = 0;    // a form dictionary, when the document has none
  int info = 0;        // an /Info dictionary, when the document has none of its own to change
  int xrefStream = 0;  // the cross-reference stream, when the document's last section is one
  int size = 0;        // /Size: one past the largest number
};

// The new fields of one page, for its /Annots.
struct PageAnnotations {
  QPDFObjectHandle page;
  std::vector<int> fields;
};

class UpdateBuilder {
 public:
  UpdateBuilder(Document& document, const std::vector<PendingSignature>& pending, std::optional<std::size_t> signing,
                const std::map<std::string, std::u16string>& infoChanges);

  SigningUpdate build();

 private:
  ObjectNumbers allocateNumbers();
  void writeField(const PendingSignature& p, const PageInfo& page, const FieldNumbers& n);
  void writeSignatureDictionary(const PendingSignature& p, int number);
  void writeAppearance(const PendingSignature& p, const PageInfo& page, const FieldNumbers& n);
  void writePageAnnotations();
  bool writeAcroForm(DictWriter& catalog);
  void writeCatalog();
  void writeInfo(DictWriter& trailer);
  void writeCrossReference(const DictWriter& trailer);

  ObjectText textOf(QPDFObjGen og) const { return ObjectText(cipher_, og.getObj(), og.getGen()); }
  ObjectText textOf(int number) const { return ObjectText(cipher_, number, 0); }

  Document& document_;
  const std::vector<PendingSignature>& pending_;
  std::optional<std::size_t> signing_;
  const std::map<std::string, std::u16string>& infoChanges_;
  const DocumentCipher& cipher_;
  UpdateWriter writer_;
  ObjectNumbers numbers_;
  std::optional<SignaturePlaceholder> placeholder_;
  std::map<QPDFObjGen, PageAnnotations> annotationsByPage_;
};

UpdateBuilder::UpdateBuilder(Document& document, const std::vector<PendingSignature>& pending,
                             std::optional<std::size_t> signing,
                             const std::map<std::string, std::u16string>& infoChanges)
    : document_(document),
      pending_(pending),
      signing_(signing),
      infoChanges_(infoChanges),
      cipher_(document.cipher()),
      writer_(UpdateWriter::after(*document.source())) {}

SigningUpdate UpdateBuilder::build() {
  numbers_ = allocateNumbers();
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const PendingSignature& p = pending_[i];
    const PageInfo page = document_.page(p.pageIndex);
    const FieldNumbers& n = numbers_.fields[i];
    writeField(p, page, n);
    if (n.value != 0) writeSignatureDictionary(p, n.value);
    if (n.appearance != 0) writeAppearance(p, page, n);
  }
  writePageAnnotations();
  writeCatalog();
  DictWriter trailer = carriedOverTrailer(document_);
  writeInfo(trailer);
  writeCrossReference(trailer);
  return SigningUpdate{std::move(writer_.bytes()), placeholder_};
}

// Numbers in the order the objects are written: per field its widget, value and appearance
// (form, font, descriptor, font file); then the form, /Info and the cross-reference stream.
ObjectNumbers UpdateBuilder::allocateNumbers() {
  ObjectNumbers n;
  int next = document_.nextObjectNumber();
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    FieldNumbers f;
    f.field = next++;
    if (signing_ == i) f.value = next++;
    if (pending_[i].visible) {
      f.appearance = next++;
      f.font = next++;
      f.fontDescriptor = next++;
      f.fontFile = next++;
    }
    n.fields.push_back(f);
  }
  if (!pending_.empty() && !document_.root().getKey("/AcroForm").isDictionary()) n.acroForm = next++;
  if (!infoChanges_.empty()) {
    QPDFObjectHandle info = document_.trailer().getKey("/Info");
    if (!(info.isDictionary() && info.isIndirect())) n.info = next++;
  }
  if (document_.lastXrefKind() == XrefKind::Stream) n.xrefStream = next++;
  n.size = next;
  return n;
}

// The signature field merged with its widget annotation.
void UpdateBuilder::writeField(const PendingSignature& p, const PageInfo& page, const FieldNumbers& n) {
  const ObjectText text = textOf(n.field);
  DictWriter field;
  field.set("Type", "/Annot");
  field.set("Subtype", "/Widget");
  field.set("FT", "/Sig");
  field.set("T", text.text(text::utf8ToUtf16(text::ansiToUtf8(p.nameAnsi))));
  field.set("F", std::to_string(p.annotationFlags != 0 ? p.annotationFlags : 132u));  // print + locked
  field.set("P", refTo(page.page.getObjGen()));
  if (p.visible) {
    const Box r = userRectToDefaultSpace(page.cropBox, page.rotate, p.x, p.y, p.width, p.height);
    field.set("Rect", "[" + num(r.llx) + " " + num(r.lly) + " " + num(r.urx) + " " + num(r.ury) + "]");
    field.set("AP", "<</N " + pdfRef(n.appearance, 0) + ">>");
    if (page.rotate != 0) field.set("MK", "<</R " + std::to_string(page.rotate) + ">>");
  } else {
    field.set("Rect", "[0 0 0 0]");
  }
  if (n.value != 0) field.set("V", pdfRef(n.value, 0));
  writer_.addObject(n.field, 0, field.str());

  PageAnnotations& onPage = annotationsByPage_[page.page.getObjGen()];
  onPage.page = page.page;
  onPage.fields.push_back(n.field);
}

// The signature dictionary, ending with the placeholder of its byte ranges and value.
void UpdateBuilder::writeSignatureDictionary(const PendingSignature& p, int number) {
  const ObjectText text = textOf(number);
  DictWriter sig;
  if (p.documentTimestamp) {
    // An RFC 3161 token over the byte ranges: its time is the token's, it names no signer.
    sig.set("Type", "/DocTimeStamp");
    sig.set("Filter", "/Adobe.PPKLite");
    sig.set("SubFilter", "/ETSI.RFC3161");
    placeholder_.emplace(p.reservedBytes);
    writer_.addSignature(number, 0, sig, *placeholder_);
    return;
  }
  sig.set("Type", "/Sig");
  sig.set("Filter", "/Adobe.PPKLite");
  sig.set("SubFilter", p.cades ? "/ETSI.CAdES.detached" : "/adbe.pkcs7.detached");
  sig.set("M", text.string(pdfDate(p.date, localUtcOffsetMinutes(p.date))));
  if (!p.reason.empty()) sig.set("Reason", text.text(p.reason));
  if (!p.location.empty()) sig.set("Location", text.text(p.location));
  if (!p.creatorAnsi.empty()) {
    sig.set("Prop_Build", "<</App <</Name " + pdfName(text::ansiToUtf8(p.creatorAnsi)) + ">>>>");
  }
  placeholder_.emplace(p.reservedBytes);
  writer_.addSignature(number, 0, sig, *placeholder_);
}

// The form XObject of a visible field and the typeface subset it draws with.
void UpdateBuilder::writeAppearance(const PendingSignature& p, const PageInfo& page, const FieldNumbers& n) {
  const AppearanceFont& typeface = AppearanceFont::get();
  const SignatureAppearance drawing = signatureAppearance(p.width, p.height, p.nameAnsi, displayDate(p.date));
  const std::shared_ptr<const FontSubset> made = typeface.subset(drawing.drawn);
  const FontSubset& subset = *made;
  DictWriter form;
  form.set("Type", "/XObject");
  form.set("Subtype", "/Form");
  form.set("BBox", "[0 0 " + num(p.width) + " " + num(p.height) + "]");
  form.set("Matrix", appearanceMatrix(page.rotate));
  form.set("Resources", "<</Font <<" + pdfName(kAppearanceFontResource) + " " + pdfRef(n.font, 0) + ">>>>");
  writer_.addStream(n.appearance, 0, form, textOf(n.appearance).stream(drawing.content));
  writer_.addObject(n.font, 0, typeface.fontDictionary(subset, pdfRef(n.fontDescriptor, 0)));
  writer_.addObject(n.fontDescriptor, 0, typeface.fontDescriptor(subset, pdfRef(n.fontFile, 0)));
  writer_.addStream(n.fontFile, 0, typeface.fontFileDictionary(subset), textOf(n.fontFile).stream(subset.fileData));
}

// Each page's /Annots: the array object itself when it is one of this page alone, else the
// page with an array of its own (a shared array would put the widget on every page using it).
void UpdateBuilder::writePageAnnotations() {
  for (const auto& [og, entry] : annotationsByPage_) {
    QPDFObjectHandle page = entry.page;
    QPDFObjectHandle annots = page.getKey("/Annots");
    const std::string added = refItems(entry.fields);
    if (annots.isArray() && annots.isIndirect() && !document_.annotsShared(page)) {
      const QPDFObjGen arrayOg = annots.getObjGen();
      writer_.addObject(arrayOg.getObj(), arrayOg.getGen(), arrayWith(annots, added, textOf(arrayOg)));
    } else {
      const ObjectText pageText = textOf(og);
      DictWriter pageDict(page, valuesOf(pageText));
      pageDict.set("Annots", arrayWith(annots, added, pageText));
      writer_.addObject(og.getObj(), og.getGen(), pageDict.str());
    }
  }
}

// The form: the new fields join /Fields, and /SigFlags says that signatures exist and that the
// file must only be appended to. Returns whether the catalog changed.
bool UpdateBuilder::writeAcroForm(DictWriter& catalog) {
  if (pending_.empty()) return false;
  std::vector<int> fieldNumbers;
  for (const FieldNumbers& f : numbers_.fields) fieldNumbers.push_back(f.field);
  const std::string added = refItems(fieldNumbers);
  const QPDFObjGen rootOg = document_.root().getObjGen();
  QPDFObjectHandle acroForm = document_.root().getKey("/AcroForm");
  if (!acroForm.isDictionary()) {
    writer_.addObject(
        numbers_.acroForm, 0,
        "<</Fields " + arrayWith(QPDFObjectHandle(), added, textOf(numbers_.acroForm)) + " /SigFlags 3>>");
    catalog.set("AcroForm", pdfRef(numbers_.acroForm, 0));
    return true;
  }
  // A direct form lives inside the catalog, and its strings are encrypted as the catalog's.
  const QPDFObjGen formOwner = acroForm.isIndirect() ? acroForm.getObjGen() : rootOg;
  DictWriter form(acroForm, valuesOf(textOf(formOwner)));
  bool formChanged = false;
  QPDFObjectHandle fields = acroForm.getKey("/Fields");
  if (fields.isArray() && fields.isIndirect()) {
    const QPDFObjGen fieldsOg = fields.getObjGen();
    writer_.addObject(fieldsOg.getObj(), fieldsOg.getGen(), arrayWith(fields, added, textOf(fieldsOg)));
  } else {
    form.set("Fields", arrayWith(fields, added, textOf(formOwner)));
    formChanged = true;
  }
  QPDFObjectHandle sigFlags = acroForm.getKey("/SigFlags");
  const long long flags = sigFlags.isInteger() ? sigFlags.getIntValue() : 0;
  if ((flags & 3) != 3) {
    form.set("SigFlags", std::to_string(flags | 3));
    formChanged = true;
  }
  if (!formChanged) return false;
  if (acroForm.isIndirect()) {
    writer_.addObject(formOwner.getObj(), formOwner.getGen(), form.str());
    return false;
  }
  catalog.set("AcroForm", form.str());
  return true;
}

// The catalog is written again only when the form inside it, or the reference to it, changed.
void UpdateBuilder::writeCatalog() {
  QPDFObjectHandle root = document_.root();
  const QPDFObjGen og = root.getObjGen();
  const ObjectText text = textOf(og);
  DictWriter catalog(root, valuesOf(text));
  if (writeAcroForm(catalog)) writer_.addObject(og.getObj(), og.getGen(), catalog.str());
}

// The document information with the new entries: the document's own dictionary object changed
// in place, else a new one that the trailer points to.
void UpdateBuilder::writeInfo(DictWriter& trailer) {
  if (infoChanges_.empty()) return;
  QPDFObjectHandle info = document_.trailer().getKey("/Info");
  const QPDFObjGen og = numbers_.info != 0 ? QPDFObjGen(numbers_.info, 0) : info.getObjGen();
  const ObjectText text = textOf(og);
  DictWriter infoDict = info.isDictionary() ? DictWriter(info, valuesOf(text)) : DictWriter();
  for (const auto& [key, value] : infoChanges_) infoDict.set(key, text.text(value));
  writer_.addObject(og.getObj(), og.getGen(), infoDict.str());
  if (numbers_.info != 0) trailer.set("Info", refTo(og));
}

// A section of the same kind as the document's last one, chained to it by /Prev.
void UpdateBuilder::writeCrossReference(const DictWriter& trailer) {
  const XrefKind kind = numbers_.xrefStream != 0 ? XrefKind::Stream : XrefKind::Table;
  writer_.finish(kind, trailer, document_.lastXrefOffset(), numbers_.size, numbers_.xrefStream);
}

}  // namespace

SigningUpdate buildSigningUpdate(Document& document, const std::vector<PendingSignature>& pending,
                                 std::optional<std::size_t> signing,
                                 const std::map<std::string, std::u16string>& infoChanges) {
  if (pending.empty() && infoChanges.empty()) return {};
  if (document.certifiedAgainstChanges()) {
    throw LibraryError(kErrorAccessDenied,
                       "The document is certified against changes (DocMDP permission 1); it cannot be signed again");
  }
  return UpdateBuilder(document, pending, signing, infoChanges).build();
}

}  // namespace zuzudid::litepdf
