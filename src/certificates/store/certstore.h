#pragma once
// The certificate-store layer: what the certificate code needs from a certificate and key store.
//
//  - Two stores, local machine and current user. Each is a folder of entries (a certificate and,
//    usually, its software private key), in import order. Certificates found on PKCS#11 tokens
//    belong to the current-user store, after its software entries, with hardware keys.
//  - In-memory stores made from PKCS#12 (PFX) data, with their software keys.
//  - Certificates: serial, names rendered as Windows renders them, dates, extensions and the
//    Windows text of an alternative name.
//  - Keys: what the key reports (hardware, container, provider, type), PIN login on tokens,
//    PKCS#1 v1.5 signatures and the detached PKCS#7 SignedData that stands for CryptSignMessage.
//
// Failures throw StoreError (a Windows code from system_errors.h plus a detail text for logs)
// and set lastError(). Texts are UTF-8. No secret (PIN, password, key byte) ever appears in a
// message. Certificate objects are immutable and may be shared between threads; operations on
// one token are serialised inside the layer.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "certificates/store/system_errors.h"
#include "support/errors.h"

namespace zuzudid {
struct Settings;
}

namespace zuzudid::certstore {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// Errors

// A failure of the platform's certificate services: remote callers see Windows' "EOSError".
class StoreError : public support::NamedError {
 public:
  // what() is systemErrorText(code), then " (" detail ")" when detail is not empty.
  StoreError(std::uint32_t code, std::string detail);
  std::uint32_t code() const noexcept { return code_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* className() const noexcept override { return "EOSError"; }

 protected:
  StoreError(std::uint32_t code, std::string detail, const std::string& message);

 private:
  std::uint32_t code_;
  std::string detail_;
};

// Class identifier that a failure to start the store layer carries in its text, as a failed
// creation of the Windows store object did; callers look for it.
inline constexpr std::string_view kStoreClassId = "{91D221C4-0CD4-461C-A728-01D509321556}";

// The store layer cannot start: a store folder exists but cannot be read, or the settings cannot
// be read. what() is the system text, the detail in parentheses, then ", ClassID: " and
// kStoreClassId.
class StoreUnavailableError : public StoreError {
 public:
  StoreUnavailableError(std::uint32_t code, const std::string& detail);
};

// ---------------------------------------------------------------------------------------------
// Configuration

struct StoreConfig {
  std::filesystem::path machineStore;       // local-machine store folder
  std::filesystem::path userStore;          // current-user store folder
  std::vector<std::string> pkcs11Modules;   // module paths; the p11-kit proxy stands for the
                                            // modules p11-kit has registered; empty = none
  std::uint64_t maxPfxBytes = 1024 * 1024;  // largest PKCS#12 data accepted

  static StoreConfig fromSettings(const Settings& settings);
};

// The configuration in use: fromSettings(currentSettings()) unless setStoreConfig was called.
StoreConfig storeConfig();
// Replaces the configuration (the administration tool and tests). The token certificates seen
// so far are forgotten; token modules of the old configuration are finalised once no
// certificate refers to them (checked at this call and at every later store opening). Modules
// still loaded when the process ends are left to the process's end.
void setStoreConfig(StoreConfig config);

// The OpenSSL library context of the certificate code, with the "legacy" and "default"
// providers loaded together (RC2-40 PFX files, RC4, MD4). Lives for the process.
OSSL_LIB_CTX* cryptoContext();

// ---------------------------------------------------------------------------------------------
// Certificates

enum class StoreLocation { Memory = 0, LocalMachine = 1, CurrentUser = 2 };  // 1, 2: the store objects' numbers

enum class NameForm {
  X500,          // CertNameToStr(CERT_X500_NAME_STR): "C=BR, O=ICP-Brasil, ..., CN=NAME:CNPJ"
  X500Reversed,  // the same, last RDN first (the store objects' SubjectName): "CN=..., ..., C=BR"
  Simple,        // CERT_SIMPLE_NAME_STR: values only, encoded order: "BR, ICP-Brasil, ..., NAME:CNPJ"
};

enum class KeyKind { None, Software, Token };

// What the private key object reports.
struct KeyInfo {
  bool hardware = false;      // true exactly for keys behind a PKCS#11 module
  std::string containerName;  // token: "<token label>:<key id, upper-case hex>";
                              // store entry: the entry folder's name; PFX: "pfx:<thumbprint>"
  std::string providerName;   // token: the PKCS#11 module's library description;
                              // software: "ZuzuDID Software Key Provider"
  int providerType = -1;      // token: 1 (PROV_RSA_FULL); software: 24 (PROV_RSA_AES)
};

// One entry of a subject (or issuer) alternative name.
struct AltName {
  enum class Kind { OtherName, Rfc822, Dns, X400, Directory, EdiParty, Uri, IpAddress, RegisteredId };
  Kind kind;
  std::string oid;   // OtherName: type identifier ("2.16.76.1.3.3"); RegisteredId: the identifier
  Bytes value;       // OtherName: DER of the value inside [0] EXPLICIT (tag, length, content);
                     // Directory: DER of the name; others: the raw content bytes
  std::string text;  // Rfc822, Dns, Uri: the text; IpAddress: dotted/colon form; others: ""
};

struct Extension {
  std::string oid;  // dotted
  bool critical = false;
  Bytes value;  // DER of extnValue's content
};

class Certificate;
struct SigningChoice;  // validity.h
using CertificatePtr = std::shared_ptr<const Certificate>;

class Certificate {
 public:
  struct Impl;
  explicit Certificate(std::unique_ptr<Impl> impl);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // A certificate without a key (DER or PEM). Throws StoreError(kCryptAsn1BadTag) when unreadable.
  static CertificatePtr fromDer(ByteView der);

  X509* x509() const noexcept;  // borrowed, valid while this object lives
  const Bytes& der() const noexcept;

  // Upper-case hexadecimal, most significant byte first, every byte of the DER INTEGER's
  // content (a serial whose DER begins with 00 gives a text beginning with "00").
  std::string serialNumber() const;
  std::string thumbprint() const;  // SHA-1 of the DER, upper-case hex
  std::string subjectName(NameForm form = NameForm::X500) const;
  std::string issuerName(NameForm form = NameForm::X500) const;
  std::time_t notBefore() const;  // UTC
  std::time_t notAfter() const;   // UTC

  std::vector<Extension> extensions() const;  // in encoded order
  std::optional<Extension> findExtension(std::string_view oid) const;

  // Where it came from: the store location, or Memory for PFX data and fromDer.
  StoreLocation location() const noexcept;

  KeyKind keyKind() const noexcept;
  bool hasPrivateKey() const noexcept { return keyKind() != KeyKind::None; }
  // The key's facts, reaching the key (CryptAcquireCertificatePrivateKey). KeyKind::None:
  // StoreError(kNteBadKeyset). A token that is no longer present: StoreError(kNteFail).
  KeyInfo keyInfo() const;
  // The same facts as the certificate records them, without reaching the key (the store
  // object's PrivateKey): for a token key, what was learned when its token was seen, also after
  // the token was removed. KeyKind::None: StoreError(kNteBadKeyset).
  KeyInfo recordedKeyInfo() const;

  const Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Entries of an alternative-name extension value (2.5.29.17 or 2.5.29.18), in encoded order.
// Bad DER: StoreError(kCryptAsn1BadTag).
std::vector<AltName> decodeAltNames(ByteView extensionValue);

// The extension's value as text, the way Windows formats it (CryptFormatObject).
// Alternative names (2.5.29.17, 2.5.29.18), multi-line form: one entry per line, each line
// ended by CR LF; an other name is "Other Name:" on its own line and then 5 blanks,
// the type identifier, "=" and every byte of the value's DER (tag and length included) as
// lower-case hexadecimal pairs separated by one blank; "RFC822 Name=", "DNS Name=", "URL=",
// "IP Address=", "Registered ID=", "Directory Address:" (name lines indented by 5 blanks).
// Single-line form: the same entries joined by ", ", "Other Name:" directly followed by its value.
// Every other extension, and an alternative name that cannot be decoded: the value's bytes as
// lower-case hexadecimal pairs separated by blanks, in both forms (so no text of its own, such as
// "RFC822" or "2.16.76.1.3", can appear in it).
std::string formatExtension(const Extension& extension, bool multiLine);

// ---------------------------------------------------------------------------------------------
// Stores

// The PKCS#11 modules of the configuration in use that did not load or initialise, one text
// each (path and reason, as logged); loads the modules when nothing has yet.
std::vector<std::string> tokenModuleFailures();

class CertificateStore {
 public:
  CertificateStore() = default;

  // The personal store of a location, as it is now (a snapshot): the folder's entries in import
  // order and, for the current user, the token certificates that have a key: those of every
  // present token and, as on Windows, those seen since the configuration took effect whose token
  // was removed since (their keys then fail with kNteFail), in the order first seen. Only the
  // current user's store loads the PKCS#11 modules; a module that does not load or initialise is
  // reported once in the process log (path and reason) and its tokens are left out.
  // A missing folder is an empty store. A folder that cannot be read: StoreUnavailableError.
  static CertificateStore open(StoreLocation location);

  // PFXImportCertStore: the certificates of the PKCS#12 data in a memory store, the one that
  // matches the private key first and carrying that key, then the others in their order.
  // Wrong password: StoreError(kInvalidPassword). Not PKCS#12: StoreError(kInvalidData).
  // Larger than maxPfxBytes: StoreError(kFileTooLarge). Unsupported algorithm: kNteBadAlgId.
  static CertificateStore importPfx(ByteView pfx, std::string_view passwordUtf8);

  StoreLocation location() const noexcept { return location_; }
  const std::vector<CertificatePtr>& certificates() const noexcept { return certificates_; }
  std::size_t size() const noexcept { return certificates_.size(); }

  // CertFindCertificateInStore(CERT_FIND_SUBJECT_STR_W): the first certificate whose subject
  // in the Simple form contains text without regard to case; nullptr (and lastError
  // kCryptNotFound) when none.
  CertificatePtr findBySubject(std::string_view text) const;
  // The first certificate whose serialNumber() equals serial exactly; nullptr when none.
  CertificatePtr findBySerial(std::string_view serial) const;

  // The certificate a store line signs with (validity.h: chooseSigningCertificate) among the
  // certificates of open(location) whose subject contains text as findBySubject matches it,
  // without reading the whole store on every call: the folder's certificates are indexed once
  // and read again only when the folder changes (device, inode or modification time); the
  // current user's token certificates are looked at only when no folder entry can sign, as
  // open() lists them after the folder's. No match: nothing chosen and lastError
  // kCryptNotFound. The same errors as open().
  static SigningChoice chooseInStoreBySubject(StoreLocation location, std::string_view text, std::time_t now,
                                              bool allowOutOfValidity);

 private:
  StoreLocation location_ = StoreLocation::Memory;
  std::vector<CertificatePtr> certificates_;
};

// PFXIsPFXBlob: the bytes are PKCS#12 data.
bool isPfxBlob(ByteView data);
// PFXVerifyPassword: the password (UTF-8; an empty text also tries "no password") opens the
// data's integrity check. False for data that is not PKCS#12.
bool verifyPfxPassword(ByteView data, std::string_view passwordUtf8);

// ---------------------------------------------------------------------------------------------
// Keys and signatures

// Gives the PIN to the certificate's token (C_Login as user), the stand-in for setting the
// smart-card PIN on the key's provider. Returns 0 when the token accepted it; the PIN is then
// kept, in memory only, for later signatures of this process with that token. Otherwise a
// Windows code: kScardWrongChv (CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE),
// kScardChvBlocked (CKR_PIN_LOCKED), kNteFail (token absent or removed, device error),
// kInvalidParameter (the token refused an empty PIN). pin is UTF-8; an empty pin reaches the
// token as no data (a null pointer, as PIN-pad readers expect). Software key: 0, nothing done.
// No key: kNteBadKeyset. Also sets lastError().
std::uint32_t loginToken(const Certificate& certificate, std::string_view pin);

enum class DigestAlgorithm { MD2, MD4, MD5, SHA1, SHA256, SHA512 };

// RSA PKCS#1 v1.5 signature, most significant byte first, over the DigestInfo of algorithm and
// hash (the hash bytes are taken as they are, whatever their length). Software keys sign in
// OpenSSL, token keys with C_Sign(CKM_RSA_PKCS) (a context-specific login first when the key
// says CKA_ALWAYS_AUTHENTICATE). Throws StoreError: kNteBadKeyset no key; kNteFail token gone;
// kScardCardNotAuthenticated the token needs a PIN that was never given; kNteBadKey not RSA.
Bytes signHash(const Certificate& certificate, DigestAlgorithm algorithm, ByteView hash);

// CryptSignMessage: a detached PKCS#7 SignedData (DER) over the concatenation of the content
// pieces, made with the certificate's key wherever it lives: SHA-256 digest, RSA PKCS#1 v1.5
// signature (digestEncryptionAlgorithm rsaEncryption), exactly one certificate (the signer's),
// no signed and no unsigned attributes, no CRLs. Throws StoreError as signHash does.
Bytes signDetached(const Certificate& certificate, std::span<const ByteView> content);

// The same in CryptSignMessage's calling form. out == nullptr: *outLength receives the size and
// 0 is returned. *outLength smaller than the value: *outLength receives the size and
// kMoreData (ERROR_MORE_DATA, 234) is returned, nothing written. Otherwise the value is written,
// *outLength is its length and 0 is returned. Other failures return their code. Every failure
// also sets lastError(). Never throws StoreError.
std::uint32_t signDetached(const Certificate& certificate, std::span<const ByteView> content, std::uint8_t* out,
                           std::uint32_t* outLength);
// The same value from the SHA-256 digest of the content, for callers that hash the content as
// it goes by instead of holding it. A token that signs only what it hashes itself (no raw RSA)
// needs the content: give it to signDetached instead.
std::uint32_t signDetachedDigest(const Certificate& certificate, ByteView sha256Digest, std::uint8_t* out,
                                 std::uint32_t* outLength);

// ---------------------------------------------------------------------------------------------
// Administration of the store folders

// Adds a certificate to a store folder, with its private key (PEM or DER, any form OpenSSL
// reads, unencrypted) when keyPem is given; the key must match the certificate. The key file is
// written with mode 0600. A certificate already in that store: StoreError(kCryptExists).
// Returns the stored certificate.
CertificatePtr addToStore(StoreLocation location, ByteView certificate, std::optional<ByteView> privateKey);

// Removes from the store every entry whose serialNumber() equals serial (case ignored);
// returns how many were removed. Token certificates are never removed.
std::size_t removeFromStore(StoreLocation location, std::string_view serial);

}  // namespace zuzudid::certstore
