/*
 * checkHealth runs one probe per part, in a fixed order, and collects the results in a
 * HealthReport; the report then derives its status, HTTP code and JSON from those items. Required
 * items decide between ok and failing, items marked optional can only degrade the report, and
 * warnings never change the status. The token and audit probes run only when the sources ask for
 * them.
 */
#include "service/health_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "certificates/store/certstore.h"
#include "pdf/litepdf_binding.h"
#include "support/errors.h"

namespace zuzudid::service {
namespace {

namespace fs = std::filesystem;

HealthItem storeItem(const char* name, const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // A store folder that does not exist counts as healthy, but any other stat error fails the
    // item.
    if (errno == ENOENT) return {name, true, folder.string() + " does not exist yet: an empty store"};
    return {name, false, folder.string() + ": " + support::systemErrorText(errno)};
  }
  if (!S_ISDIR(st.st_mode)) return {name, false, folder.string() + " is not a folder"};
  // Listing a folder's certificates needs both read and search permission.
  if (::access(folder.c_str(), R_OK | X_OK) != 0)
    return {name, false, folder.string() + " cannot be read: " + support::systemErrorText(errno)};
  return {name, true, folder.string() + " is readable"};
}

HealthItem tempItem(const fs::path& folder) {
  const char* name = "temp folder";
  struct stat st {};
  // Unlike the stores, any stat failure fails this item: the folder must exist and allow new files
  // to be created in it.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return {name, false, folder.string() + " is missing (the server never creates it)"};
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    return {name, false, folder.string() + " is not writable: " + support::systemErrorText(errno)};
  return {name, true, folder.string() + " is writable"};
}

HealthItem pdfItem(const std::string& directory) {
  const char* name = "PDF library";
  try {
    // Loads the library on its first use; it stays loaded for the process, so later probes
    // only make and free a context.
    pdf::TLitePDF probe;
    probe.GetUnit();
    return {name, true, directory + pdf::kLitePDFLibraryName + " is loaded"};
  } catch (const std::exception& e) {
    return {name, false, e.what()};
  }
}

// The audit file can take an entry: it, or its folder when it is not there yet, is writable,
// and the last entry reached it.
HealthItem auditItem(const fs::path& file, const std::function<std::string()>& lastProblem) {
  const char* name = "audit file";
  // The audit item is optional, so its failure only degrades the report.
  HealthItem item{name, true, file.string() + " is writable", true};
  // A problem with the last entry takes precedence; only without one is the file itself probed.
  std::string why = lastProblem ? lastProblem() : "";
  if (why.empty()) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path counts as not a regular file.
    const bool exists = ::lstat(file.c_str(), &st) == 0;
    // A file not yet created is judged by whether its folder can take a new one.
    const fs::path probe = exists ? file : file.parent_path();
    if (exists && !S_ISREG(st.st_mode))
      why = file.string() + " is not a regular file";
    else if (::access(probe.c_str(), W_OK) != 0)
      why = probe.string() + " is not writable: " + support::systemErrorText(errno);
  }
  if (!why.empty()) item = {name, false, why + " (the entries still reach the system log)", true};
  return item;
}

// The JSON key of an item.
const char* jsonKey(const std::string& item) {
  if (item == "listening") return "listening";
  if (item == "audit file") return "audit_file_writable";
  if (item == "machine store" || item == "user store") return "stores_readable";
  if (item == "PDF library") return "pdf_library_loaded";
  if (item == "temp folder") return "temp_writable";
  // Every name not listed above, including "token modules", maps here.
  return "token_modules_loaded";
}

}  // namespace

TokenCount countTokenCertificates() {
  TokenCount count;
  try {
    const auto store = certstore::CertificateStore::open(certstore::StoreLocation::CurrentUser);
    for (const auto& certificate : store.certificates())
      if (certificate->keyKind() == certstore::KeyKind::Token) ++count.certificates;
    // Module failures are read only when the store opened; otherwise only error is set.
    count.moduleFailures = certstore::tokenModuleFailures();
  } catch (const std::exception& e) {
    count.error = e.what();
  }
  return count;
}

bool HealthReport::ok() const {
  for (const HealthItem& item : items)
    if (!item.ok) return false;
  return true;
}

std::string HealthReport::status() const {
  bool degraded = false;
  for (const HealthItem& item : items) {
    if (item.ok) continue;
    // The first required failure decides at once; optional failures only tell degraded from ok.
    if (!item.optional) return "failing";
    degraded = true;
  }
  return degraded ? "degraded" : "ok";
}

int HealthReport::httpStatus() const { return status() == "failing" ? 503 : 200; }

std::string HealthReport::json() const {
  nlohmann::ordered_json j;
  j["status"] = status();
  for (const HealthItem& item : items) {
    const char* key = jsonKey(item.name);
    // Items that share a key are joined with AND: both store items land on stores_readable, which
    // is false if either one fails.
    j[key] = j.contains(key) ? j[key].get<bool>() && item.ok : item.ok;
  }
  j["token_certificates"] = tokenCertificates;
  auto problems = nlohmann::ordered_json::array();
  for (const HealthItem& item : items)
    if (!item.ok) problems.push_back(item.name + ": " + item.detail);
  j["problems"] = std::move(problems);
  j["warnings"] = warnings;
  // The replace handler substitutes any text that is not valid UTF-8, such as a file name in a
  // detail, instead of letting dump throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

HealthReport checkHealth(const HealthSources& sources) {
  HealthReport report;
  // With no listening callback the server counts as not listening, which is a required failure.
  const bool listening = sources.listening && sources.listening();
  report.items.push_back({"listening", listening, listening ? "accepting connections" : "not accepting connections"});
  report.items.push_back(storeItem("machine store", sources.machineStore));
  report.items.push_back(storeItem("user store", sources.userStore));
  report.items.push_back(pdfItem(sources.litePDFDirectory));
  report.items.push_back(tempItem(sources.tempFolder));
  if (sources.tokens) {
    const TokenCount tokens = countTokenCertificates();
    report.tokenCertificates = tokens.certificates;
    std::string why = tokens.error;
    // The store error and each module failure are joined with "; ", and the item holds only when
    // there is none of them.
    for (const std::string& failure : tokens.moduleFailures) why += (why.empty() ? "" : "; ") + failure;
    report.items.push_back({"token modules", why.empty(),
                            why.empty() ? std::to_string(tokens.certificates) + " token certificate(s)" : why, true});
  }
  if (!sources.auditFile.empty()) report.items.push_back(auditItem(sources.auditFile, sources.auditProblem));
  if (sources.warnings) report.warnings = sources.warnings();
  return report;
}

}  // namespace zuzudid::service
