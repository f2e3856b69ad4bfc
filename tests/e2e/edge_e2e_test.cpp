// zuzudid's edge, end to end: the real server against clients that hold connections, name
// files outside the PFX folders, guess passwords, and against an inspection of its memory.
// Several client machines are played from several loopback addresses.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "certificates/core/password_codec.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "datasnap/delphi_peer.h"
#include "e2e/server_process.h"
#include "envelope/envelope.h"
#include "support/file_descriptor.h"
#include "text/text.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
namespace tp = zuzudid::testpeer;

constexpr const char* kPasswordKey = "Chave#7";
constexpr const char* kTestPkiPassword = "1234";          // every PFX file of the test PKI
constexpr const char* kTokenSerial = "41C2A0B1D3E4F509";  // the certificate "token-a3"

std::string encoded(const std::string& password) {
  return certificates::CriptografarSenha(password, true, kPasswordKey);
}

std::string pfxLine(const std::string& path, const std::string& password) {
  return "0;10;70;60;90;;PFX;" + path + ";" + encoded(password);
}

// An ASCII text in UTF-16BE.
std::string utf16be(const std::string& ascii) {
  std::string out;
  for (const char c : ascii) {
    out += '\0';
    out += c;
  }
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Where the texts occur in the memory of a running process: every readable mapping, read
// through /proc/PID/mem as a core dump would be written. The sanitizer's shadow (terabytes of
// untouched pages) is left out by its size.
std::map<std::string, std::vector<std::string>> findInMemory(pid_t pid, const std::vector<std::string>& texts) {
  std::map<std::string, std::vector<std::string>> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const support::FileDescriptor memory(::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  const int mem = memory.get();
  if (mem < 0) throw std::runtime_error("cannot open /proc/PID/mem");
  std::size_t longest = 0;
  for (const auto& t : texts) longest = std::max(longest, t.size());
  std::string line;
  std::vector<char> buffer(1 << 20);
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, name;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vsyscall]") continue;
    const auto dash = range.find('-');
    const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > (std::uint64_t{1} << 32)) continue;
    std::string carry;
    for (std::uint64_t at = start; at < end;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
      const ssize_t got = ::pread(mem, buffer.data(), n, static_cast<off_t>(at));
      if (got <= 0) break;
      std::string window = carry + std::string(buffer.data(), static_cast<std::size_t>(got));
      for (const auto& t : texts)
        for (auto pos = window.find(t); pos != std::string::npos; pos = window.find(t, pos + 1)) {
          std::ostringstream where;
          where << std::hex << "0x" << (at - carry.size() + pos) << " in " << (name.empty() ? "[anonymous]" : name);
          found[t].push_back(where.str());
        }
      carry = window.substr(window.size() - std::min(window.size(), longest - 1));
      at += static_cast<std::uint64_t>(got);
    }
  }
  return found;
}

class EdgeEndToEnd : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    for (const char* sub : {"pfx", "mapped", "outside"}) fs::create_directories(folder_ / sub);
    server_->env()["ZUZUDID_PASSWORD_KEY"] = kPasswordKey;
    server_->env()["ZUZUDID_PFX_FOLDERS"] = (folder_ / "pfx").string();
    server_->env()["ZUZUDID_PATH_MAP"] = "C:\\Certificados\\=" + (folder_ / "mapped").string();
  }
  fs::path pfx(const std::string& name) const { return folder_ / "pfx" / name; }

  RunResult client(const std::vector<std::string>& args) {
    return runClient(args, {{"ZUZUDID_PASSWORD_KEY", kPasswordKey}});
  }
  RunResult sign(const std::string& line, const std::string& out = "out.pdf") {
    if (!fs::exists(file("in.pdf"))) writeFile(file("in.pdf"), makePdf(1));
    return client(signArguments(file("in.pdf"), file(out), {line}));
  }
  RunResult validatePin(const std::string& pin) {
    writeFile(file("pin"), pin + "\n");
    return client({"validate-pin", kTokenSerial, "--pin-file", file("pin").string()});
  }
  // The signed document's one signature is valid and made by the test PKI's ecpf certificate.
  void expectSignedByEcpf(const fs::path& pdf) {
    const PdfsigReport report = pdfsig(pdf);
    ASSERT_EQ(report.signatures.size(), 1u) << report.output;
    EXPECT_TRUE(report.signatures[0].valid) << report.output;
    EXPECT_EQ(report.signatures[0].signerCommonName, "FULANO DE TAL:12345678909") << report.output;
  }
  // The ecpf certificate and key as a PFX file with a password of our choosing.
  void exportPfx(const fs::path& to, const std::string& password) {
    const fs::path certs = ts::testCertsFolder();
    const RunResult r =
        runProgram({"openssl", "pkcs12", "-export", "-in", (certs / "ecpf.crt.pem").string(), "-inkey",
                    (certs / "ecpf.key.pem").string(), "-passout", "pass:" + password, "-out", to.string()});
    ASSERT_EQ(r.status, 0) << describe(r);
  }
  // A signing call from a Delphi-like peer at address from; returns the signed document.
  std::string signFrom(const char* from, const std::string& line, std::chrono::milliseconds timeout) {
    const std::string pdf = makePdf(1);
    const std::string envelope = TBase64ZipUtils::arquivoStreamToBase64Zipado(
        std::span(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size()));
    tp::DelphiPeer peer(server_->port(), timeout, 0, from);
    peer.open();
    tp::Prepared p = peer.prepare("TZuzuDIDMetodos.AssinarPDF");
    // A long line goes as a Delphi client sends a field after a large one: 1 KiB inline.
    tp::Outcome o = peer.execute(
        p.handle, {tp::Arg::whole("Contrato"), tp::Arg::whole(envelope),
                   line.size() > 1024 ? tp::Arg::split(line, 1024) : tp::Arg::whole(line), tp::Arg::null()});
    if (o.failed) throw std::runtime_error(o.errorMessage);
    const auto bytes = TBase64ZipUtils::arquivoBase64ZipadoToStream(o.fields.at(3).bytes);
    return std::string(bytes.begin(), bytes.end());
  }
  // Waits (up to a minute) for the server's log to hold text.
  bool waitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void useSoftHsm(ts::SoftHsmTokens& tokens) { server_->useSoftHsm(tokens.folder(), ts::softhsmModule()); }
};

// ---------------------------------------------------------------------------------------------

TEST_F(EdgeEndToEnd, PfxFilesOnlyFromTheirFolders) {
  const fs::path testPfx = ts::testCertsFolder() / "ecpf.pfx";
  fs::copy_file(testPfx, pfx("ecpf.pfx"));
  fs::copy_file(testPfx, folder_ / "mapped" / "ecpf.pfx");
  fs::copy_file(testPfx, folder_ / "outside" / "ecpf.pfx");
  fs::create_symlink("../outside/ecpf.pfx", pfx("fora.pfx"));
  fs::create_directory(pfx("pasta.pfx"));
  ASSERT_EQ(::mkfifo(pfx("fila.pfx").c_str(), 0600), 0);
  server_->start();

  const std::string refused[] = {
      "C:\\Certificados\\..\\outside\\ecpf.pfx",                   // ".." in Windows form
      (folder_ / "pfx" / ".." / "outside" / "ecpf.pfx").string(),  // ".." in Linux form
      pfx("fora.pfx").string(),                                    // a link out of the folder
      "/etc/shadow",
      pfx("pasta.pfx").string(),  // a folder
      pfx("fila.pfx").string(),   // a FIFO
      pfx("nada.pfx").string(),   // missing
  };
  std::set<std::string> messages;
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    const RunResult r = sign(pfxLine(path, kTestPkiPassword));
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.err, "Remote error: O arquivo PFX \"" + path +
                         "\" não pode ser usado: o servidor só lê arquivos PFX comuns, de até 1048576 bytes, das "
                         "pastas das configurações PFX_FOLDERS e PATH_MAP.\n");
    std::string message = r.err;
    message.replace(message.find(path), path.size(), "<path>");
    messages.insert(message);
  }
  EXPECT_EQ(messages.size(), 1u);  // nothing tells the cases apart but the path the client sent

  const RunResult inside = sign(pfxLine(pfx("ecpf.pfx").string(), kTestPkiPassword), "inside.pdf");
  ASSERT_EQ(inside.status, 0) << describe(inside);
  expectSignedByEcpf(file("inside.pdf"));
  const RunResult mapped = sign(pfxLine("C:\\Certificados\\ecpf.pfx", kTestPkiPassword), "mapped.pdf");
  ASSERT_EQ(mapped.status, 0) << describe(mapped);
  expectSignedByEcpf(file("mapped.pdf"));
}

// Five wrong PFX passwords for one file from one address, even when sent at once, and that
// address may try no password for that file for a minute, the right one included. Everything
// else goes on: a colleague at the same address with another file or the token, another
// machine with the same file. Five wrong PINs lock that address out of that certificate alone.
// One log line per lockout names the address and what it guessed at.
TEST_F(EdgeEndToEnd, WrongPasswordsAndPinsLockOneAddressOutOfOneFileOrToken) {
  ts::SoftHsmTokens tokens(folder_ / "softhsm");
  tokens.initToken("A3 SEGREDO", "4417");
  tokens.importKey("A3 SEGREDO", "4417", "token-a3", "01");
  useSoftHsm(tokens);
  fs::copy_file(ts::testCertsFolder() / "ecpf.pfx", pfx("ecpf.pfx"));
  fs::copy_file(ts::testCertsFolder() / "ecpf.pfx", pfx("colega.pfx"));
  server_->env()["ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS"] = "64";
  server_->start();
  const std::string good = pfxLine(pfx("ecpf.pfx").string(), kTestPkiPassword);
  const std::string refusal =
      "Muitas senhas erradas de PFX ou PIN foram enviadas deste computador. Novas tentativas serão aceitas em 1 "
      "minuto.";

  // 32 wrong passwords at once from a fresh address: five are tried, the others refused.
  std::vector<std::string> errors(32);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < errors.size(); ++i)
    callers.emplace_back([&, i] {
      try {
        signFrom("127.0.0.3", pfxLine(pfx("ecpf.pfx").string(), "errada-" + std::to_string(i)),
                 std::chrono::seconds(120));
        errors[i] = "signed";
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  for (auto& t : callers) t.join();
  // As the peer reads them: the wire's single-byte text.
  const std::string wrongOnTheWire = "Remote error: The PFX password is not correct";
  const std::string refusalOnTheWire = "Remote error: " + text::utf8ToAnsi(refusal);
  std::map<std::string, int> answers;
  for (const auto& e : errors) ++answers[e];
  EXPECT_EQ(answers[wrongOnTheWire], 5) << ::testing::PrintToString(answers);
  EXPECT_EQ(answers[refusalOnTheWire], 27) << ::testing::PrintToString(answers);
  EXPECT_EQ(answers.size(), 2u) << ::testing::PrintToString(answers);

  // The right password for that file from that address is refused too...
  EXPECT_THROW(
      {
        try {
          signFrom("127.0.0.3", good, std::chrono::seconds(60));
        } catch (const std::exception& e) {
          EXPECT_EQ(std::string(e.what()), refusalOnTheWire);
          throw;
        }
      },
      std::exception);
  // ...but a colleague there signs with another file, and another machine with this one.
  for (const auto& [from, line] :
       {std::pair{"127.0.0.3", pfxLine(pfx("colega.pfx").string(), kTestPkiPassword)}, std::pair{"127.0.0.4", good}}) {
    SCOPED_TRACE(from);
    writeFile(file("other.pdf"), signFrom(from, line, std::chrono::seconds(60)));
    expectSignedByEcpf(file("other.pdf"));
  }

  // PINs from the client tool's address: five wrong ones, then the right one is refused
  // without reaching the token; a PFX file from that address is not touched.
  for (int i = 0; i < 5; ++i) {
    const RunResult r = validatePin("000" + std::to_string(i));
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err, "Senha informada está incorreta\n");
  }
  const RunResult pinLocked = validatePin("4417");
  EXPECT_EQ(pinLocked.status, 3) << describe(pinLocked);
  EXPECT_EQ(pinLocked.err, refusal + "\n");
  const RunResult pfxOk = sign(good);
  EXPECT_EQ(pfxOk.status, 0) << describe(pfxOk);

  const std::string log = server_->output();
  const std::string resolved = fs::canonical(pfx("ecpf.pfx")).string();
  EXPECT_EQ(occurrences(log, "127.0.0.3: 5 wrong passwords or PINs for PFX file " + resolved +
                                 " within 10 min; passwords and PINs for it from this address refused for 60 s"),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, std::string("127.0.0.1: 5 wrong passwords or PINs for certificate ") + kTokenSerial +
                                 " within 10 min"),
            1u)
      << log;
  EXPECT_EQ(occurrences(log, "wrong passwords or PINs"), 2u) << log;
}

// A client turned away because its address holds as many connections as it may is told both
// reasons a server closes at once.
TEST_F(EdgeEndToEnd, TheClientToolNamesBothReasonsForAConnectionClosedAtOnce) {
  server_->env()["ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS"] = "2";
  server_->env()["ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS"] = "600";
  server_->start();
  std::vector<support::FileDescriptor> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connectFrom("127.0.0.1", server_->port()));
  ASSERT_TRUE(waitForOutput("connection from 127.0.0.1 refused"));
  // The fixture's probe of the port may have held a place a moment: two more take it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 2; ++i) silent.push_back(connectFrom("127.0.0.1", server_->port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const RunResult r = client({"list"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_NE(r.err.find("ALLOWED_NETWORKS"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("MAX_CONNECTIONS_PER_ADDRESS"), std::string::npos) << r.err;
}

// 300 connections that never say a word from one address: the address holds its 32, the rest
// are turned away before they take a thread (one log line), and another address signs at
// once, long before the silent ones would expire.
TEST_F(EdgeEndToEnd, SilentSocketsFromOneAddressDoNotStarveAnother) {
  server_->env()["ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS"] = "600";
  fs::copy_file(ts::testCertsFolder() / "ecpf.pfx", pfx("ecpf.pfx"));
  server_->start();
  std::vector<support::FileDescriptor> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(connectFrom("127.0.0.1", server_->port()));
  ASSERT_TRUE(
      waitForOutput("connection from 127.0.0.1 refused: the address holds as many connections as it may "
                    "(MAX_CONNECTIONS_PER_ADDRESS)"));

  const auto started = std::chrono::steady_clock::now();
  const std::string signedPdf =
      signFrom("127.0.0.2", pfxLine(pfx("ecpf.pfx").string(), kTestPkiPassword), std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - started;
  writeFile(file("other.pdf"), signedPdf);
  expectSignedByEcpf(file("other.pdf"));
  std::cout << "[ measured ] signing from a second address beside 300 silent sockets: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(occurrences(server_->output(), "connection from 127.0.0.1 refused"), 1u) << server_->output();
}

// After PFX signatures (right and wrong passwords, one line sent in parts) and PIN checks
// (right and wrong), the server's memory holds none of the passwords and PINs, neither as the
// client encoded them nor in clear nor, for PFX passwords, in the UTF-16 form PKCS#12 uses. The one exception is the
// accepted PIN in clear, once: the token layer remembers it, as a smart-card provider's PIN cache does, to log in again
// for keys that want the PIN before every signature.
TEST_F(EdgeEndToEnd, PasswordsAndPinsDoNotStayInTheServersMemory) {
  const std::string pfxPassword = "Senha-PFX-Distinta-5309";
  const std::string wrongPassword = "Senha-PFX-Errada-7741";
  const std::string pin = "PIN-Distinto-4417";
  const std::string wrongPin = "PIN-Errado-8127";
  const std::string shortWrongPin = "73915";
  const std::string shortWrongPassword = "x9Q2";
  ts::SoftHsmTokens tokens(folder_ / "softhsm");
  tokens.initToken("A3 SEGREDO", pin);
  tokens.importKey("A3 SEGREDO", pin, "token-a3", "01");
  useSoftHsm(tokens);
  exportPfx(pfx("distinta.pfx"), pfxPassword);
  server_->start();

  const RunResult right = sign(pfxLine(pfx("distinta.pfx").string(), pfxPassword));
  ASSERT_EQ(right.status, 0) << describe(right);
  const RunResult wrong = sign(pfxLine(pfx("distinta.pfx").string(), wrongPassword));
  EXPECT_EQ(wrong.status, 1) << describe(wrong);
  // A line of more than 1 KiB: it arrives in parts, gathered by the server.
  std::string longPath = (folder_ / "pfx").string();
  for (int i = 0; i < 600; ++i) longPath += "/.";
  const std::string split =
      signFrom("127.0.0.2", pfxLine(longPath + "/distinta.pfx", pfxPassword), std::chrono::seconds(60));
  EXPECT_FALSE(split.empty());
  EXPECT_EQ(validatePin(wrongPin).status, 3);
  // Short ones too, as PINs usually are: their encoded form fits in a string's own buffer.
  EXPECT_EQ(validatePin(shortWrongPin).status, 3);
  const RunResult shortWrong = sign(pfxLine(pfx("distinta.pfx").string(), shortWrongPassword));
  EXPECT_EQ(shortWrong.status, 1) << describe(shortWrong);
  const RunResult pinOk = validatePin(pin);
  EXPECT_EQ(pinOk.status, 0) << describe(pinOk);

  // The PFX passwords also in the UTF-16 (big-endian) form OpenSSL's PKCS#12 code derives its
  // keys from.
  const std::vector<std::string> secrets = {pfxPassword,
                                            encoded(pfxPassword),
                                            utf16be(pfxPassword),
                                            wrongPassword,
                                            encoded(wrongPassword),
                                            utf16be(wrongPassword),
                                            utf16be(shortWrongPassword),
                                            pin,
                                            encoded(pin),
                                            wrongPin,
                                            encoded(wrongPin),
                                            encoded(shortWrongPin),
                                            encoded(shortWrongPassword)};
  auto found = findInMemory(server_->pid(), secrets);
  EXPECT_LE(found[pin].size(), 1u);
  found.erase(pin);
  for (const auto& [secret, places] : found) {
    if (places.empty()) continue;
    std::string where;
    for (const auto& p : places) where += "\n  " + p;
    ADD_FAILURE() << ::testing::PrintToString(secret) << " found " << places.size() << " time(s):" << where;
  }
  EXPECT_EQ(server_->output().find("OpenSSL took memory before"), std::string::npos) << server_->output();
  // The scan sees the server's heap: the PFX folder of its settings is there.
  const std::string folder = (folder_ / "pfx").string();
  EXPECT_FALSE(findInMemory(server_->pid(), {folder})[folder].empty());
}

// Folders made on the way to a store are 0755 even under umask 000; the store folder is 0700.
TEST_F(EdgeEndToEnd, StoreParentFoldersIgnoreTheUmask) {
  const fs::path store = folder_ / "novo" / "certstore" / "LocalMachine";
  server_->env()["ZUZUDID_MACHINE_STORE"] = store.string();
  writeFile(file("pfx-password"), std::string(kTestPkiPassword) + "\n");
  const mode_t old = ::umask(0);
  const RunResult r = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                      "--password-file", file("pfx-password").string()});
  ::umask(old);
  ASSERT_EQ(r.status, 0) << describe(r);
  for (const fs::path& parent : {folder_ / "novo", folder_ / "novo" / "certstore"}) {
    struct stat st {};
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << parent;
  }
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace zuzudid::e2e
