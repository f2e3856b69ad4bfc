#pragma once
// Shared helpers of the PDF tests: the generated fixtures, running the real verifiers
// (qpdf --check, pdfsig, openssl cms -verify) and signing through the binding.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/test_common.h"
#include "pdf/litepdf_binding.h"

namespace zuzudid::pdftest {

struct RunResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs a shell command line.
RunResult run(const std::string& commandLine);
std::string quote(const std::string& s);

using testcommon::readFile;
using testcommon::writeFile;

// The folder of the generated fixtures (made on first use).
std::filesystem::path fixtures();
std::filesystem::path fixture(const std::string& name);
// A fresh scratch folder for the running test (testcommon::scratchFolder).
inline std::filesystem::path scratch(const std::string& name) { return testcommon::scratchFolder(name); }
// Points the binding at the real library in the build's bin folder.
void useRealLibrary();

// qpdf --check exit code (0 = no errors or warnings); an encrypted document is opened with the
// empty password, as readers open it.
int qpdfCheck(const std::filesystem::path& pdf);
// MuPDF's verification (mutool sign -v): signatures whose digest it accepts, and those it lists.
struct MutoolReport {
  int valid = 0;
  int listed = 0;
  std::string output;
};
MutoolReport mutoolVerify(const std::filesystem::path& pdf);
// Number of signatures that pdfsig reports valid, and the number it lists.
struct PdfsigReport {
  int valid = 0;
  int listed = 0;
  struct Ranges {
    std::uint64_t firstEnd, secondStart, secondEnd;  // [0, firstEnd) and [secondStart, secondEnd)
  };
  std::vector<Ranges> ranges;  // per signed signature, in pdfsig's order
  std::string output;
};
PdfsigReport pdfsig(const std::filesystem::path& pdf);
// Verifies signature number `index` (0-based) with openssl cms -verify over its byte ranges,
// the certificate chain checked against caFile. Returns openssl's output on failure, "" on success.
std::string cmsVerify(const std::filesystem::path& pdf, unsigned index, const std::filesystem::path& caFile);
// How many certificates signature `index` carries.
int cmsCertificateCount(const std::filesystem::path& pdf, unsigned index);

bool isPrefix(const std::string& prefix, const std::string& whole);

// A page rendered by poppler (pdftoppm) in shades of grey, 0 black to 255 white.
struct Raster {
  int width = 0;
  int height = 0;
  int dpi = 0;
  std::vector<unsigned char> pixels;  // row by row, from the top
  // The grey value at x, y (pixels from the top-left corner).
  int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
// Renders page `page` (from 1); an encrypted document is opened with the empty password.
Raster renderPage(const std::filesystem::path& pdf, unsigned page, int dpi);
// The rows (from the top) of the topmost and bottommost dark pixels (below 128) inside the
// area given in points from the page's top-left corner; {-1, -1} when there is none. count
// receives the number of dark pixels.
struct DarkRows {
  int top = -1;
  int bottom = -1;
  int count = 0;
};
DarkRows darkRows(const Raster& r, double x0, double y0, double x1, double y1);

// The whole signing path with the library's own signer.
struct SignOptions {
  unsigned page = 0;
  pdf::TRect rect{};
  std::string name = "Contrato (1)";
  std::string reason = "Assinatura digital de documento da ZEQ - Varnoteca";
  unsigned reserve = 4096;
  double date = 45244.9259259259;  // 2023-11-14 22:13:20
};
void signWithPfx(const std::filesystem::path& in, const std::filesystem::path& out, const std::filesystem::path& pfx,
                 const std::string& password, const SignOptions& options = {});

// Manual signing: collects the covered bytes, then signs them with OpenSSL (PKCS#7,
// detached, SHA-256) using a PEM key and certificate, as a store signer would.
struct ManualSigner {
  std::string keyPem;
  std::string certPem;
  std::string collected;
  unsigned finishBufferSize = 0;
  int appendCalls = 0;
  static void append(const char* bytes, unsigned len, void* self);
  static void finish(char* signature, unsigned* len, void* self);
};
void signManually(const std::filesystem::path& in, const std::filesystem::path& out, ManualSigner& signer,
                  const SignOptions& options = {});

}  // namespace zuzudid::pdftest
