/*
 * Builds the server's Settings from three layers. Defaults come first, derived from the modules
 * folder and the user's data home; then keys from zuzudid.conf; then ZUZUDID_-prefixed environment
 * variables. Each key is validated and applied by its entry in one key table, and every bad value
 * ends in a SettingsError that names where it came from. After all sources are read, checks across
 * keys run, and a named signature policy fills in its identifier, digest and address. Every loaded
 * object is kept for the life of the process: an atomic pointer marks the one in force, and a
 * thread-local pin lets a thread keep one object across reloads.
 */
#include "settings/settings.h"

#include "settings/signature_policies.h"
#include "text/text.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#ifndef ZUZUDID_P11KIT_PROXY
#error "ZUZUDID_P11KIT_PROXY (the p11-kit proxy module's path) comes from the build"
#endif

namespace zuzudid {
namespace {

namespace fs = std::filesystem;
using GetEnv = std::function<std::optional<std::string>(const std::string&)>;

// Binary multipliers shared by parseSize and the size defaults; 512 * kMiB is 536870912 bytes.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// White space as the C library counts it.
std::string trim(std::string_view s) { return text::trim(s, " \t\r\n\f\v"); }

// Splits at every sep and trims each part. Empty parts are kept: "a::b" split on ':' gives "a",
// "", "b", and an empty input gives one empty part. Callers decide whether an empty part is an
// error (PKCS11_MODULES, PFX_FOLDERS) or is skipped (ALLOWED_NETWORKS, PATH_MAP).
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    // When no separator is left, npos as the length takes the rest of the string, which becomes
    // the last part.
    parts.push_back(trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Where a value came from, for messages: "zuzudid.conf" or "ZUZUDID_PORT".
struct Source {
  // key is the file key or the full environment variable name, so messages point at exactly what
  // the user wrote.
  std::string where;  // "zuzudid.conf" or "environment"
  std::string key;
  std::string value;
  // Copied from the key's table entry; when set, the value is left out of failure messages.
  bool secret = false;

  [[noreturn]] void fail(const std::string& what) const {
    std::string msg = where + ": " + key + ": ";
    if (secret) {
      msg += what + " (value not shown)";
    } else {
      msg += "'" + value + "' " + what;
    }
    throw SettingsError(msg);
  }
};

// The whole text must be decimal digits within [min, max]. from_chars rejects signs and leading
// spaces, and an overflowing number such as "99999999999999999999" reports result_out_of_range
// instead of wrapping, so it fails too.
std::uint64_t parseUnsigned(const Source& src, std::string_view text, std::uint64_t min, std::uint64_t max,
                            const std::string& what) {
  std::uint64_t v = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || v < min || v > max) src.fail(what);
  return v;
}

// "1048576", "512K", "512 MiB", "1g": bytes, with binary K/M/G multipliers.
std::uint64_t parseSize(const Source& src) {
  const std::string& t = src.value;
  // The leading digits are the number, and the rest, trimmed and upper-cased, is the unit: "512
  // MiB" splits into "512" and "MIB".
  std::size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  const char* what = "is not a size (bytes, or a number followed by K, M or G)";
  if (digits == 0) src.fail(what);
  const std::string suffix = text::asciiUpper(trim(std::string_view(t).substr(digits)));
  std::uint64_t unit = 1;
  if (suffix.empty() || suffix == "B") {
    unit = 1;
  } else if (suffix == "K" || suffix == "KB" || suffix == "KIB") {
    unit = kKiB;
  } else if (suffix == "M" || suffix == "MB" || suffix == "MIB") {
    unit = kMiB;
  } else if (suffix == "G" || suffix == "GB" || suffix == "GIB") {
    unit = kGiB;
  } else {
    src.fail(what);
  }
  // Zero is refused here, after the unit check, so "0K" fails with the "at least 1 byte" message.
  const std::uint64_t n = parseUnsigned(src, std::string_view(t).substr(0, digits), 1,
                                        std::numeric_limits<std::uint64_t>::max(), "must be a size of at least 1 byte");
  // Checked before multiplying so the product cannot wrap. With unit kGiB, any n above 17179869183
  // fails.
  if (n > std::numeric_limits<std::uint64_t>::max() / unit) src.fail("is too large");
  return n * unit;
}

// "yes"/"no", "true"/"false", "on"/"off", "1"/"0" (case ignored).
bool parseSwitch(const Source& src) {
  // Only the eight listed words are accepted, after trimming and lower-casing. fail never returns,
  // so the function needs no final return.
  const std::string v = text::asciiLower(trim(src.value));
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  src.fail("is not yes or no");
}

// A folder given in the settings: relative folders count from the modules folder; the result
// ends with "/".
fs::path parseFolder(const Source& src, const fs::path& modulesFolder) {
  // Relative values are joined to the modules folder, and lexically_normal folds "." and ".."
  // without touching the file system.
  fs::path p(src.value);
  if (p.is_relative()) p = modulesFolder / p;
  p = p.lexically_normal();
  // Appending an empty element adds the trailing separator, so "certs" under "/opt/z/" becomes
  // "/opt/z/certs/". A path that already ends in "/" has no filename and is left alone.
  if (p.has_filename()) p /= "";
  return p;
}

// Accepts only literal IPv4 or IPv6 addresses, never host names. The 16-byte buffer holds either
// family and is otherwise unused.
bool isIpAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Settings::load takes the environment lookup as a parameter; this version reads the process
// environment and returns nullopt for unset variables.
std::optional<std::string> realGetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// $XDG_DATA_HOME (only an absolute one counts), else $HOME/.local/share, else the home folder
// of the effective user from the password database.
fs::path userDataHome(const GetEnv& getEnv) {
  // A relative or empty XDG_DATA_HOME is ignored, and the lookup falls through to HOME.
  if (auto xdg = getEnv("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg);
  }
  if (auto home = getEnv("HOME"); home && !home->empty()) return fs::path(*home) / ".local/share";
  // sysconf returns -1 when there is no fixed limit, and 16384 bytes is used then. A failed or
  // unusable password-database lookup ends in the empty path below.
  long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(bufSize > 0 ? static_cast<std::size_t>(bufSize) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] == '/') {
    return fs::path(result->pw_dir) / ".local/share";
  }
  // An empty path tells defaultsWith to keep the user store under the modules folder.
  return {};
}

// Settings::load starts from this object, so a key found in neither the file nor the environment
// keeps the value set here. Fields not assigned here keep whatever Settings itself initializes
// them to.
Settings defaultsWith(const fs::path& modulesFolder, const GetEnv& getEnv) {
  Settings s;
  s.passwordKey = std::string(kDefaultPasswordKey);
  // The proxy path is fixed at build time; the #error above stops compilation without it.
  s.pkcs11Modules = {ZUZUDID_P11KIT_PROXY};
  s.machineStore = (modulesFolder / "certstore/LocalMachine/").lexically_normal();
  s.revocationCacheFolder = (modulesFolder / "revocation-cache/").lexically_normal();
  const fs::path dataHome = userDataHome(getEnv);
  // With HOME=/home/u and no XDG_DATA_HOME, the user store is
  // /home/u/.local/share/zuzudid/certstore/CurrentUser/.
  s.userStore = dataHome.empty() ? (modulesFolder / "certstore/CurrentUser/").lexically_normal()
                                 : (dataHome / "zuzudid/certstore/CurrentUser/").lexically_normal();
  // Loopback, the private IPv4 ranges, and IPv6 unique-local and link-local ranges.
  // ALLOWED_NETWORKS replaces this whole list rather than adding to it.
  for (const char* net :
       {"127.0.0.0/8", "::1/128", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7", "fe80::/10"}) {
    s.allowedNetworks.push_back(NetworkRange::parse(net));
  }
  s.maxEnvelopeBytes = 512 * kMiB;
  s.maxInflatedBytes = 1 * kGiB;
  s.maxPfxBytes = 1 * kMiB;
  s.maxConnections = 4096;
  s.maxBusyCalls = 64;
  s.maxConnectionsPerAddress = 256;
  s.handshakeTimeoutSeconds = 10;
  s.pfxFolders = {(modulesFolder / "pfx/").lexically_normal()};
  s.shutdownGraceSeconds = 30;
  s.readTimeoutSeconds = 60;
  s.tempRetentionHours = 72;
  s.tempKeepMaxBytes = 1 * kGiB;
  s.port = 19541;
  s.listenAddress = "0.0.0.0";
  s.instanceName = "Global\\ZuzuDID";
  return s;
}

// Examples: "2.16.76" passes; "3.1" fails on its first arc; "1..2" fails at the second dot; "1.2."
// fails because no digit follows the last dot.
bool isDottedOid(const std::string& v) {
  // At least two arcs, digits only, the first 0, 1 or 2.
  if (v.size() < 3 || v[0] < '0' || v[0] > '2' || v[1] != '.') return false;
  bool digitBefore = false;
  for (char c : v) {
    if (c == '.') {
      if (!digitBefore) return false;
      digitBefore = false;
    } else if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else {
      return false;
    }
  }
  return digitBefore;
}

// "127.0.0.1:19542" or "[::1]:19542" into the address alone and the port.
void readListenAddress(const Source& src, std::string& host, std::uint16_t& port, const std::string& example) {
  // The last colon is taken so that the port is split off even after an IPv6 literal:
  // "[::1]:19542" splits just before 19542.
  const std::string& v = src.value;
  const auto colon = v.rfind(':');
  const std::string form = "is not address:port (for example " + example + " or [::1]:" + example.substr(10) + ")";
  if (colon == std::string::npos || colon == 0) src.fail(form);
  std::string h = v.substr(0, colon);
  // Brackets are stripped only as a pair. An unbracketed host that holds a colon is refused, so
  // "::1:19542" is not read as host "::1" with port 19542.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
    h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string::npos)
    src.fail(form);
  if (!isIpAddress(h)) src.fail(form);
  // The port is parsed before either output is written, and parseUnsigned throws before it
  // returns, so a failure changes neither host nor port.
  port = static_cast<std::uint16_t>(
      parseUnsigned(src, v.substr(colon + 1), 1, 65535, "does not end with a port number (1 to 65535)"));
  host = h;
}

// A file's path; relative ones count from the modules folder.
fs::path readFilePath(const Source& src, const fs::path& modulesFolder) {
  // Resolved like parseFolder, but a value ending in "/" is refused instead of being given a
  // trailing separator.
  fs::path p(src.value);
  if (p.is_relative()) p = modulesFolder / p;
  p = p.lexically_normal();
  if (!p.has_filename()) src.fail("names a folder, not a file");
  return p;
}

using Apply = void (*)(Settings&, const Source&, const fs::path& modulesFolder);

// key is the upper-case name used in the file and, with the ZUZUDID_ prefix, in the environment.
// apply validates the value, writes it into Settings, and reports bad input through Source::fail.
struct KeyRule {
  const char* key;
  bool secret;
  Apply apply;
};

// Every key the settings know, in the order README lists them.
const KeyRule kKeys[] = {
    {"PASSWORD_KEY", true,
     [](Settings& s, const Source& src, const fs::path&) {
       // The length is counted by text::utf16Length, not in bytes.
       if (text::utf16Length(src.value) != 7) src.fail("must be exactly 7 characters long");
       s.passwordKey = src.value;
     }},
    {"PKCS11_MODULES", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // A value replaces the default list completely. "none", in any case, leaves it empty.
       s.pkcs11Modules.clear();
       if (text::asciiLower(src.value) == "none") return;
       // An empty part, such as one from "a.so::b.so" or from a trailing colon, is an error rather
       // than being skipped.
       for (const auto& m : split(src.value, ':')) {
         if (m.empty()) src.fail("holds an empty module path (separate paths with \":\")");
         s.pkcs11Modules.push_back(m);
       }
     }},
    {"MACHINE_STORE", false,
     [](Settings& s, const Source& src, const fs::path& mods) { s.machineStore = parseFolder(src, mods); }},
    {"USER_STORE", false,
     [](Settings& s, const Source& src, const fs::path& mods) { s.userStore = parseFolder(src, mods); }},
    {"ALLOWED_NETWORKS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.allowedNetworks.clear();
       std::string list = src.value;
       for (char& c : list) {
         if (c == ' ' || c == '\t') c = ',';
       }
       for (const auto& item : split(list, ',')) {
         if (item.empty()) continue;
         try {
           // The std::invalid_argument from NetworkRange::parse becomes a SettingsError that names
           // the offending item.
           s.allowedNetworks.push_back(NetworkRange::parse(item));
         } catch (const std::invalid_argument& e) {
           src.fail("holds '" + item + "', which is not a network (" + e.what() + ")");
         }
       }
     }},
    {"PATH_MAP", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // "C:\Data=/srv/data" gives prefix "C:\Data" and folder "/srv/data". find takes the first
       // '=', so a folder may itself hold '='. Pairs keep their written order in pathMap.
       s.pathMap.clear();
       for (const auto& item : split(src.value, ';')) {
         if (item.empty()) continue;
         const auto eq = item.find('=');
         if (eq == std::string::npos) src.fail("holds '" + item + "', which is not a pair WINDOWS_PREFIX=FOLDER");
         std::string windowsPrefix = trim(std::string_view(item).substr(0, eq));
         std::string folder = trim(std::string_view(item).substr(eq + 1));
         if (windowsPrefix.empty()) src.fail("holds '" + item + "' with an empty Windows prefix");
         if (folder.empty() || folder.front() != '/') {
           src.fail("holds '" + item + "', whose folder is not an absolute path");
         }
         s.pathMap.emplace_back(std::move(windowsPrefix), std::move(folder));
       }
     }},
    {"PFX_FOLDERS", false,
     [](Settings& s, const Source& src, const fs::path& mods) {
       s.pfxFolders.clear();
       if (text::asciiLower(src.value) == "none") return;
       for (const auto& folder : split(src.value, ':')) {
         if (folder.empty()) src.fail("holds an empty folder (separate folders with \":\")");
         // Each part is resolved on its own through parseFolder, relative ones against the modules
         // folder, and each ends with "/".
         s.pfxFolders.push_back(parseFolder(Source{src.where, src.key, folder, src.secret}, mods));
       }
     }},
    {"MAX_ENVELOPE_BYTES", false,
     [](Settings& s, const Source& src, const fs::path&) { s.maxEnvelopeBytes = parseSize(src); }},
    {"MAX_INFLATED_BYTES", false,
     [](Settings& s, const Source& src, const fs::path&) { s.maxInflatedBytes = parseSize(src); }},
    {"MAX_PFX_BYTES", false, [](Settings& s, const Source& src, const fs::path&) { s.maxPfxBytes = parseSize(src); }},
    {"MAX_CONNECTIONS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // The upper bound keeps the value within unsigned before the cast.
       s.maxConnections =
           static_cast<unsigned>(parseUnsigned(src, src.value, 1, 1000000, "is not a number from 1 to 1000000"));
     }},
    {"MAX_BUSY_CALLS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.maxBusyCalls =
           static_cast<unsigned>(parseUnsigned(src, src.value, 1, 100000, "is not a number from 1 to 100000"));
     }},
    {"MAX_CONNECTIONS_PER_ADDRESS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.maxConnectionsPerAddress =
           static_cast<unsigned>(parseUnsigned(src, src.value, 1, 100000, "is not a number from 1 to 100000"));
     }},
    {"HANDSHAKE_TIMEOUT_SECONDS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.handshakeTimeoutSeconds =
           static_cast<unsigned>(parseUnsigned(src, src.value, 1, 3600, "is not a number of seconds from 1 to 3600"));
     }},
    {"SHUTDOWN_GRACE_SECONDS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.shutdownGraceSeconds =
           static_cast<unsigned>(parseUnsigned(src, src.value, 0, 3600, "is not a number of seconds from 0 to 3600"));
     }},
    {"READ_TIMEOUT_SECONDS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // 0 passes the parse so that it can get its own message explaining why it is refused.
       const auto seconds = parseUnsigned(src, src.value, 0, 86400, "is not a number of seconds from 1 to 86400");
       if (seconds == 0)
         src.fail(
             "is not allowed: a client that stops in the middle of a message would hold its connection "
             "forever (give a number of seconds from 1 to 86400)");
       s.readTimeoutSeconds = static_cast<unsigned>(seconds);
     }},
    {"TEMP_RETENTION_HOURS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.tempRetentionHours =
           static_cast<unsigned>(parseUnsigned(src, src.value, 0, 876000, "is not a number of hours from 0 to 876000"));
     }},
    {"TEMP_KEEP_MAX_BYTES", false,
     [](Settings& s, const Source& src, const fs::path&) { s.tempKeepMaxBytes = parseSize(src); }},
    {"PORT", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.port =
           static_cast<std::uint16_t>(parseUnsigned(src, src.value, 1, 65535, "is not a port number (1 to 65535)"));
     }},
    {"LISTEN_ADDRESS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // A bare literal only: "[::1]" with brackets, or any address with a port, fails.
       if (!isIpAddress(src.value)) src.fail("is not an IPv4 or IPv6 address");
       s.listenAddress = src.value;
     }},
    {"INSTANCE_NAME", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // An abstract socket name: at most 107 bytes, no NUL.
       if (src.value.size() > 107 || src.value.find('\0') != std::string::npos)
         src.fail("is not a name of 1 to 107 characters");
       // Load skips empty values, so this rule never sees an empty name.
       s.instanceName = src.value;
     }},
    {"VALIDATOR_UPDATE_URL", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // Downloaded executables are run: only a server whose certificate is checked will do.
       const std::string lower = text::asciiLower(src.value);
       constexpr std::size_t hostAt = 8;
       if (lower.rfind("https://", 0) != 0 || src.value.size() <= hostAt || src.value[hostAt] == '/') {
         src.fail("is not an https:// address");
       }
       s.validatorUpdateUrl = src.value;
     }},
    {"SIGNATURE_PROFILE", false,
     [](Settings& s, const Source& src, const fs::path&) {
       try {
         s.signatureProfile = parseSignatureProfile(src.value);
       } catch (const std::invalid_argument& e) {
         src.fail(e.what());
       }
     }},
    {"TSA_URL", false,
     [](Settings& s, const Source& src, const fs::path&) {
       const std::string lower = text::asciiLower(src.value);
       // hostAt is 8 for https, 7 for http and 0 for anything else; 0 marks the failure below.
       const std::size_t hostAt = lower.rfind("https://", 0) == 0 ? 8 : lower.rfind("http://", 0) == 0 ? 7 : 0;
       if (hostAt == 0 || src.value.size() <= hostAt || src.value[hostAt] == '/') {
         src.fail("is not an http:// or https:// address");
       }
       s.tsaUrl = src.value;
     }},
    {"TSA_TIMEOUT_SECONDS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.tsaTimeoutSeconds =
           static_cast<unsigned>(parseUnsigned(src, src.value, 1, 600, "is not a number of seconds from 1 to 600"));
     }},
    {"TSA_USER", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // Basic authentication sends "user:password": a colon in the name would split it wrongly.
       if (src.value.find(':') != std::string::npos) src.fail("holds ':', which a basic-authentication user cannot");
       s.tsaUser = src.value;
     }},
    {"TSA_PASSWORD_FILE", false,
     [](Settings& s, const Source& src, const fs::path& mods) {
       // An absolute value replaces mods under path's operator/, so both relative and absolute
       // paths work. Nothing checks that the result names a file.
       s.tsaPasswordFile = (mods / src.value).lexically_normal();
     }},
    {"TSA_CA_FILE", false,
     [](Settings& s, const Source& src, const fs::path& mods) { s.tsaCaFile = (mods / src.value).lexically_normal(); }},
    {"SIGNATURE_POLICY_OID", false,
     [](Settings& s, const Source& src, const fs::path&) {
       if (!isDottedOid(src.value)) src.fail("is not an object identifier in dotted form (2.16.76.1.7.1.11.1.1)");
       s.signaturePolicyOid = src.value;
     }},
    {"SIGNATURE_POLICY_DIGEST", false,
     [](Settings& s, const Source& src, const fs::path&) {
       const std::string& v = src.value;
       // Validated first, so each stoul below sees exactly two hex digits. "ab01…" becomes the
       // bytes 0xab, 0x01, …, 32 bytes in all.
       if (v.size() != 64 || v.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
         src.fail("is not a SHA-256 value (64 hexadecimal digits)");
       }
       s.signaturePolicyDigest.clear();
       for (std::size_t i = 0; i < v.size(); i += 2) {
         s.signaturePolicyDigest.push_back(static_cast<std::uint8_t>(std::stoul(v.substr(i, 2), nullptr, 16)));
       }
     }},
    {"SIGNATURE_POLICY", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // Only the name is checked and stored here, lower-cased. applyNamedPolicy acts on it after
       // every source is read, because it depends on SIGNATURE_PROFILE and on the three explicit
       // policy keys.
       if (findSignaturePolicy(src.value) == nullptr) {
         src.fail("is not one of " + signaturePolicyNames());
       }
       s.signaturePolicyName = text::asciiLower(src.value);
     }},
    {"SIGNATURE_POLICY_URI", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // Written into every signature as an IA5String: printable ASCII of an http(s) address only.
       const std::string lower = text::asciiLower(src.value);
       const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
       // The bounds exclude space, control characters and anything outside ASCII.
       const bool printable =
           std::all_of(src.value.begin(), src.value.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
       if (!web || !printable) src.fail("is not an http:// or https:// address");
       s.signaturePolicyUri = src.value;
     }},
    {"SIGNATURE_SIZE", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.signatureSize = static_cast<unsigned>(
           parseUnsigned(src, src.value, 1024, 1048576, "is not a number of bytes from 1024 to 1048576"));
     }},
    {"REVOCATION_TIMEOUT_SECONDS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       s.revocationTimeoutSeconds =
           static_cast<unsigned>(parseUnsigned(src, src.value, 1, 600, "is not a number of seconds from 1 to 600"));
     }},
    {"REVOCATION_CACHE_FOLDER", false,
     [](Settings& s, const Source& src, const fs::path& mods) {
       // As for TSA_PASSWORD_FILE: an absolute value stands as given, and no trailing "/" is
       // added.
       s.revocationCacheFolder = (mods / src.value).lexically_normal();
     }},
    {"SIGN_WITH_EXPIRED_CERTIFICATES", false,
     [](Settings& s, const Source& src, const fs::path&) { s.signWithExpiredCertificates = parseSwitch(src); }},
    {"AUDIT_FILE", false,
     [](Settings& s, const Source& src, const fs::path& mods) {
       // The same resolution as readFilePath: relative values count from the modules folder, and a
       // value ending in "/" is refused.
       fs::path p(src.value);
       if (p.is_relative()) p = mods / p;
       p = p.lexically_normal();
       if (!p.has_filename()) src.fail("names a folder, not a file");
       s.auditFile = p;
     }},
    {"METRICS_ADDRESS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       // The example supplies both the message text and, through its last five characters, the
       // port in the bracketed IPv6 example.
       readListenAddress(src, s.metricsHost, s.metricsPort, "127.0.0.1:19542");
     }},
    {"HTTP_ADDRESS", false,
     [](Settings& s, const Source& src, const fs::path&) {
       readListenAddress(src, s.httpHost, s.httpPort, "127.0.0.1:19543");
     }},
    {"HTTP_TLS_CERT_FILE", false,
     [](Settings& s, const Source& src, const fs::path& mods) { s.httpTlsCertFile = readFilePath(src, mods); }},
    {"HTTP_TLS_KEY_FILE", false,
     [](Settings& s, const Source& src, const fs::path& mods) { s.httpTlsKeyFile = readFilePath(src, mods); }},
    {"HTTP_API_KEYS_FILE", false,
     [](Settings& s, const Source& src, const fs::path& mods) { s.httpApiKeysFile = readFilePath(src, mods); }},
};

// A linear search by exact match, so the caller must pass the key upper-cased. readConfFile
// upper-cases file keys, and the environment loop walks the table itself.
const KeyRule* findKey(const std::string& upperKey) {
  for (const auto& rule : kKeys) {
    if (upperKey == rule.key) return &rule;
  }
  return nullptr;
}

struct ConfEntry {
  std::string key;  // upper case
  std::string value;
  // The 1-based line number in the file, used in warnings and in duplicate-key messages.
  int line = 0;
};

// zuzudid.conf: INI text. Keys of section [zuzudid] count, and so do keys written before any
// section header (a file of bare KEY=VALUE lines works). Section and key names ignore case.
// ";" or "#" at the start of a line begins a comment; there are no comments after a value,
// since values (paths, PATH_MAP) may hold ";" and "#". A value may be enclosed in double quotes.
std::vector<ConfEntry> readConfFile(const fs::path& file, const std::string& name, std::vector<std::string>& warnings) {
  std::vector<ConfEntry> entries;
  std::error_code ec;
  const auto status = fs::status(file, ec);
  // Any error from fs::status is treated the same as a missing file, and yields no entries.
  if (ec || !fs::exists(status)) return entries;  // no file: defaults
  if (!fs::is_regular_file(status)) throw SettingsError(name + ": " + file.string() + " is not a regular file");
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // errno is read right after the failed open, before other calls can change it.
    const int err = errno;
    throw SettingsError(name + ": cannot open " + file.string() + ": " + std::generic_category().message(err));
  }
  std::string line;
  int lineNo = 0;
  // Starts true so that lines before any section header are read.
  bool inOurSection = true;
  while (std::getline(in, line)) {
    ++lineNo;
    // On the first line only, those three leading bytes are removed before trimming, so they
    // cannot become part of the first key.
    if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const std::string t = trim(line);
    // A comment must start the trimmed line; "KEY=a;b" keeps ";b" in its value.
    if (t.empty() || t.front() == ';' || t.front() == '#') continue;
    const std::string where = name + " line " + std::to_string(lineNo);
    if (t.front() == '[') {
      // A header without ']' is warned about and skipped, and the current section stays as it was.
      if (t.back() != ']') {
        warnings.push_back(where + ": malformed section header ignored");
        continue;
      }
      const std::string section = trim(std::string_view(t).substr(1, t.size() - 2));
      // Any other section turns reading off until the next [zuzudid] header; it gets one warning,
      // at its header.
      inOurSection = text::asciiLower(section) == "zuzudid";
      if (!inOurSection) warnings.push_back(where + ": section [" + section + "] is not read; its keys are ignored");
      continue;
    }
    const auto eq = t.find('=');
    // This check runs before the section test, so a line without '=' is warned about even inside
    // an ignored section.
    if (eq == std::string::npos) {
      warnings.push_back(where + ": not a KEY=VALUE line, ignored");
      continue;
    }
    if (!inOurSection) continue;
    ConfEntry e;
    e.key = text::asciiUpper(trim(std::string_view(t).substr(0, eq)));
    e.value = trim(std::string_view(t).substr(eq + 1));
    // One pair of enclosing quotes is removed, and nothing inside is unescaped. A lone '"' is
    // kept, and '""' becomes an empty value, which load treats as "keep the default".
    if (e.value.size() >= 2 && e.value.front() == '"' && e.value.back() == '"') {
      e.value = e.value.substr(1, e.value.size() - 2);
    }
    e.line = lineNo;
    entries.push_back(std::move(e));
  }
  // bad() separates a read error from the ordinary end of file that ends getline.
  if (in.bad()) throw SettingsError(name + ": error reading " + file.string());
  return entries;
}

// "2026-12-14": today's date in UTC, to compare with a policy's signing period.
std::string todayUtc() {
  // The YYYY-MM-DD form orders the same as text and as dates, which applyNamedPolicy relies on.
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &utc);
  return out;
}

// SIGNATURE_POLICY names the policy whole: its identifier, digest and address come from our
// table, and the profile must make what the policy asks for.
void applyNamedPolicy(Settings& s, std::map<std::string, std::string>& setAt) {
  // The pointer is not checked because the name is set only by the SIGNATURE_POLICY rule, and that
  // rule has already confirmed that the name is in the table.
  const NamedSignaturePolicy& p = *findSignaturePolicy(s.signaturePolicyName);
  const std::string& at = setAt["SIGNATURE_POLICY"];
  // Defaults never set these three, so a non-empty one was given explicitly, in the file or the
  // environment.
  if (!s.signaturePolicyOid.empty() || !s.signaturePolicyDigest.empty() || !s.signaturePolicyUri.empty()) {
    throw SettingsError(at + " names a policy whole: leave SIGNATURE_POLICY_OID, SIGNATURE_POLICY_DIGEST and " +
                        "SIGNATURE_POLICY_URI unset");
  }
  if (!profileReaches(s.signatureProfile, p.leastProfile)) {
    throw SettingsError(at + ": '" + std::string(p.name) + "' needs SIGNATURE_PROFILE " + profileName(p.leastProfile) +
                        " or a stronger one (it is " + profileName(s.signatureProfile) + ")");
  }
  const std::string today = todayUtc();
  // Both ends are inclusive: a policy whose signUntil is today still passes.
  if (today < p.signFrom || today > p.signUntil) {
    throw SettingsError(at + ": '" + std::string(p.name) + "' may only be used for signatures from " +
                        std::string(p.signFrom) + " to " + std::string(p.signUntil) + " (UTC)");
  }
  s.signaturePolicyOid = p.oid;
  s.signaturePolicyUri = p.uri;
  // The digest is known to be empty here (see the check above), so it ends up holding just the
  // policy's bytes, two hex digits per byte.
  for (std::size_t i = 0; i < p.sha256Hex.size(); i += 2) {
    s.signaturePolicyDigest.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(p.sha256Hex.substr(i, 2)), nullptr, 16)));
  }
}

}  // namespace

// ---- NetworkRange --------------------------------------------------------------------------

namespace {
// The first 12 bytes of an IPv4-mapped IPv6 address, as in ::ffff:a.b.c.d.
constexpr unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Compares bits/8 whole bytes, then the top bits%8 bits of the next byte. For 20 bits that is two
// bytes, then the third byte under mask 0xF0. 0 bits compares nothing and matches every address.
bool prefixMatches(const unsigned char* a, const unsigned char* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}
}  // namespace

NetworkRange NetworkRange::parse(const std::string& textIn) {
  const std::string t = trim(textIn);
  if (t.empty()) throw std::invalid_argument("empty network");
  const auto slash = t.find('/');
  // With no slash, npos takes the whole text as the address.
  const std::string addr = t.substr(0, slash);
  NetworkRange r;
  if (inet_pton(AF_INET, addr.c_str(), r.address) == 1) {
    r.v6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), r.address) == 1) {
    r.v6 = true;
  } else {
    throw std::invalid_argument("'" + addr + "' is not an IPv4 or IPv6 address");
  }
  const unsigned maxBits = r.v6 ? 128 : 32;
  // With no prefix given, the range is a single host: /32 for IPv4, /128 for IPv6.
  r.prefixLength = maxBits;
  if (slash != std::string::npos) {
    const std::string bits = t.substr(slash + 1);
    unsigned n = 0;
    const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    if (bits.empty() || ec != std::errc() || ptr != bits.data() + bits.size() || n > maxBits) {
      throw std::invalid_argument("'" + bits + "' is not a prefix length from 0 to " + std::to_string(maxBits));
    }
    r.prefixLength = n;
  }
  // ::ffff:a.b.c.d/n with n >= 96 is the IPv4 range a.b.c.d/(n-96).
  if (r.v6 && r.prefixLength >= 96 && std::memcmp(r.address, kV4MappedPrefix, 12) == 0) {
    unsigned char v4[4];
    std::memcpy(v4, r.address + 12, 4);
    std::memset(r.address, 0, sizeof r.address);
    std::memcpy(r.address, v4, 4);
    r.v6 = false;
    r.prefixLength -= 96;
  }
  // Clear the host bits, so that "10.1.2.3/8" means 10.0.0.0/8.
  const unsigned bytes = r.v6 ? 16 : 4;
  for (unsigned i = 0; i < bytes; ++i) {
    const unsigned bitStart = i * 8;
    if (bitStart >= r.prefixLength) {
      r.address[i] = 0;
    } else if (bitStart + 8 > r.prefixLength) {
      r.address[i] &= static_cast<unsigned char>(0xFF << (8 - (r.prefixLength - bitStart)));
    }
  }
  return r;
}

// addr must hold 16 bytes when addrIsV6 and 4 otherwise. A mapped IPv6 address is compared as
// IPv4, matching how parse folds mapped ranges; otherwise IPv4 and IPv6 never match each other.
bool NetworkRange::contains(const unsigned char* addr, bool addrIsV6) const {
  if (addrIsV6 && std::memcmp(addr, kV4MappedPrefix, 12) == 0) {
    addr += 12;
    addrIsV6 = false;
  }
  if (addrIsV6 != v6) return false;
  return prefixMatches(address, addr, prefixLength);
}

std::string NetworkRange::toString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, address, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(prefixLength);
}

// ---- Settings ------------------------------------------------------------------------------

Settings Settings::defaults(const fs::path& modulesFolder) { return defaultsWith(modulesFolder, realGetEnv); }

// Later sources win: a later file line beats an earlier one, and the environment beats the file.
// Warnings are collected locally and handed out only when loading succeeds, so a throw leaves
// warningsOut untouched.
Settings Settings::load(const fs::path& confFile, const fs::path& modulesFolder, const GetEnv& getEnv,
                        std::vector<std::string>* warningsOut) {
  std::vector<std::string> warnings;
  Settings s = defaultsWith(modulesFolder, getEnv);
  const std::string confName = confFile.filename().string();

  // Holds the last line on which each key appeared, for the duplicate warning.
  std::map<std::string, int> seen;
  std::map<std::string, std::string> setAt;  // key -> where its value came from, for the checks below
  for (const auto& e : readConfFile(confFile, confName, warnings)) {
    const KeyRule* rule = findKey(e.key);
    const std::string where = confName + " line " + std::to_string(e.line);
    if (rule == nullptr) {
      warnings.push_back(where + ": unknown key " + e.key + " ignored");
      continue;
    }
    if (auto it = seen.find(e.key); it != seen.end()) {
      warnings.push_back(where + ": " + e.key + " was already set on line " + std::to_string(it->second) +
                         "; the later value counts");
    }
    seen[e.key] = e.line;
    // The key still counts as seen, but an empty value does not undo an earlier line: "PORT=80"
    // followed by "PORT=" leaves 80.
    if (e.value.empty()) continue;  // an empty value keeps the default
    rule->apply(s, Source{where, e.key, e.value, rule->secret}, modulesFolder);
    // Records the latest source of each key, so the checks below can name it.
    setAt[e.key] = where + ": " + e.key;
  }

  // Only table keys are looked up, so unknown ZUZUDID_ variables are ignored without a warning.
  // Environment values are trimmed, but quotes are not removed.
  for (const auto& rule : kKeys) {
    const std::string var = std::string("ZUZUDID_") + rule.key;
    const auto value = getEnv(var);
    if (!value) continue;
    const std::string v = trim(*value);
    if (v.empty()) continue;
    rule.apply(s, Source{"environment", var, v, rule.secret}, modulesFolder);
    setAt[rule.key] = "environment: " + var;
  }

  // Keys that only make sense together.
  // Each message names the key as it was given (file line or environment variable).
  if (!s.signaturePolicyOid.empty() && s.signaturePolicyDigest.empty()) {
    throw SettingsError(setAt["SIGNATURE_POLICY_OID"] +
                        " is set without SIGNATURE_POLICY_DIGEST (the policy's SHA-256): set both or neither");
  }
  if (s.signaturePolicyOid.empty() && !s.signaturePolicyDigest.empty()) {
    throw SettingsError(setAt["SIGNATURE_POLICY_DIGEST"] +
                        " is set without SIGNATURE_POLICY_OID (the policy's identifier): set both or neither");
  }
  if (!s.signaturePolicyUri.empty() && s.signaturePolicyOid.empty()) {
    throw SettingsError(setAt["SIGNATURE_POLICY_URI"] +
                        " is set without SIGNATURE_POLICY_OID (the policy's identifier): set it too");
  }
  // Runs after the pair checks. Its own test demands that the three explicit keys be empty, and
  // then it fills all three.
  if (!s.signaturePolicyName.empty()) applyNamedPolicy(s, setAt);
  // Relies on the enum's declared order: every profile from PadesBaselineT upward needs a
  // timestamp authority.
  if (s.signatureProfile >= SignatureProfile::PadesBaselineT && s.tsaUrl.empty()) {
    throw SettingsError(setAt["SIGNATURE_PROFILE"] + ": '" + profileName(s.signatureProfile) +
                        "' needs TSA_URL (the timestamp authority)");
  }
  if (!s.tsaPasswordFile.empty() && s.tsaUser.empty()) {
    throw SettingsError(setAt["TSA_PASSWORD_FILE"] + " is set without TSA_USER (the user of basic authentication)");
  }

  if (warningsOut != nullptr) warningsOut->insert(warningsOut->end(), warnings.begin(), warnings.end());
  return s;
}

// Matching ignores case. The message leaves out the value, since Source::fail adds it.
SignatureProfile parseSignatureProfile(const std::string& textIn) {
  const std::string lower = text::asciiLower(textIn);
  if (lower == "pkcs7") return SignatureProfile::Pkcs7;
  if (lower == "pades-b-b") return SignatureProfile::PadesBaselineB;
  if (lower == "pades-b-t") return SignatureProfile::PadesBaselineT;
  if (lower == "pades-b-lt") return SignatureProfile::PadesBaselineLt;
  if (lower == "pades-b-lta") return SignatureProfile::PadesBaselineLta;
  throw std::invalid_argument("is not one of pkcs7, pades-b-b, pades-b-t, pades-b-lt, pades-b-lta");
}

// readlink does not add a NUL and silently truncates, so a result that fills the buffer may be cut
// short; the buffer is then doubled and the call retried. If the initializer throws, the static is
// not set, and the next call tries again.
const std::string& executablePath() {
  static const std::string path = [] {
    std::string buffer(4096, '\0');
    for (;;) {
      const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot resolve the executable's path from /proc/self/exe");
      }
      if (static_cast<std::size_t>(n) < buffer.size()) {
        buffer.resize(static_cast<std::size_t>(n));
        break;
      }
      buffer.resize(buffer.size() * 2);
    }
    constexpr std::string_view kDeleted = " (deleted)";
    // The kernel adds " (deleted)" to this link once the running file has been removed or
    // replaced; the suffix is dropped.
    if (buffer.size() > kDeleted.size() && buffer.ends_with(kDeleted)) buffer.resize(buffer.size() - kDeleted.size());
    return buffer;
  }();
  return path;
}

fs::path executableFolder() {
  fs::path folder = fs::path(executablePath()).parent_path();
  // The trailing separator makes this folder match the form of the folders parseFolder returns.
  folder /= "";
  return folder;
}

namespace {

// Every settings object the process has put in force. One replaced by a reload stays: a call in
// flight, or a module that read it once, may still hold a reference.
struct SettingsInForce {
  std::mutex mutex;
  // Objects are only ever added, never removed, so every reference handed out stays valid.
  std::vector<std::unique_ptr<const Settings>> loaded;  // under mutex
  // Read without the mutex by ownSettings; nullptr until the first successful load.
  std::atomic<const Settings*> current{nullptr};
};
SettingsInForce& inForce() {
  static SettingsInForce* const settings = new SettingsInForce;  // outlives the exit handlers
  return *settings;
}

// A per-thread override set by SettingsPin; nullptr means the thread follows current.
thread_local const Settings* tPinned = nullptr;

// Loading happens outside the lock, so a slow load holds no one up, and a throwing load leaves
// current as it was. When two reloads race, the one that takes the lock last stays in force.
const Settings& loadAndPutInForce(std::vector<std::string>* warnings) {
  const fs::path folder = executableFolder();
  auto loaded = std::make_unique<const Settings>(Settings::load(folder / "zuzudid.conf", folder, realGetEnv, warnings));
  SettingsInForce& f = inForce();
  std::lock_guard lock(f.mutex);
  f.loaded.push_back(std::move(loaded));
  f.current.store(f.loaded.back().get());
  return *f.loaded.back();
}

}  // namespace

namespace {

// Pinned, else in force, else loaded now.
const Settings& ownSettings() {
  // Checked first, so a pinned thread keeps its object even after a reload.
  if (tPinned != nullptr) return *tPinned;
  SettingsInForce& f = inForce();
  if (const Settings* s = f.current.load()) return *s;
  // The first use loads them; a throwing load leaves nothing in force, so a later call tries
  // again.
  static std::mutex firstLoad;
  std::lock_guard lock(firstLoad);
  // Checked again under the lock, since another thread may have loaded while this one waited.
  if (const Settings* s = f.current.load()) return *s;
  std::vector<std::string> warnings;
  const Settings& s = loadAndPutInForce(&warnings);
  // Warnings from the first load go to stderr; a reload hands them to its caller instead.
  for (const auto& w : warnings) std::cerr << "zuzudid: settings: " << w << '\n';
  return s;
}

}  // namespace

// Can throw SettingsError when the first load fails.
const Settings& currentSettings() { return ownSettings(); }

// Always puts a new object in force. Older ones stay alive for whoever still holds them, and a
// failed load keeps the previous one in force.
const Settings& reloadCurrentSettings(std::vector<std::string>* warnings) { return loadAndPutInForce(warnings); }

// Saving the previous pin lets pins nest; each pin holds the object that was in force when it was
// made.
SettingsPin::SettingsPin() : previous_(tPinned) {
  try {
    tPinned = &currentSettings();
  } catch (const SettingsError&) {
    // Nothing to pin: whatever asks for the settings gets this error itself.
  }
}

// Restores the outer pin. Since tPinned is per thread, a pin must be destroyed on the thread that
// made it, and nested pins must be destroyed in reverse order.
SettingsPin::~SettingsPin() { tPinned = previous_; }

}  // namespace zuzudid
