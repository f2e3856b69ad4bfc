/*
 * Tests TUtilValidacaoSped, which exchanges JSON files with an external validator and keeps the
 * validator's executable up to date. The fixture gives each test a scratch folder holding the
 * module folder and the registry store. Download tests start a local HTTPS server and publish
 * devedav.exe and devedav.md5 under /ondrel. They then check which files the update left behind
 * and, through the server's log, which requests it made. Other tests read answer files, write job
 * files under different locales, and check the hourly version check, the download lock and the
 * validator's start guard.
 */
#include "shared/validacao_sped.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/test_common.h"
#include "https_test_server.h"
#include "locale_environment.h"
#include "shared/https_client.h"
#include "shared/regional_settings.h"
#include "shared/registry_store.h"
#include "shared/system_info.h"
#include "shared/unificado.h"
#include "support/file_descriptor.h"
#include "support/manual_lock.h"
#include "text/text.h"

namespace zuzudid::shared {
namespace {

namespace fs = std::filesystem;

using testcommon::fileExists;
using testcommon::readFile;
using testcommon::writeFile;

// The file's bytes; "" while it does not exist.
std::string readFileIfAny(const fs::path& p) { return fileExists(p) ? readFile(p) : std::string(); }

// The expected digest comes from fMD5Arquivo itself, run over a file with the same bytes, so the
// published .md5 is in the form the update compares against.
std::string md5Of(const fs::path& folder, const std::string& bytes) {
  writeFile(folder / "md5-input", bytes);
  return fMD5Arquivo((folder / "md5-input").string());
}

class ValidatorLauncher : public ::testing::Test {
 protected:
  // Every path the code under test uses lies inside the scratch folder: the module folder, with a
  // trailing slash, and the registry store. UpdateUrl and CaFile start empty, so nothing is
  // fetched until startServer is called.
  void SetUp() override {
    folder_ = testcommon::scratchFolder("sped");
    fs::create_directories(folder_ / "modules");
    registry::Store::setProcessFolder(folder_ / "registry");
    util_.PastaModulos = (folder_ / "modules").string() + "/";
    util_.UpdateUrl.clear();
    util_.CaFile.clear();
    // GetPastaPrincipal also creates the validator folder, as the first test checks.
    main_ = util_.GetPastaPrincipal();
  }
  void TearDown() override { registry::Store::setProcessFolder({}); }

  // Points the updater at the new server and trusts only its test CA.
  void startServer() {
    server_ = std::make_unique<testing::HttpsTestServer>(folder_ / "server");
    util_.UpdateUrl = server_->url();
    util_.CaFile = server_->caFile();
  }
  std::string exe() const { return readFileIfAny(main_ + "devedav.exe"); }
  bool present(const std::string& name) const { return fs::exists(main_ + name); }

  fs::path folder_;
  std::string main_;
  TUtilValidacaoSped util_;
  std::unique_ptr<testing::HttpsTestServer> server_;
};

TEST_F(ValidatorLauncher, FoldersAndAnswerFilesInNameOrder) {
  EXPECT_EQ(main_, util_.PastaModulos + "validacao_sped/");
  EXPECT_TRUE(fs::is_directory(main_));
  // The user folder is named computer_user and is created by the call.
  EXPECT_EQ(util_.GetPastaUsuario("PC1", "ana"), main_ + "PC1_ana/");
  EXPECT_TRUE(fs::is_directory(main_ + "PC1_ana"));

  // With no answer file present, the kind is trNenhum.
  EXPECT_EQ(util_.LerRetornoValidacaoSped().TipoRetorno, TTipoRetorno::trNenhum);
  writeFile(main_ + "2.json", R"({"id": 2, "ok": true})");
  writeFile(main_ + "10.json",
            R"({"computer":"PC1","user":"ana","id":10,"ok":false,"arquivo":"r.pdf","erro":"e","erro_completo":"ec"})");
  const auto r = util_.LerRetornoValidacaoSped();
  EXPECT_EQ(r.NomeArquivo, main_ + "10.json");  // "10.json" comes before "2.json"
  EXPECT_EQ(r.TipoRetorno, TTipoRetorno::trRegistro);
  EXPECT_EQ(r.Computador, "PC1");
  EXPECT_EQ(r.Usuario, "ana");
  EXPECT_EQ(r.Id, 10);
  EXPECT_FALSE(r.Ok);
  // A bare file name in "arquivo" is joined to the validator folder.
  EXPECT_EQ(r.CaminhoPDF, main_ + "r.pdf");
  EXPECT_EQ(r.Erro, "e");
  EXPECT_EQ(r.ErroCompleto, "ec");
  EXPECT_TRUE(present("10.json"));  // removing it is the caller's task
}

TEST_F(ValidatorLauncher, AnswerKinds) {
  struct Case {
    const char* json;
    TTipoRetorno kind;
  } cases[] = {
      {R"({"id_status": 3, "status": "validando", "id": 9})", TTipoRetorno::trStatus},
      {R"({"id_status": 0, "date_reboot": "2024-05-01T10:00:00-03:00"})", TTipoRetorno::trDataReboot},
      {R"({"id": 0, "ok": true})", TTipoRetorno::trRegistro},
      {R"({"id": -1})", TTipoRetorno::trNenhum},
      {R"([1, 2])", TTipoRetorno::trNenhum},
      {"not json at all", TTipoRetorno::trNenhum},
  };
  // The same file is rewritten each round, and even an answer judged trNenhum reports its name.
  for (const auto& c : cases) {
    writeFile(main_ + "a.json", c.json);
    const auto r = util_.LerRetornoValidacaoSped();
    EXPECT_EQ(r.TipoRetorno, c.kind) << c.json;
    EXPECT_EQ(r.NomeArquivo, main_ + "a.json");
    if (c.kind == TTipoRetorno::trStatus) {
      // For a status answer, Id comes from id_status (3), not from id (9).
      EXPECT_EQ(r.Id, 3);
      EXPECT_EQ(r.Status, "validando");
    }
    if (c.kind == TTipoRetorno::trDataReboot) {
      // 10:00 at -03:00 must read as 13:00, so the offset is applied to the value.
      EXPECT_NEAR(r.DataReboot, *text::encodeDateTime({2024, 5, 1, 13, 0, 0}), 1e-9);
    }
  }
}

TEST_F(ValidatorLauncher, JobFile) {
  TDadosValidacao d;
  d.Id = 77;
  d.ArquivoImportacao = "/dados/sped.txt";
  d.CaminhoPrograma = "/opt/zeq/programa.exe";
  d.PastaPDF = "/dados/pdf";
  d.Rotina = TTipoSped::tsContribuicoes;
  d.CNPJ = "11.222.333/0001-81";
  d.DataIncial = *text::encodeDateTime({2024, 1, 5});
  d.DataFinal = *text::encodeDateTime({2024, 12, 31});
  d.CaminhoArquivosAnteriores = "/dados/ação";
  // The locale is checked after d is filled; without pt_BR.UTF-8 the test is skipped at this
  // point.
  ZUZUDID_REQUIRE_LOCALE("pt_BR.UTF-8");
  // LANG alone decides here, because the scope unsets LC_ALL, LC_TIME and LC_NUMERIC.
  const testing::ScopedLocaleEnvironment brazil({{"LANG", "pt_BR.UTF-8"}});
  util_.SalvarArquivoValidacaoSped(d, "PC1", "ana");
  const std::string bytes = readFile(main_ + "PC1_ana/77.json");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1);           // one line
  EXPECT_NE(bytes.find("a\xE7\xE3o"), std::string::npos);  // Windows-1252 text
  // The Windows-1252 bytes are converted before parsing, and ordered_json keeps the keys in file
  // order, so the order in which they were written is checked.
  const auto job = nlohmann::ordered_json::parse(text::ansiToUtf8(bytes));
  std::vector<std::string> keys;
  for (auto it = job.begin(); it != job.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "arquivo_importacao", "caminho_programa", "pasta_arquivos", "rotina",
                                            "esconder", "caminho_arquivos_anteriores", "cnpj", "data_inicial",
                                            "data_final"}));
  EXPECT_EQ(job["id"], 77);
  // Only the program's folder is written, with a trailing slash.
  EXPECT_EQ(job["caminho_programa"], "/opt/zeq/");
  EXPECT_EQ(job["rotina"], "fiscal_contribuicoes");
  EXPECT_EQ(job["esconder"], true);
  // The CNPJ loses its punctuation.
  EXPECT_EQ(job["cnpj"], "11222333000181");
  EXPECT_EQ(job["data_inicial"], "05/01/2024");
  EXPECT_EQ(job["data_final"], "31/12/2024");

  // An empty naoesconder.zeq in the validator folder turns esconder off.
  writeFile(main_ + "naoesconder.zeq", "");
  d.Rotina = TTipoSped::tsECD;
  util_.SalvarArquivoValidacaoSped(d, "PC1", "ana");
  const auto again = nlohmann::json::parse(text::ansiToUtf8(readFile(main_ + "PC1_ana/77.json")));
  EXPECT_EQ(again["esconder"], false);
  EXPECT_EQ(again["rotina"], "ecd");

  // Tells the validator it may close, by creating devefechar.txt in the user's folder.
  util_.AvisaSpedQuePodeFechar("PC1", "ana");
  EXPECT_TRUE(fs::exists(main_ + "PC1_ana/devefechar.txt"));
}

// The job's dates are written the way the machine's locale writes them.
TEST_F(ValidatorLauncher, JobDatesFollowTheMachinesLocale) {
  TDadosValidacao d;
  d.Id = 5;
  d.DataIncial = *text::encodeDateTime({2024, 1, 5});
  d.DataFinal = *text::encodeDateTime({2024, 12, 31});
  auto dates = [&] {
    util_.SalvarArquivoValidacaoSped(d, "PC1", "ana");
    const auto job = nlohmann::json::parse(text::ansiToUtf8(readFile(main_ + "PC1_ana/5.json")));
    return job["data_inicial"].get<std::string>() + " " + job["data_final"].get<std::string>();
  };
  {
    // Under C.UTF-8, dates read month/day/year without leading zeros.
    const testing::ScopedLocaleEnvironment c({{"LANG", "C.UTF-8"}});
    EXPECT_EQ(dates(), "1/5/2024 12/31/2024");
  }
  // The C case runs on every machine; only the Brazilian case needs the locale.
  ZUZUDID_REQUIRE_LOCALE("pt_BR.UTF-8");
  {
    // LC_TIME alone decides the date format, even when LANG is C.
    const testing::ScopedLocaleEnvironment brazil({{"LANG", "C"}, {"LC_TIME", "pt_BR.UTF-8"}});
    EXPECT_EQ(dates(), "05/01/2024 31/12/2024");
  }
}

TEST_F(ValidatorLauncher, UpdateLands) {
  startServer();
  // The existing executable must become .old, replacing an older .old.
  writeFile(main_ + "devedav.exe", "old validator");
  writeFile(main_ + "devedav.exe.old", "older validator");
  server_->publish("devedav.exe", "new validator");
  server_->publish("devedav.md5", md5Of(folder_, "new validator"));
  util_.DownloadNovaVersao();
  EXPECT_EQ(exe(), "new validator");
  EXPECT_EQ(readFile(main_ + "devedav.exe.old"), "old validator");
  EXPECT_FALSE(present("devedav.exe.tmp"));
  // After an update, the status file and the example switch files _naoesconder.zeq and
  // _naoatualizar.zeq exist.
  EXPECT_TRUE(present("spedstatus.zeq"));
  EXPECT_TRUE(present("_naoesconder.zeq"));
  EXPECT_TRUE(present("_naoatualizar.zeq"));
  struct stat st {};
  ASSERT_EQ(::stat((main_ + "devedav.exe").c_str(), &st), 0);
  // The downloaded file is made executable for its owner.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(fs::exists(util_.PastaModulos + "aeattspedzeq.bin"));  // lock released

  // Within the hour nothing more is fetched.
  const std::string before = server_->requests();
  // spedstatus.zeq now holds a recent time, so the second call makes no request at all.
  util_.DownloadNovaVersao();
  EXPECT_EQ(server_->requests(), before);
}

TEST_F(ValidatorLauncher, MissingValidatorIsDownloaded) {
  startServer();
  server_->publish("devedav.exe", "fresh");
  // A newline after the digest is accepted.
  server_->publish("devedav.md5", md5Of(folder_, "fresh") + "\n");
  util_.DownloadNovaVersao();
  EXPECT_EQ(exe(), "fresh");
  // No .old is made when there was no executable before.
  EXPECT_FALSE(present("devedav.exe.old"));
}

TEST_F(ValidatorLauncher, FailedDownloadRollsBack) {
  startServer();
  struct Case {
    const char* name;
    bool publishExe;
    bool broken;
  } cases[] = {{"not found", false, false}, {"cut short", true, true}};
  for (const auto& c : cases) {
    // Each round starts from an empty server folder and no status file, so the hourly check cannot
    // stop the second round.
    fs::remove_all(server_->root());
    writeFile(main_ + "devedav.exe", "current");
    writeFile(main_ + "devedav.exe.old", "stale");
    fs::remove(main_ + "spedstatus.zeq");
    // Only the cut-short round publishes the executable. The .md5 matches the full 5000 bytes in
    // both rounds, so it is the download itself that fails.
    if (c.publishExe) server_->publish("devedav.exe", std::string(5000, 'x'));
    server_->publish("devedav.md5", md5Of(folder_, std::string(5000, 'x')));
    // The /broken prefix makes the server send 7 bytes of a promised 100000 for devedav.exe, and
    // serve other files as usual.
    util_.UpdateUrl = server_->url() + (c.broken ? "/broken" : "");
    util_.DownloadNovaVersao();
    EXPECT_EQ(exe(), "current") << c.name;  // a stale previous version never replaces it
    EXPECT_EQ(readFile(main_ + "devedav.exe.old"), "stale") << c.name;
    EXPECT_FALSE(present("devedav.exe.tmp")) << c.name;
  }
  // The cut-short download was really requested.
  EXPECT_NE(server_->requests().find("/broken/ondrel/devedav.exe"), std::string::npos);
}

TEST_F(ValidatorLauncher, MismatchingMd5KeepsTheOldExecutable) {
  startServer();
  writeFile(main_ + "devedav.exe", "current");
  server_->publish("devedav.exe", "tampered");
  // The digest is of other bytes, so the fetched file fails the comparison.
  server_->publish("devedav.md5", md5Of(folder_, "what was published"));
  util_.DownloadNovaVersao();
  EXPECT_EQ(exe(), "current");
  EXPECT_FALSE(present("devedav.exe.old"));
  EXPECT_FALSE(present("devedav.exe.tmp"));
  // The executable was fetched before being rejected.
  EXPECT_NE(server_->requests().find("/ondrel/devedav.exe"), std::string::npos);
}

TEST_F(ValidatorLauncher, NoUpdateSwitchIsHonoured) {
  startServer();
  writeFile(main_ + "naoatualizar.zeq", "");
  server_->publish("devedav.exe", "new");
  server_->publish("devedav.md5", md5Of(folder_, "new"));
  // The switch wins even though a newer version is published.
  EXPECT_FALSE(util_.fPrecisaAtualizar());
  util_.DownloadNovaVersao();
  EXPECT_FALSE(present("devedav.exe"));        // even when it is missing
  EXPECT_FALSE(present("_naoatualizar.zeq"));  // the switch exists: no example
  EXPECT_TRUE(present("_naoesconder.zeq"));
  // Not even the .md5 is requested.
  EXPECT_EQ(server_->requests(), "");
}

TEST_F(ValidatorLauncher, ServerCertificateIsVerified) {
  startServer();
  writeFile(main_ + "devedav.exe", "current");
  server_->publish("devedav.md5", md5Of(folder_, "other"));
  util_.CaFile.clear();  // the system's CA store does not know the test CA
  // The TLS failure surfaces as HttpsError, and the executable stays in place.
  EXPECT_THROW(util_.DownloadNovaVersao(), HttpsError);
  EXPECT_EQ(exe(), "current");
  EXPECT_THROW(httpsGetText("http://127.0.0.1:1/ondrel/devedav.md5", {}), HttpsError);  // https only
}

TEST_F(ValidatorLauncher, VersionCheckAtMostHourly) {
  // An address where nobody listens: any fetch fails.
  util_.UpdateUrl = "https://127.0.0.1:1";
  writeFile(main_ + "devedav.exe", "current");
  const auto settings = currentRegionalSettings();
  struct Case {
    double hoursAgo;
    bool fetches;
  } cases[] = {{0.5, false}, {1.9, false}, {2.5, true}, {-1.5, false}};
  // Each round writes a check time hoursAgo in the past, in the regional format. A fetch shows up
  // as HttpsError, because nothing listens on port 1. From the cases, 0.5 hours, 1.9 hours and a
  // time 1.5 hours ahead skip the fetch, while 2.5 hours makes it.
  for (const auto& c : cases) {
    writeFile(main_ + "spedstatus.zeq", dateTimeToStr(text::nowLocal() - c.hoursAgo / 24, settings));
    if (c.fetches) {
      EXPECT_THROW(util_.fPrecisaAtualizar(), HttpsError) << c.hoursAgo;
    } else {
      EXPECT_FALSE(util_.fPrecisaAtualizar()) << c.hoursAgo;
    }
  }
  // A status file that does not parse counts as due.
  writeFile(main_ + "spedstatus.zeq", "not a date");
  EXPECT_THROW(util_.fPrecisaAtualizar(), HttpsError);
  EXPECT_NE(readFile(main_ + "spedstatus.zeq"), "not a date");  // rewritten before the fetch
  util_.UpdateUrl.clear();                                      // no download server configured: never
  EXPECT_FALSE(util_.fPrecisaAtualizar());
}

TEST_F(ValidatorLauncher, WaitsWhileAnotherProgramDownloads) {
  startServer();
  server_->publish("devedav.exe", "new");
  server_->publish("devedav.md5", md5Of(folder_, "new"));
  // A second lock on the same module folder stands in for another program holding "attspedzeq"
  // while it downloads.
  auto other = std::make_unique<util_global::ManualLock>(util_.PastaModulos);
  ASSERT_TRUE(other->fTravaManual("attspedzeq"));
  // The lock is dropped after 300 ms from another thread, so DownloadNovaVersao has to wait for it
  // before returning.
  std::thread releaser([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.reset();
  });
  util_.DownloadNovaVersao();
  // The join comes before the checks, so other is read only after the thread has reset it.
  releaser.join();
  EXPECT_FALSE(present("devedav.exe"));  // the waiter downloads nothing itself
  EXPECT_EQ(other, nullptr);
}

TEST_F(ValidatorLauncher, StartsTheValidatorUnlessItsGuardIsHeld) {
  const fs::path marker = folder_ / "started";
  // The validator is a shell script that appends a line to marker, which makes its start visible.
  writeFile(main_ + "devedav.exe", "#!/bin/sh\necho started >> '" + marker.string() + "'\n");
  ::chmod((main_ + "devedav.exe").c_str(), 0755);
  // The pid keeps the guard name apart from that of any other test run.
  util_.GuardName = "ZuzuDIDTestGuard" + std::to_string(::getpid());

  // The validator holds its guard as an abstract socket bound under the name.
  support::FileDescriptor guard(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = guard.get();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-filled, so sun_path starts with a null byte and the name follows it, which makes
  // an abstract name.
  std::memcpy(addr.sun_path + 1, util_.GuardName.data(), util_.GuardName.size());
  // The length stops at the name's last byte, so no trailing null becomes part of the name.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + util_.GuardName.size())),
            0);
  EXPECT_TRUE(sysinfo::guardHeld(util_.GuardName));
  EXPECT_FALSE(sysinfo::guardHeld(util_.GuardName + "x"));
  // Closing the socket frees the name, so the guard then reads as not held.
  guard.reset();
  EXPECT_FALSE(sysinfo::guardHeld(util_.GuardName));

  // With the guard not held, the validator is started.
  util_.IniciaValidacaoSped(false);
  // Polls up to 200 times 50 ms, 10 s in all, for the script to write its line.
  for (int i = 0; i < 200 && readFileIfAny(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(marker), "started\n");
}

}  // namespace
}  // namespace zuzudid::shared
