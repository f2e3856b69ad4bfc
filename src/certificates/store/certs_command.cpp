// "zuzudid certs": import, list and remove certificates of the store folders.
#include "certificates/store/certs_command.h"

#include <CLI/CLI.hpp>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "certificates/store/authorities.h"
#include "certificates/store/internal.h"
#include "certificates/store/validity.h"
#include "support/atomic_file.h"

namespace zuzudid::certstore {

namespace fs = std::filesystem;

namespace {

// Cleanses a string that held a secret when it goes out of scope.
struct SecretString {
  std::string value;
  SecretString() = default;
  explicit SecretString(std::string v) : value(std::move(v)) {}
  ~SecretString() {
    if (!value.empty()) OPENSSL_cleanse(value.data(), value.size());
  }
  // Copies are refused, so no second SecretString holds the secret beyond the reach of this
  // destructor.
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
};

// This is the read cap for PEM or DER input, 16 MiB. importFile raises the cap to the PFX limit
// when that limit is larger.
constexpr std::uint64_t kMaxPemBytes = 16 * 1024 * 1024;

// Every location other than LocalMachine is shown as "user".
std::string storeName(StoreLocation location) { return location == StoreLocation::LocalMachine ? "machine" : "user"; }

// The common name, or the whole subject when it has none.
std::string displayName(const Certificate& cert) {
  std::string cn = commonName(cert);
  return cn.empty() ? cert.subjectName(NameForm::X500Reversed) : cn;
}

// The size is taken from the file system before anything is read, so an oversized file fails
// without being loaded.
Bytes readInput(const fs::path& file, std::uint64_t limit) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  if (ec) throw AdminError("Cannot read " + file.string() + ": " + ec.message() + ".");
  if (size > limit)
    throw AdminError(file.string() + " is larger than " + std::to_string(limit) +
                     " bytes; it is not a certificate file.");
  const std::optional<std::string> bytes = support::readWholeFile(file);
  if (!bytes) throw AdminError("Cannot read " + file.string() + ": " + std::strerror(errno) + ".");
  return Bytes(bytes->begin(), bytes->end());
}

// The key as PKCS#8 DER in a buffer that is cleansed by the caller.
Bytes keyDer(EVP_PKEY* key) {
  unsigned char* buffer = nullptr;
  // Given a null pointer, i2d_PrivateKey allocates the buffer itself; owner takes it so it is
  // freed on every path, including the throw below.
  const int length = i2d_PrivateKey(key, &buffer);
  const support::OpenSslBytes owner(buffer);
  if (length <= 0) throw AdminError("The private key cannot be encoded: " + detail::opensslErrors() + ".");
  // OpenSSL's copy is wiped before owner frees it.
  struct Cleanse {
    unsigned char* bytes;
    std::size_t size;
    ~Cleanse() { OPENSSL_cleanse(bytes, size); }
  } cleanse{buffer, static_cast<std::size_t>(length)};
  return Bytes(buffer, buffer + length);
}

// Encodes the key, if there is one, adds the certificate and key to the store, and maps store
// errors to administrator messages. The encoded key in der is wiped by cleanse both on return and
// on throw.
CertificatePtr store(StoreLocation location, const Certificate& cert, EVP_PKEY* key, const fs::path& file) {
  Bytes der;
  struct Cleanse {
    Bytes& b;
    ~Cleanse() {
      if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
  } cleanse{der};
  if (key) der = keyDer(key);
  try {
    // A null key passes nullopt, which stores the certificate alone.
    return addToStore(location, cert.der(), key ? std::optional<ByteView>(der) : std::nullopt);
  } catch (const StoreError& e) {
    // kCryptExists means the certificate is already there, and kNteBadKey means the store rejected
    // the key; any other code gets a generic message with the store's detail.
    if (e.code() == winerr::kCryptExists)
      throw AdminError("The certificate " + cert.serialNumber() + " (" + displayName(cert) + ") is already in the " +
                       storeName(location) + " store.");
    if (e.code() == winerr::kNteBadKey)
      throw AdminError("The private key in " + file.string() + " cannot be used: " + e.detail() + ".");
    throw AdminError("The certificate cannot be added to the " + storeName(location) + " store: " + e.detail() + ".");
  }
}

// The authorities' certificates that came with an imported certificate join the store's CA folder,
// so that its signatures can carry the chain. Those that are no authority's are passed over.
void keepAuthorities(StoreLocation location, const std::vector<CertificatePtr>& certificates, const Certificate& leaf) {
  // The leaf itself is skipped by whole-certificate comparison, as is any certificate for which
  // X509_check_ca gives 0. addAuthorityCertificate returning false for a file already present is
  // ignored.
  for (const CertificatePtr& c : certificates) {
    if (X509_cmp(c->x509(), leaf.x509()) == 0 || X509_check_ca(c->x509()) == 0) continue;
    // This runs after the leaf was stored; a failure here becomes an AdminError but does not take
    // the leaf back out.
    try {
      addAuthorityCertificate(location, c->der());
    } catch (const StoreError& e) {
      throw AdminError("The chain of the certificate cannot be kept in the " + storeName(location) +
                       " store: " + e.detail() + ".");
    }
  }
}

// Passed to OpenSSL as the callback's user data. asked records whether a password was requested,
// which tells an encrypted key with a missing or wrong password apart from a file without any key.
struct PemPassword {
  const std::optional<std::string>* password;
  bool asked = false;
};

int pemPasswordCallback(char* buffer, int size, int, void* user) {
  auto* p = static_cast<PemPassword*>(user);
  p->asked = true;
  // Without a password the callback fails, so the encrypted key is not read and the caller sees
  // asked set.
  if (!p->password->has_value()) return -1;
  const std::string& pw = **p->password;
  // A password longer than OpenSSL's buffer is refused rather than truncated.
  if (static_cast<int>(pw.size()) > size) return -1;
  // OpenSSL takes the length returned, not a terminator.
  std::memcpy(buffer, pw.data(), pw.size());  // NOLINT(bugprone-not-null-terminated-result)
  return static_cast<int>(pw.size());
}

CertificatePtr importPfxFile(StoreLocation location, const fs::path& file, const Bytes& bytes,
                             const std::optional<std::string>& password, bool allowNoKey) {
  // With no password given, the empty string is tried, so a PFX protected by an empty password
  // imports without prompting.
  std::string pw = password.value_or("");
  if (!verifyPfxPassword(bytes, pw)) {
    // PasswordNeededError is what makes runCertsCommand prompt and retry; a wrong password that
    // was given becomes a plain AdminError.
    if (!password) throw PasswordNeededError(file.string() + " needs its password.");
    throw AdminError("The password of " + file.string() + " is wrong.");
  }
  CertificateStore pfx;
  try {
    pfx = CertificateStore::importPfx(bytes, pw);
  } catch (const StoreError& e) {
    if (e.code() == winerr::kNteBadAlgId)
      throw AdminError(file.string() + " uses an encryption that cannot be read here: " + e.detail() + ".");
    throw AdminError(file.string() + " cannot be read: " + e.detail() + ".");
  }
  // The first certificate with a software key is stored together with that key; the PFX's other
  // certificates only feed the CA folder.
  for (const CertificatePtr& cert : pfx.certificates()) {
    if (cert->keyKind() != KeyKind::Software) continue;
    detail::PkeyPtr key = detail::softwareKey(*cert);
    CertificatePtr stored = store(location, *cert, key.get(), file);
    keepAuthorities(location, pfx.certificates(), *cert);
    return stored;
  }
  // With --cert-only and no key, the PFX's first certificate is taken as the leaf.
  if (allowNoKey && !pfx.certificates().empty()) {
    CertificatePtr stored = store(location, *pfx.certificates().front(), nullptr, file);
    keepAuthorities(location, pfx.certificates(), *pfx.certificates().front());
    return stored;
  }
  throw AdminError(file.string() +
                   " holds no private key; a certificate without its key cannot sign "
                   "(use --cert-only to add it anyway).");
}

CertificatePtr importPemFile(StoreLocation location, const fs::path& file, const Bytes& bytes,
                             const std::optional<std::string>& password, bool allowNoKey) {
  std::vector<CertificatePtr> certs;
  {
    const support::OpenSslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    // Reads PEM certificates one after another until none is left; the failure that ends the loop
    // leaves an entry in the error queue, which is cleared below.
    while (X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr)
      certs.push_back(detail::makeCertificate(detail::X509Ptr(x), StoreLocation::Memory));
  }
  ERR_clear_error();
  if (certs.empty()) {
    // When there is no PEM certificate, the whole input is tried as a single DER certificate.
    if (detail::X509Ptr x = detail::parseCertificate(bytes))
      certs.push_back(detail::makeCertificate(std::move(x), StoreLocation::Memory));
  }
  if (certs.empty()) throw AdminError(file.string() + " holds no certificate (a PFX file or PEM text is expected).");

  PemPassword pp{&password};
  detail::PkeyPtr key;
  // A fresh BIO reads the same bytes again from the start, this time looking for a private key.
  if (const support::OpenSslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()))); bio)
    key.reset(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, pemPasswordCallback, &pp, cryptoContext(), nullptr));
  // The callback was called but no key came out: the key is encrypted and the password was missing
  // or wrong.
  if (!key && pp.asked) {
    ERR_clear_error();
    if (!password)
      throw PasswordNeededError("The private key in " + file.string() + " is encrypted; it needs its password.");
    throw AdminError("The password of the private key in " + file.string() + " is wrong.");
  }
  ERR_clear_error();
  if (!key) {
    if (!allowNoKey)
      throw AdminError(file.string() +
                       " holds no private key; a certificate without its key cannot sign "
                       "(use --cert-only to add it anyway).");
    CertificatePtr stored = store(location, *certs.front(), nullptr, file);
    keepAuthorities(location, certs, *certs.front());
    return stored;
  }
  for (const CertificatePtr& cert : certs) {
    // The key goes with the first certificate whose public key matches it. Example: a key, a leaf
    // and a CA in one PEM file store the leaf with the key and put the CA into the CA folder.
    if (X509_check_private_key(cert->x509(), key.get()) == 1) {
      CertificatePtr stored = store(location, *cert, key.get(), file);
      keepAuthorities(location, certs, *cert);
      return stored;
    }
    ERR_clear_error();
  }
  throw AdminError("The private key in " + file.string() + " belongs to none of its certificates.");
}

// Reads a password: the first line of a file, or a line typed on the terminal without echo.
void readPasswordFile(const fs::path& file, SecretString& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw AdminError("Cannot read the password file " + file.string() + ": " + std::strerror(errno) + ".");
  // Only the first line is kept. Trailing CR and LF are stripped, so a file saved with Windows
  // line endings gives the same password.
  std::getline(in, out.value);
  while (!out.value.empty() && (out.value.back() == '\r' || out.value.back() == '\n')) out.value.pop_back();
}

void promptPassword(const std::string& what, std::ostream& err, SecretString& out) {
  // Echo is turned off only when stdin is a terminal; piped input is read as one line with no
  // prompt.
  bool terminal = ::isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    err << what << " Password: " << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::getline(std::cin, out.value);
  // The saved terminal settings are restored, and a newline is written to err because the typed
  // Enter was not echoed.
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    err << "\n";
  }
  while (!out.value.empty() && out.value.back() == '\r') out.value.pop_back();
}

// The state column of the list: what an administrator must act on stands out.
const char* stateText(Validity validity) {
  switch (validity) {
    case Validity::Valid:
      return "valid";
    case Validity::Expiring:
      return "EXPIRING";
    case Validity::Expired:
      return "EXPIRED";
    case Validity::NotYetValid:
      return "NOT-YET-VALID";
  }
  return "";
}

// A warning for a certificate that cannot sign, or soon will not: "" when none is due.
std::string importWarning(const Certificate& cert, std::time_t now) {
  // The warning is printed after a successful import; no validity state stops the import itself.
  switch (validityAt(cert, now)) {
    case Validity::Valid:
      return {};
    case Validity::Expiring:
      return "Warning: the certificate " + validityText(cert, now) + "; import its renewal before then.";
    case Validity::Expired:
      return "Warning: the certificate " + validityText(cert, now) +
             "; it will not sign (a valid certificate of the same subject is used instead).";
    case Validity::NotYetValid:
      return "Warning: the certificate is " + validityText(cert, now) + "; it will not sign before then.";
  }
  return {};
}

const char* keyText(KeyKind kind) {
  switch (kind) {
    case KeyKind::Software:
      return "software";
    case KeyKind::Token:
      return "token";
    case KeyKind::None:
      break;
  }
  return "none";
}

// Neither flag or both flags select both stores; the parser's excludes keep both from being set
// together.
std::vector<StoreLocation> locations(bool machine, bool user) {
  if (machine && !user) return {StoreLocation::LocalMachine};
  if (user && !machine) return {StoreLocation::CurrentUser};
  return {StoreLocation::LocalMachine, StoreLocation::CurrentUser};
}

// "certs import --ca FILE": every certificate of FILE (PEM, or one DER) joins the store's CA folder.
int importAuthorities(StoreLocation location, const fs::path& file, std::ostream& out) {
  // Reads at most kMaxPemBytes. Each PEM certificate is taken, or, when there is none, the input
  // is tried as one DER or PEM certificate.
  const Bytes bytes = readInput(file, kMaxPemBytes);
  std::vector<detail::X509Ptr> found;
  {
    const support::OpenSslPtr<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    while (X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) found.emplace_back(x);
  }
  ERR_clear_error();
  if (found.empty()) {
    if (detail::X509Ptr x = detail::parseCertificate(bytes)) found.push_back(std::move(x));
  }
  if (found.empty()) throw AdminError(file.string() + " holds no certificate (PEM text or DER is expected).");
  std::size_t added = 0;
  for (const detail::X509Ptr& x : found) {
    unsigned char* der = nullptr;
    // Each certificate is encoded again to DER, so addAuthorityCertificate gets one certificate
    // per call; owner frees the buffer.
    const int length = i2d_X509(x.get(), &der);
    const support::OpenSslBytes owner(der);
    if (length <= 0) throw AdminError(file.string() + " holds a certificate that cannot be encoded.");
    try {
      if (addAuthorityCertificate(location, ByteView(der, static_cast<std::size_t>(length)))) ++added;
    } catch (const StoreError& e) {
      // Here kInvalidParameter means a certificate that is no authority's; certificates earlier in
      // the file are already stored.
      if (e.code() == winerr::kInvalidParameter)
        throw AdminError(file.string() +
                         " holds a certificate that is no certificate authority's; nothing after it was kept.");
      throw AdminError("The authorities' certificates cannot be kept in the " + storeName(location) +
                       " store: " + e.detail() + ".");
    }
  }
  out << "Kept " << added << " authority certificate(s) in the " << storeName(location) << " store";
  // Example: 3 certificates found and 2 new ones gives "Kept 2 authority certificate(s) in the
  // machine store (1 already there).".
  if (added < found.size()) out << " (" << found.size() - added << " already there)";
  out << ".\n";
  return 0;
}

// Lists the expired certificates of the store folders, then removes them. Token certificates are
// listed but stay: only the token's owner can delete them.
int removeExpired(const std::vector<StoreLocation>& where, std::time_t now, std::ostream& out) {
  std::size_t removed = 0;
  for (StoreLocation location : where) {
    // Expired certificates are found store by store and removed by serial number through
    // removeFromStore, whose counts are added up.
    const CertificateStore store = CertificateStore::open(location);
    for (const CertificatePtr& cert : store.certificates()) {
      if (validityAt(*cert, now) != Validity::Expired) continue;
      out << expiryNotice(storeName(location), *cert, now);
      // Token certificates are reported but neither removed nor counted.
      if (cert->keyKind() == KeyKind::Token) {
        out << ": on a token, left there\n";
        continue;
      }
      out << "\n";
      removed += removeFromStore(location, cert->serialNumber());
    }
  }
  out << "Removed " << removed << " expired certificate(s).\n";
  return 0;
}

}  // namespace

// passwordUtf8 is taken by value, so this copy is the one wiped by cleanse when the function
// returns or throws.
CertificatePtr importFile(StoreLocation location, const fs::path& file, std::optional<std::string> passwordUtf8,
                          bool allowNoKey) {
  struct Cleanse {
    std::optional<std::string>& s;
    ~Cleanse() {
      if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
    }
  } cleanse{passwordUtf8};
  StoreConfig config = storeConfig();
  // One read cap, the larger of the PFX limit and kMaxPemBytes, covers both formats; the PFX limit
  // is applied once the format is known. Example: with maxPfxBytes at 1 MiB, a 2 MiB PFX is
  // refused while a 2 MiB PEM file is read.
  Bytes bytes = readInput(file, std::max<std::uint64_t>(config.maxPfxBytes, kMaxPemBytes));
  if (isPfxBlob(bytes)) {
    if (bytes.size() > config.maxPfxBytes)
      throw AdminError(file.string() + " is larger than the PFX limit of " + std::to_string(config.maxPfxBytes) +
                       " bytes (MAX_PFX_BYTES).");
    return importPfxFile(location, file, bytes, passwordUtf8, allowNoKey);
  }
  return importPemFile(location, file, bytes, passwordUtf8, allowNoKey);
}

int runCertsCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args;
  // argv[0] is dropped, and a leading "certs" as well, so the command parses the same whether
  // reached as a subcommand or called directly.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (!args.empty() && args.front() == "certs") args.erase(args.begin());

  CLI::App app{"Certificate stores of zuzudid: software keys in the store folders, tokens through PKCS#11.",
               "zuzudid certs"};
  app.require_subcommand(1);

  bool machine = false, user = false, certOnly = false;
  std::string file, passwordFile, serial;
  CLI::App* import = app.add_subcommand("import", "Add a PFX file, or PEM text with certificate and key, to a store");
  CLI::Option* im = import->add_flag("--machine", machine, "the local-machine store (default)");
  import->add_flag("--user", user, "the current user's store")->excludes(im);
  import->add_option("FILE", file, "PFX or PEM file")->required();
  import->add_option("--password-file", passwordFile, "file whose first line is the password");
  import->add_flag("--cert-only", certOnly, "accept a file without a private key");
  bool authorities = false;
  import
      ->add_flag("--ca", authorities,
                 "FILE holds authorities' certificates (PEM or DER): keep them for the chains signatures carry")
      ->excludes("--cert-only");

  CLI::App* list = app.add_subcommand("list", "List the certificates of the stores");
  CLI::Option* lm = list->add_flag("--machine", machine, "only the local-machine store");
  list->add_flag("--user", user, "only the current user's store (with the tokens' certificates)")->excludes(lm);

  bool expired = false;
  CLI::App* remove =
      app.add_subcommand("remove", "Remove certificates with a serial number, or every expired one, from the stores");
  CLI::Option* rm = remove->add_flag("--machine", machine, "only the local-machine store");
  remove->add_flag("--user", user, "only the current user's store")->excludes(rm);
  CLI::Option* serialOption = remove->add_option("SERIAL", serial, "serial number in hexadecimal");
  remove->add_flag("--expired", expired, "every certificate whose validity has ended")->excludes(serialOption);

  // CLI11's vector form of parse takes the arguments in reverse order, last one first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error text; a help request yields 0, and any other parse
    // error is mapped to exit code 2.
    int code = app.exit(e, out, err);
    return code == 0 ? 0 : 2;
  }
  // The store flags are options too, so "one of SERIAL and --expired" is checked here.
  if (remove->parsed() && !expired && serial.empty()) {
    err << "remove: give a SERIAL or --expired\nRun with --help for more information.\n";
    return 2;
  }

  try {
    if (import->parsed() && authorities) {
      // --ca takes precedence over the key import; the machine store is used unless --user is
      // given.
      return importAuthorities(user ? StoreLocation::CurrentUser : StoreLocation::LocalMachine, file, out);
    }
    if (import->parsed()) {
      StoreLocation location = user ? StoreLocation::CurrentUser : StoreLocation::LocalMachine;
      SecretString password;
      bool havePassword = !passwordFile.empty();
      if (havePassword) readPasswordFile(passwordFile, password);
      CertificatePtr cert;
      try {
        // Without --password-file, nullopt is passed, which lets importFile tell a missing
        // password from a wrong one.
        cert = importFile(location, file, havePassword ? std::optional<std::string>(password.value) : std::nullopt,
                          certOnly);
      } catch (const PasswordNeededError& e) {
        // The error text becomes the prompt. The retry passes the typed password, so it cannot
        // throw PasswordNeededError again, and a wrong password ends as an AdminError.
        promptPassword(e.what(), err, password);
        cert = importFile(location, file, password.value, certOnly);
      }
      out << "Imported " << cert->serialNumber() << " (" << displayName(*cert) << ") into the " << storeName(location)
          << " store" << (cert->hasPrivateKey() ? " with its private key" : " without a private key") << ".\n";
      // The warning goes to err, so out keeps only the result line.
      if (const std::string warning = importWarning(*cert, std::time(nullptr)); !warning.empty())
        err << warning << "\n";
      return 0;
    }
    if (list->parsed()) {
      // What is written reaches the pipe or file before the next store is opened, whatever
      // happens there.
      out << "store\tserial\tvalid to\tdays left\tstate\tkey\tsubject\n" << std::flush;
      const std::time_t now = std::time(nullptr);
      for (StoreLocation location : locations(machine, user)) {
        CertificateStore s = CertificateStore::open(location);
        for (const CertificatePtr& cert : s.certificates())
          out << storeName(location) << '\t' << cert->serialNumber() << '\t' << isoDate(cert->notAfter()) << '\t'
              << daysLeft(*cert, now) << '\t' << stateText(validityAt(*cert, now)) << '\t' << keyText(cert->keyKind())
              << '\t' << cert->subjectName(NameForm::X500Reversed) << '\n';
        // Each store's lines are flushed before the next store is opened.
        out << std::flush;
      }
      return 0;
    }
    if (remove->parsed() && expired) return removeExpired(locations(machine, user), std::time(nullptr), out);
    if (remove->parsed()) {
      std::size_t total = 0;
      for (StoreLocation location : locations(machine, user)) {
        // Each selected store is searched, and each store's removals are reported separately.
        std::size_t n = removeFromStore(location, serial);
        if (n)
          out << "Removed " << n << " certificate(s) with serial " << serial << " from the " << storeName(location)
              << " store.\n";
        total += n;
      }
      // Nothing removed in any store is an error, with exit code 1.
      if (total == 0) {
        err << "No certificate with serial " << serial << " in the store folders.\n";
        return 1;
      }
      return 0;
    }
  } catch (const AdminError& e) {
    // Both error kinds print their message and give exit code 1, leaving 2 for usage errors.
    err << e.what() << "\n";
    return 1;
  } catch (const StoreError& e) {
    err << e.what() << "\n";
    return 1;
  }
  // Reached only when no subcommand branch ran.
  return 2;
}

// This overload writes to the standard output and error streams.
int runCertsCommand(int argc, char** argv) { return runCertsCommand(argc, argv, std::cout, std::cerr); }

}  // namespace zuzudid::certstore
