// The incremental update writer on its own, over small documents written here by hand: one whose
// last cross-reference section is a table, one whose last section is a stream. The update must
// leave the original bytes untouched, point every new cross-reference entry at its object, chain
// to the old section with /Prev and give the right /Size; qpdf must accept the result. Then the
// signature placeholder: the byte ranges it states and the value it puts in.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "litepdf/errors.h"
#include "litepdf/pdf_syntax.h"
#include "litepdf/signature_placeholder.h"
#include "litepdf/update_writer.h"
#include "pdf/pdf_test_support.h"

namespace zuzudid::litepdf {
namespace {

namespace fs = std::filesystem;

// The three objects of a one-page document, in file order, from the PDF reference's minimal file.
const char* const kObjects[] = {
    "1 0 obj\n<</Type /Catalog /Pages 2 0 R>>\nendobj\n",
    "2 0 obj\n<</Type /Pages /Kids [3 0 R] /Count 1>>\nendobj\n",
    "3 0 obj\n<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources <<>>>>\nendobj\n",
};

// Holds a hand-built document and the offset of its last cross-reference section; each update test
// passes xrefOffset to finish and expects it back as /Prev.
struct Original {
  std::string bytes;
  std::uint64_t xrefOffset = 0;  // what startxref names
};

// Header and objects; offsets receives where each object starts.
std::string headerAndObjects(const char* version, std::vector<std::uint64_t>& offsets) {
  // The second line is a comment of four bytes above 127, the usual marker that the file holds
  // binary data.
  std::string pdf = std::string("%PDF-") + version + "\n%\xE2\xE3\xCF\xD3\n";
  for (const char* object : kObjects) {
    // The offset is taken before appending, so it is where the "N 0 obj" line begins; for example,
    // the first object sits at 15, after the 9-byte "%PDF-1.4\n" and the 6-byte marker line.
    offsets.push_back(pdf.size());
    pdf += object;
  }
  return pdf;
}

// Objects 1-3 and a classic cross-reference table with its trailer.
Original withXrefTable() {
  std::vector<std::uint64_t> offsets;
  Original o;
  o.bytes = headerAndObjects("1.4", offsets);
  // startxref must name the byte where "xref" begins, which is the document's length at this
  // point.
  o.xrefOffset = o.bytes.size();
  // The subsection "0 4" covers objects 0 to 3; object 0 heads the free list with generation
  // 65535, and every entry is exactly 20 bytes including its " \n" ending.
  o.bytes += "xref\n0 4\n0000000000 65535 f \n";
  for (const std::uint64_t offset : offsets) {
    // Each formatted entry is 20 characters plus the terminating NUL, so 24 bytes is enough;
    // %010llu zero-pads, so offset 15 becomes "0000000015 00000 n \n".
    char line[24];
    std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(offset));
    o.bytes += line;
  }
  // /Size 4 is one more than the highest object number, 3.
  o.bytes += "trailer\n<</Size 4 /Root 1 0 R>>\nstartxref\n" + std::to_string(o.xrefOffset) + "\n%%EOF\n";
  return o;
}

// Objects 1-3 and object 4, an uncompressed cross-reference stream (W [1 2 1]) listing 0-4.
Original withXrefStream() {
  std::vector<std::uint64_t> offsets;
  Original o;
  o.bytes = headerAndObjects("1.5", offsets);
  o.xrefOffset = o.bytes.size();
  // The stream's own offset is added so that it lists itself as object 4, making five entries for
  // objects 0 to 4.
  offsets.push_back(o.xrefOffset);
  std::string data = std::string("\x00\x00\x00\xFF", 4);  // object 0: free, generation 255
  for (const std::uint64_t offset : offsets) {
    // Each in-use entry is type 1, then a two-byte big-endian offset, then generation 0, matching
    // W [1 2 1]; offsets in these small documents stay far below 65536.
    data += '\x01';
    data += static_cast<char>((offset >> 8) & 0xFF);
    data += static_cast<char>(offset & 0xFF);
    data += '\x00';
  }
  // With no filter, /Length is just the entry bytes, 5 entries × 4 = 20; the "\n" before endstream
  // is not counted.
  o.bytes += "4 0 obj\n<</Type /XRef /Size 5 /W [1 2 1] /Root 1 0 R /Length " + std::to_string(data.size()) +
             ">>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(o.xrefOffset) + "\n%%EOF\n";
  return o;
}

std::uint64_t lastStartxref(const std::string& pdf) {
  // rfind picks the last startxref, which after an update is the newest section rather than the
  // original one.
  const auto at = pdf.rfind("startxref");
  EXPECT_NE(at, std::string::npos);
  // stoull skips the newline after the 9-character keyword and stops at the next newline.
  return std::stoull(pdf.substr(at + 9));
}

// The integer after /key in dictionary text, or -1.
long long intEntry(std::string_view dict, const std::string& key) {
  // The trailing space in "/Size " stops a longer key that begins the same way from matching; a
  // missing key gives -1.
  const auto at = dict.find("/" + key + " ");
  if (at == std::string_view::npos) return -1;
  // stoll reads at most 20 characters and stops at the first non-digit, so "/Prev 543>>" yields
  // 543.
  return std::stoll(std::string(dict.substr(at + key.size() + 2, 20)));
}

// The numbers of the array after /key.
std::vector<long long> arrayEntry(std::string_view dict, const std::string& key) {
  std::vector<long long> out;
  const auto at = dict.find("/" + key + " [");
  if (at == std::string_view::npos) return out;
  // The items run from just after "[" to the first "]" after the key; for "/Index [3 1 5 2]" this
  // is "3 1 5 2".
  std::string items(dict.substr(at + key.size() + 3, dict.find(']', at) - (at + key.size() + 3)));
  std::size_t pos = 0;
  while (pos < items.size()) {
    std::size_t used = 0;
    // used reports how many characters stoll consumed, so each pass takes one number and moves
    // past it.
    out.push_back(std::stoll(items.substr(pos), &used));
    pos += used;
    while (pos < items.size() && items[pos] == ' ') ++pos;
  }
  return out;
}

// In-use entries of the section at offset: object number -> offset. trailer receives the
// trailer dictionary (the stream's dictionary for a stream).
std::map<int, std::uint64_t> tableEntries(const std::string& pdf, std::uint64_t offset, std::string& trailer) {
  std::map<int, std::uint64_t> entries;
  // The section must begin with the keyword; a stream section at this offset fails here.
  EXPECT_EQ(pdf.compare(offset, 5, "xref\n"), 0) << "startxref must name the table";
  std::size_t pos = offset + 5;
  // Subsection headers "first count" repeat until the trailer keyword; each is followed by count
  // fixed-width entries.
  while (pdf.compare(pos, 7, "trailer") != 0) {
    const std::size_t lineEnd = pdf.find('\n', pos);
    int first = 0, count = 0;
    EXPECT_EQ(std::sscanf(pdf.substr(pos, lineEnd - pos).c_str(), "%d %d", &first, &count), 2);
    pos = lineEnd + 1;
    for (int i = 0; i < count; ++i, pos += 20) {
      const std::string line = pdf.substr(pos, 20);
      EXPECT_TRUE(line.substr(18) == " \n" || line.substr(18) == "\r\n") << "entries are 20 bytes";
      // Only in-use entries ('n' in column 17) are kept, keyed by first + i; free entries are
      // skipped.
      if (line[17] == 'n') entries[first + i] = std::stoull(line.substr(0, 10));
    }
  }
  // The trailer text runs to the first ">>\n" and includes the closing ">>".
  trailer = pdf.substr(pos, pdf.find(">>\n", pos) + 2 - pos);
  return entries;
}

std::map<int, std::uint64_t> streamEntries(const std::string& pdf, std::uint64_t offset, std::string& dict) {
  std::map<int, std::uint64_t> entries;
  // The dictionary runs from the first "<<" after the object header to the ">>" just before
  // "\nstream\n".
  const std::size_t dictStart = pdf.find("<<", offset);
  const std::size_t streamKeyword = pdf.find(">>\nstream\n", dictStart);
  dict = pdf.substr(dictStart, streamKeyword + 2 - dictStart);
  EXPECT_NE(dict.find("/Type /XRef"), std::string::npos);
  const std::vector<long long> w = arrayEntry(dict, "W");
  EXPECT_EQ(w.size(), 3u);
  std::vector<long long> index = arrayEntry(dict, "Index");
  // Without /Index, one run from 0 to /Size is assumed, as the original stream from withXrefStream
  // has.
  if (index.empty()) index = {0, intEntry(dict, "Size")};
  // The data starts right after "stream\n" (10 characters past the match) and is /Length bytes
  // long.
  const std::string data = pdf.substr(streamKeyword + 10, static_cast<std::size_t>(intEntry(dict, "Length")));
  std::size_t pos = 0;
  auto field = [&](long long width) {
    std::uint64_t v = 0;
    // Fields are big-endian across width bytes; data.at throws if the entries would run past
    // /Length.
    for (long long i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(data.at(pos++));
    return v;
  };
  for (std::size_t run = 0; run + 1 < index.size(); run += 2) {
    for (long long i = 0; i < index[run + 1]; ++i) {
      // A zero width for the first field means type 1 by default, so no byte is read for it.
      const std::uint64_t type = w[0] == 0 ? 1 : field(w[0]);
      const std::uint64_t second = field(w[1]);
      (void)field(w[2]);
      // Only type 1 entries, which carry byte offsets, are kept; for /Index [3 1 5 2] the keys are
      // 3, 5 and 6.
      if (type == 1) entries[static_cast<int>(index[run] + i)] = second;
    }
  }
  EXPECT_EQ(pos, data.size()) << "the stream holds exactly the entries /Index lists";
  return entries;
}

void expectObjectsAt(const std::string& pdf, const std::map<int, std::uint64_t>& entries) {
  for (const auto& [number, offset] : entries) {
    const std::string header = std::to_string(number) + " 0 obj";
    // ASSERT here returns only from this helper, so one entry past the end does not stop the other
    // checks.
    ASSERT_LT(offset, pdf.size()) << number;
    // Every entry must land on "N 0 obj", with generation 0 assumed.
    EXPECT_EQ(pdf.compare(offset, header.size(), header), 0)
        << "entry of object " << number << " points at " << pdf.substr(offset, 12);
  }
}

void expectQpdfAccepts(const std::string& pdf, const std::string& name) {
  const fs::path file = pdftest::scratch("update-writer-" + name) / "updated.pdf";
  pdftest::writeFile(file, pdf);
  // qpdf --check exits with 0 only when it finds neither errors nor warnings, so a warning also
  // fails the test.
  const pdftest::RunResult check = pdftest::run("qpdf --check " + pdftest::quote(file.string()));
  EXPECT_EQ(check.exitCode, 0) << check.output;
}

// The page again with an annotation, and the annotation itself.
void addAnnotatedPage(UpdateWriter& w, int annotation) {
  // The annotation's /P points back at page 3, and the new page 3 lists the annotation in /Annots,
  // so both objects must be rewritten.
  w.addObject(annotation, 0, "<</Type /Annot /Subtype /Square /Rect [10 10 50 50] /P 3 0 R>>");
  w.addObject(
      3, 0,
      "<</Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources <<>> /Annots [" + pdfRef(annotation, 0) + "]>>");
}

DictWriter trailerWithRoot() {
  DictWriter trailer;
  // Only /Root is set here; /Prev and /Size come from finish's arguments, as the tests read them
  // back from the written trailer.
  trailer.set("Root", "1 0 R");
  return trailer;
}

TEST(UpdateWriter, AppendsToADocumentWithAnXrefTable) {
  const Original original = withXrefTable();
  // The writer is given the original's length and last byte so that its offsets are absolute and
  // it can decide whether to start with a newline.
  UpdateWriter w(original.bytes.size(), original.bytes.back());
  addAnnotatedPage(w, 4);
  // Size 5 covers objects 0 to 4; the last argument is the cross-reference stream's object number
  // in the stream test and is 0 here.
  w.finish(XrefKind::Table, trailerWithRoot(), original.xrefOffset, 5, 0);
  const std::string out = original.bytes + w.bytes();

  EXPECT_EQ(out.compare(0, original.bytes.size(), original.bytes), 0) << "the original bytes are a prefix";
  std::string trailer;
  const auto entries = tableEntries(out, lastStartxref(out), trailer);
  // An update lists only what it rewrites, so objects 1 and 2 are absent.
  EXPECT_EQ(entries.size(), 2u) << "only the written objects are listed";
  EXPECT_TRUE(entries.count(3) && entries.count(4));
  expectObjectsAt(out, entries);
  // Every new entry lies past the original bytes, so none points into the old file.
  for (const auto& [number, offset] : entries) EXPECT_GE(offset, original.bytes.size()) << number;
  EXPECT_EQ(intEntry(trailer, "Prev"), static_cast<long long>(original.xrefOffset));
  EXPECT_EQ(intEntry(trailer, "Size"), 5);
  EXPECT_NE(trailer.find("/Root 1 0 R"), std::string::npos);
  expectQpdfAccepts(out, "table");
}

TEST(UpdateWriter, AppendsToADocumentWithAnXrefStream) {
  const Original original = withXrefStream();
  UpdateWriter w(original.bytes.size(), original.bytes.back());
  addAnnotatedPage(w, 5);
  // Object 6 is the new cross-reference stream, so /Size is 7 to cover objects 0 to 6.
  w.finish(XrefKind::Stream, trailerWithRoot(), original.xrefOffset, 7, 6);
  const std::string out = original.bytes + w.bytes();

  EXPECT_EQ(out.compare(0, original.bytes.size(), original.bytes), 0) << "the original bytes are a prefix";
  std::string dict;
  const std::uint64_t xref = lastStartxref(out);
  EXPECT_EQ(out.compare(xref, 7, "6 0 obj"), 0) << "startxref names the new stream";
  const auto entries = streamEntries(out, xref, dict);
  EXPECT_EQ(entries.size(), 3u) << "the written objects and the stream itself";
  EXPECT_TRUE(entries.count(3) && entries.count(5) && entries.count(6));
  expectObjectsAt(out, entries);
  // The stream's own entry must equal the offset startxref names.
  EXPECT_EQ(entries.at(6), xref);
  // Two runs: object 3 alone, then objects 5 and 6, skipping 4, the old cross-reference stream,
  // which is unchanged.
  EXPECT_EQ(arrayEntry(dict, "Index"), (std::vector<long long>{3, 1, 5, 2}));
  EXPECT_EQ(intEntry(dict, "Prev"), static_cast<long long>(original.xrefOffset));
  EXPECT_EQ(intEntry(dict, "Size"), 7);
  EXPECT_NE(dict.find("/Root 1 0 R"), std::string::npos);
  expectQpdfAccepts(out, "stream");
}

TEST(UpdateWriter, StartsOnALineOfItsOwn) {
  std::string original = withXrefTable().bytes;
  // The original now ends in "%%EOF", with 'F' as its last byte.
  original.pop_back();  // "%%EOF" without its end of line
  UpdateWriter w(original.size(), original.back());
  w.addObject(4, 0, "null");
  // rfind(…, 0) is a starts-with check: after a byte that is not a newline, the update opens with
  // "\n".
  EXPECT_EQ(w.bytes().rfind("\n4 0 obj\n", 0), 0u);
  // This writer is told the previous byte is already a newline, so nothing is prepended.
  UpdateWriter after(original.size() + 1, '\n');
  after.addObject(4, 0, "null");
  EXPECT_EQ(after.bytes().rfind("4 0 obj\n", 0), 0u);
}

// A signature object in an update of the table document, with its value filled in as at save.
struct SignedUpdate {
  Original original;
  std::string update;
  // 16 bytes of room become 32 hex digits in /Contents.
  SignaturePlaceholder placeholder{16};
};

SignedUpdate signedUpdate() {
  SignedUpdate s;
  s.original = withXrefTable();
  UpdateWriter w(s.original.bytes.size(), s.original.bytes.back());
  DictWriter sig;
  sig.set("Type", "/Sig");
  sig.set("Filter", "/Adobe.PPKLite");
  sig.set("SubFilter", "/adbe.pkcs7.detached");
  // The signature takes object 4, the next free number after 0 to 3, so /Size 5 follows.
  w.addSignature(4, 0, sig, s.placeholder);
  w.finish(XrefKind::Table, trailerWithRoot(), s.original.xrefOffset, 5, 0);
  s.update = w.bytes();
  return s;
}

TEST(SignaturePlaceholder, ByteRangeCoversAllButTheValueAndKeepsEveryOffset) {
  SignedUpdate s = signedUpdate();
  const std::string before = s.update;
  // The original's size is passed so that the stated ranges are positions in the whole file, not
  // just in the update.
  s.placeholder.fillByteRange(s.update, s.original.bytes.size());
  // Five bytes become ten hex digits; the other 22 of the 32 stay '0'.
  s.placeholder.fillContents(s.update, {0x30, 0x03, 0x02, 0x01, 0xAB});
  // Both fills overwrite placeholder bytes in place; a change in length would shift every later
  // cross-reference offset.
  ASSERT_EQ(s.update.size(), before.size()) << "filling in moves nothing";
  const std::string out = s.original.bytes + s.update;

  const auto at = out.find("/ByteRange [");
  ASSERT_NE(at, std::string::npos);
  const std::vector<long long> range = arrayEntry(out.substr(at), "ByteRange");
  ASSERT_EQ(range.size(), 4u);
  EXPECT_EQ(range[0], 0);
  // The first range ends where the /Contents string's '<' begins, the original's length plus the
  // placeholder's start within the update.
  EXPECT_EQ(range[1], static_cast<long long>(s.original.bytes.size() + s.placeholder.contentsStart()));
  EXPECT_EQ(range[2] + range[3], static_cast<long long>(out.size())) << "the second range runs to the end";
  // The uncovered gap lies between the end of the first range and the start of the second: '<', 32
  // hex digits and '>', 34 bytes.
  const std::string gap = out.substr(static_cast<std::size_t>(range[1]), static_cast<std::size_t>(range[2] - range[1]));
  EXPECT_EQ(gap, "<30030201AB" + std::string(2 * 16 - 10, '0') + ">") << "the gap is exactly the /Contents string";
  // coveredBefore and coveredAfter give only the update's covered parts; together they are the
  // update with [contentsStart, contentsEnd) removed.
  EXPECT_EQ(std::string(s.placeholder.coveredBefore(s.update)) + std::string(s.placeholder.coveredAfter(s.update)),
            s.update.substr(0, s.placeholder.contentsStart()) + s.update.substr(s.placeholder.contentsEnd()));

  std::string trailer;
  const auto entries = tableEntries(out, lastStartxref(out), trailer);
  expectObjectsAt(out, entries);
  expectQpdfAccepts(out, "signature");
}

TEST(SignaturePlaceholder, RefusesAValueThatIsEmptyOrDoesNotFit) {
  SignedUpdate s = signedUpdate();
  const std::string before = s.update;
  struct Case {
    std::size_t size;
    unsigned code;
  } cases[] = {{0, kErrorInvalidData}, {17, kErrorInsufficientBuffer}};
  for (const Case& c : cases) {
    try {
      // The same update text is reused for both cases, so each refusal must leave it exactly as it
      // was.
      s.placeholder.fillContents(s.update, std::vector<unsigned char>(c.size, 0x55));
      ADD_FAILURE() << c.size << " bytes were accepted";
    } catch (const LibraryError& e) {
      EXPECT_EQ(e.code(), c.code) << c.size;
    }
    EXPECT_EQ(s.update, before) << "a refused value writes nothing";
  }
  // Exactly 16 bytes fill all 32 hex digits, leaving no '0' padding.
  s.placeholder.fillContents(s.update, std::vector<unsigned char>(16, 0xFF));
  EXPECT_NE(s.update.find("<" + std::string(32, 'F') + ">"), std::string::npos) << "a value may fill the room";
}

}  // namespace
}  // namespace zuzudid::litepdf
