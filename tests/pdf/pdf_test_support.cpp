/*
 * Helpers that drive the PDF tests through external tools and the binding. run() pipes a shell
 * command through popen, and quote() keeps paths intact as single arguments. The verifier wrappers
 * parse pdfsig, mutool and qpdf output into counts, and pdfsig's byte ranges feed signatureDer,
 * cmsVerify and cmsCertificateCount, which cut the signed bytes and the embedded signature out of
 * the file and hand them to openssl. renderPage and darkRows turn a page into grey pixels and look
 * for ink in a given area. signWithPfx and signManually run the same binding call sequence, with
 * the library signer or with ManualSigner's callbacks.
 */
#include "pdf/pdf_test_support.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

namespace zuzudid::pdftest {

namespace fs = std::filesystem;

RunResult run(const std::string& commandLine) {
  RunResult r;
  // Appending 2>&1 folds stderr into the captured output. If popen fails, the result stays at
  // exitCode -1 with empty output.
  FILE* p = ::popen((commandLine + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  // A command killed by a signal, or one that did not exit normally, reports -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote, and reopens it: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

fs::path fixtures() {
  // The script runs once per process; if it fails, the exception leaves the static uninitialised,
  // so the next call tries again.
  static const fs::path dir = [] {
    const fs::path d = fs::path(ZUZUDID_TEST_WORK) / "pdf-fixtures";
    const RunResult r =
        run("python3 " + quote(std::string(ZUZUDID_TEST_DATA) + "/pdf/make_fixtures.py") + " " + quote(d.string()));
    if (r.exitCode != 0) throw std::runtime_error("fixtures could not be made: " + r.output);
    return d;
  }();
  return dir;
}

fs::path fixture(const std::string& name) { return fixtures() / name; }

void useRealLibrary() { pdf::setLitePDFDirectory(std::string(ZUZUDID_BIN_DIR) + "/"); }

int qpdfCheck(const fs::path& pdf) { return run("qpdf --check --password= " + quote(pdf.string())).exitCode; }

MutoolReport mutoolVerify(const fs::path& pdf) {
  MutoolReport report;
  report.output = run("mutool sign -v " + quote(pdf.string())).output;
  std::istringstream lines(report.output);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines are counted by their text, so a change in mutool's wording makes both counts drop to
    // zero.
    if (line.rfind("Verifying signature", 0) == 0) ++report.listed;
    if (line.find("The document is unchanged since signing.") != std::string::npos ||
        line.find("The signature is valid but there have been edits since signing.") != std::string::npos) {
      ++report.valid;
    }
  }
  return report;
}

PdfsigReport pdfsig(const fs::path& pdf) {
  PdfsigReport report;
  report.output = run("pdfsig -nocert " + quote(pdf.string())).output;
  std::istringstream lines(report.output);
  std::string line;
  // A line such as "Signed Ranges: [0 - 100], [8294 - 9000]" yields firstEnd 100, secondStart 8294
  // and secondEnd 9000.
  static const std::regex ranges(R"(Signed Ranges: \[0 - (\d+)\], \[(\d+) - (\d+)\])");
  while (std::getline(lines, line)) {
    if (line.rfind("Signature #", 0) == 0) ++report.listed;
    if (line.find("Signature is Valid.") != std::string::npos) ++report.valid;
    std::smatch m;
    if (std::regex_search(line, m, ranges)) {
      report.ranges.push_back({std::stoull(m[1].str()), std::stoull(m[2].str()), std::stoull(m[3].str())});
    }
  }
  return report;
}

namespace {

// The DER value of signed signature `index`: the hex string between its two byte ranges,
// decoded, with the zero padding cut off.
std::string signatureDer(const fs::path& pdf, unsigned index, const PdfsigReport& report) {
  if (index >= report.ranges.size()) throw std::runtime_error("no signature " + std::to_string(index));
  const std::string bytes = readFile(pdf);
  const auto& r = report.ranges[index];
  // Skips the '<' at firstEnd and the '>' just before secondStart. For example, 100 and 8294 take
  // 8192 hex digits starting at offset 101.
  const std::string hex = bytes.substr(r.firstEnd + 1, r.secondStart - r.firstEnd - 2);
  std::string der;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  // Reads the outer SEQUENCE length and drops the padding after it. For example, 30 82 05 A0 gives
  // a 4-byte header and a length of 0x05A0 = 1440, so der is cut to 1444 bytes; a header that
  // claims more than is present leaves der untouched.
  if (der.size() >= 4 && static_cast<unsigned char>(der[0]) == 0x30) {
    const auto b1 = static_cast<unsigned char>(der[1]);
    std::size_t len = b1;
    std::size_t header = 2;
    if (b1 & 0x80) {
      len = 0;
      header = 2 + (b1 & 0x7F);
      for (std::size_t i = 2; i < header; ++i) len = (len << 8) | static_cast<unsigned char>(der[i]);
    }
    if (header + len <= der.size()) der.resize(header + len);
  }
  return der;
}

}  // namespace

std::string cmsVerify(const fs::path& pdf, unsigned index, const fs::path& caFile) {
  const PdfsigReport report = pdfsig(pdf);
  if (index >= report.ranges.size()) return "no byte ranges for signature " + std::to_string(index);
  const std::string bytes = readFile(pdf);
  const auto& r = report.ranges[index];
  // The covered content is exactly the two signed ranges joined, without the hex gap.
  const std::string covered = bytes.substr(0, r.firstEnd) + bytes.substr(r.secondStart, r.secondEnd - r.secondStart);
  const fs::path dir = pdf.parent_path();
  // The scratch files sit beside the PDF and carry the index, so checks on different signatures do
  // not overwrite each other.
  const fs::path data = dir / (pdf.filename().string() + ".covered" + std::to_string(index));
  const fs::path sig = dir / (pdf.filename().string() + ".der" + std::to_string(index));
  writeFile(data, covered);
  writeFile(sig, signatureDer(pdf, index, report));
  const RunResult result =
      run("openssl cms -verify -binary -inform DER -in " + quote(sig.string()) + " -content " + quote(data.string()) +
          " -CAfile " + quote(caFile.string()) + " -purpose any -out /dev/null");
  return result.exitCode == 0 ? std::string() : result.output;
}

int cmsCertificateCount(const fs::path& pdf, unsigned index) {
  const fs::path sig = pdf.parent_path() / (pdf.filename().string() + ".certs" + std::to_string(index));
  writeFile(sig, signatureDer(pdf, index, pdfsig(pdf)));
  const RunResult r = run("openssl pkcs7 -inform DER -print_certs -noout -in " + quote(sig.string()));
  int count = 0;
  // Each certificate printed by openssl has one "subject=" line; ++pos moves past the current
  // match so it is not counted twice.
  for (std::size_t pos = 0; (pos = r.output.find("subject=", pos)) != std::string::npos; ++pos) ++count;
  return count;
}

bool isPrefix(const std::string& prefix, const std::string& whole) {
  // An empty prefix always matches.
  return whole.size() >= prefix.size() && std::memcmp(whole.data(), prefix.data(), prefix.size()) == 0;
}

Raster renderPage(const fs::path& pdf, unsigned page, int dpi) {
  // Because of -singlefile, pdftoppm writes prefix.pgm with no page suffix, which is the name read
  // back below.
  const fs::path prefix = pdf.parent_path() / (pdf.stem().string() + "-page" + std::to_string(page));
  const RunResult r =
      run("pdftoppm -gray -singlefile -opw '' -upw '' -r " + std::to_string(dpi) + " -f " + std::to_string(page) +
          " -l " + std::to_string(page) + " " + quote(pdf.string()) + " " + quote(prefix.string()));
  if (r.exitCode != 0) throw std::runtime_error("pdftoppm failed: " + r.output);
  const std::string pgm = readFile(prefix.string() + ".pgm");
  // "P5 <width> <height> <maxval>" and one blank, then one byte per pixel.
  std::istringstream header(pgm);
  std::string magic;
  Raster raster;
  int maxval = 0;
  header >> magic >> raster.width >> raster.height >> maxval;
  if (magic != "P5" || maxval != 255 || raster.width <= 0 || raster.height <= 0) {
    throw std::runtime_error("not an 8-bit PGM from pdftoppm");
  }
  // tellg sits just after maxval; the +1 skips the single whitespace byte before the pixel data.
  const auto start = static_cast<std::size_t>(header.tellg()) + 1;
  const auto size = static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height);
  if (pgm.size() < start + size) throw std::runtime_error("short PGM from pdftoppm");
  raster.pixels.assign(pgm.begin() + static_cast<std::ptrdiff_t>(start),
                       pgm.begin() + static_cast<std::ptrdiff_t>(start + size));
  raster.dpi = dpi;
  return raster;
}

DarkRows darkRows(const Raster& r, double x0, double y0, double x1, double y1) {
  // Converts points to pixels: at 144 dpi the scale is 2, so x0 = 10 pt becomes column 20. The
  // area is then clipped to the raster.
  const double scale = r.dpi / 72.0;
  const int left = std::max(0, static_cast<int>(x0 * scale));
  const int right = std::min(r.width, static_cast<int>(x1 * scale));
  const int top = std::max(0, static_cast<int>(y0 * scale));
  const int bottom = std::min(r.height, static_cast<int>(y1 * scale));
  DarkRows rows;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      if (r.at(x, y) >= 128) continue;
      if (rows.top < 0) rows.top = y;
      // Rows are scanned from the top, so bottom ends up as the last dark row and top as the
      // first.
      rows.bottom = y;
      ++rows.count;
    }
  }
  return rows;
}

void signWithPfx(const fs::path& in, const fs::path& out, const fs::path& pfx, const std::string& password,
                 const SignOptions& o) {
  pdf::TLitePDF doc;
  doc.LoadFromFile(in.string(), "", true, true);
  doc.SetSignatureSize(o.reserve);
  // The signature size is set before the signature field is created; reason and date are then set
  // on the index it returns, and the signer is added before saving with that index.
  const unsigned index = doc.CreateSignature(o.name, o.page, o.rect, 0);
  doc.SetSignatureReason(index, o.reason);
  doc.SetSignatureDate(index, o.date);
  const std::string blob = readFile(pfx);
  doc.AddSignerPFX(reinterpret_cast<const std::uint8_t*>(blob.data()), static_cast<unsigned>(blob.size()), password);
  doc.SaveToFileWithSign(out.string(), index);
  doc.Close();
}

void ManualSigner::append(const char* bytes, unsigned len, void* self) {
  auto* s = static_cast<ManualSigner*>(self);
  // Each call adds one more chunk of covered bytes; appendCalls records how many chunks the
  // binding delivered.
  s->collected.append(bytes, len);
  ++s->appendCalls;
}

void ManualSigner::finish(char* signature, unsigned* len, void* self) {
  auto* s = static_cast<ManualSigner*>(self);
  // On entry, *len is the space the binding offers, and it is saved for the tests to check.
  s->finishBufferSize = *len;
  BIO* keyBio = BIO_new_mem_buf(s->keyPem.data(), static_cast<int>(s->keyPem.size()));
  BIO* certBio = BIO_new_mem_buf(s->certPem.data(), static_cast<int>(s->certPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO* data = BIO_new_mem_buf(s->collected.data(), static_cast<int>(s->collected.size()));
  // The signature is detached, so the content is not embedded. CMS_BINARY signs the bytes exactly
  // as collected, without text conversion.
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, data, CMS_DETACHED | CMS_BINARY);
  unsigned char* der = nullptr;
  const int n = cms ? i2d_CMS_ContentInfo(cms, &der) : -1;
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  // The exception is thrown only after every OpenSSL object has been freed.
  if (n <= 0) throw std::runtime_error("test signer failed");
  // The DER is copied only if it fits, but *len is always set to its real size, so a caller with
  // too small a buffer learns how much it needs.
  if (static_cast<unsigned>(n) <= *len) std::memcpy(signature, der, static_cast<std::size_t>(n));
  *len = static_cast<unsigned>(n);
  OPENSSL_free(der);
}

void signManually(const fs::path& in, const fs::path& out, ManualSigner& signer, const SignOptions& o) {
  pdf::TLitePDF doc;
  doc.LoadFromFile(in.string(), "", true, true);
  doc.SetSignatureSize(o.reserve);
  const unsigned index = doc.CreateSignature(o.name, o.page, o.rect, 0);
  doc.SetSignatureReason(index, o.reason);
  doc.SetSignatureDate(index, o.date);
  // The same signer serves as user data for both callbacks, so finish signs what append collected.
  doc.SaveToFileWithSignManual(out.string(), index, &ManualSigner::append, &signer, &ManualSigner::finish, &signer);
  doc.Close();
}

}  // namespace zuzudid::pdftest
