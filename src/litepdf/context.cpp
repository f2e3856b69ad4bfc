/*
 * Loads a PDF into one context, answers questions about its pages, info and signatures, and writes
 * it out again with the fields created since loading, optionally signed. Signature indexes put the
 * loaded fields first (existing_) and the fields made here after them (pending_); only the latter
 * can be changed. Reads go through withDocument, which on a parse failure caused by damage reloads
 * the file with reconstruction and runs the query again. Saving first makes a damaged document
 * writable by rewriting it, then builds the update, streams the original bytes to the sink and
 * into the hash or append callback, and fills in the signature value last.
 */
#include "litepdf/context.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string_view>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include "litepdf/errors.h"
#include "litepdf/geometry.h"
#include "litepdf/long_term_update.h"
#include "litepdf/pdf_syntax.h"
#include "support/fresh_pages.h"
#include "support/mapped_file.h"
#include "text/text.h"

namespace zuzudid::litepdf {

namespace {

// Size of the read buffer when the source cannot be mapped: 1 MiB, or the file's size if that is
// smaller.
constexpr std::size_t kChunk = 1 << 20;
// Mapped bytes are handed on in pieces a signing callback's length (unsigned) always holds.
constexpr std::size_t kMappedPiece = std::size_t{1} << 30;

// Seconds since the epoch moved by the local UTC offset, so the count reads as local wall-clock
// time; at UTC+2 it is the true time plus 7200.
std::int64_t localWallClockNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<std::int64_t>(now) + local.tm_gmtoff;
}

// Length of the DER SEQUENCE at the start of bytes, so zero padding after it can be cut off. Short
// form: 30 05 … gives 2+5 = 7. Long form: 30 82 01 00 gives n = 2, len = 256, total 2+2+256 = 260.
// Anything that does not start with 0x30, or has 0 or more than 4 length bytes, gives the whole
// size, and the result never exceeds bytes.size().
std::size_t derLength(const std::string& bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x30) return bytes.size();
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  if (b1 < 0x80) return std::min<std::size_t>(bytes.size(), 2u + b1);
  const unsigned n = b1 & 0x7F;
  if (n == 0 || n > 4 || bytes.size() < 2 + n) return bytes.size();
  std::size_t len = 0;
  for (unsigned i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[2 + i]);
  return std::min(bytes.size(), 2 + n + len);
}

std::u16string utf16(const std::string& utf8) { return text::utf8ToUtf16(utf8); }

// Empty pieces are not passed to the caller. Anything the callback throws is wrapped in
// CallbackAbort with the original exception, so it passes the LibraryError handling unchanged.
void callAppend(const ManualSigning& m, const unsigned char* data, std::size_t len) {
  if (len == 0) return;
  try {
    m.append(reinterpret_cast<const char*>(data), static_cast<unsigned>(len), m.appendUserData);
  } catch (...) {
    throw CallbackAbort{std::current_exception()};
  }
}

}  // namespace

void Context::reportError(unsigned code, const char* message) const {
  // Messages are UTF-8 inside (paths, names); callers receive 8-bit Windows-1252 text.
  if (onError_) onError_(code, text::utf8ToAnsi(message ? message : "").c_str(), onErrorUserData_);
}

// Only the unit is checked here; it converts sizes in pageSize and createSignature.
void Context::setUnit(unsigned unit) {
  if (!isKnownUnit(unit)) throw LibraryError(kErrorInvalidParameter, "Unknown unit " + std::to_string(unit));
  unit_ = unit;
}

// The previous document and all its pending state are dropped before the name is checked, so a
// failed load still leaves the context empty.
void Context::loadFromFile(const std::string& path, const std::string& password) {
  close();
  if (path.empty()) throw LibraryError(kErrorInvalidParameter, "The file name is empty");
  document_ = std::make_unique<Document>(Source::openFile(path), password);
  refreshExistingSignatures();
}

void Context::loadFromData(const unsigned char* data, std::size_t len, const std::string& password) {
  close();
  if (data == nullptr) throw LibraryError(kErrorInvalidParameter, "No data was given");
  document_ = std::make_unique<Document>(Source::fromData(std::vector<unsigned char>(data, data + len), "memory data"),
                                         password);
  refreshExistingSignatures();
}

void Context::close() {
  existing_.clear();
  pending_.clear();
  infoChanges_.clear();
  document_.reset();
}

// Every public operation that needs a loaded document goes through here; calls whose result is
// unused only check that a document is loaded.
Document& Context::document() {
  if (!document_) throw LibraryError(kErrorInvalidState, "No document is loaded");
  return *document_;
}

// Runs f on the document and, on an exception that isDamageError recognises, reloads with
// reconstruction and runs f again, so f may run twice and should have no lasting side effects
// before it can throw. A LibraryError passes straight through, and a document already loaded as
// damaged runs f only once.
template <class F>
auto Context::withDocument(F&& f) -> decltype(f(std::declval<Document&>())) {
  Document& d = document();
  if (!d.damaged()) {
    try {
      return f(d);
    } catch (const LibraryError&) {
      throw;
    } catch (const std::exception& e) {
      if (!isDamageError(e)) throw;
      // Damage that the first look did not reach: parse again with reconstruction.
    }
    reloadAsDamaged();
  }
  return f(document());
}

// Source and password are copied out before document_ is reset, since they belong to the document
// being discarded. The signature list is read again because reconstruction can find different
// fields.
void Context::reloadAsDamaged() {
  auto source = document().source();
  const std::string password = document().password();
  document_.reset();
  existing_.clear();
  document_ = std::make_unique<Document>(source, password, true);
  refreshExistingSignatures();
}

void Context::refreshExistingSignatures() { existing_ = document().signatureFields(); }

// Only a damaged document needs this. It is written out whole from qpdf's repaired objects and
// loaded again from memory, so later saves append to bytes whose offsets are right. pending_ and
// infoChanges_ are kept across the reload.
void Context::makeWritable() {
  Document& d = document();
  if (!d.damaged()) return;
  // Empty signature fields (placeholders of a form) lose nothing in a rewrite; a signature
  // value would, since it covers the file's bytes as they are.
  if (isSigned()) {
    throw LibraryError(kErrorFileCorrupt,
                       "The document is damaged and already holds signatures; repairing it would invalidate them");
  }
  // A repaired file cannot take an incremental update (its old offsets are wrong), so its
  // new revision starts from a clean rewrite. An encrypted document stays encrypted with the
  // same key and /ID (qpdf keeps its encryption when it writes).
  QPDFWriter writer(d.qpdf());
  writer.setOutputMemory();
  writer.write();
  std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
  std::vector<unsigned char> bytes(buffer->getBuffer(), buffer->getBuffer() + buffer->getSize());
  auto source = Source::fromData(std::move(bytes), d.source()->description());
  const std::string password = d.password();
  document_ = std::make_unique<Document>(source, password);
  if (document_->damaged()) throw LibraryError(kErrorFileCorrupt, "The document is damaged beyond repair");
  refreshExistingSignatures();
}

// Like the other queries below, this goes through withDocument so that damage found only now is
// repaired transparently.
unsigned Context::pageCount() {
  return withDocument([](Document& d) { return d.pageCount(); });
}

// Visible size in points divided by points per unit and rounded; if the unit is 2.8346 points, a
// width of 595.28 points gives 210.
void Context::pageSize(unsigned pageIndex, unsigned& width, unsigned& height) {
  const PageInfo page = withDocument([&](Document& d) { return d.page(pageIndex); });
  double w = 0, h = 0;
  visibleSize(page, w, h);
  const double ppu = pointsPerUnit(unit_);
  width = static_cast<unsigned>(std::lround(w / ppu));
  height = static_cast<unsigned>(std::lround(h / ppu));
}

int Context::pageRotation(unsigned pageIndex) {
  return withDocument([&](Document& d) { return d.page(pageIndex).rotate; });
}

// Changes are only recorded here; documentInfo and documentInfoExists read them before the file's
// /Info, and they are written when the document is saved.
void Context::setDocumentInfo(const std::string& key, const std::u16string& value) {
  document();
  if (key.empty()) throw LibraryError(kErrorInvalidParameter, "The document information key is empty");
  infoChanges_[key] = value;
}

bool Context::documentInfoExists(const std::string& key) {
  if (infoChanges_.count(key)) return true;
  return withDocument([&](Document& d) { return d.trailer().getKey("/Info").hasKey("/" + key); });
}

std::u16string Context::documentInfo(const std::string& key) {
  if (auto it = infoChanges_.find(key); it != infoChanges_.end()) return it->second;
  return withDocument([&](Document& d) -> std::u16string {
    QPDFObjectHandle value = d.trailer().getKey("/Info").getKey("/" + key);
    if (!value.isString()) {
      throw LibraryError(kErrorInvalidParameter, "The document information has no text '" + key + "'");
    }
    return utf16(value.getUTF8Value());
  });
}

// A loaded field counts as a signature only when its value is a dictionary; empty placeholder
// fields and fields created here are not counted.
bool Context::isSigned() {
  document();
  for (auto& s : existing_) {
    if (s.value.isDictionary()) return true;
  }
  return false;
}

// Existing fields plus created ones, in the order the indexes use.
unsigned Context::signatureCount() {
  document();
  return static_cast<unsigned>(existing_.size() + pending_.size());
}

// Maps a public index to pending_. With 3 existing and 2 created fields, index 4 gives
// pending_[1], index 5 gives 2 >= 2 and is out of range, and index 1 is refused as an earlier
// signature. The subtraction cannot wrap, because smaller indexes were refused first.
PendingSignature& Context::pending(unsigned index) {
  document();
  if (index < existing_.size()) {
    throw LibraryError(kErrorInvalidParameter, "Signature " + std::to_string(index) +
                                                   " was made before; only signatures created on this document "
                                                   "since it was loaded can be changed or signed");
  }
  if (index - existing_.size() >= pending_.size()) {
    throw LibraryError(kErrorInvalidIndex, "Signature index " + std::to_string(index) + " is out of range");
  }
  return pending_[index - existing_.size()];
}

void Context::checkIndex(unsigned index) {
  document();
  if (index >= existing_.size() + pending_.size()) {
    throw LibraryError(kErrorInvalidIndex, "Signature index " + std::to_string(index) + " is out of range");
  }
}

// Gives a null handle for created fields and for loaded fields without a value, so callers test
// isDictionary before reading keys.
QPDFObjectHandle Context::existingValue(unsigned index) {
  checkIndex(index);
  if (index < existing_.size() && existing_[index].value.isDictionary()) return existing_[index].value;
  return QPDFObjectHandle();
}

std::string Context::signatureNameUtf8(unsigned index) {
  checkIndex(index);
  if (index < existing_.size()) return existing_[index].fullName;
  return text::ansiToUtf8(pending(index).nameAnsi);
}

// Checks everything before any state is changed, so a refused field leaves pending_ as it was. The
// field's date is taken now, and its reserved size comes from setSignatureSize if that was called
// with a non-zero size, else from the signature options.
unsigned Context::createSignature(const std::string& nameAnsi, unsigned pageIndex, int x, int y, int width, int height,
                                  unsigned flags) {
  if (nameAnsi.empty()) throw LibraryError(kErrorInvalidParameter, "The signature field name is empty");
  const std::string nameUtf8 = text::ansiToUtf8(nameAnsi);
  // The check runs on the UTF-8 form, after conversion from the caller's 8-bit text.
  if (nameUtf8.find('.') != std::string::npos) {
    throw LibraryError(kErrorInvalidParameter,
                       "The signature field name '" + nameUtf8 +
                           "' contains a period, which separates the parts of a field's full name");
  }
  const Box area = signatureArea(x, y, width, height, pointsPerUnit(unit_));
  // Certification, the page index and name clashes with the document's own fields are checked on
  // the document; name clashes with fields created here are checked after it.
  withDocument([&](Document& d) {
    if (d.certifiedAgainstChanges()) {
      throw LibraryError(kErrorAccessDenied,
                         "The document is certified against changes (DocMDP permission 1); it cannot be signed again");
    }
    (void)d.page(pageIndex);
    for (const auto& existingName : d.fieldNames()) {
      if (existingName == nameUtf8) {
        throw LibraryError(kErrorInvalidParameter, "The document already has a form field named '" + nameUtf8 + "'");
      }
    }
    return 0;
  });
  for (const auto& p : pending_) {
    if (p.nameAnsi == nameAnsi) {
      throw LibraryError(kErrorInvalidParameter, "A signature field named '" + nameUtf8 + "' was already created");
    }
  }
  PendingSignature p;
  p.nameAnsi = nameAnsi;
  p.pageIndex = pageIndex;
  // A zero or negative width or height makes an invisible field, which still gets an index.
  p.visible = area.width() > 0 && area.height() > 0;
  p.x = area.llx;
  p.y = area.lly;
  p.width = area.width();
  p.height = area.height();
  p.annotationFlags = flags;
  p.reservedBytes =
      nextSignatureSize_ != 0 ? nextSignatureSize_ : signatureOptions_.reserveBytes(kDefaultSignatureSize);
  p.cades = signatureOptions_.cades();
  p.date = localWallClockNow();
  pending_.push_back(std::move(p));
  // The new field's public index, after all loaded and earlier created fields.
  return static_cast<unsigned>(existing_.size() + pending_.size() - 1);
}

bool Context::signatureHasData(unsigned index) {
  QPDFObjectHandle v = existingValue(index);
  return v.isDictionary() && v.getKey("/Contents").isString();
}

// /Contents is the reserved space with the value at its start and padding after it, so only the
// DER length is returned; a 260-byte value in 8192 reserved bytes gives 260 bytes.
std::vector<unsigned char> Context::signatureData(unsigned index) {
  QPDFObjectHandle v = existingValue(index);
  if (!v.isDictionary() || !v.getKey("/Contents").isString()) return {};
  const std::string bytes = v.getKey("/Contents").getStringValue();
  return std::vector<unsigned char>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(derLength(bytes)));
}

// A non-integer or negative entry makes the whole range invalid, rather than being skipped.
std::vector<std::uint64_t> Context::signatureRanges(unsigned index) {
  QPDFObjectHandle v = existingValue(index);
  std::vector<std::uint64_t> out;
  if (!v.isDictionary() || !v.getKey("/ByteRange").isArray()) return out;
  for (QPDFObjectHandle item : v.getKey("/ByteRange").aitems()) {
    if (!item.isInteger() || item.getIntValue() < 0)
      throw LibraryError(kErrorInvalidData, "The signature's byte range is not valid");
    out.push_back(static_cast<std::uint64_t>(item.getIntValue()));
  }
  return out;
}

void Context::setSignatureDate(unsigned index, std::int64_t date) { pending(index).date = date; }

// A created field returns the date taken in createSignature or set later; a loaded one must have a
// parsable /M, or this throws.
std::int64_t Context::signatureDate(unsigned index) {
  if (index >= existing_.size()) return pending(index).date;
  QPDFObjectHandle v = existingValue(index);
  std::int64_t seconds = 0;
  if (!v.isDictionary() || !v.getKey("/M").isString() || !parsePdfDate(v.getKey("/M").getStringValue(), seconds)) {
    throw LibraryError(kErrorInvalidData, "Signature " + std::to_string(index) + " has no valid date");
  }
  return seconds;
}

void Context::setSignatureReason(unsigned index, std::u16string reason) { pending(index).reason = std::move(reason); }
void Context::setSignatureLocation(unsigned index, std::u16string location) {
  pending(index).location = std::move(location);
}
void Context::setSignatureCreator(unsigned index, std::string creatorAnsi) {
  pending(index).creatorAnsi = std::move(creatorAnsi);
}

// Loaded fields without /Reason give empty text rather than an error, as do /Location and the
// creator below.
std::u16string Context::signatureReason(unsigned index) {
  if (index >= existing_.size()) return pending(index).reason;
  QPDFObjectHandle r = existingValue(index).getKey("/Reason");
  return r.isString() ? utf16(r.getUTF8Value()) : std::u16string();
}

std::u16string Context::signatureLocation(unsigned index) {
  if (index >= existing_.size()) return pending(index).location;
  QPDFObjectHandle r = existingValue(index).getKey("/Location");
  return r.isString() ? utf16(r.getUTF8Value()) : std::u16string();
}

// A name object's text starts with its slash, which is removed.
std::string Context::signatureCreatorUtf8(unsigned index) {
  if (index >= existing_.size()) return text::ansiToUtf8(pending(index).creatorAnsi);
  QPDFObjectHandle n = existingValue(index).getKey("/Prop_Build").getKey("/App").getKey("/Name");
  if (n.isName()) return n.getName().substr(1);
  if (n.isString()) return n.getUTF8Value();
  return {};
}

// Zero goes back to the default size. The size applies only to fields created after this call,
// since createSignature reads it when the field is made.
void Context::setSignatureSize(unsigned requestBytes) {
  if (requestBytes > kMaxSignatureSize) {
    throw LibraryError(kErrorInvalidParameter, "The requested signature size " + std::to_string(requestBytes) +
                                                   " is larger than " + std::to_string(kMaxSignatureSize) + " bytes");
  }
  nextSignatureSize_ = requestBytes;
}

namespace {

// The whole output held back, for the long-term updates to go on before it is written.
class StringSink : public OutputSink {
 public:
  // Collects everything written; commit does nothing, so the caller decides when the held bytes
  // reach the real sink.
  void write(const void* data, std::size_t len) override { bytes.append(static_cast<const char*>(data), len); }
  void commit() override {}
  std::string bytes;
};

}  // namespace

// Signature failures become a crypt failure so callers see only LibraryError.
void Context::appendLongTerm(std::string& bytes, bool allSignatures, bool documentTimestamp) {
  try {
    appendLongTermUpdates(bytes, signatureOptions_,
                          allSignatures ? SignaturesToValidate::All : SignaturesToValidate::Newest, documentTimestamp);
  } catch (const pades::SignatureError& e) {
    throw LibraryError(kErrorCryptFailure, e.what());
  }
}

// Copies the file as loaded, without fields created here or info changes, then appends validation
// data for every signature and a new document timestamp. The whole file is held in memory because
// that work needs the finished bytes.
void Context::saveWithArchiveTimestamp(OutputSink& sink) {
  Document& d = document();
  if (d.damaged()) {
    throw LibraryError(kErrorFileCorrupt,
                       "The document is damaged; an archive timestamp would not keep its signatures valid");
  }
  if (!isSigned()) throw LibraryError(kErrorInvalidData, "The document holds no signature to keep valid");
  if (signatureOptions_.tsa.url.empty()) {
    throw LibraryError(kErrorInvalidParameter, "An archive timestamp needs TSA_URL (the timestamp authority)");
  }
  const Source& source = *d.source();
  std::string bytes(static_cast<std::size_t>(source.size()), '\0');
  source.read(0, bytes.data(), bytes.size());
  appendLongTerm(bytes, true, true);
  sink.write(bytes.data(), bytes.size());
  sink.commit();
}

// Replaces any signer added before; the same applies to addSignerPem.
void Context::addSignerPfx(const unsigned char* data, std::size_t len, const char* password) {
  if (data == nullptr || len == 0) throw LibraryError(kErrorInvalidParameter, "No PFX data was given");
  signer_ = CmsSigner::fromPkcs12(data, len, password);
}

void Context::addSignerPem(const unsigned char* cert, std::size_t certLen, const unsigned char* key, std::size_t keyLen,
                           const char* password) {
  if (cert == nullptr || certLen == 0 || key == nullptr || keyLen == 0) {
    throw LibraryError(kErrorInvalidParameter, "No certificate or key data was given");
  }
  signer_ = CmsSigner::fromPem(cert, certLen, key, keyLen, password);
}

// When signing, the index must name a created field; its position in pending_ tells the update
// which placeholder gets the signature, e.g. index 4 with 3 existing fields is position 1.
SigningUpdate Context::buildUpdate(const SaveRequest& request) {
  std::optional<std::size_t> signing;
  if (request.mode != SignMode::None) {
    (void)pending(request.signatureIndex);
    signing = request.signatureIndex - existing_.size();
  }
  return buildSigningUpdate(document(), pending_, signing, infoChanges_);
}

// The repair runs first, so the size is measured against the rewritten source that save will also
// use. The update is built the same way as in save, so the total is the source size plus its
// bytes.
std::uint64_t Context::outputSize(const SaveRequest& request) {
  makeWritable();
  if (request.mode != SignMode::None && signatureOptions_.longTerm()) {
    // Validation data and timestamps are only known once fetched.
    throw LibraryError(kErrorNotSupported, std::string("A ") + profileName(signatureOptions_.profile) +
                                               " signature is saved to a file; its size is not known beforehand");
  }
  const SigningUpdate u = withDocument([&](Document&) { return buildUpdate(request); });
  return document().source()->size() + u.bytes.size();
}

// A value with the chain is tried first; only if it is larger than the reserved space is it made
// again without the chain, which keeps the signer's own certificate.
std::vector<unsigned char> Context::ownSignatureValue(const std::vector<unsigned char>& digest, unsigned signatureIndex,
                                                      const SignaturePlaceholder& placeholder) {
  const pades::SignatureOptions& options = signatureOptions_;
  const bool cadesValue = pending_[signatureIndex - existing_.size()].cades;
  auto signOnce = [&](bool withChain) {
    if (!cadesValue) return signer_->sign(digest, withChain);
    try {
      return signer_->signCades(digest, withChain, options);
    } catch (const pades::SignatureError& e) {
      throw LibraryError(kErrorCryptFailure, e.what());
    }
  };
  std::vector<unsigned char> value = signOnce(signer_->hasChain());
  // Without its chain the value may fit where it did not.
  if (value.size() > placeholder.reservedBytes() && signer_->hasChain()) value = signOnce(false);
  return value;
}

// The callback gets a buffer of the reserved size and len set to that size, and it must set len to
// the value's real length; checkFits then rejects anything larger than the space.
std::vector<unsigned char> Context::manualSignatureValue(const ManualSigning& manual,
                                                         const SignaturePlaceholder& placeholder) {
  std::vector<char> buffer(placeholder.reservedBytes(), '\0');
  unsigned len = placeholder.reservedBytes();
  try {
    manual.finish(buffer.data(), &len, manual.finishUserData);
  } catch (...) {
    throw CallbackAbort{std::current_exception()};
  }
  placeholder.checkFits(len);
  return std::vector<unsigned char>(buffer.begin(), buffer.begin() + len);
}

// Order matters: the byte range is filled in before any hashing, because its numbers lie inside
// the covered bytes. The original bytes are hashed before the update's covered parts, in file
// order, and the value is placed only once the digest is final.
void Context::save(OutputSink& finalSink, const SaveRequest& request) {
  makeWritable();
  // A long-term signature is kept back until its validation data has joined it: no half-made
  // file is ever committed.
  const bool longTerm = request.mode != SignMode::None && signatureOptions_.longTerm();
  StringSink heldBack;
  OutputSink& sink = longTerm ? static_cast<OutputSink&>(heldBack) : finalSink;
  // Both checks happen before the update is built, so a missing signer or callback leaves nothing
  // written.
  if (request.mode == SignMode::Own && !signer_) {
    throw LibraryError(kErrorInvalidState, "No signer was added for the signature (AddSignerPFX or AddSignerPEM)");
  }
  if (request.mode == SignMode::Manual && (request.manual.append == nullptr || request.manual.finish == nullptr)) {
    throw LibraryError(kErrorInvalidParameter, "The signing callbacks are missing");
  }
  SigningUpdate u = withDocument([&](Document&) { return buildUpdate(request); });
  const Source& source = *document().source();
  const std::uint64_t originalSize = source.size();

  // Own signing hashes here; otherwise the covered bytes go to the caller's append callback.
  std::unique_ptr<Sha256> digest;
  if (request.mode == SignMode::Own) digest = std::make_unique<Sha256>();
  auto cover = [&](const unsigned char* data, std::size_t len) {
    if (digest) {
      digest->update(data, len);
    } else {
      callAppend(request.manual, data, len);
    }
  };
  auto coverText = [&](std::string_view part) {
    cover(reinterpret_cast<const unsigned char*>(part.data()), part.size());
  };

  if (u.signature) u.signature->fillByteRange(u.bytes, originalSize);

  // The original bytes go to the output unchanged and, when signing, past the hash: straight
  // from the file's pages where it can be mapped, else through a buffer in pieces.
  auto passOn = [&](const unsigned char* data, std::size_t n) {
    sink.write(data, n);
    if (u.signature) cover(data, n);
  };
  // Mapping is used only when it covers exactly the size read before; pieces of at most 1 GiB keep
  // each length within unsigned, e.g. 2.5 GiB goes as 1, 1 and 0.5 GiB.
  if (const support::MappedFile mapped = source.map(); mapped && mapped.size() == originalSize) {
    for (std::size_t offset = 0; offset < mapped.size(); offset += kMappedPiece)
      passOn(mapped.data() + offset, std::min(kMappedPiece, mapped.size() - offset));
  } else {
    // At least one byte, so an empty source still gets a valid buffer; the loop then does not run.
    const support::FreshPages chunk(
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(originalSize, 1))));
    for (std::uint64_t offset = 0; offset < originalSize;) {
      const std::size_t n = source.readSome(offset, chunk.data(), chunk.size());
      // A read that returns nothing before the expected size means the source shrank during the
      // save.
      if (n == 0)
        throw LibraryError(kErrorReadFault, "'" + source.description() + "' changed while it was being saved");
      passOn(chunk.data(), n);
      offset += n;
    }
  }

  // The covered parts are the update's bytes before and after the /Contents placeholder, hashed in
  // that order.
  if (u.signature) {
    const SignaturePlaceholder& placeholder = *u.signature;
    coverText(placeholder.coveredBefore(u.bytes));
    coverText(placeholder.coveredAfter(u.bytes));
    const std::vector<unsigned char> value =
        digest ? ownSignatureValue(digest->final(), request.signatureIndex, placeholder)
               : manualSignatureValue(request.manual, placeholder);
    placeholder.fillContents(u.bytes, value);
  }
  sink.write(u.bytes.data(), u.bytes.size());
  // For long-term signatures the finished bytes get their validation data (and an archival
  // timestamp when the profile asks for one) before anything reaches the real sink.
  if (longTerm) {
    appendLongTerm(heldBack.bytes, false, signatureOptions_.archival());
    finalSink.write(heldBack.bytes.data(), heldBack.bytes.size());
  }
  finalSink.commit();
}

}  // namespace zuzudid::litepdf
