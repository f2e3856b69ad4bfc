/*
 * Builds small PDF files in memory. classicPdf appends each object body as "N 0 obj … endobj",
 * numbered from 1, and records the byte offset where each one starts. It then writes a
 * cross-reference table from those offsets and a trailer that points at object 1. onePageDocument
 * passes it a catalog, a page tree, a page, a content stream and a font, in that order, so the
 * page's "N 0 R" references match their positions.
 */
#include "service/test_document.h"

#include <cstdio>

namespace zuzudid::service {

std::string classicPdf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the "N 0 obj" header is appended, because a cross-reference entry
    // must point at the header's first byte.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the free entry that heads the table, so the count is objects.size() + 1; five
  // objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    // Each entry is 20 bytes: a ten-digit zero-padded offset, generation 00000, "n" and " \n". An
    // offset of 15 becomes "0000000015 00000 n ".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string onePageDocument() {
  const std::string content = "BT /F1 18 Tf 72 760 Td (ZuzuDID self-check) Tj ET";
  return classicPdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      // One object written over two lines.
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 5 0 R >> >> "  // NOLINT(bugprone-suspicious-missing-comma)
      "/Contents 4 0 R >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

}  // namespace zuzudid::service
