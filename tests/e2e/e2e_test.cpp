// zuzudid end to end: the real server in its own process on a loopback port, driven by
// zuzudid-client as a user would, signatures checked by pdfsig and qpdf.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <latch>
#include <mutex>
#include <thread>

#include "certificates/core/password_codec.h"
#include "certstore/testtoken.h"
#include "common/test_common.h"
#include "datasnap/client/client.h"
#include "datasnap/delphi_peer.h"
#include "e2e/server_process.h"
#include "envelope/envelope.h"
#include "support/file_descriptor.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
namespace dsc = zuzudid::datasnap::client;
namespace tp = zuzudid::testpeer;

// Not the default key: the client must read it the way the server does to agree.
constexpr const char* kPasswordKey = "Chave#7";
constexpr const char* kPfxPassword = "1234";  // every PFX file of the test PKI

// The certificate lines are read by position. Field 0 is the zero-based page, field 5 the store,
// field 6 the kind and field 7 the name matched against certificates.
const std::string kA1Line = "0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA";
const std::string kA3Line = "0;10;40;60;60;User Store;A3;EMPRESA TOKEN A3 LTDA";

// Empty parts are kept, so n separators always give n + 1 parts. For example, "a;;b" gives {"a",
// "", "b"}, and "x\n" split on '\n' gives {"x", ""}. The log checks rely on that trailing empty
// part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

// SetUp only sets the server's environment and writes the PFX password file. Each test imports
// certificates and calls server_->start() itself.
class EndToEnd : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The same key is given to every client run, so a password encoded by the client decodes on
    // the server.
    server_->env()["ZUZUDID_PASSWORD_KEY"] = kPasswordKey;
    // PFX files are read from the test's own files and from the test PKI.
    server_->env()["ZUZUDID_PFX_FOLDERS"] = (folder_ / "files").string() + ":" + ts::testCertsFolder().string();
    // The file ends in a line break. It is used both by the certs import and by
    // --pfx-password-file.
    writeFile(file("pfx-password"), std::string(kPfxPassword) + "\n");
  }

  // A failed ASSERT here only returns from this helper, and the calling test goes on. The
  // certificate comes from the test PKI, with the shared PFX password.
  void import(const std::string& store, const std::string& certName) {
    const RunResult r = server_->certs({"import", "--" + store, (ts::testCertsFolder() / (certName + ".pfx")).string(),
                                        "--password-file", file("pfx-password").string()});
    ASSERT_EQ(r.status, 0) << describe(r);
  }

  RunResult client(const std::vector<std::string>& args, const std::optional<std::string>& input = std::nullopt) {
    // The key is passed in the environment, as the server gets it, and optional text is sent to
    // the client's standard input.
    return runClient(args, {{"ZUZUDID_PASSWORD_KEY", kPasswordKey}}, input);
  }

  // sign IN OUT --name NAME --line L... (+ extra options)
  RunResult sign(const fs::path& in, const fs::path& out, const std::vector<std::string>& lines,
                 const std::vector<std::string>& extra = {}, const std::string& name = "Contrato") {
    return client(signArguments(in, out, lines, extra, name));
  }

  fs::path unsignedPdf(const std::string& name = "in.pdf", int pages = 2) {
    // Each call overwrites the file of that name with a freshly generated PDF.
    writeFile(file(name), makePdf(pages));
    return file(name);
  }

  // Signatures are compared in the order pdfsig reports them. The count must match exactly, and
  // each signature needs its field name, signer common name and a valid verdict. Only the last
  // signature must cover the whole document, and qpdf --check must then accept the file's
  // structure.
  void expectSigned(const fs::path& pdf, const std::vector<std::pair<std::string, std::string>>& fieldsAndSigners) {
    const PdfsigReport report = pdfsig(pdf);
    ASSERT_EQ(report.signatures.size(), fieldsAndSigners.size()) << report.output;
    for (std::size_t i = 0; i < fieldsAndSigners.size(); ++i) {
      EXPECT_EQ(report.signatures[i].fieldName, fieldsAndSigners[i].first) << report.output;
      EXPECT_EQ(report.signatures[i].signerCommonName, fieldsAndSigners[i].second) << report.output;
      EXPECT_TRUE(report.signatures[i].valid) << report.output;
    }
    EXPECT_TRUE(report.signatures.back().wholeDocument) << report.output;
    const RunResult check = runProgram({"qpdf", "--check", pdf.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
};

// ---------------------------------------------------------------------------------------------
// Listing and lookups

TEST_F(EndToEnd, ListAndBothLookups) {
  server_->start();
  RunResult empty = client({"list"});
  EXPECT_EQ(empty.status, 0) << describe(empty);
  // With no certificates the list is empty, not an error.
  EXPECT_EQ(empty.out, "");

  // The server is stopped before the imports and started again after them.
  server_->stop();
  import("machine", "ecnpj");
  import("machine", "sem-san");
  import("user", "ecpf");             // a CPF without a CNPJ: the user store does not list it
  import("user", "ecnpj-printable");  // a CNPJ: listed as a user-store certificate
  server_->start();

  RunResult list = client({"list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  // Each entry ends in CRLF, including the last one. A name without a document number, as in the
  // second entry, has no ":" suffix.
  EXPECT_EQ(list.out,
            "EMPRESA EXEMPLO LTDA:12345678000195;41C2A0B1D3E4F501;0;10/12/2036;Local Machine Store\r\n"
            "SEM SAN LTDA;41C2A0B1D3E4F506;0;10/12/2036;Local Machine Store\r\n"
            "OUTRA EMPRESA SA:11222333000181;41C2A0B1D3E4F502;0;10/12/2036;User Store\r\n");

  // The last machine-store match, the first one, and a user-store match; fields 6 to 8 describe
  // the key's container and provider, which are this platform's own.
  struct Case {
    const char* command;
    const char* name;
    const char* document;
    const char* commonName;
    const char* serial;
    const char* location;
  };
  const Case cases[] = {
      {"info", "LTDA", "", "SEM SAN LTDA", "41C2A0B1D3E4F506", "machine"},
      {"info-first", "LTDA", "12345678000195", "EMPRESA EXEMPLO LTDA:12345678000195", "41C2A0B1D3E4F501", "machine"},
      {"info", "OUTRA EMPRESA", "11222333000181", "OUTRA EMPRESA SA:11222333000181", "41C2A0B1D3E4F502", "user"},
      {"info-first", "OUTRA EMPRESA", "11222333000181", "OUTRA EMPRESA SA:11222333000181", "41C2A0B1D3E4F502", "user"},
  };
  // The output ends in a single "\n", which is stripped before the nine ';' fields are split. The
  // document field is empty for the certificate without one, and the location is spelled "machine"
  // or "user", unlike the list's store names.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.name);
    RunResult r = client({c.command, c.name});
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_EQ(r.out.back(), '\n');
    const auto f = split(r.out.substr(0, r.out.size() - 1), ';');
    ASSERT_EQ(f.size(), 9u) << r.out;
    EXPECT_EQ(f[0], c.document);
    EXPECT_EQ(f[1], c.commonName);
    EXPECT_EQ(f[2], c.serial);
    EXPECT_EQ(f[3], "20361210");
    EXPECT_EQ(f[4], "0");
    EXPECT_EQ(f[8], c.location);
  }

  // When no certificate matches, both lookups exit with status 3 and print nothing.
  for (const char* command : {"info", "info-first"}) {
    RunResult none = client({command, "NINGUEM"});
    EXPECT_EQ(none.status, 3) << describe(none);
    EXPECT_EQ(none.out, "");
  }
}

// ---------------------------------------------------------------------------------------------
// Signatures

TEST_F(EndToEnd, StoreA1CertificatesSignFromEitherStore) {
  import("machine", "ecnpj");
  import("user", "ecnpj-printable");
  server_->start();
  const fs::path in = unsignedPdf();
  const std::string original = readFile(in);

  RunResult machine = sign(in, file("machine.pdf"), {kA1Line});
  ASSERT_EQ(machine.status, 0) << describe(machine);
  expectSigned(file("machine.pdf"), {{"Contrato (1)", "EMPRESA EXEMPLO LTDA:12345678000195"}});
  const std::string signedBytes = readFile(file("machine.pdf"));
  // The signed file starts with every byte of the input, so the signature was appended rather than
  // the document rewritten.
  EXPECT_EQ(signedBytes.compare(0, original.size(), original), 0) << "the signature is not an incremental update";

  // Field 5 "user" selects the current user's store; page 1 is the second page.
  RunResult user = sign(in, file("user.pdf"), {"1;10;10;60;30;user;A1;OUTRA EMPRESA SA"}, {}, "Recibo");
  ASSERT_EQ(user.status, 0) << describe(user);
  expectSigned(file("user.pdf"), {{"Recibo (1)", "OUTRA EMPRESA SA:11222333000181"}});

  // After a successful call the server's temp folder holds no leftovers.
  EXPECT_TRUE(server_->tempFiles().empty());
}

TEST_F(EndToEnd, TokenA3CertificateAfterItsPinIsChecked) {
  // The tokens are built in the test's own folder, and the server is pointed at them before it
  // starts.
  ts::SoftHsmTokens tokens(folder_ / "softhsm");
  tokens.addStandardTokens();
  server_->useSoftHsm(folder_ / "softhsm", ts::softhsmModule());
  import("machine", "ecnpj");
  server_->start();

  RunResult list = client({"list"});
  ASSERT_EQ(list.status, 0) << describe(list);
  // The token certificate is listed among the user-store entries, with a "1" where the software
  // keys show "0".
  EXPECT_NE(list.out.find("EMPRESA TOKEN A3 LTDA:11444777000161;41C2A0B1D3E4F509;1;10/12/2036;User Store\r\n"),
            std::string::npos)
      << list.out;

  RunResult info = client({"info", "EMPRESA TOKEN A3"});
  ASSERT_EQ(info.status, 0) << describe(info);
  const auto f = split(info.out.substr(0, info.out.size() - 1), ';');
  ASSERT_EQ(f.size(), 9u) << info.out;
  EXPECT_EQ(f[0], "11444777000161");
  EXPECT_EQ(f[4], "1");
  EXPECT_EQ(f[8], "user");

  const fs::path in = unsignedPdf();
  writeFile(file("wrong-pin"), "9999\n");
  writeFile(file("pin"), "1234\n");

  // A wrong PIN gives status 3, with the server's message as the only stderr text.
  RunResult wrong = client({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", file("wrong-pin").string()});
  EXPECT_EQ(wrong.status, 3) << describe(wrong);
  EXPECT_EQ(wrong.err, "Senha informada está incorreta\n");

  // No PIN accepted yet: the token key cannot sign, and nothing is written.
  RunResult early = sign(in, file("early.pdf"), {kA3Line});
  EXPECT_EQ(early.status, 1) << describe(early);
  // Using rfind with position 0 checks for a prefix: only the start of the message is fixed.
  EXPECT_EQ(early.err.rfind("Remote error: ", 0), 0u) << early.err;
  EXPECT_FALSE(fs::exists(file("early.pdf")));

  RunResult right = client({"validate-pin", "41C2A0B1D3E4F509", "--pin-file", file("pin").string()});
  ASSERT_EQ(right.status, 0) << describe(right);
  EXPECT_EQ(right.out, "PIN accepted.\n");
  EXPECT_EQ(right.err, "");

  // The PIN may come through a pipe as well.
  RunResult piped = client({"validate-pin", "41C2A0B1D3E4F509"}, std::string("1234\n"));
  EXPECT_EQ(piped.status, 0) << describe(piped);

  // A software key is not an A3 certificate: no, with no message from the server.
  RunResult software = client({"validate-pin", "41C2A0B1D3E4F501", "--pin-file", file("pin").string()});
  EXPECT_EQ(software.status, 3) << describe(software);

  // The PIN was accepted in an earlier client run, so the server keeps it between connections.
  RunResult a3 = sign(in, file("a3.pdf"), {kA3Line});
  ASSERT_EQ(a3.status, 0) << describe(a3);
  expectSigned(file("a3.pdf"), {{"Contrato (1)", "EMPRESA TOKEN A3 LTDA:11444777000161"}});

  // A key that asks for its PIN before every signature (CKA_ALWAYS_AUTHENTICATE).
  writeFile(file("pin-sempre"), "4321\n");
  RunResult always = client({"validate-pin", "41C2A0B1D3E4F50A", "--pin-file", file("pin-sempre").string()});
  ASSERT_EQ(always.status, 0) << describe(always);
  // Two lines in one call make fields (1) and (2), in line order. Each token key signs with the
  // PIN that validate-pin accepted for it.
  RunResult both = sign(in, file("a3-both.pdf"), {kA3Line, "0;10;70;60;90;user;A3;EMPRESA SEMPRE PIN"});
  ASSERT_EQ(both.status, 0) << describe(both);
  expectSigned(file("a3-both.pdf"), {{"Contrato (1)", "EMPRESA TOKEN A3 LTDA:11444777000161"},
                                     {"Contrato (2)", "EMPRESA SEMPRE PIN LTDA:55666777000181"}});

  // Neither PIN reached the server's log.
  EXPECT_EQ(server_->output().find("9999"), std::string::npos) << server_->output();
}

TEST_F(EndToEnd, PfxLinesWithThePasswordFilledInOrAlreadyEncoded) {
  // A PFX with a password of its own, so that a leak of it would be plain to see.
  const std::string password = "Senha-Distinta-77";
  const fs::path certs = ts::testCertsFolder();
  const RunResult exported = runProgram({"openssl", "pkcs12", "-export", "-in", (certs / "ecpf.crt.pem").string(),
                                         "-inkey", (certs / "ecpf.key.pem").string(), "-passout", "pass:" + password,
                                         "-out", file("ecpf.pfx").string()});
  ASSERT_EQ(exported.status, 0) << describe(exported);
  // The CRLF ending must be dropped when the password file is read.
  writeFile(file("pfx-own-password"), password + "\r\n");
  writeFile(file("pfx-wrong-password"), "outra\n");
  server_->start();

  const fs::path in = unsignedPdf();
  const std::string pfx = file("ecpf.pfx").string();
  // Encoded with the same key the server uses. A line that already has field 8 filled is sent
  // unchanged.
  const std::string encoded = certificates::CriptografarSenha(password, true, kPasswordKey);
  struct Case {
    const char* what;
    std::string line;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"empty field 8, password file",
       "0;10;70;60;90;;PFX;" + pfx + ";",
       {"--pfx-password-file", file("pfx-own-password").string()}},
      {"no field 8, password file",
       "0;10;70;60;90;;PFX;" + pfx,
       {"--pfx-password-file", file("pfx-own-password").string()}},
      {"field 8 encoded by the caller", "0;10;70;60;90;;PFX;" + pfx + ";" + encoded, {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own numbered output file, so one case cannot pass on another's result.
    const fs::path out = file("pfx-" + std::to_string(++n) + ".pdf");
    RunResult r = sign(in, out, {c.line}, c.extra);
    ASSERT_EQ(r.status, 0) << describe(r);
    expectSigned(out, {{"Contrato (1)", "FULANO DE TAL:12345678909"}});
  }

  // A wrong PFX password fails on the server. The client exits with 1, reports a remote error and
  // writes no file.
  RunResult wrong = sign(in, file("wrong.pdf"), {"0;10;70;60;90;;PFX;" + pfx + ";"},
                         {"--pfx-password-file", file("pfx-wrong-password").string()});
  EXPECT_EQ(wrong.status, 1) << describe(wrong);
  EXPECT_EQ(wrong.err.rfind("Remote error: ", 0), 0u) << wrong.err;
  EXPECT_FALSE(fs::exists(file("wrong.pdf")));

  // The password must appear neither in the server's output nor in the client's error text.
  EXPECT_EQ(server_->output().find(password), std::string::npos) << server_->output();
  EXPECT_EQ(wrong.err.find(password), std::string::npos);
}

TEST_F(EndToEnd, TwoLinesInOneCallMakeTwoSignaturesAndLeaveNoTemporaryFile) {
  import("machine", "ecnpj");
  server_->start();
  const fs::path in = unsignedPdf();
  // The store field is empty and field 8 is left empty, so the password file fills it. The A1 line
  // is left as it is.
  const std::string pfxLine = "1;10;70;60;90;;PFX;" + (ts::testCertsFolder() / "ecpf.pfx").string() + ";";

  RunResult r = sign(in, file("two.pdf"), {kA1Line, pfxLine}, {"--pfx-password-file", file("pfx-password").string()});
  ASSERT_EQ(r.status, 0) << describe(r);
  expectSigned(file("two.pdf"), {{"Contrato (1)", "EMPRESA EXEMPLO LTDA:12345678000195"},
                                 {"Contrato (2)", "FULANO DE TAL:12345678909"}});
  EXPECT_TRUE(server_->tempFiles().empty());

  // The same lines from a file, on a document that holds two signatures already.
  writeFile(file("lines.txt"), kA1Line + "\r\n\r\n" + pfxLine + "\n");
  // The input already holds two signatures, so the new fields continue the numbering at (3) and
  // (4).
  RunResult again =
      client({"sign", file("two.pdf").string(), file("four.pdf").string(), "--name", "Contrato", "--lines-file",
              file("lines.txt").string(), "--pfx-password-file", file("pfx-password").string()});
  ASSERT_EQ(again.status, 0) << describe(again);
  expectSigned(file("four.pdf"), {{"Contrato (1)", "EMPRESA EXEMPLO LTDA:12345678000195"},
                                  {"Contrato (2)", "FULANO DE TAL:12345678909"},
                                  {"Contrato (3)", "EMPRESA EXEMPLO LTDA:12345678000195"},
                                  {"Contrato (4)", "FULANO DE TAL:12345678909"}});
  EXPECT_TRUE(server_->tempFiles().empty());
}

// ---------------------------------------------------------------------------------------------
// Edge cases of a signing call

TEST_F(EndToEnd, NoLinesGiveTheSameBytesBack) {
  server_->start();
  const fs::path in = unsignedPdf();
  // With no certificate lines the call succeeds and gives back the input bytes unchanged.
  RunResult r = sign(in, file("same.pdf"), {});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(readFile(file("same.pdf")), readFile(in));
  EXPECT_TRUE(server_->tempFiles().empty());
}

TEST_F(EndToEnd, BadPageFieldFailsWithItsMessageAndLeavesTheUnpackedDocument) {
  import("machine", "ecnpj");
  server_->start();
  const fs::path in = unsignedPdf();
  // A file already at the output path must survive a failed call untouched.
  writeFile(file("out.pdf"), "an older file that must survive");

  RunResult r = sign(in, file("out.pdf"), {"x;y;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO LTDA"});
  EXPECT_EQ(r.status, 1) << describe(r);
  // The server's parse error for field 0 is shown as the whole of stderr, after the "Remote error:
  // " prefix.
  EXPECT_EQ(r.err, "Remote error: 'x' is not a valid integer value\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(file("out.pdf")), "an older file that must survive");

  // The failed call leaves one .tmp file behind, holding the unpacked input.
  const auto left = server_->tempFiles();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].extension(), ".tmp");
  EXPECT_EQ(readFile(left[0]), readFile(in));  // T0, and no signed file

  // The server goes on serving.
  RunResult next = sign(in, file("next.pdf"), {kA1Line});
  EXPECT_EQ(next.status, 0) << describe(next);
}

TEST_F(EndToEnd, MissingTempFolderGivesTheFileCreationMessage) {
  import("machine", "ecnpj");
  // The path is made canonical while the folder still exists, because fs::canonical fails on a
  // missing path.
  const std::string temp = fs::canonical(server_->temp()).string() + "/";
  // The server does not start without temp/; taken away while it runs, a call says so.
  server_->start();
  // The folder is removed while the server runs, so the next call cannot create its temporary
  // file.
  fs::remove_all(server_->temp());
  const fs::path in = unsignedPdf();

  RunResult r = sign(in, file("out.pdf"), {kA1Line});
  EXPECT_EQ(r.status, 1) << describe(r);
  // The message must start with the temp folder's path. The file name must end in ".tmp" just
  // before the closing quote, and system text must follow the '". ' after it.
  const std::string prefix = "Remote error: Cannot create file \"" + temp;
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  const std::size_t close = r.err.find("\". ", prefix.size());
  ASSERT_NE(close, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.compare(close - 4, 4, ".tmp") == 0) << r.err;
  EXPECT_GT(r.err.size(), close + 4) << "no system text after the path: " << r.err;
  EXPECT_FALSE(fs::exists(file("out.pdf")));
  // The failed call must not have recreated the folder.
  EXPECT_FALSE(fs::exists(server_->temp())) << "the server made the folder itself";

  // Once the folder exists again, the next call succeeds.
  fs::create_directory(server_->temp());
  RunResult after = sign(in, file("out.pdf"), {kA1Line});
  EXPECT_EQ(after.status, 0) << describe(after);
}

// ---------------------------------------------------------------------------------------------
// Documents of any size: the envelope goes in parts, one for each request of the server, and
// the signed one comes back in parts

class LargeDocument : public EndToEnd, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(LargeDocument, SignedThroughTheClientTool) {
  import("machine", "ecnpj");
  server_->start();
  // The parameter is passed to makePdf as its size argument.
  writeFile(file("in.pdf"), makePdf(2, GetParam()));
  RunResult r = sign(file("in.pdf"), file("out.pdf"), {kA1Line});
  ASSERT_EQ(r.status, 0) << describe(r);
  expectSigned(file("out.pdf"), {{"Contrato (1)", "EMPRESA EXEMPLO LTDA:12345678000195"}});
  const std::string original = readFile(file("in.pdf"));
  EXPECT_EQ(readFile(file("out.pdf")).compare(0, original.size(), original), 0);
  EXPECT_TRUE(server_->tempFiles().empty());
}

// Test names read in KB below 1 MiB and in MB otherwise: 102400 becomes "100KB", and 3145728
// becomes "3MB".
INSTANTIATE_TEST_SUITE_P(Sizes, LargeDocument, ::testing::Values(100 * 1024, 3 * 1024 * 1024, 20 * 1024 * 1024),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param < 1024 * 1024 ? std::to_string(info.param / 1024) + "KB"
                                                           : std::to_string(info.param / (1024 * 1024)) + "MB";
                         });

// A large document shows how far it got, on a terminal only, and not with --quiet; the progress
// never reaches stdout or a log that is not a terminal.
TEST_F(EndToEnd, LargeDocumentShowsItsProgressOnATerminalOnly) {
  import("machine", "ecnpj");
  server_->start();
  writeFile(file("in.pdf"), makePdf(2, 5 * 1024 * 1024));
  // The client under a pseudo-terminal that shares nothing with ours: what it writes to the
  // terminal comes back as this program's output.
  const auto onTerminal = [&](const std::vector<std::string>& extra) {
    // Python's pty.spawn runs the client on a new pseudo-terminal and returns its wait status.
    // Shifting that status right by 8 gives the exit code, and everything the client wrote to the
    // terminal becomes this program's stdout.
    std::vector<std::string> argv{"/usr/bin/python3",
                                  "-c",
                                  "import pty, sys; sys.exit(pty.spawn(sys.argv[1:]) >> 8)",
                                  std::string(ZUZUDID_BIN_DIR) + "/zuzudid-client",
                                  "--port",
                                  std::to_string(server_->port())};
    // The port goes on the command line here, ahead of the sign arguments built by signArguments.
    for (const std::string& a : signArguments(file("in.pdf"), file("out.pdf"), {kA1Line}, extra)) argv.push_back(a);
    return runProgram(argv, {{"ZUZUDID_PASSWORD_KEY", kPasswordKey}});
  };
  const RunResult shown = onTerminal({});
  ASSERT_EQ(shown.status, 0) << describe(shown);
  // All four phases of the progress text must appear: sending, waiting for the server, receiving,
  // and the final summary.
  EXPECT_NE(shown.out.find("sending   ["), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("sent; signing on the server"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("receiving "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("signed with 1 certificate line"), std::string::npos) << shown.out;
  expectSigned(file("out.pdf"), {{"Contrato (1)", "EMPRESA EXEMPLO LTDA:12345678000195"}});

  const RunResult quiet = onTerminal({"--quiet"});
  ASSERT_EQ(quiet.status, 0) << describe(quiet);
  // --quiet hides the progress but still prints the final summary.
  EXPECT_EQ(quiet.out.find("sending"), std::string::npos) << quiet.out;
  EXPECT_NE(quiet.out.find("signed with 1 certificate line"), std::string::npos) << quiet.out;

  // Through runClient the client has no terminal, so no progress may appear on stdout and stderr
  // stays empty.
  const RunResult piped = sign(file("in.pdf"), file("out.pdf"), {kA1Line});
  ASSERT_EQ(piped.status, 0) << describe(piped);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out.find("sending"), std::string::npos) << piped.out;
}

// A peer that shares no code with the server or our client library, sending as a Delphi client
// does: the envelope split after 30 717 bytes, and a certificate line that follows it split after
// the 1 024 bytes a Delphi row buffer leaves a field after a split one.
TEST_F(EndToEnd, PeerSendingLikeADelphiClientSignsWithSplitEnvelopeAndLines) {
  server_->start();
  const std::string pdf = makePdf(2, 3 * 1024 * 1024);
  const std::string envelope = TBase64ZipUtils::arquivoStreamToBase64Zipado(
      std::span(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size()));
  // A PFX line of about 2 KiB: the same file reached through many "./" folders.
  std::string folder = ts::testCertsFolder().string();
  // Each "/." adds two characters, so 1100 of them add 2200, making the line longer than the 2048
  // checked below.
  for (int i = 0; i < 1100; ++i) folder += "/.";
  const std::string line =
      "0;10;70;60;90;;PFX;" + folder + "/ecpf.pfx;" + certificates::CriptografarSenha(kPfxPassword, true, kPasswordKey);
  ASSERT_GT(line.size(), 2048u);

  tp::DelphiPeer peer(server_->port(), std::chrono::minutes(2));
  peer.open();
  // The prepared method must report exactly these four parameter directions. The fourth parameter
  // is sent as null.
  tp::Prepared p = peer.prepare("TZuzuDIDMetodos.AssinarPDF");
  ASSERT_EQ(p.directions, (std::vector<int>{1, 1, 1, 4}));
  // The row carries the first 30717 bytes of the envelope and the first 1024 of the line. The
  // server must ask for the rest of each.
  tp::Outcome o = peer.execute(p.handle, {tp::Arg::whole("Contrato"), tp::Arg::split(envelope, 30717),
                                          tp::Arg::split(line, 1024), tp::Arg::null()});
  ASSERT_FALSE(o.failed) << o.errorMessage << "\n" << server_->output();
  std::size_t envelopeParts = 0, lineParts = 0;
  // Requests for ordinal 1 are counted as envelope parts, and all others as line parts.
  for (const tp::PartRequest& r : o.requests) (r.ordinal == 1 ? envelopeParts : lineParts) += 1;
  // The first 30717 bytes came in the row, and the rest is counted in whole parts plus one. For
  // example, a remainder of 2.5 × kPartSize gives 2 + 1 = 3 requests.
  EXPECT_EQ(envelopeParts, (envelope.size() - 30717) / tp::DelphiPeer::kPartSize + 1);
  EXPECT_EQ(lineParts, 1u);
  // More than one fetch shows the signed answer came back in parts.
  EXPECT_GT(o.answerFetches, 1u);
  ASSERT_EQ(o.fields.size(), 4u);
  // Field 3 is the return value. Decoding it gives the signed PDF's bytes.
  const auto bytes = TBase64ZipUtils::arquivoBase64ZipadoToStream(o.fields[3].bytes);
  writeFile(file("peer.pdf"), std::string(bytes.begin(), bytes.end()));
  expectSigned(file("peer.pdf"), {{"Contrato (1)", "FULANO DE TAL:12345678909"}});
  EXPECT_TRUE(server_->tempFiles().empty());
}

// ---------------------------------------------------------------------------------------------
// Connections that stall, and connections that rest

TEST_F(EndToEnd, StalledMessageAndStalledEnvelopeAreDroppedIdleConnectionStays) {
  // A one-second read timeout keeps the stall checks short.
  server_->env()["ZUZUDID_READ_TIMEOUT_SECONDS"] = "1";
  server_->start();
  tp::DelphiPeer idle(server_->port(), std::chrono::seconds(30));
  idle.open();
  // This time is saved so the idle connection can later be used 2.5 s after it opened.
  const auto idleSince = std::chrono::steady_clock::now();

  tp::DelphiPeer stalled(server_->port(), std::chrono::seconds(30));
  stalled.open();
  // A message cut off mid-text must make the server close the connection once the timeout passes.
  stalled.send(R"({"method":"prepare","params":[-1,false,"DataSnap.Serv)");
  EXPECT_TRUE(stalled.closedByServer());

  // A signing call that stops answering in the middle of its envelope.
  const std::string pdf = makePdf(2, 200 * 1024);
  const std::string envelope = TBase64ZipUtils::arquivoStreamToBase64Zipado(
      std::span(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size()));
  tp::DelphiPeer halfway(server_->port(), std::chrono::seconds(30));
  halfway.open();
  tp::Prepared signing = halfway.prepare("TZuzuDIDMetodos.AssinarPDF");
  const std::string row = tp::rowOf(
      {tp::Arg::whole("Contrato"), tp::Arg::split(envelope, 30717), tp::Arg::whole(kA1Line), tp::Arg::null()});
  // The execute message carries the prepared handle and the row, preceded by the row's length.
  halfway.send(R"({"method":"execute","params":[{"handle":[)" + std::to_string(signing.handle) + R"(]},{"data":[)" +
               std::to_string(row.size()) + "," + row + "]}]}");
  // The server asks for part 1 of the envelope with this exact text.
  const std::string request = R"({"more_blob":[)" + std::to_string(signing.handle) + ",1,0,1,0]}";
  ASSERT_EQ(halfway.receive(request.size()), request);
  halfway.sendPart(tp::DelphiPeer::kPartSize, std::string_view(envelope).substr(30717, tp::DelphiPeer::kPartSize));
  const std::string second = R"({"more_blob":[)" + std::to_string(signing.handle) + ",2,0,1,0]}";
  // After one part the server asks for part 2. The peer then sends nothing, so the server must
  // drop the call and leave no temp file.
  ASSERT_EQ(halfway.receive(second.size()), second);
  EXPECT_TRUE(halfway.closedByServer());
  EXPECT_TRUE(server_->tempFiles().empty());

  // By now the idle connection has sent nothing for more than twice the timeout. It must still
  // work, because the timeout only counts within an exchange.
  std::this_thread::sleep_until(idleSince + std::chrono::milliseconds(2500));
  tp::Prepared p = idle.prepare("TZuzuDIDMetodos.GetListaCertificadosServidor");
  tp::Outcome o = idle.execute(p.handle, {tp::Arg::null()});
  EXPECT_FALSE(o.failed) << o.errorMessage;
  ASSERT_EQ(o.fields.size(), 1u);
  // No certificate was imported, so the list is empty.
  EXPECT_EQ(o.fields[0].bytes, "");
  const std::string log = server_->output();
  EXPECT_NE(log.find("the peer sent nothing for 1 s in the middle of an exchange; connection dropped"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("part 2 of parameter prArquivo, asked for by more_blob: the peer sent nothing for 1 s"),
            std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------------------------
// The process

TEST_F(EndToEnd, SecondCopyWritesOneEntryAndOpensNoSocket) {
  server_->start();
  const fs::path trace = file("second.strace");
  // The second copy runs under strace, which records only socket, bind and listen calls, with leak
  // detection turned off.
  RunResult second =
      server_->runAnotherCopy({}, {{"ASAN_OPTIONS", "detect_leaks=0"}},
                              {"strace", "-f", "-qq", "-e", "trace=socket,bind,listen", "-o", trace.string()});
  EXPECT_NE(second.status, 0) << describe(second);

  // The entry goes to syslog and, outside the journal, to stderr as well: exactly one line.
  const auto lines = split(second.err, '\n');
  // A single line, ended by "\n", splits into that line and one empty part.
  ASSERT_EQ(lines.size(), 2u) << second.err;
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(lines[0].find("ZuzuDIDService"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Já existe uma instância do ZuzuDID em execução."), std::string::npos) << lines[0];

  const std::string calls = readFile(trace);
  // The second copy opens only the guard's AF_UNIX socket. It never creates an AF_INET socket and
  // never listens.
  EXPECT_NE(calls.find("AF_UNIX"), std::string::npos) << "the guard's socket is not in the trace:\n" << calls;
  EXPECT_EQ(calls.find("AF_INET"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("listen("), std::string::npos) << calls;

  // The first copy keeps serving after the second one exits.
  RunResult stillServing = client({"list"});
  EXPECT_EQ(stillServing.status, 0) << describe(stillServing);
}

// A start that fails ends with one log line and a status, never with an abort.
TEST_F(EndToEnd, FailedStartWritesOneLineAndExits) {
  // Somebody else listens on the port.
  const support::FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Binding loopback with port 0 lets the kernel choose a port, which getsockname then reads back
  // as the busy port.
  const int other = listener.get();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 1), 0);
  ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busyPort = std::to_string(ntohs(a.sin_port));
  // The cases that must fail for another reason use a free port, so the busy one cannot cause
  // their failure.
  const std::string freePort = std::to_string(freeLoopbackPort());

  struct Case {
    const char* what;
    Environment env;
    int status;
    std::vector<std::string> lineHolds;
  };
  // Status 1 comes from failures while starting, and status 2 from settings that are refused. Each
  // case must print one line holding every listed fragment.
  const Case cases[] = {
      {"port in use", {{"ZUZUDID_PORT", busyPort}}, 1, {"ZuzuDID não pôde iniciar: ", "port " + busyPort, "in use"}},
      {"read timeout 0",
       {{"ZUZUDID_PORT", freePort}, {"ZUZUDID_READ_TIMEOUT_SECONDS", "0"}},
       2,
       {"ZUZUDID_READ_TIMEOUT_SECONDS: '0' is not allowed"}},
      {"port out of range", {{"ZUZUDID_PORT", "70000"}}, 2, {"ZUZUDID_PORT: '70000' is not a port number"}},
      {"address not on this machine",
       {{"ZUZUDID_PORT", freePort}, {"ZUZUDID_LISTEN_ADDRESS", "192.0.2.1"}},
       1,
       {"ZuzuDID não pôde iniciar: ", "192.0.2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = server_->runAnotherCopy({}, c.env);
    EXPECT_EQ(r.status, c.status) << describe(r);
    const auto lines = split(r.err, '\n');
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[1], "");
    // Every expected fragment must be found in the single line printed.
    for (const std::string& part : c.lineHolds) EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
  }
}

TEST_F(EndToEnd, PeerOutsideTheAllowedNetworksIsTurnedAway) {
  server_->env()["ZUZUDID_ALLOWED_NETWORKS"] = "10.0.0.0/8";
  server_->start();
  RunResult r = client({"list"});
  EXPECT_EQ(r.status, 1) << describe(r);
  // Both reasons a server closes at once are named: the tool cannot tell them apart.
  EXPECT_NE(r.err.find("ALLOWED_NETWORKS"), std::string::npos) << r.err;
  // The refusal must also show in the server's log.
  EXPECT_NE(r.err.find("MAX_CONNECTIONS_PER_ADDRESS"), std::string::npos) << r.err;
  EXPECT_NE(server_->output().find("refused"), std::string::npos) << "the refusal is not logged:\n"
                                                                  << server_->output();
}

TEST_F(EndToEnd, StopSignalLetsTheCallInFlightFinish) {
  import("machine", "ecnpj");
  server_->start();
  // Large enough that request and answer each take several messages.
  const std::string pdf = makePdf(2, 2 * 1024 * 1024);
  const std::string envelope = TBase64ZipUtils::arquivoStreamToBase64Zipado(
      std::span(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size()));

  std::string answer, failure;
  // The call runs on its own thread so the stop signal can be sent while it is in progress.
  std::thread call([&] {
    try {
      dsc::Connection connection(dsc::ConnectOptions{"127.0.0.1", server_->port()});
      answer = connection.call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), envelope, kA1Line})
                   .string(dsc::kReturn);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // T0 on disk: the whole request has arrived and the call is at work.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop waits until a temp file appears, the call fails, or 60 s pass.
  while (server_->tempFiles().empty() && std::chrono::steady_clock::now() < deadline && failure.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const pid_t pid = server_->pid();
  ::kill(pid, SIGTERM);
  call.join();

  EXPECT_EQ(failure, "");
  if (failure.empty()) {
    const auto bytes = TBase64ZipUtils::arquivoBase64ZipadoToStream(answer);
    writeFile(file("during-stop.pdf"), std::string(bytes.begin(), bytes.end()));
    expectSigned(file("during-stop.pdf"), {{"Contrato (1)", "EMPRESA EXEMPLO LTDA:12345678000195"}});
  }
  // After the call, the server exits with status 0, and a new connection is refused.
  EXPECT_EQ(server_->stop(), 0) << server_->output();
  EXPECT_THROW(dsc::Connection(dsc::ConnectOptions{"127.0.0.1", server_->port()}), std::exception);
}

TEST_F(EndToEnd, SixteenClientsSigningAtOnceAllSucceed) {
  import("machine", "ecnpj");
  server_->start();
  const std::string pdf = makePdf(2);
  const std::string envelope = TBase64ZipUtils::arquivoStreamToBase64Zipado(
      std::span(reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size()));

  constexpr int kClients = 16;
  // Every thread arrives at the latch, even after a failed connect. Otherwise the other threads
  // would wait there forever.
  std::latch ready(kClients);
  std::mutex lock;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      // Failures from all threads go into one vector, guarded by the mutex.
      auto record = [&](const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        failures.push_back("client " + std::to_string(i) + ": " + what);
      };
      std::unique_ptr<dsc::Connection> connection;
      try {
        connection = std::make_unique<dsc::Connection>(dsc::ConnectOptions{"127.0.0.1", server_->port()});
      } catch (const std::exception& e) {
        record(e.what());
      }
      ready.arrive_and_wait();  // every client connected: the calls start together
      if (!connection) return;
      try {
        const std::string answer =
            connection->call("TZuzuDIDMetodos.AssinarPDF", {std::string("Contrato"), envelope, kA1Line})
                .string(dsc::kReturn);
        const auto bytes = TBase64ZipUtils::arquivoBase64ZipadoToStream(answer);
        writeFile(file("concurrent-" + std::to_string(i) + ".pdf"), std::string(bytes.begin(), bytes.end()));
      } catch (const std::exception& e) {
        record(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  // Each client signed its own copy of the unsigned PDF, so every file holds exactly one
  // signature, named "Contrato (1)".
  for (int i = 0; i < kClients; ++i) {
    const PdfsigReport report = pdfsig(file("concurrent-" + std::to_string(i) + ".pdf"));
    ASSERT_EQ(report.signatures.size(), 1u) << report.output;
    EXPECT_TRUE(report.signatures[0].valid) << report.output;
    EXPECT_EQ(report.signatures[0].fieldName, "Contrato (1)");
  }
  EXPECT_TRUE(server_->tempFiles().empty());
}

}  // namespace
}  // namespace zuzudid::e2e
