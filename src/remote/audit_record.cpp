/*
 * Turns an AuditRecord into three forms: a compact JSON line, a one-line human message, and a list
 * of journal field name/value pairs whose MESSAGE is that message. Times are UTC, and durations
 * are in milliseconds with three decimals. Certificate lines depend on kind: PFX lines name the
 * file, store lines the store. Records for ValidarSenhaCertificado carry no document hashes or
 * sizes in either the JSON or the fields. splitPeer separates a peer text into address and port
 * for such records.
 */
#include "remote/audit_record.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace zuzudid::remote {
namespace {

// "2026-12-13T17:02:20.123Z"
std::string utcTime(std::chrono::system_clock::time_point t) {
  // Milliseconds since the epoch are split into whole seconds for strftime and a three-digit
  // fraction: 1500 ms gives second 1 and ".500Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(buffer) + fraction;
}

// "2026-12-08T23:59:59Z"
std::string utcSeconds(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

std::string milliseconds(std::chrono::microseconds d) {
  char buffer[32];
  // Converts microseconds to milliseconds with three decimals, so 1234567 gives "1234.567".
  std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(d.count()) / 1000.0);
  return buffer;
}

// A certificate line as the message and the journal field show it.
std::string describe(const AuditCertificate& c) {
  // PFX lines show the file, others the kind and store. Serial, CN and expiry are appended only
  // when known.
  std::string s = c.kind == "PFX" ? "PFX " + c.pfxFile : c.kind + " " + c.store;
  if (!c.serial.empty()) s += " serial " + c.serial;
  if (!c.commonName.empty()) s += " CN=" + c.commonName;
  if (c.notAfter != 0) s += " valid to " + utcSeconds(c.notAfter);
  return s;
}

}  // namespace

std::pair<std::string, unsigned> splitPeer(const std::string& peer) {
  std::string address;
  std::string port;
  // A leading bracket marks the form "[address]:port", whose address may itself contain colons.
  // Without "]:", the whole text is the address and the port is 0.
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find("]:");
    if (close == std::string::npos) return {peer, 0};
    address = peer.substr(1, close - 1);
    port = peer.substr(close + 2);
  } else {
    // Otherwise, the last colon separates the port: "host:443" gives "host" and 443. No colon
    // gives the whole text with port 0.
    const auto colon = peer.rfind(':');
    if (colon == std::string::npos) return {peer, 0};
    address = peer.substr(0, colon);
    port = peer.substr(colon + 1);
  }
  unsigned value = 0;
  for (char c : port) {
    // Any non-digit in the port returns the address with port 0; an empty port also yields 0.
    if (c < '0' || c > '9' || value > 65535) return {address, 0};
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return {address, value};
}

std::string auditJson(const AuditRecord& r) {
  // ordered_json keeps keys in insertion order, so the line lists fields in this sequence.
  nlohmann::ordered_json j;
  j["time"] = utcTime(r.time);
  j["method"] = r.method;
  j["client_address"] = r.clientAddress;
  j["client_port"] = r.clientPort;
  // Optional texts are left out of the JSON when empty, unlike client address and port, which are
  // always present.
  if (!r.door.empty()) j["door"] = r.door;
  if (!r.keyName.empty()) j["key_name"] = r.keyName;
  j["outcome"] = r.outcome;
  if (!r.cause.empty()) j["cause"] = r.cause;
  if (!r.errorClass.empty()) j["error_class"] = r.errorClass;
  // Microseconds become milliseconds as a JSON number, so 2500 µs becomes 2.5.
  j["duration_ms"] = static_cast<double>(r.duration.count()) / 1000.0;
  auto certificates = nlohmann::ordered_json::array();
  for (const AuditCertificate& c : r.facts.certificates) {
    nlohmann::ordered_json line;
    line["kind"] = c.kind;
    // PFX lines carry the file, and carry serial and CN only once known. Store lines always carry
    // store, serial and CN, even when empty.
    if (c.kind == "PFX") {
      line["pfx_file"] = c.pfxFile;
      // Known once the file has opened with its password.
      if (!c.serial.empty()) {
        line["serial"] = c.serial;
        line["subject_cn"] = c.commonName;
      }
    } else {
      line["store"] = c.store;
      line["serial"] = c.serial;
      line["subject_cn"] = c.commonName;
    }
    if (c.notAfter != 0) line["not_after"] = utcSeconds(c.notAfter);
    certificates.push_back(std::move(line));
  }
  j["certificates"] = std::move(certificates);
  // Password checks touch no document, so they carry no hashes or sizes.
  if (r.method != "ValidarSenhaCertificado") {
    j["sha256_before"] = r.facts.sha256Before;
    j["size_before"] = r.facts.sizeBefore;
    j["sha256_after"] = r.facts.sha256After;
    j["size_after"] = r.facts.sizeAfter;
  }
  // Client texts may not be valid UTF-8: such bytes are replaced, never a reason to lose the entry.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string auditMessage(const AuditRecord& r) {
  // Produces "<method> from <address> port <port>: <outcome> in 12.345 ms", then "; " before the
  // first certificate and ", " before each later one.
  std::string m = r.method + " from " + r.clientAddress + " port " + std::to_string(r.clientPort) + ": " + r.outcome +
                  " in " + milliseconds(r.duration) + " ms";
  for (std::size_t i = 0; i < r.facts.certificates.size(); ++i)
    m += (i == 0 ? "; " : ", ") + describe(r.facts.certificates[i]);
  // Document parts appear only when their hash is known, and after-values follow " -> ".
  if (!r.facts.sha256Before.empty())
    m += "; document " + std::to_string(r.facts.sizeBefore) + " bytes sha256 " + r.facts.sha256Before;
  if (!r.facts.sha256After.empty())
    m += " -> " + std::to_string(r.facts.sizeAfter) + " bytes sha256 " + r.facts.sha256After;
  return m;
}

std::vector<std::pair<std::string, std::string>> auditJournalFields(const AuditRecord& r) {
  std::vector<std::pair<std::string, std::string>> f;
  f.emplace_back("MESSAGE", auditMessage(r));
  f.emplace_back("MESSAGE_ID", kAuditMessageId);
  f.emplace_back("ZUZUDID_METHOD", r.method);
  f.emplace_back("ZUZUDID_CLIENT_ADDRESS", r.clientAddress);
  f.emplace_back("ZUZUDID_CLIENT_PORT", std::to_string(r.clientPort));
  f.emplace_back("ZUZUDID_OUTCOME", r.outcome);
  if (!r.door.empty()) f.emplace_back("ZUZUDID_DOOR", r.door);
  if (!r.keyName.empty()) f.emplace_back("ZUZUDID_KEY_NAME", r.keyName);
  if (!r.cause.empty()) f.emplace_back("ZUZUDID_CAUSE", r.cause);
  if (!r.errorClass.empty()) f.emplace_back("ZUZUDID_ERROR_CLASS", r.errorClass);
  f.emplace_back("ZUZUDID_DURATION_MS", milliseconds(r.duration));
  // Each certificate adds the same six fields, empty ones included, so the k-th value of each
  // ZUZUDID_CERT_ field belongs to the k-th certificate.
  for (const AuditCertificate& c : r.facts.certificates) {
    f.emplace_back("ZUZUDID_CERT_KIND", c.kind);
    f.emplace_back("ZUZUDID_CERT_STORE", c.store);
    f.emplace_back("ZUZUDID_CERT_SERIAL", c.serial);
    f.emplace_back("ZUZUDID_CERT_CN", c.commonName);
    f.emplace_back("ZUZUDID_CERT_PFX_FILE", c.pfxFile);
    f.emplace_back("ZUZUDID_CERT_NOT_AFTER", c.notAfter != 0 ? utcSeconds(c.notAfter) : "");
  }
  // Same exclusion as in auditJson; here the sizes are decimal text.
  if (r.method != "ValidarSenhaCertificado") {
    f.emplace_back("ZUZUDID_SHA256_BEFORE", r.facts.sha256Before);
    f.emplace_back("ZUZUDID_SIZE_BEFORE", std::to_string(r.facts.sizeBefore));
    f.emplace_back("ZUZUDID_SHA256_AFTER", r.facts.sha256After);
    f.emplace_back("ZUZUDID_SIZE_AFTER", std::to_string(r.facts.sizeAfter));
  }
  return f;
}

}  // namespace zuzudid::remote
