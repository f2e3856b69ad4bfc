// "zuzudid certs" run as an administrator would run it: the store folders come from the
// settings (here the ZUZUDID_* environment), the password from a file or standard input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "certstore/testtoken.h"
#include "common/test_common.h"

namespace {

namespace fs = std::filesystem;
using zuzudid::testsupport::runShell;
using zuzudid::testsupport::testCertsFolder;

// Each test gets a fresh scratch folder holding two password files and both stores, and TearDown
// deletes it, so nothing imported in one test is seen by the next.
class CertsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = zuzudid::testcommon::scratchFolder();
    // The test certificates' password, followed by a newline; the imports that use this file
    // succeed, so the command accepts a password file whose line ends in a newline.
    std::ofstream(root_ / "right") << "1234\n";
    // A distinctive text, so that WrongPasswordIsToldWithoutShowingIt can check that the refusal
    // never echoes the password back.
    std::ofstream(root_ / "wrong") << "segredo-errado\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs the command; returns the exit status and leaves stdout+stderr in output_.
  int certs(const std::string& arguments, const std::string& input = "") {
    // Both stores point inside root_, so the command never reads or writes the real ones. The
    // value none for the modules differs from the empty value that the last test uses to get every
    // registered module.
    std::string env = "ZUZUDID_MACHINE_STORE='" + (root_ / "machine").string() + "' ZUZUDID_USER_STORE='" +
                      (root_ / "user").string() + "' ZUZUDID_PKCS11_MODULES=none ";
    // The program is the separately built zuzudid-certs in the folder that ZUZUDID_BIN_DIR names;
    // the arguments are appended unquoted, so callers quote paths themselves through cert() and
    // file().
    std::string command = env + "'" + std::string(ZUZUDID_BIN_DIR) + "/zuzudid-certs' " + arguments;
    // With input, it is piped in and ends with a newline, as if typed. Without input, standard
    // input is /dev/null, so a command that asks for a password meets end of input rather than
    // waiting.
    if (!input.empty())
      command = "printf '%s\\n' '" + input + "' | " + command;
    else
      command += " < /dev/null";
    // The statuses these tests expect are 0 for success, 1 for a refusal (wrong password,
    // duplicate, no key) and 2 for a usage error.
    return runShell(command, &output_);
  }
  // Single quotes keep a path with blanks as one shell word.
  std::string cert(const std::string& file) { return "'" + (testCertsFolder() / file).string() + "'"; }
  std::string file(const std::string& name) { return "'" + (root_ / name).string() + "'"; }

  fs::path root_;
  std::string output_;
};

// A PFX imported into the machine store is reported with its serial and subject and leaves exactly
// one private key file behind.
TEST_F(CertsCommandTest, ImportPfxWithPasswordFileWritesAPrivateKeyFile) {
  ASSERT_EQ(certs("import --machine " + cert("ecnpj.pfx") + " --password-file " + file("right")), 0) << output_;
  EXPECT_NE(output_.find("Imported 41C2A0B1D3E4F501 (EMPRESA EXEMPLO LTDA:12345678000195) into the machine store "
                         "with its private key."),
            std::string::npos)
      << output_;
  // This walks the whole machine store, however the command lays out its subfolders, and counts
  // every file named key.pem.
  int keys = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "machine")) {
    if (entry.path().filename() != "key.pem") continue;
    ++keys;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits; 0600 means that only the owner can read or
    // write the key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(keys, 1);

  // The same certificate again: a clear refusal.
  EXPECT_EQ(certs("import " + cert("ecnpj-legacy.pfx") + " --password-file " + file("right")), 1);
  // The second import names no store, yet the refusal mentions the machine store: machine is the
  // default, as the cert-only import below also shows.
  EXPECT_NE(output_.find("already in the machine store"), std::string::npos) << output_;
}

// A wrong password exits 1, and the message says which file's password is wrong without the
// password itself; the list afterwards proves that the failed import left nothing in the user
// store.
TEST_F(CertsCommandTest, WrongPasswordIsToldWithoutShowingIt) {
  EXPECT_EQ(certs("import --user " + cert("ecnpj-legacy.pfx") + " --password-file " + file("wrong")), 1);
  EXPECT_NE(output_.find("password of"), std::string::npos) << output_;
  EXPECT_NE(output_.find("is wrong"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("segredo-errado"), std::string::npos) << output_;
  ASSERT_EQ(certs("list --user"), 0) << output_;
  EXPECT_EQ(output_.find("41C2A0B1D3E4F501"), std::string::npos) << "nothing was imported: " << output_;
}

TEST_F(CertsCommandTest, PasswordFromStandardInputWhenNoFileIsGiven) {
  // No --password-file was given, so the password comes from standard input, which certs() fills
  // here with 1234 and a newline.
  ASSERT_EQ(certs("import --user " + cert("ecpf-legacy.pfx"), "1234"), 0) << output_;
  ASSERT_EQ(certs("list --user"), 0);
  // List rows are tab-separated: store, serial, valid to, days left, state, key, subject. The key
  // column reads software for a key kept in a file.
  EXPECT_NE(output_.find("user\t41C2A0B1D3E4F503\t"), std::string::npos) << output_;
  EXPECT_NE(output_.find("\tsoftware\tCN=FULANO DE TAL:12345678909, OU=RFB e-CPF A1"), std::string::npos) << output_;
}

// A PFX or a PEM without a private key is refused, unless --cert-only is given. The cert-only
// import goes to the default machine store, and its key column reads none.
TEST_F(CertsCommandTest, FilesWithoutAPrivateKeyAreRefusedUnlessAskedFor) {
  EXPECT_EQ(certs("import " + cert("sem-chave.pfx") + " --password-file " + file("right")), 1);
  EXPECT_NE(output_.find("holds no private key"), std::string::npos) << output_;
  EXPECT_EQ(certs("import " + cert("sem-san.crt.pem")), 1);
  EXPECT_NE(output_.find("holds no private key"), std::string::npos) << output_;
  ASSERT_EQ(certs("import --cert-only " + cert("sem-san.crt.pem")), 0) << output_;
  EXPECT_NE(output_.find("without a private key"), std::string::npos) << output_;
  ASSERT_EQ(certs("list --machine"), 0);
  EXPECT_NE(output_.find("machine\t41C2A0B1D3E4F506\t"), std::string::npos) << output_;
  EXPECT_NE(output_.find("\tnone\tCN=SEM SAN LTDA"), std::string::npos) << output_;
}

// The file puts the key first, a chain of other certificates in the middle and the matching
// certificate last, and the import still pairs the key with acentos' certificate.
TEST_F(CertsCommandTest, PemWithCertificateAndKeyAndThingsThatAreNoCertificates) {
  std::ofstream pem(root_ / "both.pem");
  pem << zuzudid::testcommon::readFile(testCertsFolder() / "acentos.key.pem")
      << zuzudid::testcommon::readFile(testCertsFolder() / "chain.pem")
      << zuzudid::testcommon::readFile(testCertsFolder() / "acentos.crt.pem");
  pem.close();
  ASSERT_EQ(certs("import " + file("both.pem")), 0) << output_;
  EXPECT_NE(output_.find("Imported 41C2A0B1D3E4F508 (JOSÉ DA CONCEIÇÃO:52998224725)"), std::string::npos) << output_;

  // Text with no certificate and a path that does not exist fail with different messages, both
  // with exit 1.
  std::ofstream(root_ / "junk.txt") << "nada aqui";
  EXPECT_EQ(certs("import " + file("junk.txt")), 1);
  EXPECT_NE(output_.find("holds no certificate"), std::string::npos) << output_;
  EXPECT_EQ(certs("import " + file("missing.pfx")), 1);
  EXPECT_NE(output_.find("Cannot read"), std::string::npos) << output_;

  // The key of one certificate beside a different certificate: the key matches none of them, so
  // the import is refused.
  std::ofstream foreign(root_ / "foreign.pem");
  foreign << zuzudid::testcommon::readFile(testCertsFolder() / "ecnpj.key.pem")
          << zuzudid::testcommon::readFile(testCertsFolder() / "ecpf.crt.pem");
  foreign.close();
  EXPECT_EQ(certs("import " + file("foreign.pem")), 1);
  EXPECT_NE(output_.find("belongs to none of its certificates"), std::string::npos) << output_;
}

// --ca keeps authority certificates in the machine store by default. A second import of an
// authority already kept is counted as already there, and it is not an error.
TEST_F(CertsCommandTest, AuthoritiesCertificatesAreKeptForTheChains) {
  ASSERT_EQ(certs("import --ca " + cert("chain.pem")), 0) << output_;
  EXPECT_NE(output_.find("Kept 2 authority certificate(s) in the machine store."), std::string::npos) << output_;
  ASSERT_EQ(certs("import --machine --ca " + cert("ac.crt.pem")), 0) << output_;
  EXPECT_NE(output_.find("Kept 0 authority certificate(s) in the machine store (1 already there)."), std::string::npos)
      << output_;
  int kept = 0;
  // Every kept authority is a .der file in the store's CA folder; adding the bool counts one for
  // each such file.
  for (const auto& entry : fs::directory_iterator(root_ / "machine" / "CA")) kept += entry.path().extension() == ".der";
  EXPECT_EQ(kept, 2);
  // A certificate that is not an authority's is refused with exit 1, and --cert-only, which only
  // applies to keys, is a usage error with exit 2.
  EXPECT_EQ(certs("import --ca " + cert("ecpf.crt.pem")), 1);
  EXPECT_NE(output_.find("no certificate authority's"), std::string::npos) << output_;
  EXPECT_EQ(certs("import --ca --cert-only " + cert("chain.pem")), 2) << "a file of authorities has no key to miss";
  // The list shows the store's own certificates, not the authorities kept beside them.
  ASSERT_EQ(certs("list --machine"), 0);
  EXPECT_EQ(output_.find("AC TESTE RFB"), std::string::npos) << output_;
}

TEST_F(CertsCommandTest, RemoveBySerial) {
  ASSERT_EQ(certs("import " + cert("serial-00.pfx") + " --password-file " + file("right")), 0) << output_;
  // The serial is given in lower case, with the leading 00 that the store keeps, and still
  // matches.
  ASSERT_EQ(certs("remove 008f1e2d3c4b5a69788796a5b4c3d2e1f0"), 0) << output_;
  EXPECT_NE(output_.find("Removed 1 certificate(s) with serial"), std::string::npos) << output_;
  // The upper-case form now finds nothing, only because the certificate was removed; after the
  // re-import, it removes the certificate from the named store.
  EXPECT_EQ(certs("remove 008F1E2D3C4B5A69788796A5B4C3D2E1F0"), 1);
  EXPECT_NE(output_.find("No certificate with serial"), std::string::npos) << output_;
  // A store named beside the serial, and neither a serial nor --expired.
  ASSERT_EQ(certs("import " + cert("serial-00.pfx") + " --password-file " + file("right")), 0) << output_;
  EXPECT_EQ(certs("remove --machine 008F1E2D3C4B5A69788796A5B4C3D2E1F0"), 0) << output_;
  // A store option alone is a usage error: remove needs a serial or --expired.
  EXPECT_EQ(certs("remove --machine"), 2) << output_;
  EXPECT_NE(output_.find("give a SERIAL or --expired"), std::string::npos) << output_;
}

TEST_F(CertsCommandTest, NoPasswordOnTheCommandLineAndBadUsage) {
  // A password on the command line is a usage error, as are two stores at once and an unknown
  // subcommand. A leading certs word is accepted, and --help exits 0 and lists the subcommands.
  EXPECT_EQ(certs("import " + cert("ecnpj.pfx") + " --password 1234"), 2);
  EXPECT_EQ(certs("import --machine --user " + cert("ecnpj.pfx")), 2);
  EXPECT_EQ(certs("frobnicate"), 2);
  EXPECT_EQ(certs("certs list"), 0) << "the word certs in front is what zuzudid's main hands on";
  EXPECT_EQ(certs("--help"), 0);
  EXPECT_NE(output_.find("import"), std::string::npos);
}

// zuzudid itself, on a machine where token drivers are registered with p11-kit (SoftHSM2 with a
// token, OpenSC without a reader), on the default modules: the lines reach a pipe and the
// program ends with status 0 after the modules were used.
TEST_F(CertsCommandTest, ZuzudidListsThroughAPipeWithTheRegisteredModulesAndExitsCleanly) {
  // A software token under root_ with a key and a certificate, so the list shows a token row in
  // the user store beside the software row in the machine store.
  zuzudid::testsupport::SoftHsmTokens tokens(root_ / "softhsm");
  tokens.initToken("A3 TESTE", "1234");
  tokens.importKey("A3 TESTE", "1234", "token-a3", "01");
  ASSERT_EQ(certs("import --machine " + cert("ecnpj.pfx") + " --password-file " + file("right")), 0) << output_;
  // The test fails outright, rather than passing vacuously, when either module is not registered
  // where p11-kit looks.
  for (const char* registered : {"softhsm2.module", "opensc-pkcs11.module"})
    ASSERT_TRUE(fs::exists(fs::path("/usr/share/p11-kit/modules") / registered)) << registered;

  // An empty value keeps the default: every module registered with p11-kit. SoftHSM2's own
  // allocations at exit are not the program's to report.
  const std::string command = "ZUZUDID_MACHINE_STORE='" + (root_ / "machine").string() + "' ZUZUDID_USER_STORE='" +
                              (root_ / "user").string() + "' ZUZUDID_PKCS11_MODULES= ASAN_OPTIONS=detect_leaks=0 '" +
                              std::string(ZUZUDID_BIN_DIR) + "/zuzudid' certs list";
  // Each of three runs of the whole program must exit 0 and print the same rows.
  for (int run = 0; run < 3; ++run) {
    std::string output;
    EXPECT_EQ(runShell(command + " < /dev/null", &output), 0) << output;  // stdout is popen's pipe
    // rfind with position 0 only matches at the start, so this checks that the header is the first
    // line.
    EXPECT_EQ(output.rfind("store\tserial\tvalid to\tdays left\tstate\tkey\tsubject\n", 0), 0u) << output;
    EXPECT_NE(output.find("\nmachine\t41C2A0B1D3E4F501\t2036-12-10\t"), std::string::npos) << output;
    EXPECT_NE(output.find("\tvalid\tsoftware\tCN=EMPRESA EXEMPLO LTDA"), std::string::npos) << output;
    EXPECT_NE(output.find("\nuser\t41C2A0B1D3E4F509\t2036-12-10\t"), std::string::npos) << output;
    EXPECT_NE(output.find("\tvalid\ttoken\tCN=EMPRESA TOKEN A3 LTDA"), std::string::npos) << output;
  }
}

}  // namespace
