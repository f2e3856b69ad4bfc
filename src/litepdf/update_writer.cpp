/*
 * Builds the bytes of one incremental update in memory and records each object's absolute offset
 * when it is begun, so that finish() can index exactly the objects added. An offset is base_ (the
 * size of the existing document) plus the bytes written so far. Objects may be added in any order
 * through addObject, addStream or addSignature. finish() must come last, because it appends the
 * cross-reference section, the trailer, startxref and %%EOF. The free helpers write values and a
 * carried-over trailer for the updates that use this writer.
 */
#include "litepdf/update_writer.h"

#include <cstdio>
#include <vector>

#include "litepdf/errors.h"

namespace zuzudid::litepdf {

UpdateWriter::UpdateWriter(std::uint64_t baseOffset, char lastByte) : base_(baseOffset) {
  // Without this newline, "num gen obj" would run on from the old last line. absolute() counts
  // this byte, so the first object's offset already includes it.
  if (lastByte != '\n' && lastByte != '\r') bytes_ += '\n';
}

void UpdateWriter::beginObject(int num, int gen) {
  // The offset is taken before the header is written, so it points at the first digit of "num gen
  // obj". If the same number is added again, only the later offset is kept.
  offsets_[num] = {absolute(), gen};
  bytes_ += std::to_string(num) + " " + std::to_string(gen) + " obj\n";
}

void UpdateWriter::addObject(int num, int gen, const std::string& body) {
  beginObject(num, gen);
  bytes_ += body;
  bytes_ += "\nendobj\n";
}

void UpdateWriter::addStream(int num, int gen, DictWriter dict, const std::string& data) {
  // /Length counts only data. The newline added before "endstream" is not counted: 10 bytes of
  // data give /Length 10.
  dict.set("Length", std::to_string(data.size()));
  addObject(num, gen, dict.str() + "\nstream\n" + data + "\nendstream");
}

void UpdateWriter::addSignature(int num, int gen, const DictWriter& dict, SignaturePlaceholder& placeholder) {
  beginObject(num, gen);
  // The dictionary is left open here because ">>" is appended only after the placeholder's
  // entries. The placeholder writes straight into bytes_, so it can note where /ByteRange and
  // /Contents sit in this buffer.
  bytes_ += dict.open();
  placeholder.writeEntries(bytes_);
  bytes_ += ">>\nendobj\n";
}

namespace {

// Runs of consecutive object numbers: (first, count).
std::vector<std::pair<int, int>> runsOf(const std::map<int, std::pair<std::uint64_t, int>>& offsets) {
  // std::map iterates in ascending order, so consecutive numbers merge into one run: objects
  // {3,4,5,9} give (3,3) and (9,1).
  std::vector<std::pair<int, int>> runs;
  for (const auto& [num, entry] : offsets) {
    (void)entry;
    if (!runs.empty() && runs.back().first + runs.back().second == num) {
      ++runs.back().second;
    } else {
      runs.emplace_back(num, 1);
    }
  }
  return runs;
}

}  // namespace

std::string UpdateWriter::xrefStreamData(int& offsetWidth) const {
  // The offset width is the fewest bytes that hold the largest offset, from 1 to 8. For 70000:
  // 70000>>8 is nonzero, 70000>>16 is nonzero, 70000>>24 is 0, so the width is 3.
  std::uint64_t largest = 0;
  for (const auto& [num, entry] : offsets_) largest = std::max(largest, entry.first);
  offsetWidth = 1;
  while (offsetWidth < 8 && (largest >> (8 * offsetWidth)) != 0) ++offsetWidth;
  std::string data;
  for (const auto& [num, entry] : offsets_) {
    // Each entry is type 1 (in use), then the offset big-endian in offsetWidth bytes, then the
    // generation in two bytes. This matches the /W [1 width 2] that finish writes.
    data += static_cast<char>(1);
    for (int i = offsetWidth - 1; i >= 0; --i) data += static_cast<char>((entry.first >> (8 * i)) & 0xFF);
    data += static_cast<char>((entry.second >> 8) & 0xFF);
    data += static_cast<char>(entry.second & 0xFF);
  }
  return data;
}

void UpdateWriter::finish(XrefKind kind, DictWriter trailer, std::uint64_t prev, int size, int xrefStreamNumber) {
  // These values replace any carried-over /Size or /Prev.
  trailer.set("Size", std::to_string(size));
  trailer.set("Prev", std::to_string(prev));
  if (kind == XrefKind::Table) {
    const std::uint64_t xrefOffset = absolute();
    // The table always starts with subsection "0 1" holding the head of the free list. Every
    // entry, this one included, is 20 bytes and ends in CR LF.
    bytes_ += "xref\n0 1\n0000000000 65535 f\r\n";
    for (const auto& [first, count] : runsOf(offsets_)) {
      // Object 0 would clash with the free-list head that has just been written.
      if (first == 0) throw std::logic_error("object 0 cannot be written");
      bytes_ += std::to_string(first) + " " + std::to_string(count) + "\n";
      for (int num = first; num < first + count; ++num) {
        char line[32];
        const auto& entry = offsets_.at(num);
        // The offset is padded to 10 digits and the generation to 5, for example "0000001234 00000
        // n\r\n", which makes each entry 20 bytes.
        std::snprintf(line, sizeof line, "%010llu %05d n\r\n", static_cast<unsigned long long>(entry.first),
                      entry.second);
        bytes_ += line;
      }
    }
    // startxref gives the offset of the "xref" keyword, captured before the table was written.
    bytes_ += "trailer\n" + trailer.str() + "\nstartxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
    return;
  }
  // The stream lists itself, so its own offset must be known before the data is made.
  const std::uint64_t xrefOffset = absolute();
  // Nothing is appended between here and the stream's "obj" header, so xrefOffset is exactly where
  // that header will start.
  offsets_[xrefStreamNumber] = {xrefOffset, 0};
  int width = 0;
  const std::string data = xrefStreamData(width);
  std::string index = "[";
  for (const auto& [first, count] : runsOf(offsets_))
    index += std::to_string(first) + " " + std::to_string(count) + " ";
  // This turns the trailing space into the closing bracket. The list of runs is never empty at
  // this point, because the stream's own number has just been added.
  index.back() = ']';
  trailer.set("Type", "/XRef");
  trailer.set("W", "[1 " + std::to_string(width) + " 2]");
  trailer.set("Index", index);
  // The data is written unfiltered, so /Length is its raw size.
  trailer.set("Length", std::to_string(data.size()));
  bytes_ +=
      std::to_string(xrefStreamNumber) + " 0 obj\n" + trailer.str() + "\nstream\n" + data + "\nendstream\nendobj\n";
  bytes_ += "startxref\n" + std::to_string(xrefOffset) + "\n%%EOF\n";
}

UpdateWriter UpdateWriter::after(const Source& source) {
  char lastByte = '\n';
  // Only the last byte is needed. An empty source keeps '\n', so no newline is added before the
  // first object.
  if (source.size() > 0) source.read(source.size() - 1, &lastByte, 1);
  return UpdateWriter(source.size(), lastByte);
}

std::string refTo(QPDFObjGen og) { return pdfRef(og.getObj(), og.getGen()); }

std::string arrayWith(QPDFObjectHandle existing, const std::string& extraItems, const ObjectText& text) {
  std::string out = "[";
  if (existing.isArray()) {
    for (const QPDFObjectHandle& item : existing.aitems()) {
      out += text.value(item);
      out += ' ';
    }
  }
  out += extraItems;
  out += "]";
  return out;
}

DictWriter::ValueText valuesOf(const ObjectText& text) {
  // The lambda captures text by reference, so the ObjectText must outlive the returned function.
  return [&text](const QPDFObjectHandle& v) { return text.value(v); };
}

DictWriter carriedOverTrailer(Document& document) {
  DictWriter trailer(document.trailer());
  // These keys described the previous cross-reference section or its stream. /Size and /Prev are
  // set again by finish, and a /Type /XRef carried into a table trailer would be out of place.
  for (const char* key : {"Size", "Prev", "XRefStm", "Type", "W", "Index", "Length", "Filter", "DecodeParms", "F",
                          "FFilter", "FDecodeParms", "DL"}) {
    trailer.remove(key);
  }
  return trailer;
}

}  // namespace zuzudid::litepdf
