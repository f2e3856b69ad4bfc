#pragma once
// Settings of the server: zuzudid.conf (INI, section [zuzudid]) beside the executable, every key
// optional, each overridable by the environment variable ZUZUDID_<KEY>. Read at start-up, and again
// on reloadCurrentSettings() (SIGHUP).
//
// File rules: section and key names ignore case; keys written before any section header count
// as [zuzudid] keys; keys of other sections are ignored (with a warning); a line starting with
// ";" or "#" is a comment; a value may be enclosed in double quotes; an empty value keeps the
// default. A key set twice: the later value counts (with a warning). The environment beats the
// file. Relative store folders count from the modules folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pades/signature_profile.h"

namespace zuzudid {

// An IPv4 or IPv6 network in CIDR form ("192.168.0.0/16", "::1/128", "10.1.2.3").
struct NetworkRange {
  bool v6 = false;
  unsigned char address[16] = {};  // network order; IPv4 uses the first 4 bytes
  unsigned prefixLength = 0;
  static NetworkRange parse(const std::string& text);  // throws SettingsError-free std::invalid_argument
  // Accepts IPv4, IPv6 and IPv4-mapped IPv6 addresses (::ffff:a.b.c.d matches IPv4 ranges).
  bool contains(const unsigned char* addr, bool addrIsV6) const;
  // "192.168.0.0/16": the range as parsed, host bits cleared.
  std::string toString() const;
};

// Default of PASSWORD_KEY; the client tool encodes passwords with the same default.
inline constexpr std::string_view kDefaultPasswordKey = "ZuzuDID";

// SIGNATURE_PROFILE: "pkcs7", "pades-b-b", "pades-b-t", "pades-b-lt", "pades-b-lta" (case
// ignored); throws std::invalid_argument otherwise.
SignatureProfile parseSignatureProfile(const std::string& text);

// A bad value: the message names the key, e.g. "zuzudid.conf: PORT: '70000' is not a port number".
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  // PASSWORD_KEY: the 7-character key text of the client password codec (default
  // kDefaultPasswordKey). Never shown in a message.
  std::string passwordKey;
  // PKCS11_MODULES: module paths separated by ":"; default the p11-kit proxy module.
  // The value "none" loads no module.
  std::vector<std::string> pkcs11Modules;
  // MACHINE_STORE / USER_STORE: the two certificate-store folders.
  std::filesystem::path machineStore;  // default <modules>/certstore/LocalMachine/
  std::filesystem::path userStore;     // default $XDG_DATA_HOME/zuzudid/certstore/CurrentUser/
  // ALLOWED_NETWORKS: CIDR ranges separated by commas or blanks; default loopback and private
  // ranges (127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7, fe80::/10).
  std::vector<NetworkRange> allowedNetworks;
  // PATH_MAP: client path prefixes in Windows form mapped to local folders,
  // "C:\=/srv/c/;\\server\share\=/mnt/share/" (pairs separated by ";"). Default empty.
  std::vector<std::pair<std::string, std::string>> pathMap;
  // PFX_FOLDERS: local folders separated by ":" that hold the PFX files clients may name, besides
  // the folders of PATH_MAP (default <modules>/pfx/; relative folders count from the modules
  // folder; "none": only the PATH_MAP folders). Each ends with "/".
  std::vector<std::filesystem::path> pfxFolders;
  // Limits. Sizes are bytes, or a number followed by K, M or G (binary multiples).
  std::uint64_t maxEnvelopeBytes = 0;  // MAX_ENVELOPE_BYTES: largest envelope text (default 512 MiB)
  std::uint64_t maxInflatedBytes = 0;  // MAX_INFLATED_BYTES: largest unpacked document (default 1 GiB)
  std::uint64_t maxPfxBytes = 0;       // MAX_PFX_BYTES: largest PFX file (default 1 MiB)
  // MAX_CONNECTIONS: most connections open at once, idle ones included, 1..1000000 (default
  // 4096); lowered at start to what the descriptor limit allows.
  unsigned maxConnections = 0;
  // MAX_BUSY_CALLS: most connections served at once (a call read, run and answered): the
  // call threads, 1..100000 (default 64). More wait for a free thread.
  unsigned maxBusyCalls = 0;
  // MAX_CONNECTIONS_PER_ADDRESS: most connections one client address may hold, 1..100000
  // (default 256, room for a terminal server); connections past it are refused at once.
  unsigned maxConnectionsPerAddress = 0;
  // HANDSHAKE_TIMEOUT_SECONDS: 1..3600 (default 10). How long a new connection may take to
  // deliver its first complete request before it is closed.
  unsigned handshakeTimeoutSeconds = 0;
  unsigned shutdownGraceSeconds = 0;  // SHUTDOWN_GRACE_SECONDS: 0..3600 (default 30)
  // READ_TIMEOUT_SECONDS: 1..86400 (default 60). How long a client may keep the server waiting
  // in the middle of a message or of a value transfer before its connection is dropped; an
  // idle connection between calls is never closed.
  unsigned readTimeoutSeconds = 0;
  // Files that failed calls leave in temp/ are removed once older than TEMP_RETENTION_HOURS
  // (0..876000, default 72; 0 keeps none) or, oldest first, while together they are larger than
  // TEMP_KEEP_MAX_BYTES (a size, default 1 GiB).
  unsigned tempRetentionHours = 0;
  std::uint64_t tempKeepMaxBytes = 0;
  std::uint16_t port = 19541;  // PORT: 1..65535
  // INSTANCE_NAME: the machine-wide name that keeps a second copy from starting
  // (default "Global\\ZuzuDID"); copies with different names run side by side.
  std::string instanceName;
  std::string listenAddress;       // LISTEN_ADDRESS: an IPv4 or IPv6 address (default "0.0.0.0")
  std::string validatorUpdateUrl;  // VALIDATOR_UPDATE_URL: https:// address (default empty: no downloads)
  // Signatures. SIGNATURE_PROFILE: pkcs7 (default: the detached PKCS#7 existing clients know),
  // pades-b-b, pades-b-t, pades-b-lt or pades-b-lta (the last three need TSA_URL).
  SignatureProfile signatureProfile = SignatureProfile::Pkcs7;
  std::string tsaUrl;                     // TSA_URL: http:// or https:// address of an RFC 3161 authority
  unsigned tsaTimeoutSeconds = 15;        // TSA_TIMEOUT_SECONDS: 1..600 (default 15)
  std::string tsaUser;                    // TSA_USER: user name for basic authentication (default none)
  std::filesystem::path tsaPasswordFile;  // TSA_PASSWORD_FILE: file holding that user's password
  // TSA_CA_FILE: PEM file of the certificates a timestamp authority's certificate must chain to
  // (default empty: the token is checked without its chain); relative to the modules folder.
  std::filesystem::path tsaCaFile;
  std::string signaturePolicyOid;                   // SIGNATURE_POLICY_OID: dotted OID (with SIGNATURE_POLICY_DIGEST)
  std::vector<std::uint8_t> signaturePolicyDigest;  // SIGNATURE_POLICY_DIGEST: hex SHA-256 of the policy
  std::string signaturePolicyUri;  // SIGNATURE_POLICY_URI: where the policy is published (with the OID)
  // SIGNATURE_POLICY: an ICP-Brasil policy by name ("icp-brasil-ad-rb"), which sets the three
  // values above from the published list of policies; empty: none named.
  std::string signaturePolicyName;
  unsigned signatureSize = 0;  // SIGNATURE_SIZE: bytes reserved for a signature (0: per profile)
  // Validation data of the long-term profiles: REVOCATION_TIMEOUT_SECONDS bounds each OCSP or CRL
  // request (1..600, default 15); REVOCATION_CACHE_FOLDER keeps answers until their next update
  // (default <modules>/revocation-cache/; relative to the modules folder).
  unsigned revocationTimeoutSeconds = 15;
  std::filesystem::path revocationCacheFolder;
  // SIGN_WITH_EXPIRED_CERTIFICATES: yes lets a certificate outside its validity period sign when
  // no valid one of the line's subject can (each such signature logged as a warning); default no:
  // such a line fails.
  bool signWithExpiredCertificates = false;
  // AUDIT_FILE: a file that receives every audit entry as a JSON line, besides the journal
  // (default empty: the journal only); relative to the modules folder.
  std::filesystem::path auditFile;
  // METRICS_ADDRESS: "address:port" ("[v6]:port" for IPv6) of the HTTP listener of /health and
  // /metrics (default empty: no listener). metricsHost is the address alone.
  std::string metricsHost;
  std::uint16_t metricsPort = 0;
  // HTTP_ADDRESS: "address:port" of the HTTPS/JSON door (default empty: no door). Plain HTTP
  // only on a loopback address; elsewhere HTTP_TLS_CERT_FILE (PEM chain) and HTTP_TLS_KEY_FILE
  // (PEM key) are needed. HTTP_API_KEYS_FILE: lines "name:sha256hex" of the keys the door takes
  // (default empty: no key asked). Files relative to the modules folder.
  std::string httpHost;
  std::uint16_t httpPort = 0;
  std::filesystem::path httpTlsCertFile;
  std::filesystem::path httpTlsKeyFile;
  std::filesystem::path httpApiKeysFile;

  // Reads confFile (missing file = all defaults) and then the environment through getEnv, which
  // also answers XDG_DATA_HOME and HOME for the user store's default (then the password
  // database). Unknown keys and odd lines go to warnings (never with their values); a bad value
  // throws SettingsError naming the key.
  static Settings load(const std::filesystem::path& confFile, const std::filesystem::path& modulesFolder,
                       const std::function<std::optional<std::string>(const std::string&)>& getEnv,
                       std::vector<std::string>* warnings = nullptr);
  // The defaults, with the real environment for the user store's folder.
  static Settings defaults(const std::filesystem::path& modulesFolder);
};

// Full path of the running executable, from /proc/self/exe, read once (the one place that reads
// the link). A replaced or removed executable reads as "<path> (deleted)"; the suffix is left
// off. Throws std::system_error when the link cannot be read (and tries again on the next call).
const std::string& executablePath();

// The executable's folder with one trailing "/" (the modules folder).
// Throws std::system_error when the link cannot be read.
std::filesystem::path executableFolder();

// The process's settings: loaded on first use (thread-safe) from executableFolder()'s
// zuzudid.conf and the real environment; warnings go to stderr. Throws SettingsError on a bad
// value (and tries again on the next call). Inside a SettingsPin, the pinned ones.
const Settings& currentSettings();

// Loads the settings again, as the first use did, and puts them in force for what asks
// currentSettings() from now on (a reload on SIGHUP); the warnings go to warnings. A bad value
// throws SettingsError and leaves the settings in force as they were. The settings replaced
// stay valid for the process's life: references already handed out never dangle.
const Settings& reloadCurrentSettings(std::vector<std::string>* warnings);

// Within its scope, currentSettings() on this thread answers the settings in force when it was
// made, whatever a reload does meanwhile: one call of a client sees one set of settings.
class SettingsPin {
 public:
  SettingsPin();
  ~SettingsPin();
  SettingsPin(const SettingsPin&) = delete;
  SettingsPin& operator=(const SettingsPin&) = delete;

 private:
  const Settings* previous_;
};

}  // namespace zuzudid
