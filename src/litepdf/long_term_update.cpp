/*
 * Adds long-term validation data to a signed PDF as incremental updates. Each signature value is
 * read through its byte range and handed to a ValidationCollector. The collected data goes into a
 * new /DSS dictionary: its arrays keep earlier references and reuse streams with equal data, it
 * gets one /VRI entry per collected key, and the catalog is rewritten to point at it. A document
 * timestamp can then be appended over the result as a further signing update.
 */
#include "litepdf/long_term_update.h"

#include <qpdf/Buffer.hh>

#include <cstdio>
#include <map>
#include <vector>

#include "litepdf/cms_signer.h"
#include "litepdf/errors.h"
#include "litepdf/pdf_syntax.h"
#include "litepdf/signing_update.h"
#include "litepdf/update_writer.h"
#include "pades/tsa_client.h"

namespace zuzudid::litepdf {

namespace {

// A document timestamp token carries the authority's certificate and often its chain.
constexpr unsigned kDocumentTimestampReserve = 16384;

// Parses from a copy of the bytes, so later appends to the string do not touch it.
std::shared_ptr<Source> sourceOf(const std::string& bytes) {
  return Source::fromData(std::vector<unsigned char>(bytes.begin(), bytes.end()), "the signed document");
}

// The raw bytes of a signature's /Contents, as its byte range leaves them out: what a /VRI key
// is taken over.
struct SignatureValue {
  // The decoded signature bytes, one byte per pair of hex digits.
  std::string contents;
  // Offset just past the signature's covered bytes. A signature added by a later incremental
  // update ends further on, and this is what orders the signatures.
  std::uint64_t coveredEnd = 0;
};

// Accepts only a four-integer /ByteRange that starts at 0 and whose gap is a <hex> string inside
// the file. Example: [0 100 200 50] in a file of at least 250 bytes needs '<' at offset 100 and
// '>' at 199; offsets 101 to 198 are decoded, and coveredEnd is 250.
bool signatureValue(const std::string& bytes, QPDFObjectHandle value, SignatureValue& out) {
  QPDFObjectHandle range = value.getKey("/ByteRange");
  if (!range.isArray() || range.getArrayNItems() != 4) return false;
  long long r[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = range.getArrayItem(i);
    if (!item.isInteger() || item.getIntValue() < 0) return false;
    r[i] = item.getIntValue();
  }
  const auto size = static_cast<long long>(bytes.size());
  if (r[0] != 0 || r[1] + 2 > r[2] || r[2] + r[3] > size || bytes[r[1]] != '<' || bytes[r[2] - 1] != '>') return false;
  std::string hex = bytes.substr(static_cast<std::size_t>(r[1] + 1), static_cast<std::size_t>(r[2] - r[1] - 2));
  out.contents.clear();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
    out.contents.push_back(static_cast<char>(byte));
  }
  out.coveredEnd = static_cast<std::uint64_t>(r[2] + r[3]);
  return true;
}

// The values the validation data is for, newest last.
std::vector<SignatureValue> signaturesOf(Document& document, const std::string& bytes, SignaturesToValidate which) {
  std::vector<SignatureValue> all;
  for (SignatureFieldInfo& field : document.signatureFields()) {
    SignatureValue v;
    if (field.value.isDictionary() && signatureValue(bytes, field.value, v)) all.push_back(std::move(v));
  }
  if (all.empty()) throw LibraryError(kErrorInvalidData, "The document holds no signature to keep validation data for");
  // Sorting by coveredEnd puts the newest signature last; stable_sort keeps field order among
  // equal ends.
  std::stable_sort(all.begin(), all.end(),
                   [](const SignatureValue& a, const SignatureValue& b) { return a.coveredEnd < b.coveredEnd; });
  if (which == SignaturesToValidate::Newest) all.erase(all.begin(), all.end() - 1);
  return all;
}

std::string bytesOf(QPDFObjectHandle stream) {
  // qpdf_dl_all decodes every filter, so existing streams are compared by their decoded contents.
  std::shared_ptr<Buffer> data = stream.getStreamData(qpdf_dl_all);
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

// One of the /DSS arrays: the references it already holds, then new streams for what it lacks.
class DssArray {
 public:
  // Only indirect items are kept, and a missing or non-array entry gives an empty array. Streams
  // are indexed by their data so that add reuses them instead of writing duplicates.
  explicit DssArray(QPDFObjectHandle existing) {
    if (!existing.isArray()) return;
    for (QPDFObjectHandle item : existing.aitems()) {
      if (!item.isIndirect()) continue;
      items_ += refTo(item.getObjGen()) + " ";
      if (item.isStream()) byData_.emplace(bytesOf(item), refTo(item.getObjGen()));
    }
  }

  // Numbers the items of data not yet present; returns the reference of each, in order.
  std::vector<std::string> add(const std::vector<pades::Bytes>& data, int& next) {
    // Example with next 10 and data A, B, A, none present before: A gets object 10, B gets 11, the
    // second A reuses 10, and next ends at 12.
    std::vector<std::string> refs;
    for (const pades::Bytes& b : data) {
      const std::string bytes(b.begin(), b.end());
      auto [at, added] = byData_.emplace(bytes, "");
      if (added) {
        at->second = pdfRef(next, 0);
        items_ += at->second + " ";
        fresh_.emplace_back(next++, bytes);
      }
      refs.push_back(at->second);
    }
    return refs;
  }

  // Writes only the streams that add created, each through ObjectText with its own object number
  // and the document's cipher.
  void write(UpdateWriter& writer, const DocumentCipher& cipher) const {
    for (const auto& [number, data] : fresh_) {
      writer.addStream(number, 0, DictWriter(), ObjectText(cipher, number, 0).stream(data));
    }
  }

  bool empty() const { return items_.empty(); }
  std::string array() const { return "[" + items_ + "]"; }

 private:
  std::string items_;
  std::map<std::string, std::string> byData_;
  std::vector<std::pair<int, std::string>> fresh_;
};

std::string refsOf(const std::vector<std::string>& all, const std::vector<std::size_t>& picked) {
  std::string out = "[";
  for (const std::size_t i : picked) out += all[i] + " ";
  // Drops the trailing space; with nothing picked the result is [].
  if (out.size() > 1) out.pop_back();
  return out + "]";
}

// A field name for the next document timestamp that no field of the document has.
std::string timestampFieldName(Document& document) {
  const std::vector<std::string> names = document.fieldNames();
  // Counts up from 1 until it finds a name that no field uses.
  for (int n = 1;; ++n) {
    std::string name = "Carimbo de tempo " + std::to_string(n);
    if (std::find(names.begin(), names.end(), name) == names.end()) return name;
  }
}

void appendDocumentTimestamp(std::string& bytes, const pades::SignatureOptions& options) {
  Document document(sourceOf(bytes));
  PendingSignature p;
  p.nameAnsi = timestampFieldName(document);
  p.documentTimestamp = true;
  // The placeholder is at least 16384 bytes, or larger when the options ask for more.
  p.reservedBytes = std::max(kDocumentTimestampReserve, options.signatureSize);
  SigningUpdate u = buildSigningUpdate(document, {p}, 0, {});
  SignaturePlaceholder& placeholder = *u.signature;
  // The byte range is filled first, with offsets shifted by the existing length, because its
  // values lie inside the hashed bytes.
  placeholder.fillByteRange(u.bytes, bytes.size());
  Sha256 digest;
  // The digest covers the whole existing file, then the update apart from the placeholder's
  // contents.
  digest.update(bytes.data(), bytes.size());
  const std::string_view before = placeholder.coveredBefore(u.bytes);
  const std::string_view after = placeholder.coveredAfter(u.bytes);
  digest.update(before.data(), before.size());
  digest.update(after.data(), after.size());
  const std::vector<unsigned char> token = pades::requestTimestamp(options.tsa, digest.final());
  placeholder.fillContents(u.bytes, token);
  bytes += u.bytes;
}

}  // namespace

// New object numbers start from the document's next free number: streams first, then /VRI and
// /DSS, then a cross-reference stream only when the last section was one. A value of 0 selects a
// table.
std::string buildDssUpdate(Document& document, const pades::ValidationData& data) {
  const DocumentCipher& cipher = document.cipher();
  UpdateWriter writer = UpdateWriter::after(*document.source());
  QPDFObjectHandle root = document.root();
  QPDFObjectHandle oldDss = root.getKey("/DSS");
  const bool hadDss = oldDss.isDictionary();
  int next = document.nextObjectNumber();

  DssArray certs(hadDss ? oldDss.getKey("/Certs") : QPDFObjectHandle());
  DssArray ocsps(hadDss ? oldDss.getKey("/OCSPs") : QPDFObjectHandle());
  DssArray crls(hadDss ? oldDss.getKey("/CRLs") : QPDFObjectHandle());
  const std::vector<std::string> certRefs = certs.add(data.certificates, next);
  const std::vector<std::string> ocspRefs = ocsps.add(data.ocspResponses, next);
  const std::vector<std::string> crlRefs = crls.add(data.crls, next);
  const int vriNumber = next++;
  const int dssNumber = next++;
  const int xrefStream = document.lastXrefKind() == XrefKind::Stream ? next++ : 0;

  certs.write(writer, cipher);
  ocsps.write(writer, cipher);
  crls.write(writer, cipher);

  // Earlier entries stay, unless a signature's entry is made again.
  DictWriter vri;
  QPDFObjectHandle oldVri = hadDss ? oldDss.getKey("/VRI") : QPDFObjectHandle();
  // Existing /VRI entries are copied into the new dictionary, and an entry set below with the same
  // key replaces them.
  if (oldVri.isDictionary()) vri = DictWriter(oldVri, valuesOf(ObjectText(cipher, vriNumber, 0)));
  for (const pades::ValidationData::Entry& e : data.entries) {
    DictWriter entry;
    entry.set("Type", "/VRI");
    if (!e.certificates.empty()) entry.set("Cert", refsOf(certRefs, e.certificates));
    if (!e.ocspResponses.empty()) entry.set("OCSP", refsOf(ocspRefs, e.ocspResponses));
    if (!e.crls.empty()) entry.set("CRL", refsOf(crlRefs, e.crls));
    vri.set(e.key, entry.str());
  }
  writer.addObject(vriNumber, 0, vri.str());

  DictWriter dss;
  dss.set("Type", "/DSS");
  if (!certs.empty()) dss.set("Certs", certs.array());
  if (!ocsps.empty()) dss.set("OCSPs", ocsps.array());
  if (!crls.empty()) dss.set("CRLs", crls.array());
  dss.set("VRI", pdfRef(vriNumber, 0));
  writer.addObject(dssNumber, 0, dss.str());

  // The catalog is rewritten under its own object number and generation so that the update
  // replaces it, now pointing at the new /DSS.
  const QPDFObjGen rootOg = root.getObjGen();
  const ObjectText rootText(cipher, rootOg.getObj(), rootOg.getGen());
  DictWriter catalog(root, valuesOf(rootText));
  catalog.set("DSS", pdfRef(dssNumber, 0));
  writer.addObject(rootOg.getObj(), rootOg.getGen(), catalog.str());

  // Chains the update to the previous cross-reference section, with next as the size of the object
  // numbering.
  writer.finish(xrefStream != 0 ? XrefKind::Stream : XrefKind::Table, carriedOverTrailer(document),
                document.lastXrefOffset(), next, xrefStream);
  return std::move(writer.bytes());
}

void appendLongTermUpdates(std::string& bytes, const pades::SignatureOptions& options, SignaturesToValidate which,
                           bool documentTimestamp) {
  // The work is done on a copy, so an exception leaves bytes as they were.
  std::string result = bytes;
  {
    // The block ends this Document before the timestamp step, which parses the file again with the
    // /DSS update included.
    Document document(sourceOf(result));
    if (document.damaged()) {
      throw LibraryError(kErrorFileCorrupt, "The signed document is damaged; validation data cannot be added to it");
    }
    pades::ValidationCollector collector(options.revocation);
    for (const SignatureValue& v : signaturesOf(document, result, which)) collector.addSignature(v.contents);
    result += buildDssUpdate(document, collector.data());
  }
  if (documentTimestamp) appendDocumentTimestamp(result, options);
  bytes = std::move(result);
}

}  // namespace zuzudid::litepdf
