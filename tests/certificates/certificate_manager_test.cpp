/*
 * Tests TGestaoCertificados against scratch certificate stores, a test PKI and PKCS#11 tokens.
 * ManagerTest points the store configuration at per-test folders, empties the process-wide set of
 * accepted A3 serials, and hands out managers whose executable folder holds the log switch, log
 * file and marker. TokenTest adds software tokens and the test module and turns the log on. The
 * tests load certificates from PFX files and from the user and machine stores, list them, and
 * compute digests and signatures with CalcHash. Signatures are verified independently with
 * OpenSSL, and the log is read to check its lines and that no password or PIN appears.
 */
#include "certificates/core/certificate_manager.h"
#include "certificates/core/certificate_readers.h"
#include "certificates/core/pfx_import.h"
#include "certificates/core/pin_handling.h"
#include "common/test_common.h"
#include "fixtures.h"
#include "text/text.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <sstream>
#include <thread>

namespace zuzudid::certificates {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using testing::readFile;
using testing::scratchFolder;
using testing::testPki;
using testing::writeFile;

// Serial numbers of test PKI certificates as uppercase hex, the form the manager reports and
// searches by.
constexpr const char* kEcnpjSerial = "41C2A0B1D3E4F501";
constexpr const char* kEcpfSerial = "41C2A0B1D3E4F503";
constexpr const char* kTokenSerial = "41C2A0B1D3E4F509";      // "A3 TESTE", PIN 1234
constexpr const char* kAlwaysPinSerial = "41C2A0B1D3E4F50A";  // "A3 SEMPRE PIN", PIN 4321

using testcommon::thrownMessage;

// Whether signature is a PKCS#1 v1.5 signature of data under the certificate's key and digest.
bool verifies(const std::string& certificateName, const std::string& data, const std::string& signature,
              const char* digest) {
  auto certificate = testing::pkiCertificate(certificateName);
  // The key is borrowed from the certificate (get0), so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(certificate->x509());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // digest is an OpenSSL digest name such as "SHA256"; with no padding set, an RSA key is verified
  // with PKCS#1 v1.5 padding by default.
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Stores, log and marker folder of one test, in scratch folders.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratchFolder("manager");
    exe_ = root_ / "bin";
    fs::create_directories(exe_);
    // No PKCS#11 modules, so plain manager tests never reach a token; TokenTest calls configure
    // again with the test module.
    configure({});
    // The set of accepted A3 serials lives for the whole process, so it is emptied before each
    // test to keep accepted PINs from leaking between tests.
    SeriesA3Verificados().clear();
  }

  void configure(std::vector<std::string> modules) {
    certstore::StoreConfig config;
    config.machineStore = root_ / "LocalMachine";
    config.userStore = root_ / "CurrentUser";
    config.pkcs11Modules = std::move(modules);
    config.maxPfxBytes = 1024 * 1024;
    certstore::setStoreConfig(config);
  }

  void install(certstore::StoreLocation location, const std::string& name, bool withKey = true) {
    std::optional<certstore::Bytes> key;
    // Key and certificate come from the test PKI as <name>.key.pem and <name>.crt.der. With
    // withKey false the certificate is installed without a private key, which the tests expect to
    // fail as an unplugged A3.
    if (withKey) key = readBytes(testPki() / (name + ".key.pem"));
    certstore::Bytes der = readBytes(testPki() / (name + ".crt.der"));
    if (key)
      certstore::addToStore(location, der, certstore::ByteView(*key));
    else
      certstore::addToStore(location, der, std::nullopt);
  }

  void switchLogOn() { writeFile(exe_ / "esocialdebug.zeq", ""); }
  std::string logText() const {
    // Gives empty text when the log was never created, so a find() on it simply finds nothing.
    return fs::exists(exe_ / "LogCertificados.txt") ? readFile(exe_ / "LogCertificados.txt") : "";
  }

  std::unique_ptr<TGestaoCertificados> manager() {
    auto m = std::make_unique<TGestaoCertificados>();
    // The executable folder is where the manager looks for the log switch, LogCertificados.txt and
    // the wserver.zeq marker.
    m->setPastaExecutavel(exe_);
    return m;
  }

  // A copy of a PKI file in this test's folder.
  fs::path copyPfx(const std::string& name, const std::string& as) {
    fs::path target = root_ / as;
    // overwrite_existing lets a test put a different PFX over one it copied earlier, which the
    // replacement cases rely on.
    fs::copy_file(testPki() / name, target, fs::copy_options::overwrite_existing);
    return target;
  }

  fs::path root_, exe_;
};

// ---- PFX files

TEST_F(ManagerTest, LoadsModernAndLegacyPfx) {
  // A current-format and a legacy-format PFX of the same certificate must give identical data.
  for (const char* file : {"ecnpj.pfx", "ecnpj-legacy.pfx"}) {
    SCOPED_TRACE(file);
    auto m = manager();
    m->setDiretorioPFX((testPki() / file).string());
    m->setSenha("1234");
    m->CarregarCertificado();
    const TDadosCertificado& c = m->Certificado();
    EXPECT_EQ(c.NumeroSerie(), kEcnpjSerial);
    EXPECT_EQ(c.RazaoSocial(), "EMPRESA EXEMPLO LTDA");
    EXPECT_EQ(c.Documento(), "12345678000195");
    EXPECT_EQ(c.Certificadora(), "AC TESTE RFB v5");
    EXPECT_EQ(c.StoreLocation(), TStoreLocation::slActiveDirectory);
    EXPECT_EQ(c.Tipo(), TTipoCertificado::tpcA1);
    EXPECT_FALSE(c.GetLocalMachine());
    EXPECT_TRUE(c.CertContext());
    // No store was opened: the display path starts with the separator.
    EXPECT_EQ(c.CaminhoStore(), "\\My\\EMPRESA EXEMPLO LTDA:12345678000195");
  }
}

TEST_F(ManagerTest, PfxFailures) {
  struct Case {
    std::string file, password, message;
  };
  // Each case pairs a failing input with the exact message of the thrown ExceptionCertificadoZEQ;
  // the specific exception types are checked after the loop.
  const std::string missing = (root_ / "nao-existe.pfx").string();
  const Case cases[] = {
      {missing, "1234", "Arquivo \"" + missing + "\" não encontrado!"},
      {(testPki() / "ecnpj.pfx").string(), "errada",
       "O arquivo PFX não pode ser usado porque a senha errada foi apresentada."},
      {(testPki() / "ecnpj.crt.der").string(), "1234",
       "PFXDataToCertContextWinApi: DadosPFX informado não são válidos"},
      {(testPki() / "sem-chave.pfx").string(), "1234",
       "PFXDataToCertContextWinApi: Falha ao localizar o Certificado com a Chave Privada."},
  };
  for (const auto& c : cases) {
    auto m = manager();
    m->setDiretorioPFX(c.file);
    m->setSenha(c.password);
    EXPECT_EQ(thrownMessage<ExceptionCertificadoZEQ>([&] { m->CarregarCertificado(); }), c.message);
  }
  auto m = manager();
  m->setDiretorioPFX(missing);
  EXPECT_THROW(m->CarregarCertificado(), ExceptionPFXNaoEncontrado);
  // A folder exists but cannot be read as a file, and the test expects the std::system_error from
  // reading it rather than a certificate exception.
  m->setDiretorioPFX(root_.string());  // a folder: the file error itself
  EXPECT_THROW(m->CarregarCertificado(), std::system_error);
  m->setDiretorioPFX((testPki() / "ecnpj.pfx").string());
  m->setSenha("errada");
  EXPECT_THROW(m->CarregarCertificado(), ExceptionSenhaIncorreta);
}

TEST_F(ManagerTest, PfxIsImportedOnceWhileTheFileStaysTheSame) {
  fs::path file = copyPfx("ecnpj.pfx", "cliente.pfx");
  auto first = manager();
  first->setDiretorioPFX(file.string());
  first->setSenha("1234");
  first->CarregarCertificado();
  EXPECT_EQ(first->Certificado().NumeroSerie(), kEcnpjSerial);

  auto again = manager();
  again->setDiretorioPFX(file.string());
  again->setSenha("1234");
  again->CarregarCertificado();
  // A second manager gets the very same context, so the import is cached by file path and reused
  // while the file is unchanged.
  EXPECT_EQ(again->Certificado().CertContext(), first->Certificado().CertContext()) << "imported twice";

  // The password is still checked against the file.
  auto wrong = manager();
  wrong->setDiretorioPFX(file.string());
  wrong->setSenha("errada");
  EXPECT_THROW(wrong->CarregarCertificado(), ExceptionSenhaIncorreta);
}

// File names are case-sensitive here: two names that differ in letter case are two files.
TEST_F(ManagerTest, PfxFilesWhoseNamesDifferInLetterCaseAreTwoFiles) {
  const fs::path lower = copyPfx("ecnpj.pfx", "empresa.pfx");
  const fs::path upper = copyPfx("ecpf.pfx", "EMPRESA.pfx");
  for (int round = 0; round < 2; ++round) {
    // Two rounds: the second is served from the cache and must still give each name its own
    // certificate, so the cache key keeps letter case.
    for (const auto& [file, serial] : {std::pair{lower, kEcnpjSerial}, std::pair{upper, kEcpfSerial}}) {
      auto m = manager();
      m->setDiretorioPFX(file.string());
      m->setSenha("1234");
      m->CarregarCertificado();
      EXPECT_EQ(m->Certificado().NumeroSerie(), serial) << file << " round " << round;
    }
  }
}

// A renewed PFX put in the old one's place is used at once, however it got there.
TEST_F(ManagerTest, AReplacedPfxFileIsImportedAnew) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> replace;
  } cases[] = {
      {"copied over the old file", [&](const fs::path& file) { copyPfx("ecpf.pfx", file.filename().string()); }},
      {"renamed onto its path", [&](const fs::path& file) { fs::rename(copyPfx("ecpf.pfx", "novo.pfx"), file); }},
      {"written again by openssl with another password",
       [&](const fs::path& file) {
         // Writes the ecpf key and certificate as a new PFX at the same path with the password
         // outra.
         testing::runCommand("openssl pkcs12 -export -inkey '" + (testPki() / "ecpf.key.pem").string() + "' -in '" +
                             (testPki() / "ecpf.crt.pem").string() + "' -passout pass:outra -out '" + file.string() +
                             "'");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = copyPfx("ecnpj.pfx", "renovado-" + std::to_string(++n) + ".pfx");
    auto before = manager();
    before->setDiretorioPFX(file.string());
    before->setSenha("1234");
    before->CarregarCertificado();
    ASSERT_EQ(before->Certificado().NumeroSerie(), kEcnpjSerial);

    c.replace(file);
    auto after = manager();
    after->setDiretorioPFX(file.string());
    // n is 3 only for the openssl case, whose file carries the password outra.
    after->setSenha(n == 3 ? "outra" : "1234");
    after->CarregarCertificado();
    EXPECT_EQ(after->Certificado().NumeroSerie(), kEcpfSerial);
    // The certificate loaded before stays usable by whoever holds it.
    EXPECT_EQ(GetNumeroSerie(before->Certificado().CertContext()), kEcnpjSerial);
  }
}

TEST_F(ManagerTest, OverlappingPfxLoadsImportOnce) {
  fs::path file = copyPfx("ecnpj.pfx", "concorrente.pfx");
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vectors need no lock; they are read after join.
  std::vector<std::string> serials(6);
  std::vector<std::string> errors(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      try {
        TGestaoCertificados m;
        m.setPastaExecutavel(exe_);
        m.setDiretorioPFX(file.string());
        m.setSenha("1234");
        m.CarregarCertificado();
        serials[i] = m.Certificado().NumeroSerie();
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(errors[i], "");
    EXPECT_EQ(serials[i], kEcnpjSerial);
  }
  // All of them hold the certificate of one import.
  std::optional<certstore::CertificateStore> store = ListaStoresPFX().entry(file.string())->store;
  // The cache entry for this path must hold the store that the shared import used.
  ASSERT_TRUE(store);
  CertContext fromCache;
  // Importing the file's bytes into that cached store gives the context held there; a fresh load
  // must match it, so the threads did not leave competing imports.
  PFXDataToCertContextWinApi(readBytes(file), "1234", store, fromCache);
  TGestaoCertificados m;
  m.setDiretorioPFX(file.string());
  m.setSenha("1234");
  m.CarregarCertificado();
  EXPECT_EQ(m.Certificado().CertContext(), fromCache);
}

// ---- stores

TEST_F(ManagerTest, CurrentUserBeforeLocalMachine) {
  // ecnpj is in both stores and ecpf only in the machine store: the first load shows the current
  // user wins, the second that the machine store is the fallback.
  install(certstore::StoreLocation::LocalMachine, "ecnpj");
  install(certstore::StoreLocation::CurrentUser, "ecnpj");
  install(certstore::StoreLocation::LocalMachine, "ecpf");

  auto m = manager();
  m->setNumeroSerie(kEcnpjSerial);
  m->CarregarCertificado();
  EXPECT_EQ(m->Certificado().StoreLocation(), TStoreLocation::slCurrentUser);
  EXPECT_EQ(m->Certificado().CaminhoStore(), "CURRENT_USER\\My\\EMPRESA EXEMPLO LTDA:12345678000195");
  EXPECT_EQ(m->Certificado().Tipo(), TTipoCertificado::tpcA1);

  auto lm = manager();
  lm->setNumeroSerie(kEcpfSerial);
  lm->CarregarCertificado();
  EXPECT_EQ(lm->Certificado().StoreLocation(), TStoreLocation::slLocalMachine);
  EXPECT_TRUE(lm->Certificado().GetLocalMachine());
  EXPECT_EQ(lm->Certificado().CaminhoStore(), "LOCAL_MACHINE\\My\\FULANO DE TAL:12345678909");
  EXPECT_EQ(lm->Certificado().Documento(), "12345678909");
}

TEST_F(ManagerTest, StoreLoadFailures) {
  install(certstore::StoreLocation::CurrentUser, "ecnpj");
  install(certstore::StoreLocation::LocalMachine, "sem-san", false);

  auto lower = manager();
  // A lowercase serial is not found, so serials are compared case-sensitively; the message echoes
  // the serial as given.
  lower->setNumeroSerie("41c2a0b1d3e4f501");
  EXPECT_EQ(thrownMessage<ExceptionCertificadoNaoEncontrado>([&] { lower->CarregarCertificado(); }),
            "Certificado \"41c2a0b1d3e4f501\" não foi encontrado!");

  auto noKey = manager();
  // Serial of sem-san, installed without a key: the certificate is found but acquiring its key
  // fails as an unplugged A3.
  noKey->setNumeroSerie("41C2A0B1D3E4F506");
  EXPECT_EQ(thrownMessage<ExceptionA3NaoPlugado>([&] { noKey->CarregarCertificado(); }),
            "Certificado A3 não está conectado ao computador");
  // The fill got as far as the key.
  EXPECT_EQ(noKey->Certificado().RazaoSocial(), "SEM SAN LTDA");
  // The kind stays unknown because the key step was never passed.
  EXPECT_EQ(noKey->Certificado().Tipo(), TTipoCertificado::tpcDesconhecido);

  auto nothing = manager();
  // With neither a serial nor a PFX path the load refuses at once.
  EXPECT_EQ(thrownMessage<ExceptionCertificadoZEQ>([&] { nothing->CarregarCertificado(); }),
            "FNumeroSerie não especificado!");
}

TEST_F(ManagerTest, SameSerialIsSearchedOnce) {
  install(certstore::StoreLocation::CurrentUser, "ecnpj");
  install(certstore::StoreLocation::CurrentUser, "ecpf");
  auto m = manager();
  m->setNumeroSerie(kEcnpjSerial);
  m->CarregarCertificado();
  // The certificate is removed from the store after the first load, so the next load with the same
  // serial can succeed only if it does not search again.
  ASSERT_EQ(certstore::removeFromStore(certstore::StoreLocation::CurrentUser, kEcnpjSerial), 1u);
  EXPECT_NO_THROW(m->CarregarCertificado());  // not searched again
  m->setNumeroSerie(kEcpfSerial);
  m->CarregarCertificado();
  EXPECT_EQ(m->Certificado().NumeroSerie(), kEcpfSerial);
  m->setNumeroSerie(kEcnpjSerial);
  // Going back to the first serial after another one searches anew, and the removed certificate is
  // now missing.
  EXPECT_THROW(m->CarregarCertificado(), ExceptionCertificadoNaoEncontrado);
}

TEST_F(ManagerTest, MarkerFileLetsGoOfTheContext) {
  install(certstore::StoreLocation::CurrentUser, "ecnpj");
  install(certstore::StoreLocation::CurrentUser, "sem-san", false);
  // With wserver.zeq in the executable folder, store loads fill the data and then release the
  // context.
  writeFile(exe_ / "wserver.zeq", "");

  auto m = manager();
  m->setNumeroSerie(kEcnpjSerial);
  m->CarregarCertificado();
  EXPECT_EQ(m->Certificado().NumeroSerie(), kEcnpjSerial);  // texts stay
  EXPECT_EQ(m->Certificado().Documento(), "12345678000195");
  EXPECT_FALSE(m->Certificado().CertContext());  // the context does not
  // A later load searches again instead of using a released context, and signing refuses.
  EXPECT_NO_THROW(m->CarregarCertificado());
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { m->CalcHash("abc", TSSLDgst::dgstSHA256, TSSLHashOutput::outHexa, true); }),
            "Falha ao adquirir chave privada");

  // Also when the load ends in an error after the certificate was found.
  auto noKey = manager();
  noKey->setNumeroSerie("41C2A0B1D3E4F506");
  EXPECT_THROW(noKey->CarregarCertificado(), ExceptionA3NaoPlugado);
  EXPECT_FALSE(noKey->Certificado().CertContext());

  // PFX loads keep theirs.
  auto pfx = manager();
  pfx->setDiretorioPFX((testPki() / "ecpf.pfx").string());
  pfx->setSenha("1234");
  pfx->CarregarCertificado();
  EXPECT_TRUE(pfx->Certificado().CertContext());

  // Without the marker the context stays.
  fs::remove(exe_ / "wserver.zeq");
  auto plain = manager();
  plain->setNumeroSerie(kEcnpjSerial);
  plain->CarregarCertificado();
  EXPECT_TRUE(plain->Certificado().CertContext());
}

TEST_F(ManagerTest, ListsSplitValidAndExpired) {
  install(certstore::StoreLocation::CurrentUser, "ecpf");
  install(certstore::StoreLocation::CurrentUser, "ecnpj");
  install(certstore::StoreLocation::CurrentUser, "expirado");
  install(certstore::StoreLocation::CurrentUser, "sem-othername");
  install(certstore::StoreLocation::LocalMachine, "sem-san");
  install(certstore::StoreLocation::LocalMachine, "ecnpj");
  install(certstore::StoreLocation::LocalMachine, "acentos", false);

  auto m = manager();
  m->CarregaListaCertificados(true, false, false);
  std::vector<std::string> keys;
  for (const auto& [key, record] : m->ListaCertificados()) keys.push_back(key);
  // Keys are name&serial in sorted order. sem-othername and sem-san appear in neither list, the
  // expired certificate goes to the other list, and ecnpj appears once though it is in both
  // stores.
  EXPECT_EQ(keys, (std::vector<std::string>{"EMPRESA EXEMPLO LTDA&41C2A0B1D3E4F501", "FULANO DE TAL&41C2A0B1D3E4F503",
                                            "JOSÉ DA CONCEIÇÃO&41C2A0B1D3E4F508"}));
  ASSERT_EQ(m->ListaCertificadosVencidos().size(), 1u);
  EXPECT_EQ(m->ListaCertificadosVencidos().begin()->first, "EMPRESA VENCIDA LTDA&41C2A0B1D3E4F504");
  // The copy in both stores is the current user's.
  const auto& ecnpj = m->ListaCertificados().at("EMPRESA EXEMPLO LTDA&41C2A0B1D3E4F501");
  EXPECT_EQ(ecnpj.StoreLocation(), TStoreLocation::slCurrentUser);
  EXPECT_EQ(ecnpj.Tipo(), TTipoCertificado::tpcA1);
  // A key that cannot be reached leaves the kind unknown, unless it is to end the listing.
  EXPECT_EQ(m->ListaCertificados().at("JOSÉ DA CONCEIÇÃO&41C2A0B1D3E4F508").Tipo(), TTipoCertificado::tpcDesconhecido);
  // The second flag turns an unreachable key, here acentos installed without one, into an error.
  EXPECT_THROW(m->CarregaListaCertificados(true, true, false), ExceptionA3NaoPlugado);

  m->CarregaListaCertificados(false, true, true);  // current user only, no key check
  // Only the current user's ecpf and ecnpj remain; sem-othername is still left out and the expired
  // one is listed separately.
  EXPECT_EQ(m->ListaCertificados().size(), 2u);
  EXPECT_EQ(m->ListaCertificados().at("FULANO DE TAL&41C2A0B1D3E4F503").Tipo(), TTipoCertificado::tpcDesconhecido);

  // The expired entry comes last and the second argument decides whether it is included: 4 entries
  // with it, 3 without.
  auto json = m->GetListaToJSON(true, true);
  ASSERT_EQ(json.size(), 4u);
  EXPECT_EQ(json[0]["NumeroSerie"], kEcnpjSerial);
  EXPECT_EQ(json[0]["Tipo"], "A1");
  EXPECT_EQ(json[3]["RazaoSocial"], "EMPRESA VENCIDA LTDA");
  EXPECT_EQ(m->GetListaToJSON(true, false).size(), 3u);
}

TEST_F(ManagerTest, InstalledByDocument) {
  install(certstore::StoreLocation::CurrentUser, "ecpf");
  install(certstore::StoreLocation::CurrentUser, "expirado");
  install(certstore::StoreLocation::LocalMachine, "ecnpj");
  install(certstore::StoreLocation::CurrentUser, "sem-san");
  auto m = manager();
  // Documents may carry punctuation and are matched on their digits, so the formatted CPF finds
  // ecpf.
  EXPECT_TRUE(m->ExisteCertificadoInstaladoPorDocumento("123.456.789-09", false));
  EXPECT_TRUE(m->ExisteCertificadoInstaladoPorDocumento("12.345.678/0001-95", false));
  // ecnpj is only in the machine store, so with true it is not found.
  EXPECT_FALSE(m->ExisteCertificadoInstaladoPorDocumento("12.345.678/0001-95", true));
  EXPECT_FALSE(m->ExisteCertificadoInstaladoPorDocumento("98.765.432/0001-98", false));  // expired
  EXPECT_FALSE(m->ExisteCertificadoInstaladoPorDocumento("", false));                    // sem-san has no document
  // Punctuation alone leaves no digits and matches nothing, like the empty string above.
  EXPECT_FALSE(m->ExisteCertificadoInstaladoPorDocumento("-./", false));
}

TEST_F(ManagerTest, CaminhoStoreFromSerial) {
  install(certstore::StoreLocation::LocalMachine, "sem-virgula");
  // The static lookup by serial gives the same display path as a store load; an unknown serial
  // throws.
  EXPECT_EQ(TGestaoCertificados::GetCaminhoStoreFromNumeroSerie("41C2A0B1D3E4F507"),
            "LOCAL_MACHINE\\My\\EMPRESA UNICA LTDA:33444555000181");
  EXPECT_THROW(TGestaoCertificados::GetCaminhoStoreFromNumeroSerie("00"), ExceptionCertificadoNaoEncontrado);
}

// ---- CalcHash

TEST_F(ManagerTest, CalcHashDigests) {
  auto m = manager();
  // With the last argument false CalcHash only digests; outHexa gives uppercase hex.
  EXPECT_EQ(m->CalcHash("", TSSLDgst::dgstSHA256, TSSLHashOutput::outHexa, false),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  // dgstSHA is the same digest as dgstSHA1.
  EXPECT_EQ(m->CalcHash("abc", TSSLDgst::dgstSHA, TSSLHashOutput::outHexa, false),
            m->CalcHash("abc", TSSLDgst::dgstSHA1, TSSLHashOutput::outHexa, false));
  EXPECT_EQ(m->CalcHash("abc", TSSLDgst::dgstSHA1, TSSLHashOutput::outHexa, false),
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(m->CalcHash("abc", TSSLDgst::dgstMD5, TSSLHashOutput::outBase64, false), "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(m->CalcHash("abc", TSSLDgst::dgstMD4, TSSLHashOutput::outHexa, false), "A448017AAF21D8525FC10AE87AA6729D");
  EXPECT_EQ(m->CalcHash("abc", TSSLDgst::dgstSHA512, TSSLHashOutput::outBinary, false).size(), 64u);

  // Larger than one 32 KiB block, from a stream positioned anywhere.
  std::string big(100000, 'z');
  std::istringstream stream(big);
  // The stream is left at offset 500, yet its hash equals that of the whole string, so CalcHash
  // reads a stream from its start.
  stream.seekg(500);
  EXPECT_EQ(m->CalcHash(stream, TSSLDgst::dgstSHA256, TSSLHashOutput::outHexa, false),
            m->CalcHash(big, TSSLDgst::dgstSHA256, TSSLHashOutput::outHexa, false));

  // Lines: each followed by CR LF, in Windows-1252.
  EXPECT_EQ(m->CalcHash(std::vector<std::string>{"ação", "b"}, TSSLDgst::dgstSHA256, TSSLHashOutput::outHexa, false),
            m->CalcHash(std::string("a\xE7\xE3o\r\nb\r\n"), TSSLDgst::dgstSHA256, TSSLHashOutput::outHexa, false));
}

TEST_F(ManagerTest, CalcHashRefusesRipemd) {
  switchLogOn();
  auto m = manager();
  EXPECT_EQ(thrownMessage<ExceptionCertificadoZEQ>(
                [&] { m->CalcHash("abc", TSSLDgst::dgstRMD160, TSSLHashOutput::outHexa, true); }),
            "Digest dgstRMD160 não suportado em TGestaoCertificados");
  // The error is also logged, so the expected text is converted to ANSI like the log file's
  // content.
  EXPECT_NE(logText().find(text::utf8ToAnsi(" - Erro: Digest não suportado, dgstRMD160\r\n")), std::string::npos);
}

TEST_F(ManagerTest, CalcHashSignsWithASoftwareKey) {
  switchLogOn();
  struct Case {
    TSSLDgst digest;
    const char* name;
  };
  const std::string data = "conteudo a assinar";
  for (auto c : {Case{TSSLDgst::dgstSHA256, "SHA256"}, Case{TSSLDgst::dgstSHA1, "SHA1"},
                 Case{TSSLDgst::dgstSHA512, "SHA512"}, Case{TSSLDgst::dgstMD5, "MD5"}}) {
    auto m = manager();
    m->setDiretorioPFX((testPki() / "ecnpj-legacy.pfx").string());
    m->setSenha("1234");
    std::string signature = m->CalcHash(data, c.digest, TSSLHashOutput::outBinary, true);
    // 256 bytes is the size of an RSA signature with the 2048-bit test key.
    ASSERT_EQ(signature.size(), 256u) << c.name;
    EXPECT_TRUE(verifies("ecnpj", data, signature, c.name)) << c.name;
  }
  std::string log = logText();
  // The log collects all four signings; Tamanho: 32 is the SHA-256 hash size from the first case.
  // Each line is converted to ANSI before searching.
  for (const char* line :
       {" - Iniciando CalcHash - Assina: True\r\n", " - Hash calculado com sucesso. Tamanho: 32\r\n",
        " - Iniciando processo de assinatura...\r\n", " - Chave adquirida. dwKeySpec: 1 (FFFFFFFF = CNG)\r\n",
        " - --> [A1/CAPI] Entrando no fluxo CAPI.\r\n", " - --> [A1/CAPI] Detectado Arquivo (PFX)\r\n",
        " - --> [A1/CAPI] Assinatura concluída. Invertendo bytes...\r\n",
        " - Fim CalcHash. Modo Saída: 2 Result Len: 256\r\n"})
    EXPECT_NE(log.find(text::utf8ToAnsi(line)), std::string::npos) << line;
  EXPECT_EQ(log.find("1234"), std::string::npos);  // the password never
}

// ---- tokens (SoftHSM2 behind the test module)

class TokenTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // Tokens live under the test's scratch folder, and configure then registers the test module so
    // store searches reach them.
    tokens_ = std::make_unique<testsupport::SoftHsmTokens>(root_ / "hsm");
    tokens_->addStandardTokens();
    configure({testsupport::testModule()});
    switchLogOn();
  }
  std::unique_ptr<TGestaoCertificados> loadToken(const char* serial, const char* pin) {
    auto m = manager();
    m->setNumeroSerie(serial);
    m->setSenha(pin);
    m->CarregarCertificado();
    return m;
  }
  std::unique_ptr<testsupport::SoftHsmTokens> tokens_;
};

TEST_F(TokenTest, RightPinIsAcceptedOnceAndSigns) {
  auto m = loadToken(kTokenSerial, "1234");
  EXPECT_EQ(m->Certificado().Tipo(), TTipoCertificado::tpcA3);
  EXPECT_EQ(m->Certificado().StoreLocation(), TStoreLocation::slCurrentUser);
  EXPECT_EQ(m->Certificado().Documento(), "11444777000161");
  // Accepted serials are kept as comma-terminated text, here "41C2A0B1D3E4F509,".
  EXPECT_EQ(SeriesA3Verificados().text(), std::string(kTokenSerial) + ",");

  const std::string data = "documento";
  std::string signature = m->CalcHash(data, TSSLDgst::dgstSHA256, TSSLHashOutput::outBinary, true);
  EXPECT_TRUE(verifies("token-a3", data, signature, "SHA256"));
  std::string log = logText();
  for (const char* line :
       {" - Verificando senha certificado A3.\r\n", " - Chave adquirida. dwKeySpec: 4294967295 (FFFFFFFF = CNG)\r\n",
        " - --> [A3/CNG] Iniciando NCryptSignHash\r\n",
        " - --> [A3/CNG] Assinatura gerada com sucesso. Tamanho: 256\r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // A later manager of the process does not hand the PIN again, even a wrong one.
  auto later = loadToken(kTokenSerial, "0000");
  // The unchanged text and the absence of the wrong PIN in the log show the PIN step was skipped.
  EXPECT_EQ(SeriesA3Verificados().text(), std::string(kTokenSerial) + ",");
  EXPECT_EQ(logText().find("0000"), std::string::npos);
  EXPECT_EQ(log.find("1234"), std::string::npos);
}

TEST_F(TokenTest, SignatureNamesSha256WhateverTheDigest) {
  auto m = loadToken(kTokenSerial, "1234");
  // The plain SHA-1 hash of the same data, compared below with what the signature carries.
  std::string hash = m->CalcHash("x", TSSLDgst::dgstSHA1, TSSLHashOutput::outBinary, false);
  std::string signature = m->CalcHash("x", TSSLDgst::dgstSHA1, TSSLHashOutput::outBinary, true);
  ASSERT_EQ(signature.size(), 256u);
  auto certificate = testing::pkiCertificate("token-a3");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(X509_get0_pubkey(certificate->x509()), nullptr), EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  unsigned char recovered[512];
  size_t length = sizeof recovered;
  // Recovering the signed block with the public key exposes the DigestInfo: the token signed the
  // SHA-1 hash but labelled it SHA-256, as the checks below confirm.
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx.get(), recovered, &length,
                                    reinterpret_cast<const unsigned char*>(signature.data()), signature.size()),
            1);
  std::string info(reinterpret_cast<char*>(recovered), length);
  EXPECT_NE(info.find("\x60\x86\x48\x01\x65\x03\x04\x02\x01"), std::string::npos);  // the SHA-256 identifier
  EXPECT_EQ(info.substr(info.size() - hash.size()), hash);
}

TEST_F(TokenTest, OverlappingLoadsShareTheAcceptedSerials) {
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      try {
        // Odd threads load the ordinary token and even ones the always-PIN token, so both serials
        // are accepted while loads overlap.
        auto m = loadToken(i % 2 ? kTokenSerial : kAlwaysPinSerial, i % 2 ? "1234" : "4321");
        if (m->Certificado().Tipo() != TTipoCertificado::tpcA3) errors[i] = "not A3";
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_TRUE(SeriesA3Verificados().contains(kTokenSerial));
  EXPECT_TRUE(SeriesA3Verificados().contains(kAlwaysPinSerial));
}

TEST_F(TokenTest, WrongPin) {
  auto m = manager();
  m->setNumeroSerie(kTokenSerial);
  m->setSenha("9999");
  EXPECT_EQ(thrownMessage<ExceptionSenhaIncorreta>([&] { m->CarregarCertificado(); }),
            "O cartão não pode ser acessado porque o PIN errado foi apresentado.");
  // A wrong PIN clears the stored password, and neither the serial nor the PIN is recorded.
  EXPECT_EQ(m->Senha(), "");
  EXPECT_EQ(SeriesA3Verificados().text(), "");
  EXPECT_EQ(logText().find("9999"), std::string::npos);
  // Without a PIN nothing is handed to the token.
  EXPECT_NO_THROW(m->CarregarCertificado());
}

TEST_F(TokenTest, BlockedPin) {
  // setLocked makes the token report its PIN as blocked.
  tokens_->setLocked("A3 TESTE", true);
  auto m = manager();
  m->setNumeroSerie(kTokenSerial);
  m->setSenha("1234");
  EXPECT_EQ(thrownMessage<ExceptionSenhaIncorreta>([&] { m->CarregarCertificado(); }),
            "O cartão não pode ser acessado porque o número máximo de tentativas de entrada de PIN foi atingido");
  EXPECT_EQ(m->Senha(), "");
}

TEST_F(TokenTest, SerialAlreadyAcceptedAsSubstringSkipsThePin) {
  // Acceptance is found by a substring search of that text, so a serial wrapped in other
  // characters still counts and the wrong PIN is never tried.
  SeriesA3Verificados().append(std::string("XX") + kTokenSerial + "YY");
  EXPECT_NO_THROW(loadToken(kTokenSerial, "9999"));
  EXPECT_EQ(logText().find("Verificando senha certificado A3."), std::string::npos);
}

TEST_F(TokenTest, AlwaysAuthenticateKeySignsEveryTime) {
  auto m = loadToken(kAlwaysPinSerial, "4321");
  // Each signature needs the PIN again, so two in a row show the manager supplies it every time.
  for (const std::string data : {"primeiro", "segundo"}) {
    std::string signature = m->CalcHash(data, TSSLDgst::dgstSHA256, TSSLHashOutput::outBinary, true);
    EXPECT_TRUE(verifies("token-sempre-pin", data, signature, "SHA256")) << data;
  }
}

TEST_F(TokenTest, TokenThatIsGone) {
  auto m = loadToken(kTokenSerial, "1234");
  CertContext context = m->Certificado().CertContext();
  // setGone makes the token absent, as if unplugged.
  tokens_->setGone("A3 TESTE", true);
  EXPECT_EQ(thrownMessage<ExceptionA3NaoPlugado>([&] { DefinirPINCertificado(context, "1234"); }),
            "Certificado A3 não está conectado ao computador");
  EXPECT_THROW(IsHardwareKey(context), ExceptionA3NaoPlugado);
  EXPECT_EQ(
      thrownMessage<std::runtime_error>([&] { m->CalcHash("x", TSSLDgst::dgstSHA256, TSSLHashOutput::outHexa, true); }),
      "Falha ao adquirir chave privada");
  // A new search still finds it (a card's certificate stays in the user's store), but its key
  // cannot be acquired.
  auto again = manager();
  again->setNumeroSerie(kTokenSerial);
  EXPECT_EQ(thrownMessage<ExceptionA3NaoPlugado>([&] { again->CarregarCertificado(); }),
            "Certificado A3 não está conectado ao computador");
  // The search fills the certificate data before the key step fails.
  EXPECT_EQ(again->Certificado().NumeroSerie(), kTokenSerial);
}

TEST_F(TokenTest, ListingShowsTokenCertificatesAsA3) {
  install(certstore::StoreLocation::CurrentUser, "ecnpj");
  auto m = manager();
  m->CarregaListaCertificados(true, true, false);
  EXPECT_EQ(m->ListaCertificados().at("EMPRESA TOKEN A3 LTDA&41C2A0B1D3E4F509").Tipo(), TTipoCertificado::tpcA3);
  EXPECT_EQ(m->ListaCertificados().at("EMPRESA EXEMPLO LTDA&41C2A0B1D3E4F501").Tipo(), TTipoCertificado::tpcA1);
}

TEST_F(TokenTest, PinOnSoftwareKeyIsNotSet) {
  install(certstore::StoreLocation::CurrentUser, "ecnpj");
  // A software key given a PIN: the load succeeds, setting the PIN does nothing, and no serial is
  // recorded as accepted.
  auto m = loadToken(kEcnpjSerial, "qualquer");
  EXPECT_EQ(m->Certificado().Tipo(), TTipoCertificado::tpcA1);
  EXPECT_NO_THROW(DefinirPINCertificado(m->Certificado().CertContext(), "qualquer"));
  EXPECT_EQ(SeriesA3Verificados().text(), "");
}

}  // namespace
}  // namespace zuzudid::certificates
