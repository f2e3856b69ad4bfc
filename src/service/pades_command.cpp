/*
 * Parses "pades extend IN OUT" and refuses an OUT equal to IN. It loads signature options from the
 * server's settings and requires a TSA URL, then forces the long-term archival profile. It then
 * loads IN with the PDF library and saves OUT with an archive timestamp. Library exceptions become
 * exit status 3, 4 or 1 through statusOf; settings or other errors give 1.
 */
#include "service/pades_command.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "pdf/litepdf_binding.h"
#include "pdf/signature_settings.h"
#include "remote/zuzudid_metodos.h"
#include "settings/settings.h"

namespace zuzudid::service {

namespace {

// The library's codes for a document that is no signed PDF, and for a signature service that
// failed (NTE_FAILURE).
constexpr unsigned kFileNotFound = 2;
constexpr unsigned kInvalidData = 13;
constexpr unsigned kReadFault = 30;
constexpr unsigned kFileCorrupt = 1392;
constexpr unsigned kCryptFailure = 0x80090020u;

// The four read or format codes give 3, the signature service failure gives 4, and any other code
// gives 1, as in the exit statuses the header declares.
int statusOf(unsigned code) {
  if (code == kFileNotFound || code == kInvalidData || code == kReadFault || code == kFileCorrupt) return 3;
  if (code == kCryptFailure) return 4;
  return 1;
}

}  // namespace

int runPadesCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Long-term PAdES signatures.", "zuzudid pades"};
  app.require_subcommand(1);
  CLI::App* extend = app.add_subcommand(
      "extend",
      "Adds fresh validation data and a new document timestamp to a signed PDF, keeping its signatures valid. "
      "Run it before the certificate of the document's last timestamp expires.");
  std::string input, output;
  extend->add_option("IN", input, "the signed PDF")->required();
  extend->add_option("OUT", output, "where the extended PDF goes (not IN)")->required();
  try {
    // With argv shifted by one, CLI11 takes argv[1] as the program name, so parsing starts at the
    // subcommand.
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error; a help request stays 0 and any other parse error
    // becomes 2.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  if (input == output) {
    err << "zuzudid pades extend: OUT must differ from IN; the signed original is kept as it is\n";
    return 2;
  }
  pades::SignatureOptions options;
  try {
    options = pdf::signatureOptionsFromSettings(currentSettings());
  } catch (const std::exception& e) {
    err << "zuzudid pades extend: " << e.what() << "\n";
    return 1;
  }
  if (options.tsa.url.empty()) {
    err << "zuzudid pades extend: TSA_URL is not set; a document timestamp needs a timestamp authority\n";
    return 1;
  }
  options.profile = SignatureProfile::PadesBaselineLta;
  try {
    // The library is the server's own, found where the server finds it.
    std::string modules = executableFolder().string();
    // "/opt/x" becomes "/opt/x/", and a folder text that already ends in a slash is kept as it is.
    if (modules.empty() || modules.back() != '/') modules += '/';
    pdf::setLitePDFDirectory(remote::litePDFDirectoryFor(modules));
    pdf::TLitePDF lpdf;
    lpdf.LoadFromFile(input, "", true, true);
    lpdf.SetSignatureOptions(options);
    lpdf.SaveToFileWithArchiveTimestamp(output);
    lpdf.Close();
  } catch (const pdf::TLitePDFException& e) {
    err << "zuzudid pades extend: " << input << ": " << e.what() << "\n";
    return statusOf(e.getCode());
  } catch (const std::exception& e) {
    err << "zuzudid pades extend: " << e.what() << "\n";
    return 1;
  }
  out << output << ": validation data and a document timestamp added\n";
  return 0;
}

int runPadesCommand(int argc, char** argv) { return runPadesCommand(argc, argv, std::cout, std::cerr); }

}  // namespace zuzudid::service
