// zuzudid-testtoken: prepares SoftHSM2 tokens for tests, in its own process (SoftHSM reads
// SOFTHSM2_CONF when it starts, so the test process keeps a clean module state).
//
//   zuzudid-testtoken init   MODULE LABEL SO_PIN PIN
//   zuzudid-testtoken import MODULE LABEL PIN KEY.pem CERT.der ID_HEX OBJECT_LABEL [always-authenticate]
//
// import writes the RSA private key (CKA_ALWAYS_AUTHENTICATE on request), its public key and the
// certificate, all with CKA_ID = ID_HEX.
#include <p11-kit/pkcs11.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
// Function list of the loaded module, set by loadModule; every other PKCS#11 call goes through it,
// so loadModule must run first.
CK_FUNCTION_LIST* f = nullptr;

// Prints the step and the PKCS#11 return value in hex to stderr and exits with status 1, a
// non-zero status that run() on the test side turns into an exception carrying this text.
[[noreturn]] void die(const std::string& what, CK_RV rv = 0) {
  std::fprintf(stderr, "zuzudid-testtoken: %s (rv=0x%lx)\n", what.c_str(), static_cast<unsigned long>(rv));
  std::exit(1);
}

void check(CK_RV rv, const char* what) {
  if (rv != CKR_OK) die(what, rv);
}

void loadModule(const char* path) {
  // RTLD_NOW resolves every symbol at load time, so a broken module fails here rather than in the
  // middle of a call.
  void* handle = dlopen(path, RTLD_NOW);
  if (!handle) die(std::string("cannot load ") + path + ": " + dlerror());
  auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(handle, "C_GetFunctionList"));
  if (!getList) die("no C_GetFunctionList");
  check(getList(&f), "C_GetFunctionList");
  check(f->C_Initialize(nullptr), "C_Initialize");
}

// PKCS#11 token labels are 32 bytes padded with blanks: "A3 TESTE" gets 24 trailing spaces, and a
// longer label is cut at 32 characters.
std::string padded(const std::string& label) {
  std::string s = label.substr(0, 32);
  s.resize(32, ' ');
  return s;
}

std::vector<CK_SLOT_ID> slots() {
  CK_ULONG n = 0;
  // The first call, with a null buffer, only reports how many slots hold a token; the second fills
  // the vector, and the resize keeps only the count it reports.
  check(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
  std::vector<CK_SLOT_ID> s(n);
  check(f->C_GetSlotList(CK_TRUE, s.data(), &n), "C_GetSlotList");
  s.resize(n);
  return s;
}

CK_SLOT_ID slotByLabel(const std::string& label) {
  for (CK_SLOT_ID slot : slots()) {
    CK_TOKEN_INFO info{};
    // Only initialised tokens count, and all 32 label bytes must match the padded name, so a label
    // that merely starts the same way is not taken.
    if (f->C_GetTokenInfo(slot, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) &&
        std::string(reinterpret_cast<char*>(info.label), 32) == padded(label))
      return slot;
  }
  die("no token labelled " + label);
}

Bytes readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(std::string("cannot read ") + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes bnBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) die(std::string("key has no ") + name);
  // BN_bn2bin writes big-endian bytes without leading zeros, the form PKCS#11 uses for key
  // integers; an exponent of 65537 becomes 01 00 01.
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

Bytes hexBytes(const std::string& hex) {
  Bytes out;
  // Two digits per byte, so "01" gives 0x01; an odd trailing digit is ignored, and a non-hex pair
  // makes std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// argv is init MODULE LABEL SO_PIN PIN, hence exactly six entries.
int init(int argc, char** argv) {
  if (argc != 6) die("usage: init MODULE LABEL SO_PIN PIN");
  loadModule(argv[2]);
  std::string label = padded(argv[3]), so = argv[4], pin = argv[5];
  for (CK_SLOT_ID slot : slots()) {
    CK_TOKEN_INFO info{};
    // Takes the first slot whose token is present but not yet initialised; the loop returns after
    // it, so one call makes one token.
    if (f->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED)) continue;
    check(f->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size(),
                         reinterpret_cast<CK_UTF8CHAR_PTR>(label.data())),
          "C_InitToken");
    CK_SESSION_HANDLE session;
    CK_SLOT_ID initialised = slotByLabel(argv[3]);  // SoftHSM moves a new token to a new slot
    check(f->C_OpenSession(initialised, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    // The new token has only the SO PIN; logging in as SO is what allows C_InitPIN to set the user
    // PIN that import later logs in with.
    check(f->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR_PTR>(so.data()), so.size()), "C_Login SO");
    check(f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), "C_InitPIN");
    f->C_Logout(session);
    f->C_CloseSession(session);
    f->C_Finalize(nullptr);
    return 0;
  }
  // Reached when every present slot already holds an initialised token.
  die("no free slot");
}

int import(int argc, char** argv) {
  if (argc != 9 && argc != 10)
    die("usage: import MODULE LABEL PIN KEY.pem CERT.der ID_HEX OBJECT_LABEL [always-authenticate]");
  loadModule(argv[2]);
  std::string pin = argv[4];
  // Any tenth argument other than always-authenticate is accepted and leaves the flag off.
  bool always = argc == 10 && std::string(argv[9]) == "always-authenticate";
  Bytes keyPem = readFile(argv[5]);
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  // No password callback is given, so the PEM key must be unencrypted; a key that fails to parse
  // ends the tool.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) die("cannot read the key");
  Bytes certDer = readFile(argv[6]);
  const unsigned char* p = certDer.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  if (!cert) die("cannot read the certificate");
  Bytes id = hexBytes(argv[7]);
  std::string objectLabel = argv[8];

  // Every component is fetched as an RSA parameter, so a key of another type ends the tool at the
  // first missing one.
  Bytes n = bnBytes(key, OSSL_PKEY_PARAM_RSA_N), e = bnBytes(key, OSSL_PKEY_PARAM_RSA_E),
        d = bnBytes(key, OSSL_PKEY_PARAM_RSA_D), p1 = bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
        p2 = bnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2), e1 = bnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        e2 = bnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), c = bnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // OpenSSL's i2d functions allocate the buffer when handed a null pointer and return its length;
  // the bytes are copied out and the buffer freed.
  auto der = [](auto fn, auto* obj) {
    unsigned char* buf = nullptr;
    int len = fn(obj, &buf);
    Bytes out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
  };
  Bytes subject = der(i2d_X509_NAME, X509_get_subject_name(cert));
  Bytes issuer = der(i2d_X509_NAME, X509_get_issuer_name(cert));
  // CKA_SERIAL_NUMBER takes the DER encoding of the INTEGER, tag and length included, not the bare
  // value.
  Bytes serial = der(i2d_ASN1_INTEGER, X509_get_serialNumber(cert));

  CK_SESSION_HANDLE session;
  check(f->C_OpenSession(slotByLabel(argv[3]), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        "C_OpenSession");
  check(f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()), "C_Login");

  CK_BBOOL yes = CK_TRUE, no = CK_FALSE, alwaysAuth = always ? CK_TRUE : CK_FALSE;
  CK_OBJECT_CLASS privClass = CKO_PRIVATE_KEY, pubClass = CKO_PUBLIC_KEY, certClass = CKO_CERTIFICATE;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  auto attr = [](CK_ATTRIBUTE_TYPE t, void* v, std::size_t len) { return CK_ATTRIBUTE{t, v, len}; };
  // Takes the vector by non-const reference to get a writable pointer; the templates only point
  // into these locals, so those must stay alive until the C_CreateObject calls.
  auto battr = [](CK_ATTRIBUTE_TYPE t, Bytes& b) { return CK_ATTRIBUTE{t, b.data(), b.size()}; };
  // The private key is sensitive and not extractable, can sign and decrypt, and carries the same
  // CKA_ID, label and subject as the certificate, so the three objects can be matched.
  std::vector<CK_ATTRIBUTE> priv = {attr(CKA_CLASS, &privClass, sizeof privClass),
                                    attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                                    attr(CKA_TOKEN, &yes, 1),
                                    attr(CKA_PRIVATE, &yes, 1),
                                    attr(CKA_SENSITIVE, &yes, 1),
                                    attr(CKA_EXTRACTABLE, &no, 1),
                                    attr(CKA_SIGN, &yes, 1),
                                    attr(CKA_DECRYPT, &yes, 1),
                                    attr(CKA_ALWAYS_AUTHENTICATE, &alwaysAuth, 1),
                                    battr(CKA_ID, id),
                                    attr(CKA_LABEL, objectLabel.data(), objectLabel.size()),
                                    battr(CKA_SUBJECT, subject),
                                    battr(CKA_MODULUS, n),
                                    battr(CKA_PUBLIC_EXPONENT, e),
                                    battr(CKA_PRIVATE_EXPONENT, d),
                                    battr(CKA_PRIME_1, p1),
                                    battr(CKA_PRIME_2, p2),
                                    battr(CKA_EXPONENT_1, e1),
                                    battr(CKA_EXPONENT_2, e2),
                                    battr(CKA_COEFFICIENT, c)};
  // The public key repeats only the modulus and exponent and is readable without login.
  std::vector<CK_ATTRIBUTE> pub = {attr(CKA_CLASS, &pubClass, sizeof pubClass),
                                   attr(CKA_KEY_TYPE, &rsa, sizeof rsa),
                                   attr(CKA_TOKEN, &yes, 1),
                                   attr(CKA_PRIVATE, &no, 1),
                                   attr(CKA_VERIFY, &yes, 1),
                                   battr(CKA_ID, id),
                                   attr(CKA_LABEL, objectLabel.data(), objectLabel.size()),
                                   battr(CKA_MODULUS, n),
                                   battr(CKA_PUBLIC_EXPONENT, e)};
  // CKA_VALUE holds the certificate file's DER bytes unchanged; subject, issuer and serial are
  // derived from the same certificate.
  std::vector<CK_ATTRIBUTE> crt = {attr(CKA_CLASS, &certClass, sizeof certClass),
                                   attr(CKA_CERTIFICATE_TYPE, &x509, sizeof x509),
                                   attr(CKA_TOKEN, &yes, 1),
                                   attr(CKA_PRIVATE, &no, 1),
                                   battr(CKA_ID, id),
                                   attr(CKA_LABEL, objectLabel.data(), objectLabel.size()),
                                   battr(CKA_SUBJECT, subject),
                                   battr(CKA_ISSUER, issuer),
                                   battr(CKA_SERIAL_NUMBER, serial),
                                   battr(CKA_VALUE, certDer)};
  CK_OBJECT_HANDLE h;
  // The three objects are written in order; the handle output is overwritten each time because
  // nothing here uses it.
  check(f->C_CreateObject(session, priv.data(), priv.size(), &h), "C_CreateObject private key");
  check(f->C_CreateObject(session, pub.data(), pub.size(), &h), "C_CreateObject public key");
  check(f->C_CreateObject(session, crt.data(), crt.size(), &h), "C_CreateObject certificate");
  f->C_Logout(session);
  f->C_CloseSession(session);
  f->C_Finalize(nullptr);
  EVP_PKEY_free(key);
  X509_free(cert);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "init") return init(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "import") return import(argc, argv);
  std::fprintf(stderr, "usage: zuzudid-testtoken init|import ...\n");
  // Status 2 marks an unknown command, apart from the 1 that die uses.
  return 2;
}
