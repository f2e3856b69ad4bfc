/*
 * Opens a PDF through qpdf and answers what a signing revision asks of it. The constructor first
 * parses without reconstruction, requires a header at offset 0 and locates the last
 * cross-reference section from startxref, then validates the catalog, page tree, signature fields
 * and certification. A failure other than a password or unsupported-feature refusal leads to a
 * second parse with qpdf recovery, after which damaged_ is set and the cross-reference position is
 * not read. page() descends the page tree by /Count to one leaf, carrying inherited boxes and
 * rotation, while annotsShared() and FieldWalk visit whole trees; each walk keeps a seen-set and a
 * depth limit against cycles and deep nesting.
 */
#include "litepdf/document.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include <qpdf/QPDFExc.hh>

#include "litepdf/errors.h"

namespace zuzudid::litepdf {

namespace {

// parse() uses this message when qpdf reports a password failure and no password was given; with a
// non-empty password the next message is used instead.
const char* const kPasswordNeeded =
    "The document is protected by a password; only encrypted documents that open without one can be signed";
const char* const kWrongPassword = "The password of the document is not correct";

// Refusals that no reconstruction can change.
bool isFinal(const LibraryError& e) { return e.code() == kErrorNotSupported || e.code() == kErrorInvalidPassword; }

// Reads a four-number rectangle and puts its corners in order, so [612 792 0 0] becomes llx 0, lly
// 0, urx 612, ury 792. Any other shape, or an entry that is not a number, is refused as invalid
// data.
Box boxOf(QPDFObjectHandle array) {
  if (!array.isArray() || array.getArrayNItems() != 4) {
    throw LibraryError(kErrorInvalidData, "A page box is not an array of four numbers");
  }
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = array.getArrayItem(i);
    if (!item.isNumber()) throw LibraryError(kErrorInvalidData, "A page box is not an array of four numbers");
    v[i] = item.getNumericValue();
  }
  return Box{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

// An explicit /Type decides first; a node without a usable /Type counts as an intermediate node
// only when it has a /Kids array. This lets the page walks handle trees that omit /Type.
bool isPagesNode(QPDFObjectHandle node) {
  if (node.getKey("/Type").isNameAndEquals("/Pages")) return true;
  if (node.getKey("/Type").isNameAndEquals("/Page")) return false;
  return node.getKey("/Kids").isArray();
}

constexpr int kMaxTreeDepth = 256;

}  // namespace

// A qpdf exception counts as damage unless it is a password or unsupported-feature refusal. A
// LibraryError never counts as damage, and any other std::exception does.
bool isDamageError(const std::exception& e) {
  if (const auto* q = dynamic_cast<const QPDFExc*>(&e)) {
    return q->getErrorCode() != qpdf_e_password && q->getErrorCode() != qpdf_e_unsupported;
  }
  return dynamic_cast<const LibraryError*>(&e) == nullptr;
}

Document::Document(std::shared_ptr<Source> source, std::string password, bool forceRecovery)
    : source_(std::move(source)), password_(std::move(password)) {
  // The strict path: a plain parse plus the checks that only an undamaged file passes. Returning
  // here leaves damaged_ false and the cross-reference kind and offset set.
  try {
    // Forcing recovery reuses the fallback below through a throw, so the second parse runs exactly
    // as it would for a file found broken. The message is never shown, because the next catch
    // drops this error.
    if (forceRecovery) throw LibraryError(kErrorInvalidData, "damaged");
    parse(false);
    readLastXref();
    validate();
    return;
  } catch (const LibraryError& e) {
    // Password and unsupported-feature refusals leave the constructor unchanged, since a reparse
    // with recovery would refuse in the same way.
    if (isFinal(e)) throw;
    // Structural problems of our own finding (no startxref, a header after junk, a broken
    // page tree) are what reconstruction is for, too.
  } catch (const std::exception&) {
  }
  // Reached only after the strict attempt failed. readLastXref() is not run on this path, so
  // lastXrefKind_ and lastXrefOffset_ keep their defaults.
  damaged_ = true;
  try {
    // parse() creates a new QPDF, so nothing from the failed attempt is reused. A second failure
    // becomes kErrorFileCorrupt unless it is final.
    parse(true);
    validate();
  } catch (const LibraryError& e) {
    if (isFinal(e)) throw;
    throw LibraryError(kErrorFileCorrupt, std::string("The document is damaged beyond repair: ") + e.what());
  } catch (const std::exception& e) {
    throw LibraryError(kErrorFileCorrupt, std::string("The document is damaged beyond repair: ") + e.what());
  }
}

// Each call replaces any earlier qpdf_ instance. qpdf's password and unsupported failures become
// final LibraryErrors; every other qpdf failure propagates as it is, so the constructor can treat
// it as damage.
void Document::parse(bool attemptRecovery) {
  qpdf_ = std::make_unique<QPDF>();
  qpdf_->setSuppressWarnings(true);
  qpdf_->setAttemptRecovery(attemptRecovery);
  try {
    qpdf_->processInputSource(source_->makeInputSource(), password_.c_str());
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) {
      throw LibraryError(kErrorInvalidPassword, password_.empty() ? kPasswordNeeded : kWrongPassword);
    }
    if (e.getErrorCode() == qpdf_e_unsupported) {
      throw LibraryError(kErrorNotSupported,
                         "The document uses a feature that cannot be read: " + e.getMessageDetail());
    }
    throw;
  }
  // The cipher is read only after processing, because it needs the file key that qpdf derived from
  // the password. DocumentCipher::of can itself throw kErrorNotSupported, which isFinal() treats
  // as final.
  cipher_ = DocumentCipher::of(*qpdf_);
}

void Document::readLastXref() {
  // The header must be at offset 0: with leading junk qpdf shifts every offset, and an
  // update appended to such a file would not match its numbers.
  char head[5] = {};
  if (source_->readSome(0, head, 5) != 5 || std::memcmp(head, "%PDF-", 5) != 0) {
    throw LibraryError(kErrorInvalidData, "The file does not start with a PDF header");
  }
  const std::uint64_t size = source_->size();
  // Only the last 2048 bytes are searched, and rfind takes the last startxref among them, so in a
  // file with appended updates the newest one is used. A shorter file is searched whole.
  const std::uint64_t tailLen = std::min<std::uint64_t>(size, 2048);
  std::string tail(static_cast<std::size_t>(tailLen), '\0');
  source_->read(size - tailLen, tail.data(), tail.size());
  const auto pos = tail.rfind("startxref");
  if (pos == std::string::npos) throw LibraryError(kErrorInvalidData, "The file has no startxref");
  // 9 is the length of "startxref". The whitespace after it is skipped before the digits are read.
  std::size_t i = pos + 9;
  while (i < tail.size() && std::isspace(static_cast<unsigned char>(tail[i]))) ++i;
  std::uint64_t offset = 0;
  std::size_t digits = 0;
  // At most 19 digits are read, so offset * 10 cannot overflow 64 bits. For example,
  // "startxref\n1234" gives 1234.
  while (i < tail.size() && std::isdigit(static_cast<unsigned char>(tail[i])) && digits < 19) {
    offset = offset * 10 + static_cast<std::uint64_t>(tail[i] - '0');
    ++i;
    ++digits;
  }
  // An offset at or past the end of the file cannot hold a section; the same error covers a
  // startxref with no digits.
  if (digits == 0 || offset >= size) throw LibraryError(kErrorInvalidData, "The startxref offset is not valid");
  char at[64] = {};
  // Up to 63 bytes at the offset decide the kind. Leading whitespace is skipped; "xref" means a
  // classic table, and a digit with "obj" somewhere in the window is taken as an object holding a
  // cross-reference stream.
  const std::size_t n = source_->readSome(offset, at, sizeof at - 1);
  std::string_view s(at, n);
  std::size_t k = 0;
  while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
  s.remove_prefix(k);
  if (s.substr(0, 4) == "xref") {
    lastXrefKind_ = XrefKind::Table;
  } else if (!s.empty() && std::isdigit(static_cast<unsigned char>(s[0])) && s.find("obj") != std::string_view::npos) {
    lastXrefKind_ = XrefKind::Stream;
  } else {
    throw LibraryError(kErrorInvalidData, "startxref does not point to a cross-reference section");
  }
  // The stored offset points past the skipped whitespace, at the keyword or object number itself.
  // For example, startxref 1000 with two newline bytes there gives 1002.
  lastXrefOffset_ = offset + k;
}

void Document::validate() {
  // The catalog and a /Pages dictionary with an integer /Count are the minimum. Failing these
  // throws kErrorInvalidData, which the constructor answers with reconstruction.
  QPDFObjectHandle r = root();
  if (!r.isDictionary()) throw LibraryError(kErrorInvalidData, "The document has no catalog");
  QPDFObjectHandle pages = r.getKey("/Pages");
  if (!pages.isDictionary() || !pages.getKey("/Count").isInteger()) {
    throw LibraryError(kErrorInvalidData, "The document has no page tree");
  }
  // Touch what a signing revision reads, so that damage shows now rather than halfway. The page
  // a signature goes on is read when the signature is created: reading the last one here would
  // parse every page object of a flat page tree for nothing.
  (void)signatureFields();
  (void)certifiedAgainstChanges();
  if (pageCount() > 0) (void)page(0);
}

int Document::nextObjectNumber() {
  // Takes the larger of the trailer /Size and one past the highest object number in qpdf's
  // cross-reference table, and never goes below 1. For example, /Size 20 with an entry for object
  // 25 gives 26. A result above the limit below is refused rather than cut down to an int.
  long long next = 1;
  QPDFObjectHandle size = trailer().getKey("/Size");
  if (size.isInteger()) next = std::max<long long>(next, size.getIntValue());
  for (const auto& [og, entry] : qpdf_->getXRefTable()) {
    (void)entry;
    next = std::max<long long>(next, static_cast<long long>(og.getObj()) + 1);
  }
  if (next > 8388607) throw LibraryError(kErrorNotSupported, "The document has too many objects");
  return static_cast<int>(next);
}

unsigned Document::pageCount() {
  // Trusts the root /Count instead of counting leaves. A missing, non-integer or negative count
  // gives 0, and a huge count is clamped to fit an int; page() finds out when the count and the
  // tree disagree.
  QPDFObjectHandle count = root().getKey("/Pages").getKey("/Count");
  if (!count.isInteger() || count.getIntValue() < 0) return 0;
  return static_cast<unsigned>(std::min<long long>(count.getIntValue(), 0x7FFFFFFF));
}

PageInfo Document::page(unsigned index) {
  const unsigned count = pageCount();
  if (index >= count) {
    throw LibraryError(kErrorInvalidIndex, "Page index " + std::to_string(index) +
                                               " is past the last page (the document has " + std::to_string(count) +
                                               (count == 1 ? " page)" : " pages)"));
  }
  // The descent starts at the root and uses each intermediate kid's /Count to skip whole subtrees.
  // With kids counting 3 and 5 and index 4, remaining drops to 1 after the first kid and the
  // second kid is entered.
  QPDFObjectHandle node = root().getKey("/Pages");
  QPDFObjectHandle mediaBox = QPDFObjectHandle::newNull();
  QPDFObjectHandle cropBox = QPDFObjectHandle::newNull();
  QPDFObjectHandle rotate = QPDFObjectHandle::newNull();
  // Values set on nearer nodes overwrite those of ancestors, so after the descent each handle
  // holds what the page inherits.
  auto inherit = [&](QPDFObjectHandle n) {
    if (n.hasKey("/MediaBox")) mediaBox = n.getKey("/MediaBox");
    if (n.hasKey("/CropBox")) cropBox = n.getKey("/CropBox");
    if (n.hasKey("/Rotate")) rotate = n.getKey("/Rotate");
  };
  unsigned remaining = index;
  std::set<QPDFObjGen> seen;
  for (int depth = 0;; ++depth) {
    // The depth limit and the seen-set of indirect nodes stop a very deep or cyclic tree; an
    // indirect node met twice is reported as a cycle.
    if (depth > kMaxTreeDepth || !node.isDictionary()) throw LibraryError(kErrorInvalidData, "The page tree is broken");
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) {
      throw LibraryError(kErrorInvalidData, "The page tree has a cycle");
    }
    inherit(node);
    if (!isPagesNode(node)) {
      // A leaf reached with pages still to skip means the counts above overstated this branch.
      if (remaining != 0) throw LibraryError(kErrorInvalidData, "The page tree's counts are wrong");
      break;
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) throw LibraryError(kErrorInvalidData, "The page tree is broken");
    bool descended = false;
    for (QPDFObjectHandle kid : kids.aitems()) {
      // Kids that are not dictionaries are neither entered nor counted as pages.
      if (!kid.isDictionary()) continue;
      if (isPagesNode(kid)) {
        QPDFObjectHandle c = kid.getKey("/Count");
        // A missing or negative /Count counts as zero pages, so such a subtree is passed over.
        const long long kidCount = c.isInteger() ? std::max<long long>(0, c.getIntValue()) : 0;
        if (remaining < kidCount) {
          node = kid;
          descended = true;
          break;
        }
        remaining -= static_cast<unsigned>(kidCount);
      } else {
        if (remaining == 0) {
          node = kid;
          descended = true;
          break;
        }
        --remaining;
      }
    }
    // No kid held the page at remaining, so the parent's /Count is larger than what its kids add
    // up to.
    if (!descended) throw LibraryError(kErrorInvalidData, "The page tree's counts are wrong");
  }
  if (!node.isIndirect()) throw LibraryError(kErrorInvalidData, "A page is not an indirect object");
  PageInfo info;
  info.page = node;
  if (mediaBox.isNull()) throw LibraryError(kErrorInvalidData, "A page has no media box");
  const Box media = boxOf(mediaBox);
  // The crop box is clipped to the media box. If the result is empty, for example a crop of [700 0
  // 800 100] against a media box of [0 0 612 792], the whole media box is used instead.
  Box crop = cropBox.isNull() ? media : boxOf(cropBox);
  crop.llx = std::max(crop.llx, media.llx);
  crop.lly = std::max(crop.lly, media.lly);
  crop.urx = std::min(crop.urx, media.urx);
  crop.ury = std::min(crop.ury, media.ury);
  if (crop.urx <= crop.llx || crop.ury <= crop.lly) crop = media;
  info.cropBox = crop;
  // A non-integer /Rotate counts as 0. The value is brought into 0..359 and rounded down to a
  // multiple of 90, so -90 becomes 270 and 100 becomes 90.
  long long degrees = rotate.isInteger() ? rotate.getIntValue() : 0;
  degrees = ((degrees % 360) + 360) % 360;
  info.rotate = static_cast<int>(degrees - degrees % 90);
  return info;
}

bool Document::annotsShared(QPDFObjectHandle page) {
  QPDFObjectHandle annots = page.getKey("/Annots");
  // Only an indirect /Annots can be shared, so a direct array or a missing one returns false at
  // once. Other leaves are then compared by the object number of their /Annots, and the page
  // itself is skipped by its own number.
  if (!annots.isIndirect()) return false;
  const QPDFObjGen target = annots.getObjGen();
  const QPDFObjGen self = page.getObjGen();
  // Every page node of the tree, without recursion (a broken tree may be deep or cyclic).
  std::vector<std::pair<QPDFObjectHandle, int>> stack{{root().getKey("/Pages"), 0}};
  std::set<QPDFObjGen> seen;
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    // Unlike page(), this walk skips broken or too-deep nodes instead of refusing them, so a
    // damaged branch elsewhere does not stop the check.
    if (depth > kMaxTreeDepth || !node.isDictionary()) continue;
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) continue;
    if (isPagesNode(node)) {
      QPDFObjectHandle kids = node.getKey("/Kids");
      if (!kids.isArray()) continue;
      for (const QPDFObjectHandle& kid : kids.aitems()) stack.emplace_back(kid, depth + 1);
      continue;
    }
    if (node.getObjGen() == self) continue;
    QPDFObjectHandle other = node.getKey("/Annots");
    if (other.isIndirect() && other.getObjGen() == target) return true;
  }
  return false;
}

namespace {

// Walks the AcroForm field tree once, collecting the full names of terminal fields and, from them,
// the signature fields. seen guards against cycles and against fields that can be reached twice.
struct FieldWalk {
  std::set<QPDFObjGen> seen;
  std::vector<SignatureFieldInfo> signatures;
  std::vector<std::string> names;

  // /FT is inherited down the tree, and names /T are joined with a dot, so a parent "Form" and a
  // child "Sig1" give "Form.Sig1"; a kid without /T keeps its parent's name. Kids with neither /T
  // nor /Kids are not visited, so a field whose kids are all like that is terminal.
  void visit(QPDFObjectHandle field, const std::string& parentName, const std::string& inheritedType, int depth) {
    if (depth > kMaxTreeDepth || !field.isDictionary()) return;
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) return;
    std::string type = inheritedType;
    if (field.getKey("/FT").isName()) type = field.getKey("/FT").getName();
    std::string name = parentName;
    QPDFObjectHandle t = field.getKey("/T");
    if (t.isString()) name = parentName.empty() ? t.getUTF8Value() : parentName + "." + t.getUTF8Value();
    bool hasChildFields = false;
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (kids.isArray()) {
      for (QPDFObjectHandle kid : kids.aitems()) {
        if (kid.isDictionary() && (kid.hasKey("/T") || kid.hasKey("/Kids"))) {
          hasChildFields = true;
          visit(kid, name, type, depth + 1);
        }
      }
    }
    // An intermediate field contributes only through its children, never its own name.
    if (hasChildFields) return;
    names.push_back(name);
    if (type == "/Sig") {
      QPDFObjectHandle v = field.getKey("/V");
      // Anything in /V other than a dictionary leaves a default handle, and the field then counts
      // as unsigned.
      signatures.push_back(SignatureFieldInfo{field, name, v.isDictionary() ? v : QPDFObjectHandle()});
    }
  }

  void run(QPDFObjectHandle root) {
    QPDFObjectHandle fields = root.getKey("/AcroForm").getKey("/Fields");
    if (!fields.isArray()) return;
    for (const QPDFObjectHandle& field : fields.aitems()) visit(field, "", "", 0);
  }
};

}  // namespace

std::vector<SignatureFieldInfo> Document::signatureFields() {
  FieldWalk walk;
  walk.run(root());
  return std::move(walk.signatures);
}

std::vector<std::string> Document::fieldNames() {
  FieldWalk walk;
  walk.run(root());
  return std::move(walk.names);
}

bool Document::certifiedAgainstChanges() {
  // Certification against changes requires a /Reference entry of the catalog's /Perms /DocMDP
  // whose transform method is DocMDP and whose /P is exactly 1. Any other /P, a missing /P or
  // malformed entries give false.
  QPDFObjectHandle docMdp = root().getKey("/Perms").getKey("/DocMDP");
  if (!docMdp.isDictionary()) return false;
  QPDFObjectHandle refs = docMdp.getKey("/Reference");
  if (!refs.isArray()) return false;
  for (QPDFObjectHandle ref : refs.aitems()) {
    if (!ref.isDictionary() || !ref.getKey("/TransformMethod").isNameAndEquals("/DocMDP")) continue;
    QPDFObjectHandle p = ref.getKey("/TransformParams").getKey("/P");
    if (p.isInteger() && p.getIntValue() == 1) return true;
  }
  return false;
}

}  // namespace zuzudid::litepdf
