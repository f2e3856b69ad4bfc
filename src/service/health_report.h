#pragma once
// The running server's health, as GET /health reports it: the server listens, the certificate
// stores can be read, the PDF library is loaded, temp/ is writable — without any of these
// nothing is signed: "failing" — and the optional parts, the token modules loaded (and how many
// token certificates there are) and the audit file writable — without them the server still
// signs: "degraded". Each probe is cheap and changes nothing.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zuzudid::service {

struct HealthItem {
  std::string name;  // "listening", "machine store", ...
  bool ok = false;
  std::string detail;     // what is wrong, or what was found
  bool optional = false;  // the server signs without it: its failure degrades, never fails
};

struct HealthReport {
  std::vector<HealthItem> items;
  std::size_t tokenCertificates = 0;  // certificates with a key on a PKCS#11 token
  // What needs the administrator soon without stopping the service (certificates expired or
  // about to expire); the status stays "ok".
  std::vector<std::string> warnings;
  bool ok() const;  // every item holds
  // "ok"; "degraded" when only optional items fail; "failing" when a required one does.
  std::string status() const;
  // 200 for "ok" and "degraded" (the server signs), 503 for "failing".
  int httpStatus() const;
  // {"status":"ok"|"degraded"|"failing","listening":true,...,"token_certificates":N,
  //  "problems":[...],"warnings":[...]}
  std::string json() const;
};

struct HealthSources {
  std::function<bool()> listening;     // the signing port accepts connections
  std::filesystem::path machineStore;  // store folders (a missing one is an empty store)
  std::filesystem::path userStore;
  std::filesystem::path tempFolder;                    // temp/ of the modules folder
  std::string litePDFDirectory;                        // where the PDF library is loaded from
  bool tokens = true;                                  // token modules are configured (PKCS11_MODULES)
  std::function<std::vector<std::string>()> warnings;  // the report's warnings, when given
  // AUDIT_FILE (empty: none, and no item) and why its last entry did not reach it ("" when it did).
  std::filesystem::path auditFile;
  std::function<std::string()> auditProblem;
};

HealthReport checkHealth(const HealthSources& sources);

// Certificates of the current user's store whose key is on a PKCS#11 token (those of the tokens
// present and those seen since the start whose token was pulled out), and the modules that
// failed to load (one text each).
struct TokenCount {
  std::size_t certificates = 0;
  std::vector<std::string> moduleFailures;
  std::string error;  // the store could not be read
};
TokenCount countTokenCertificates();

}  // namespace zuzudid::service
