// Long-term PAdES signatures (B-LT, B-LTA) and the archive timestamp of a signed document, made
// against the test PKI of long_term_pki.h (OCSP responder, CRLs and issuers on loopback) and the
// local timestamp authority, through the library's own signer (PFX), MPdfSigner's manual path
// with a PFX and with a certificate of the machine store. Checked by pdfsig, qpdf --check,
// openssl cms/ts/ocsp/crl, none of which shares code with ours.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "certificates/store/authorities.h"
#include "certificates/store/certstore.h"
#include "common/child_process.h"
#include "litepdf/context.h"
#include "litepdf/errors.h"
#include "litepdf/output.h"
#include "pades/local_tsa.h"
#include "pades/long_term_pki.h"
#include "pdf/mpdf_signer.h"
#include "pdf/pdf_test_support.h"

namespace fs = std::filesystem;
using namespace zuzudid;
using namespace zuzudid::pdftest;
using pades::SignatureOptions;
using testtsa::LongTermPki;

namespace {

LongTermPki& pki() {
  static LongTermPki instance("lt");
  return instance;
}

enum class Path { LibraryPfx, ManualPfx, Store };
const char* nameOf(Path p) { return p == Path::LibraryPfx ? "library" : p == Path::ManualPfx ? "manual" : "store"; }

SignatureOptions options(SignatureProfile profile, const fs::path& cache) {
  SignatureOptions o;
  o.profile = profile;
  o.tsa.url = pki().tsaUrl();
  o.tsa.timeoutSeconds = 5;
  o.revocation.timeoutSeconds = 3;
  o.revocation.cacheFolder = cache;
  return o;
}

std::string readAll(const fs::path& p) { return readFile(p); }

// The machine store of a scratch folder holding the entity's certificate and key, with the
// intermediate in its CA folder, as `zuzudid certs import` leaves them.
void storeWith(const fs::path& dir, const std::string& entity) {
  certstore::StoreConfig config;
  config.machineStore = dir / "LocalMachine";
  config.userStore = dir / "CurrentUser";
  certstore::setStoreConfig(config);
  const std::string cert = readAll(pki().certificateFile(entity));
  const std::string key = readAll(pki().keyFile(entity));
  certstore::addToStore(certstore::StoreLocation::LocalMachine,
                        certstore::ByteView(reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size()),
                        certstore::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  const std::string ac = readAll(pki().intermediateFile());
  certstore::addAuthorityCertificate(certstore::StoreLocation::LocalMachine,
                                     certstore::ByteView(reinterpret_cast<const std::uint8_t*>(ac.data()), ac.size()));
}

void sign(const fs::path& in, const fs::path& out, const SignatureOptions& o, Path path,
          const std::string& entity = "signer") {
  litepdf::Context context(nullptr, nullptr);
  context.setSignatureOptions(o);
  context.loadFromFile(in.string(), "");
  const unsigned index = context.createSignature("Assinatura " + out.stem().string(), 0, 0, 0, 0, 0, 0);
  litepdf::SaveRequest request;
  request.signatureIndex = index;
  const std::string pfx = readAll(pki().pfxFile(entity));
  pdf::MPdfSigner signer;
  signer.setSignatureOptions(o);
  if (path == Path::LibraryPfx) {
    context.addSignerPfx(reinterpret_cast<const unsigned char*>(pfx.data()), pfx.size(), "1234");
    request.mode = litepdf::SignMode::Own;
  } else {
    if (path == Path::Store) {
      storeWith(out.parent_path(), entity);
      signer.setUsePFX(false);
      signer.setLocalMachine(true);
      signer.setCertSubjectStr("EMPRESA " + entity);
    } else {
      signer.setUsePFX(true);
      signer.setPFXFile(pki().pfxFile(entity).string());
      signer.setPFXPassword("1234");
    }
    request.mode = litepdf::SignMode::Manual;
    request.manual.append = &pdf::MPdfSigner::AppendSignatureDataCB;
    request.manual.appendUserData = &signer;
    request.manual.finish = &pdf::MPdfSigner::FinishSignatureCB;
    request.manual.finishUserData = &signer;
  }
  litepdf::FileSink sink(out.string());
  try {
    context.save(sink, request);
  } catch (litepdf::CallbackAbort& abort) {
    std::rethrow_exception(abort.inner);
  }
}

void extend(const fs::path& in, const fs::path& out, const SignatureOptions& o) {
  litepdf::Context context(nullptr, nullptr);
  context.setSignatureOptions(o);
  context.loadFromFile(in.string(), "");
  litepdf::FileSink sink(out.string());
  context.saveWithArchiveTimestamp(sink);
}

std::string hexOf(const unsigned char* p, std::size_t n, bool upper) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, upper ? "%02X" : "%02x", p[i]);
    out += b;
  }
  return out;
}

// One signature of the file as its byte range tells: the covered bytes, the raw /Contents bytes
// (padding included) and the DER value alone.
struct Signature {
  std::string covered, contents, der;
  std::uint64_t end = 0;
};
std::vector<Signature> signaturesOf(const fs::path& pdf) {
  const std::string bytes = readAll(pdf);
  std::vector<Signature> out;
  for (const auto& r : pdfsig(pdf).ranges) {
    Signature s;
    s.covered = bytes.substr(0, r.firstEnd) + bytes.substr(r.secondStart, r.secondEnd - r.secondStart);
    const std::string hex = bytes.substr(r.firstEnd + 1, r.secondStart - r.firstEnd - 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      s.contents.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // DER length of the outer SEQUENCE.
    const auto* c = reinterpret_cast<const unsigned char*>(s.contents.data());
    std::size_t len = c[1] < 0x80 ? c[1] + 2u : 0;
    if (c[1] >= 0x80) {
      const unsigned n = c[1] & 0x7F;
      for (unsigned i = 0; i < n; ++i) len = (len << 8) | c[2 + i];
      len += 2 + n;
    }
    s.der = s.contents.substr(0, len);
    s.end = r.secondEnd;
    out.push_back(std::move(s));
  }
  return out;
}

std::string vriKeyOf(const std::string& contents) {
  unsigned char d[20];
  unsigned n = 0;
  EVP_Digest(contents.data(), contents.size(), d, &n, EVP_sha1(), nullptr);
  return hexOf(d, n, true);
}

// The /DSS of the file as qpdf reads it: its streams' bytes and the /VRI keys.
struct Dss {
  std::vector<std::string> certs, ocsps, crls;
  std::vector<std::string> vriKeys;
};
Dss dssOf(const fs::path& pdf) {
  Dss out;
  QPDF q;
  q.processFile(pdf.string().c_str());
  QPDFObjectHandle dss = q.getRoot().getKey("/DSS");
  if (!dss.isDictionary()) return out;
  const auto streams = [&](const char* key, std::vector<std::string>& into) {
    QPDFObjectHandle a = dss.getKey(key);
    if (!a.isArray()) return;
    for (QPDFObjectHandle s : a.aitems()) {
      std::shared_ptr<Buffer> b = s.getStreamData(qpdf_dl_all);
      into.emplace_back(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
    }
  };
  streams("/Certs", out.certs);
  streams("/OCSPs", out.ocsps);
  streams("/CRLs", out.crls);
  QPDFObjectHandle vri = dss.getKey("/VRI");
  if (vri.isDictionary()) {
    for (const std::string& k : vri.getKeys()) out.vriKeys.push_back(k.substr(1));
  }
  return out;
}

// Every OCSP answer and CRL of the /DSS verifies with OpenSSL against the test root; returns
// "" or what failed.
std::string verifyDss(const Dss& dss, const fs::path& dir) {
  const LongTermPki& p = pki();
  std::string failures;
  for (std::size_t i = 0; i < dss.ocsps.size(); ++i) {
    const fs::path f = dir / ("ocsp" + std::to_string(i) + ".der");
    writeFile(f, dss.ocsps[i]);
    const RunResult r = run("openssl ocsp -respin " + quote(f.string()) + " -CAfile " + quote(p.rootFile().string()) +
                            " -verify_other " + quote(p.intermediateFile().string()) + " -resp_text");
    if (r.exitCode != 0 || r.output.find("Response verify OK") == std::string::npos ||
        r.output.find("Cert Status: good") == std::string::npos) {
      failures += r.output;
    }
  }
  for (std::size_t i = 0; i < dss.crls.size(); ++i) {
    const fs::path f = dir / ("crl" + std::to_string(i) + ".der");
    writeFile(f, dss.crls[i]);
    const RunResult r = run("openssl crl -inform DER -in " + quote(f.string()) + " -noout -CAfile " +
                            quote((p.folder() / "chain.pem").string()));
    if (r.exitCode != 0 || r.output.find("verify OK") == std::string::npos) failures += r.output;
  }
  return failures;
}

// A document timestamp: its token over the covered bytes, verified by openssl ts.
std::string verifyDocumentTimestamp(const Signature& s, const fs::path& dir) {
  const fs::path token = dir / "doc-token.der";
  const fs::path data = dir / "doc-covered.bin";
  writeFile(token, s.der);
  writeFile(data, s.covered);
  const RunResult r =
      run("openssl ts -verify -token_in -in " + quote(token.string()) + " -data " + quote(data.string()) + " -CAfile " +
          quote(pki().rootFile().string()) + " -untrusted " + quote((pki().folder() / "tsa-chain.pem").string()));
  return r.exitCode == 0 && r.output.find("Verification: OK") != std::string::npos ? "" : r.output;
}

struct Case {
  const char* name;
  SignatureProfile profile;
  Path path;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LongTermProfile : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override { certstore::setStoreConfig(certstore::StoreConfig{}); }
};

TEST_P(LongTermProfile, ValidationDataFollowsTheSignatureInAnUpdateOfItsOwn) {
  const Case& c = GetParam();
  const fs::path dir = scratch(std::string("lt-") + c.name);
  const fs::path out = dir / "signed.pdf";
  sign(fixture("classic.pdf"), out, options(c.profile, dir / "cache"), c.path);

  const PdfsigReport report = pdfsig(out);
  const bool archival = c.profile == SignatureProfile::PadesBaselineLta;
  EXPECT_EQ(report.listed, archival ? 2 : 1) << report.output;
  EXPECT_EQ(report.valid, 1) << report.output;
  EXPECT_EQ(qpdfCheck(out), 0);
  // The manual path with a PFX outside the store carries the signer's certificate alone (its
  // chain comes from the store's CA folder): the intermediate is given to openssl beside the root.
  EXPECT_EQ(cmsVerify(out, 0, c.path == Path::ManualPfx ? pki().folder() / "chain.pem" : pki().rootFile()), "");

  const std::vector<Signature> sigs = signaturesOf(out);
  ASSERT_EQ(sigs.size(), archival ? 2u : 1u);
  EXPECT_EQ(testtsa::verifySignatureTimestamp(sigs[0].der, dir, pki().rootFile(), pki().folder() / "tsa-chain.pem"),
            "");
  // The signed revision is a prefix of the file and still a signed PDF on its own.
  const std::string bytes = readAll(out);
  ASSERT_LT(sigs[0].end, bytes.size());
  writeFile(dir / "signed-revision.pdf", bytes.substr(0, sigs[0].end));
  EXPECT_EQ(pdfsig(dir / "signed-revision.pdf").valid, 1);
  EXPECT_EQ(dssOf(dir / "signed-revision.pdf").certs.size(), 0u);

  // The store: signer, intermediate, root and the timestamp authority; an OCSP answer for the
  // signer and for the authority, the intermediate's CRL and the root's.
  const Dss dss = dssOf(out);
  EXPECT_EQ(dss.certs.size(), 4u);
  EXPECT_EQ(dss.ocsps.size(), 2u);
  EXPECT_EQ(dss.crls.size(), 2u);
  EXPECT_EQ(verifyDss(dss, dir), "");
  ASSERT_EQ(dss.vriKeys.size(), 1u);
  EXPECT_EQ(dss.vriKeys[0], vriKeyOf(sigs[0].contents));
  if (archival) {
    EXPECT_EQ(verifyDocumentTimestamp(sigs[1], dir), "");
    // pdfsig lists the document timestamp but does not check that type.
    EXPECT_NE(bytes.find("/Type /DocTimeStamp"), std::string::npos);
    EXPECT_NE(bytes.find("/SubFilter /ETSI.RFC3161"), std::string::npos);
    // The document timestamp covers the validation data.
    EXPECT_GT(sigs[1].end, sigs[0].end);
    EXPECT_EQ(sigs[1].end, bytes.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, LongTermProfile,
                         ::testing::Values(Case{"blt_library", SignatureProfile::PadesBaselineLt, Path::LibraryPfx},
                                           Case{"blt_manual", SignatureProfile::PadesBaselineLt, Path::ManualPfx},
                                           Case{"blt_store", SignatureProfile::PadesBaselineLt, Path::Store},
                                           Case{"blta_library", SignatureProfile::PadesBaselineLta, Path::LibraryPfx},
                                           Case{"blta_manual", SignatureProfile::PadesBaselineLta, Path::ManualPfx},
                                           Case{"blta_store", SignatureProfile::PadesBaselineLta, Path::Store}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

struct Failure {
  const char* name;
  const char* entity;
  const char* expected;  // in the message
};
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class MissingValidationData : public ::testing::TestWithParam<std::tuple<Failure, Path>> {
 protected:
  void TearDown() override { certstore::setStoreConfig(certstore::StoreConfig{}); }
};

TEST_P(MissingValidationData, FailsNamingTheCertificateAndLeavesNoFile) {
  const auto& [failure, path] = GetParam();
  const fs::path dir = scratch(std::string("lt-fail-") + failure.name + "-" + nameOf(path));
  const fs::path out = dir / "signed.pdf";
  const std::string message = testcommon::thrownMessage([&] {
    sign(fixture("classic.pdf"), out, options(SignatureProfile::PadesBaselineLt, dir / "cache"), path, failure.entity);
  });
  EXPECT_NE(message.find(std::string("EMPRESA ") + failure.entity), std::string::npos) << message;
  EXPECT_NE(message.find(failure.expected), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(out));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingValidationData,
    ::testing::Combine(::testing::Values(Failure{"revoked", "revoked", "está revogado"},
                                         Failure{"unreachable", "unreachable", "em http://127.0.0.1:1"}),
                       ::testing::Values(Path::LibraryPfx, Path::Store)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + nameOf(std::get<1>(info.param)); });

// Answers are kept until their next update: with the responder stopped, the second signature
// still gets its validation data, from the cache; without the cache it cannot.
TEST(RevocationCache, TheSecondSignatureNeedsNoResponder) {
  const fs::path dir = scratch("lt-cache");
  const SignatureOptions o = options(SignatureProfile::PadesBaselineLt, dir / "cache");
  sign(fixture("classic.pdf"), dir / "first.pdf", o, Path::LibraryPfx);
  EXPECT_FALSE(fs::is_empty(dir / "cache"));
  pki().stopResponder();
  std::string message;
  try {
    sign(fixture("classic.pdf"), dir / "second.pdf", o, Path::LibraryPfx);
    message = testcommon::thrownMessage([&] {
      sign(fixture("classic.pdf"), dir / "uncached.pdf", options(SignatureProfile::PadesBaselineLt, dir / "other"),
           Path::LibraryPfx);
    });
  } catch (...) {
    pki().startResponder();
    throw;
  }
  pki().startResponder();
  EXPECT_EQ(pdfsig(dir / "second.pdf").valid, 1);
  EXPECT_EQ(verifyDss(dssOf(dir / "second.pdf"), dir), "");
  EXPECT_NE(message.find("127.0.0.1:" + std::to_string(pki().ocspPort())), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dir / "uncached.pdf"));
}

// An archive renews a B-LTA document: fresh validation data for the signature and for the
// earlier document timestamp, and a new document timestamp; every earlier one stays valid.
TEST(ArchiveTimestamp, ExtendsASignedDocumentKeepingEverySignature) {
  const fs::path dir = scratch("lt-extend");
  const SignatureOptions o = options(SignatureProfile::PadesBaselineLta, dir / "cache");
  sign(fixture("classic.pdf"), dir / "signed.pdf", o, Path::LibraryPfx);
  extend(dir / "signed.pdf", dir / "extended.pdf", o);

  const std::string before = readAll(dir / "signed.pdf");
  const std::string after = readAll(dir / "extended.pdf");
  EXPECT_TRUE(isPrefix(before, after));
  const PdfsigReport report = pdfsig(dir / "extended.pdf");
  EXPECT_EQ(report.listed, 3) << report.output;
  EXPECT_EQ(report.valid, 1) << report.output;  // the signature; pdfsig does not check document timestamps
  EXPECT_EQ(qpdfCheck(dir / "extended.pdf"), 0);
  EXPECT_EQ(cmsVerify(dir / "extended.pdf", 0, pki().rootFile()), "");
  const std::vector<Signature> sigs = signaturesOf(dir / "extended.pdf");
  ASSERT_EQ(sigs.size(), 3u);
  EXPECT_EQ(verifyDocumentTimestamp(sigs[1], dir), "");
  EXPECT_EQ(verifyDocumentTimestamp(sigs[2], dir), "");
  const Dss dss = dssOf(dir / "extended.pdf");
  EXPECT_EQ(verifyDss(dss, dir), "");
  // A /VRI entry for the signature and for the first document timestamp.
  EXPECT_EQ(dss.vriKeys.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(std::find(dss.vriKeys.begin(), dss.vriKeys.end(), vriKeyOf(sigs[i].contents)), dss.vriKeys.end()) << i;
  }
}

TEST(ArchiveTimestamp, RefusesAnUnsignedDocument) {
  const fs::path dir = scratch("lt-extend-unsigned");
  const std::string message = testcommon::thrownMessage(
      [&] { extend(fixture("classic.pdf"), dir / "out.pdf", options(SignatureProfile::PadesBaselineLta, dir)); });
  EXPECT_NE(message.find("no signature"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// Signing again a B-LT document keeps the first signature and its store, and adds to both.
TEST(SecondSignature, EarlierSignatureAndItsValidationDataStay) {
  const fs::path dir = scratch("lt-second");
  const SignatureOptions o = options(SignatureProfile::PadesBaselineLt, dir / "cache");
  sign(fixture("classic.pdf"), dir / "first.pdf", o, Path::LibraryPfx);
  sign(dir / "first.pdf", dir / "second.pdf", o, Path::ManualPfx);
  const PdfsigReport report = pdfsig(dir / "second.pdf");
  EXPECT_EQ(report.listed, 2) << report.output;
  EXPECT_EQ(report.valid, 2) << report.output;
  EXPECT_EQ(qpdfCheck(dir / "second.pdf"), 0);
  const Dss dss = dssOf(dir / "second.pdf");
  EXPECT_EQ(dss.vriKeys.size(), 2u);
  EXPECT_EQ(dss.certs.size(), 4u);
}

}  // namespace

namespace {

// The archive command of the server executable, with the settings from its environment.
testcommon::CommandResult zuzudidPades(const std::vector<std::string>& args, const fs::path& cache) {
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "ZUZUDID_TSA_URL=" + pki().tsaUrl(),
                                   "ZUZUDID_REVOCATION_CACHE_FOLDER=" + cache.string(),
                                   "ZUZUDID_REVOCATION_TIMEOUT_SECONDS=3",
                                   testcommon::binPath("zuzudid"),
                                   "pades"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testcommon::runCommand(argv, 120);
}

TEST(PadesCommand, ExtendRenewsASignedDocumentAndRefusesOthersWithTheirOwnStatus) {
  const fs::path dir = scratch("lt-command");
  sign(fixture("classic.pdf"), dir / "signed.pdf", options(SignatureProfile::PadesBaselineLt, dir / "cache"),
       Path::LibraryPfx);
  const testcommon::CommandResult done =
      zuzudidPades({"extend", (dir / "signed.pdf").string(), (dir / "extended.pdf").string()}, dir / "cache");
  ASSERT_EQ(done.status, 0) << done.output;
  EXPECT_TRUE(isPrefix(readAll(dir / "signed.pdf"), readAll(dir / "extended.pdf")));
  EXPECT_EQ(pdfsig(dir / "extended.pdf").valid, 1);
  EXPECT_EQ(qpdfCheck(dir / "extended.pdf"), 0);
  const std::vector<Signature> sigs = signaturesOf(dir / "extended.pdf");
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(verifyDocumentTimestamp(sigs[1], dir), "");

  writeFile(dir / "damaged.pdf", "%PDF-1.7\nthis is no document\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {{"extend", fixture("classic.pdf").string(), (dir / "o1.pdf").string()}, 3, "no signature"},
      {{"extend", (dir / "damaged.pdf").string(), (dir / "o2.pdf").string()}, 3, "damaged.pdf"},
      {{"extend", (dir / "missing.pdf").string(), (dir / "o3.pdf").string()}, 3, "missing.pdf"},
      {{"extend", (dir / "signed.pdf").string()}, 2, "OUT"},
      {{"renew", (dir / "signed.pdf").string(), (dir / "o4.pdf").string()}, 2, "subcommand"},
  };
  for (const Case& c : cases) {
    const testcommon::CommandResult r = zuzudidPades(c.args, dir / "cache");
    EXPECT_EQ(r.status, c.status) << c.args[1] << "\n" << r.output;
    EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
  }
  for (const char* name : {"o1.pdf", "o2.pdf", "o3.pdf", "o4.pdf"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
}

}  // namespace

namespace {

// The PDFBox and BouncyCastle checker of tests/tools, compiled for this run.
const std::string& javaClassPath() {
  static const std::string classPath = [] {
    const fs::path classes = scratch("ltv-check-classes");
    std::string jars;
    for (const char* jar : {"pdfbox2", "fontbox2", "commons-logging", "bcpkix", "bcprov", "bcutil"})
      jars += std::string(":/usr/share/java/") + jar + ".jar";
    const testcommon::CommandResult built = testcommon::runCommand(
        {"javac", "-nowarn", "-d", classes.string(), "-cp", jars.substr(1), ZUZUDID_LTV_CHECK_SOURCE}, 300);
    if (built.status != 0) throw std::runtime_error("javac LtvCheck.java: " + built.output);
    return classes.string() + jars;
  }();
  return classPath;
}

testcommon::CommandResult javaCheck(const fs::path& pdf) {
  return testcommon::runCommand({"java", "-cp", javaClassPath(), "LtvCheck", pdf.string(), pki().rootFile().string()},
                                300);
}

// PDFBox reads the file, BouncyCastle verifies the CMS values and tokens, and the JDK's PKIX
// builder makes each path to the root from the CMS and /DSS certificates, with revocation from
// the /DSS alone; a B-T document, which has no /DSS, fails it.
TEST(OutsideChecker, PkixPathsWithRevocationFromTheDocumentSecurityStore) {
  const fs::path dir = scratch("lt-java");
  sign(fixture("classic.pdf"), dir / "blt.pdf", options(SignatureProfile::PadesBaselineLt, dir / "cache"), Path::Store);
  certstore::setStoreConfig(certstore::StoreConfig{});
  sign(fixture("classic.pdf"), dir / "blta.pdf", options(SignatureProfile::PadesBaselineLta, dir / "cache"),
       Path::LibraryPfx);
  extend(dir / "blta.pdf", dir / "extended.pdf", options(SignatureProfile::PadesBaselineLta, dir / "cache"));
  sign(fixture("classic.pdf"), dir / "bt.pdf", options(SignatureProfile::PadesBaselineT, dir / "cache"),
       Path::LibraryPfx);

  const struct {
    const char* file;
    int status;
    int okLines;
  } cases[] = {{"blt.pdf", 0, 1}, {"blta.pdf", 0, 2}, {"extended.pdf", 0, 3}, {"bt.pdf", 1, 0}};
  for (const auto& c : cases) {
    const testcommon::CommandResult r = javaCheck(dir / c.file);
    EXPECT_EQ(r.status, c.status) << c.file << "\n" << r.output;
    int ok = 0;
    for (std::size_t at = 0; (at = r.output.find(" OK\n", at)) != std::string::npos; ++at) ++ok;
    EXPECT_EQ(ok, c.okLines) << c.file << "\n" << r.output;
  }
}

}  // namespace
