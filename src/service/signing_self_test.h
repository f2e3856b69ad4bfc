#pragma once
// Signs a one-page test document the way a PFX line of AssinarPDF does — the PDF library loaded
// by the binding from the given folder, MPdfSigner with a PFX — using a throw-away RSA key and a
// self-signed certificate made in memory, then checks the result: one signature, whose PKCS#7
// verifies over the signed byte ranges with that certificate. Nothing is written to the
// modules folder: the documents go to a private scratch folder that is removed afterwards.
#include <filesystem>
#include <string>

namespace zuzudid::service {

struct SigningSelfTestResult {
  bool ok = false;
  std::string detail;  // what was done, or what failed
};

// litePDFDirectory: the folder the binding loads litePDF.so from (with a trailing "/").
// scratchParent: where the private scratch folder is made (the system's temporary folder by
// default).
SigningSelfTestResult signTestDocument(const std::string& litePDFDirectory,
                                       const std::filesystem::path& scratchParent = {});

}  // namespace zuzudid::service
