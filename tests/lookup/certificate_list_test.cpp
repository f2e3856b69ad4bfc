// The certificate list and the lookups by name over the test PKI placed in scratch stores and
// on a SoftHSM2 token, and the registration message of a store layer that cannot start.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "certificates/core/certificate_errors.h"
#include "certificates/core/password_codec.h"
#include "certificates/lookup/line_rules.h"
#include "certificates/lookup/lookup.h"
#include "lookup_fixture.h"
#include "support/log.h"
#include "text/text.h"

namespace zuzudid::certificates {
namespace {

using certstore::StoreLocation;
using lookuptest::Placement;
using lookuptest::ScopedEnv;
using testsupport::testCertificate;

// Short names for the two store locations used throughout the placements.
constexpr StoreLocation kMachine = StoreLocation::LocalMachine;
constexpr StoreLocation kUser = StoreLocation::CurrentUser;

// The token certificate on "A3 TESTE" (key id 01).
constexpr const char* kToken = "token-a3";

// The common names the lines show (the test PKI's subjects).
const std::map<std::string, std::string> kNames = {
    {"ecnpj", "EMPRESA EXEMPLO LTDA:12345678000195"},
    {"ecnpj-printable", "OUTRA EMPRESA SA:11222333000181"},
    {"ecpf", "FULANO DE TAL:12345678909"},
    {"expirado", "EMPRESA VENCIDA LTDA:98765432000198"},
    {"sem-othername", "SEM OUTRO NOME LTDA"},
    {"sem-san", "SEM SAN LTDA"},
    {"serial-00", "EMPRESA SERIAL ALTO LTDA:45678901000175"},
    {"sem-virgula", ""},  // the subject has no comma: the name field is empty
    {"acentos", "JOSÉ DA CONCEIÇÃO:52998224725"},
    {"token-a3", "EMPRESA TOKEN A3 LTDA:11444777000161"},
};

// One expected list line: the test certificate, its store suffix with a leading ';', and the
// hardware flag "0" or "1".
struct ListedAs {
  std::string cert;
  const char* store;  // ";Local Machine Store" or ";User Store"
  const char* hardware;
};

std::string listLine(const ListedAs& l, const std::string& separator = "/") {
  testsupport::TestCertificate c = testCertificate(l.cert);
  // The date is day, month, year joined by separator; "/" gives lines such as 31/12/2020.
  std::string format = "%d" + separator + "%m" + separator + "%Y";
  // Five fields: name;serial;hardware;date;store; the store text brings its own ';', so it is
  // appended directly.
  return kNames.at(l.cert) + ";" + lookuptest::storeSerial(c) + ";" + l.hardware + ";" +
         lookuptest::manifestDate(c, format.c_str()) + l.store;
}

const char* kLM = ";Local Machine Store";
const char* kUS = ";User Store";

// ---------------------------------------------------------------------------------------------
// The list

struct ListScenario {
  const char* what;
  // Placements are made in this order, and the "mixed stores" scenario relies on that order within
  // each store.
  std::vector<Placement> placements;
  bool token;  // token-a3 on a SoftHSM2 token, in the current-user store
  std::vector<ListedAs> expected;
};

// gtest prints the scenario's description, not its raw bytes, when a case fails.
void PrintTo(const ListScenario& s, std::ostream* os) { *os << s.what; }

class ListTest : public lookuptest::StoresTest, public ::testing::WithParamInterface<ListScenario> {};

TEST_P(ListTest, ListsEachCertificateOnce) {
  const ListScenario& s = GetParam();
  if (s.token) {
    // The token gets a label and PIN, then the token-a3 key with id 01, and only then is the
    // SoftHSM2 module configured for the lookups.
    tokens().initToken("A3 TESTE", "1234");
    tokens().importKey("A3 TESTE", "1234", kToken, "01");
    configure({testsupport::softhsmModule()});
  }
  placeAll(s.placements);
  std::vector<std::string> expected;
  for (const ListedAs& l : s.expected) expected.push_back(listLine(l));
  // The whole list is compared in order, so both missing lines and extra lines fail.
  EXPECT_EQ(GetListaCertificados(), expected);
}

// Test names come from the index, "scenario0" and so on, since the descriptions contain spaces
// gtest names cannot hold.
INSTANTIATE_TEST_SUITE_P(
    Stores, ListTest,
    ::testing::Values(
        ListScenario{"empty server", {}, false, {}},
        ListScenario{"in both stores: once, as machine",
                     {{kUser, "ecnpj", true}, {kMachine, "ecnpj", true}},
                     false,
                     {{"ecnpj", kLM, "0"}}},
        ListScenario{"CPF only, current user: not listed", {{kUser, "ecpf", true}}, false, {}},
        ListScenario{"CPF only, machine: listed", {{kMachine, "ecpf", true}}, false, {{"ecpf", kLM, "0"}}},
        ListScenario{"expired and key-less: listed, hardware 0",
                     {{kMachine, "expirado", true}, {kMachine, "serial-00", false}, {kUser, "ecnpj-printable", false}},
                     false,
                     {{"expirado", kLM, "0"}, {"serial-00", kLM, "0"}, {"ecnpj-printable", kUS, "0"}}},
        ListScenario{"subject without comma: empty name, five fields",
                     {{kMachine, "sem-virgula", true}},
                     false,
                     {{"sem-virgula", kLM, "0"}}},
        ListScenario{"token key: hardware 1", {}, true, {{kToken, kUS, "1"}}},
        ListScenario{"token certificate also in the machine store: machine",
                     {{kMachine, kToken, false}},
                     true,
                     {{kToken, kLM, "0"}}},
        ListScenario{"mixed stores: machine first, each store in its order",
                     {{kMachine, "ecnpj", true},
                      {kMachine, "ecpf", true},
                      {kMachine, "expirado", true},
                      {kMachine, "serial-00", false},
                      {kMachine, "sem-virgula", true},
                      {kMachine, "sem-san", true},
                      {kUser, "ecnpj", true},
                      {kUser, "acentos", true},
                      {kUser, "ecnpj-printable", true},
                      {kUser, "sem-othername", true}},
                     true,
                     {{"ecnpj", kLM, "0"},
                      {"ecpf", kLM, "0"},
                      {"expirado", kLM, "0"},
                      {"serial-00", kLM, "0"},
                      {"sem-virgula", kLM, "0"},
                      {"sem-san", kLM, "0"},
                      {"ecnpj-printable", kUS, "0"},
                      {kToken, kUS, "1"}}}),
    [](const ::testing::TestParamInfo<ListScenario>& info) { return "scenario" + std::to_string(info.index); });

class ListDetailsTest : public lookuptest::StoresTest {};

TEST_F(ListDetailsTest, ExpiredDateIsTheLocalDay) {
  // Valid to 2021-01-01 00:00 UTC: still the last day of 2020 in the users' time zone.
  place({kMachine, "expirado", true});
  // The lines in this test follow the five-field layout of listLine, with the serial in upper-case
  // hex.
  std::vector<std::string> lines = GetListaCertificados();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "EMPRESA VENCIDA LTDA:98765432000198;41C2A0B1D3E4F504;0;31/12/2020;Local Machine Store");
}

TEST_F(ListDetailsTest, DateSeparatorOfTheServiceLocale) {
  place({kMachine, "ecnpj", true});
  place({kUser, "ecnpj-printable", true});
  // LOCPATH points the C library at the test locales so each LC_ALL value below resolves even when
  // it is not installed on the system.
  ScopedEnv locpath("LOCPATH", lookuptest::testLocales().string());
  for (const char* locale : {"de_DE.UTF-8", "pt_BR.UTF-8", "sv_SE.UTF-8"}) {
    SCOPED_TRACE(locale);
    // ScopedEnv restores LC_ALL at the end of each pass, so the next locale starts clean.
    ScopedEnv all("LC_ALL", locale);
    std::string separator = dateSeparatorOf(locale);
    EXPECT_EQ(GetListaCertificados(), (std::vector<std::string>{listLine({"ecnpj", kLM, "0"}, separator),
                                                                listLine({"ecnpj-printable", kUS, "0"}, separator)}));
  }
  // This check spells the German format "%d.%m.%Y" directly, so it does not depend on
  // dateSeparatorOf.
  ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  EXPECT_NE(
      GetListaCertificados().front().find(";" + lookuptest::manifestDate(testCertificate("ecnpj"), "%d.%m.%Y") + ";"),
      std::string::npos);
}

TEST_F(ListDetailsTest, LogsTheWalkWhenTheLogIsSwitchedOn) {
  placeAll(
      {{kMachine, "ecnpj", true}, {kMachine, "serial-00", false}, {kUser, "ecnpj", true}, {kUser, "acentos", true}});
  lookuptest::fs::path logFolder = folder() / "log";
  lookuptest::fs::create_directories(logFolder);
  // Creating this file in the log folder turns logging on; its content is a single newline.
  std::ofstream(logFolder / "esocialdebug.zeq").put('\n');
  CertificateLog log(logFolder);

  // Only two lines are listed: the user copy of ecnpj repeats a machine certificate, and acentos
  // is a CPF in the user store, yet the log below still names both.
  EXPECT_EQ(GetListaCertificados(log).size(), 2u);

  std::ifstream in(log.file(), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::vector<std::string> messages;
  std::istringstream lines(text::ansiToUtf8(content.str()));  // a new log is Windows-1252
  for (std::string line; std::getline(lines, line);) {
    // Lines may end in CRLF; the '\r' is dropped before the 22-character timestamp prefix is cut
    // off.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ASSERT_GT(line.size(), 22u) << line;  // "dd/mm/yyyy hh:nn:ss - "
    messages.push_back(line.substr(22));
  }
  const std::string ecnpj =
      "CN=EMPRESA EXEMPLO LTDA:12345678000195, OU=Certificado PJ A1, OU=RFB e-CNPJ A1, "
      "OU=Secretaria da Receita Federal do Brasil - RFB, L=Sao Paulo, S=SP, O=ICP-Brasil, C=BR";
  // Each store logs a start message, its certificate count, then one subject per certificate, with
  // the key-less serial-00 counted and logged too.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Inicia busca de certificados...",
                          "CAPICOM_LOCAL_MACHINE_STORE iniciada...",
                          "Existem 2 certificados...",
                          ecnpj,
                          "CN=EMPRESA SERIAL ALTO LTDA:45678901000175, OU=RFB e-CNPJ A1, "
                          "OU=Secretaria da Receita Federal do Brasil - RFB, L=Sao Paulo, S=SP, O=ICP-Brasil, C=BR",
                          "CAPICOM_CURRENT_USER_STORE iniciada...",
                          "Existem 2 certificados...",
                          ecnpj,
                          "CN=JOSÉ DA CONCEIÇÃO:52998224725, OU=RFB e-CPF A1, L=São João de Meriti, S=RJ, "
                          "O=ICP-Brasil, C=BR",
                      }));
}

// ---------------------------------------------------------------------------------------------
// The lookups

// Every kind of store content at once: machine ecnpj, ecpf, expirado, serial-00 (no key),
// sem-virgula, sem-san; user ecnpj, acentos, ecnpj-printable, sem-othername; token-a3 on a token.
class LookupTest : public lookuptest::StoresTest {
 protected:
  void SetUp() override {
    // The base fixture must set up the scratch stores first; the token is initialized and the
    // module configured before anything is placed.
    StoresTest::SetUp();
    tokens().initToken("A3 TESTE", "1234");
    tokens().importKey("A3 TESTE", "1234", kToken, "01");
    configure({testsupport::softhsmModule()});
    for (const Placement& p : std::vector<Placement>{{kMachine, "ecnpj", true},
                                                     {kMachine, "ecpf", true},
                                                     {kMachine, "expirado", true},
                                                     {kMachine, "serial-00", false},
                                                     {kMachine, "sem-virgula", true},
                                                     {kMachine, "sem-san", true},
                                                     {kUser, "ecnpj", true},
                                                     {kUser, "acentos", true},
                                                     {kUser, "ecnpj-printable", true},
                                                     {kUser, "sem-othername", true}})
      placed_[{p.location, p.name}] = place(p);
  }

  // The info line of a certificate placed in a store folder: fields 6 to 8 are the software
  // key's (entry folder, provider, 24), or empty/empty/-1 without a key.
  std::string infoOf(StoreLocation location, const std::string& cert, const std::string& document) {
    testsupport::TestCertificate c = testCertificate(cert);
    certstore::CertificatePtr stored = placed_.at({location, cert});
    std::string key = ";;;-1";
    if (stored->hasPrivateKey()) {
      certstore::KeyInfo info = stored->keyInfo();
      // The container name is a 7-character "000001-" prefix followed by the thumbprint, so
      // substr(7) leaves the thumbprint.
      EXPECT_EQ(info.containerName.substr(7), stored->thumbprint());  // "000001-<thumbprint>"
      key = ";" + info.containerName + ";ZuzuDID Software Key Provider;24";
    }
    // Fields: document;name;serial;date as yyyymmdd;hardware;container;provider;key type;store;
    // hardware is always "0" here, and token lines are written out by hand instead.
    return document + ";" + kNames.at(cert) + ";" + lookuptest::storeSerial(c) + ";" +
           lookuptest::manifestDate(c, "%Y%m%d") + ";0" + key + (location == kMachine ? ";machine" : ";user");
  }

  // Pointers from place, keyed by store and certificate name.
  std::map<std::pair<StoreLocation, std::string>, certstore::CertificatePtr> placed_;
};

TEST_F(LookupTest, LastMatchAgainstFirstMatch) {
  // "EMPRESA" is in ecnpj, expirado, serial-00 and sem-virgula of the machine store.
  EXPECT_EQ(GetInfoCertificado("EMPRESA"), infoOf(kMachine, "sem-virgula", "33444555000181"));
  EXPECT_EQ(GetInfoPrimeiroCertificado("EMPRESA"), infoOf(kMachine, "ecnpj", "12345678000195"));
}

TEST_F(LookupTest, MatchesInTheMachineStore) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      // In both stores: the machine's, hardware "0" although it has a key.
      {"EMPRESA EXEMPLO", infoOf(kMachine, "ecnpj", "12345678000195")},
      // No key: empty container and provider, type -1.
      {"SERIAL ALTO", infoOf(kMachine, "serial-00", "45678901000175")},
      // The whole subject is searched; the machine store comes first.
      {"OU=RFB e-CPF A1", infoOf(kMachine, "ecpf", "12345678909")},
      {"VENCIDA", infoOf(kMachine, "expirado", "98765432000198")},
      // No alternative name: no document.
      {"SEM SAN", infoOf(kMachine, "sem-san", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetInfoCertificado(c.name), c.expected);
    // With a single certificate matching, or the machine copy winning over the user copy, the
    // last-match and first-match lookups must agree.
    EXPECT_EQ(GetInfoPrimeiroCertificado(c.name), c.expected);
  }
  // A key-less certificate ends with hardware 0, empty container and provider, type -1 and the
  // machine store.
  EXPECT_NE(GetInfoCertificado("SERIAL ALTO").find(";0;;;-1;machine"), std::string::npos);
  // Nothing in the name field reads "EMPRESA UNICA", yet sem-virgula is found, so the search
  // covers the whole subject; its line has an empty name between the document and the serial.
  EXPECT_NE(GetInfoCertificado("EMPRESA UNICA").find("33444555000181;;41C2A0B1D3E4F507;"), std::string::npos);
}

TEST_F(LookupTest, MatchesOnlyInTheUserStore) {
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"OUTRA EMPRESA", infoOf(kUser, "ecnpj-printable", "11222333000181")},
      {"JOSÉ", infoOf(kUser, "acentos", "52998224725")},
      {"SEM OUTRO NOME", infoOf(kUser, "sem-othername", "")},
      // The token's key: hardware from the key, container = token label and key id, provider
      // = the PKCS#11 module's description, type 1.
      {"TOKEN A3", "11444777000161;EMPRESA TOKEN A3 LTDA:11444777000161;41C5FFB906346306;" +
                       lookuptest::manifestDate(testCertificate(kToken), "%Y%m%d") +
                       ";1;A3 TESTE:01;Implementation of PKCS11;1;user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetInfoCertificado(c.name), c.expected);
    // These names appear in no machine-store certificate, so the user store's line is what both
    // lookups return.
    EXPECT_EQ(GetInfoPrimeiroCertificado(c.name), c.expected);
  }
}

TEST_F(LookupTest, NoMatch) {
  // The empty string matches nothing, and the match is case-sensitive; the last probe fails
  // because the subject separates its parts with ", " and the probe has no space after the comma.
  for (const char* name : {"", "empresa exemplo", "NAO EXISTE", "CN=EMPRESA EXEMPLO LTDA:12345678000195,OU"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetInfoCertificado(name), "");
    EXPECT_EQ(GetInfoPrimeiroCertificado(name), "");
  }
}

TEST_F(LookupTest, TokenGoneBeforeItWasSeenHasNoCertificate) {
  // The test module replaces SoftHSM2 so that a token can be marked as gone.
  configure({testsupport::testModule()});
  tokens().setGone("A3 TESTE", true);
  // Gone before any lookup has seen it, the token contributes no certificate.
  EXPECT_EQ(GetInfoCertificado("TOKEN A3"), "");
  tokens().setGone("A3 TESTE", false);
  // Once present again, its certificate is found with hardware 1 and the token label and key id as
  // container.
  EXPECT_NE(GetInfoCertificado("TOKEN A3").find(";1;A3 TESTE:01;"), std::string::npos);
}

TEST_F(LookupTest, TokenRemovedAfterItWasSeenKeepsItsLines) {
  configure({testsupport::testModule()});
  const std::string info = GetInfoCertificado("TOKEN A3");
  const std::string listed = listLine({kToken, kUS, "1"});
  // The provider here is the test module's description, not SoftHSM2's.
  ASSERT_NE(info.find(";1;A3 TESTE:01;ZuzuDID test token module;1;user"), std::string::npos) << info;
  tokens().setGone("A3 TESTE", true);
  // As a card's certificate on Windows: still in the user's store, its key still described.
  EXPECT_EQ(GetInfoCertificado("TOKEN A3"), info);
  std::vector<std::string> lines = GetListaCertificados();
  EXPECT_NE(std::find(lines.begin(), lines.end(), listed), lines.end()) << ::testing::PrintToString(lines);
}

TEST(LookupEmptyServer, NothingToFind) {
  lookuptest::fs::path folder = lookuptest::scratchFolder("empty");
  certstore::StoreConfig config;
  // This test uses no fixture, so the store config is set directly.
  config.machineStore = folder / "machine";  // folders that do not exist are empty stores
  config.userStore = folder / "user";
  certstore::setStoreConfig(config);
  EXPECT_EQ(GetInfoCertificado("EMPRESA"), "");
  EXPECT_EQ(GetInfoPrimeiroCertificado("EMPRESA"), "");
  EXPECT_TRUE(GetListaCertificados().empty());
  // The default config is restored; the checks above use EXPECT, which does not return early, so
  // this line always runs.
  certstore::setStoreConfig(certstore::StoreConfig{});
}

// ---------------------------------------------------------------------------------------------
// A store layer that cannot start

enum class Broken { MachineFolder, UserFolder };

struct RegistrationCase {
  const char* what;
  Broken broken;
  // Which routines must raise the registration error for this kind of breakage.
  bool listRaises, lookupsRaise, pinCheckRaises;
};

void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.what; }

class RegistrationTest : public lookuptest::StoresTest, public ::testing::WithParamInterface<RegistrationCase> {};

void expectRegistrationMessage(const std::function<void()>& call, bool raises) {
  if (!raises) {
    EXPECT_NO_THROW(call());
    return;
  }
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const StoreRegistrationError& e) {
    std::string message = e.what();
    // rfind(…, 0) checks that the message begins with the registration text; it must also carry
    // the class id, end with ')' and have more text after the prefix.
    EXPECT_EQ(message.rfind(kMensagemRegistroCAPICOM, 0), 0u) << message;
    EXPECT_NE(message.find("ClassID: {91D221C4-0CD4-461C-A728-01D509321556}"), std::string::npos) << message;
    EXPECT_EQ(message.back(), ')');
    EXPECT_GT(message.size(), kMensagemRegistroCAPICOM.size() + 1);
  }
}

TEST_P(RegistrationTest, EveryRoutineRaisesTheRegistrationMessage) {
  const RegistrationCase& c = GetParam();
  switch (c.broken) {
    case Broken::MachineFolder:
      // A regular file written where the store folder should be makes that store unable to open.
      std::ofstream(machineFolder()) << "not a folder";
      break;
    case Broken::UserFolder:
      // The machine store gets a certificate, so with only the user folder broken the machine
      // store still opens.
      place({kMachine, "ecnpj", true});
      std::ofstream(userFolder()) << "not a folder";
      break;
  }
  expectRegistrationMessage([] { GetListaCertificados(); }, c.listRaises);
  expectRegistrationMessage([] { GetInfoCertificado("NAO EXISTE"); }, c.lookupsRaise);
  expectRegistrationMessage([] { GetInfoPrimeiroCertificado("NAO EXISTE"); }, c.lookupsRaise);
  // The PIN is encoded as the callers pass it, with CriptografarSenha.
  std::string password = CriptografarSenha("1234", true);
  std::string message = "untouched";
  expectRegistrationMessage([&] { ValidarSenhaCertificadoA3("41C5FFB906346306", password, message); },
                            c.pinCheckRaises);
  if (!c.pinCheckRaises) {
    // When the PIN check does not raise, it must clear the message from "untouched" to empty.
    EXPECT_EQ(message, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    BrokenLayer, RegistrationTest,
    ::testing::Values(  // The PIN check opens only the current user's store.
        RegistrationCase{"machine store folder unreadable", Broken::MachineFolder, true, true, false},
        RegistrationCase{"user store folder unreadable", Broken::UserFolder, true, true, true}),
    [](const ::testing::TestParamInfo<RegistrationCase>& info) { return "case" + std::to_string(info.index); });

// A PKCS#11 module that does not load is no store layer that cannot start: it takes only its
// own tokens away and is reported once.
TEST_F(ListDetailsTest, AModuleThatDoesNotLoadLeavesEverySoftwareCertificate) {
  placeAll({{kMachine, "ecnpj", true}, {kUser, "ecnpj-printable", true}, {kUser, "ecpf", true}});
  const std::string missing = (folder() / "missing-pkcs11-module.so").string();
  support::ScopedLogCapture log;
  // A path to a module that does not exist stands in for a module that fails to load.
  configure({missing});
  EXPECT_EQ(GetListaCertificados(),
            (std::vector<std::string>{listLine({"ecnpj", kLM, "0"}), listLine({"ecnpj-printable", kUS, "0"})}));
  EXPECT_EQ(GetInfoCertificado("EMPRESA EXEMPLO").substr(0, 15), "12345678000195;");
  // The lookups still find ecpf in the user store, since the list's CPF rule does not apply to
  // them.
  EXPECT_EQ(GetInfoPrimeiroCertificado("FULANO").substr(0, 12), "12345678909;");
  std::string message = "untouched";
  // With no module loaded there is no token for this serial, so the check returns false without
  // raising and leaves an empty message.
  EXPECT_FALSE(ValidarSenhaCertificadoA3("41C5FFB906346306", CriptografarSenha("1234", true), message));
  EXPECT_EQ(message, "");
  std::vector<support::ScopedLogCapture::Entry> entries = log.entries();
  // The failed module is logged exactly once across all of these calls.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].text.find("Módulo PKCS#11 " + missing + " não carregou: "), std::string::npos)
      << entries[0].text;
}

TEST_F(ListDetailsTest, UserStoreGivesItsFirstMatchToBothLookups) {
  placeAll({{kUser, "ecnpj-printable", true},
            {kUser, "serial-00", true},
            {kUser, "sem-othername", true},
            {kMachine, "sem-san", true}});
  // "OU=RFB e-CNPJ A1" is in two certificates of the user's store only; "OU=Certificado A1" is
  // in the machine's sem-san and the user's sem-othername.
  for (auto lookup : {&GetInfoCertificado, &GetInfoPrimeiroCertificado}) {
    // Two user certificates match, ecnpj-printable then serial-00, and both lookups return the
    // first, unlike the machine store in LastMatchAgainstFirstMatch, where GetInfoCertificado
    // returns the last.
    std::string cnpj = lookup("OU=RFB e-CNPJ A1");
    EXPECT_EQ(cnpj.rfind("11222333000181;OUTRA EMPRESA SA:11222333000181;41C2A0B1D3E4F502;", 0), 0u) << cnpj;
    EXPECT_EQ(cnpj.substr(cnpj.size() - 5), ";user");
    std::string a1 = lookup("OU=Certificado A1");
    // The machine's sem-san wins over the user's sem-othername; its line starts with ';' because
    // it has no alternative name and so no document.
    EXPECT_EQ(a1.rfind(";SEM SAN LTDA;41C2A0B1D3E4F506;", 0), 0u) << a1;
    EXPECT_EQ(a1.substr(a1.size() - 8), ";machine");
  }
}

TEST_F(ListDetailsTest, LookupFoundInTheMachineStoreNeverOpensTheUserStore) {
  place({kMachine, "ecnpj", true});
  std::ofstream(userFolder()) << "not a folder";
  // A match in the machine store is returned without touching the broken user folder.
  EXPECT_NE(GetInfoCertificado("EMPRESA EXEMPLO"), "");
  // A miss in the machine store goes on to the user store, and that store's failure raises the
  // registration error.
  EXPECT_THROW(GetInfoCertificado("NAO EXISTE"), StoreRegistrationError);
}

}  // namespace
}  // namespace zuzudid::certificates
