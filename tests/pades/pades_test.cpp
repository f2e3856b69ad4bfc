// PAdES baseline signatures, timestamped by the local authority of local_tsa.h. Documents are
// signed in each profile through the library's own signer (PFX), through MPdfSigner's manual
// path and with a key on a SoftHSM2 token, and checked with pdfsig, openssl cms and openssl ts.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "certificates/core/password_codec.h"
#include "certificates/lookup/lookup.h"
#include "certificates/store/certstore.h"
#include "certstore/testtoken.h"
#include "litepdf/context.h"
#include "litepdf/errors.h"
#include "litepdf/output.h"
#include "pades/local_tsa.h"
#include "pdf/mpdf_signer.h"
#include "pdf/pdf_test_support.h"

namespace fs = std::filesystem;
using namespace zuzudid;
using namespace zuzudid::pdftest;
using pades::SignatureOptions;
using pades::SignatureProfile;
using testtsa::LocalTsa;

namespace {

// Builds the options for one profile. Only PadesBaselineT gets a timestamp authority: the local
// one, answering in tsaMode. That mode is "ok" unless a failure test asks for "slow", "garbage"
// and so on. Every other profile leaves the TSA settings at their defaults.
SignatureOptions profile(SignatureProfile p, const std::string& tsaMode = "ok") {
  SignatureOptions o;
  o.profile = p;
  if (p == SignatureProfile::PadesBaselineT) {
    o.tsa.url = LocalTsa::get().url(tsaMode);
    // These two seconds are the ones named in the "slow" case's expected message, "no answer
    // within 2 seconds", so changing this value breaks that case.
    o.tsa.timeoutSeconds = 2;
  }
  return o;
}

// The three ways sign() can produce the value; PrintTo gives each one a readable name in gtest's
// output.
enum class Path { LibraryPfx, ManualSigner, Token };
void PrintTo(Path path, std::ostream* os) {
  *os << (path == Path::LibraryPfx ? "library PFX" : path == Path::ManualSigner ? "manual signer" : "token");
}

// The token certificate of the test PKI (token-a3 on "A3 TESTE", PIN 1234), and its chain.
constexpr const char* kTokenSerial = "41C2A0B1D3E4F509";
// Passed to setCertSubjectStr to pick the token certificate, while kTokenSerial goes to the PIN
// check in TokenKey.
constexpr const char* kTokenSubject = "EMPRESA TOKEN A3";

// Signs `in` into `out` with signer.pfx, through the library's own signer or MPdfSigner's
// manual path (which loads the same PFX through the certificate manager); or, Path::Token, with
// the token certificate of the current user's store through the manual path.
void sign(const fs::path& in, const fs::path& out, const SignatureOptions& options, Path path) {
  litepdf::Context context(nullptr, nullptr);
  // The options are set before the document loads and before the signature size is derived from
  // them, so the context already knows the profile when the signature is created.
  context.setSignatureOptions(options);
  context.loadFromFile(in.string(), "");
  // The reserved /Contents size follows the options: default options give 4096 bytes, and
  // SignatureSpace shrinks it through signatureSize to force a refusal.
  context.setSignatureSize(options.reserveBytes(pdf::kSignatureReserveBytes));
  // Each output gets its own signature name from its file stem, e.g. "Assinatura signed" for
  // signed.pdf and "Assinatura second" for second.pdf.
  const unsigned index = context.createSignature("Assinatura " + out.stem().string(), 0, 0, 0, 0, 0, 0);
  litepdf::SaveRequest request;
  request.signatureIndex = index;
  // The PFX is read on every path, so the fixture must exist even for the token tests, although
  // only LibraryPfx hands it to the context.
  const std::string pfx = readFile(fixture("signer.pfx"));
  // The signer lives until this function returns, past save(), because its address is the user
  // data of both manual callbacks below.
  pdf::MPdfSigner signer;
  if (path == Path::LibraryPfx) {
    context.addSignerPfx(reinterpret_cast<const unsigned char*>(pfx.data()), pfx.size(), "1234");
    // Own mode lets the library sign with the PFX it was given, and the MPdfSigner stays unused.
    request.mode = litepdf::SignMode::Own;
  } else {
    signer.setSignatureOptions(options);
    if (path == Path::Token) {
      // No PFX on this path: the certificate is found by subject in the current user's store, not
      // the machine store, which TokenKey points at its scratch folders.
      signer.setUsePFX(false);
      signer.setCertSubjectStr(kTokenSubject);
      signer.setLocalMachine(false);
    } else {
      signer.setUsePFX(true);
      signer.setPFXFile(fixture("signer.pfx").string());
      signer.setPFXPassword("1234");
    }
    request.mode = litepdf::SignMode::Manual;
    // In manual mode the library feeds the bytes to be signed to AppendSignatureDataCB and asks
    // FinishSignatureCB for the finished value, both with this signer as user data.
    request.manual.append = &pdf::MPdfSigner::AppendSignatureDataCB;
    request.manual.appendUserData = &signer;
    request.manual.finish = &pdf::MPdfSigner::FinishSignatureCB;
    request.manual.finishUserData = &signer;
  }
  // The failure tests check that no file exists at out after save() throws, so whatever the sink
  // leaves behind on failure is part of what they test.
  litepdf::FileSink sink(out.string());
  try {
    context.save(sink, request);
  } catch (litepdf::CallbackAbort& abort) {
    std::rethrow_exception(abort.inner);
  }
}

// DER of signature `index` (in pdfsig's order), taken from the /Contents between the ranges.
std::string signatureDer(const fs::path& pdf, unsigned index) {
  // The ranges come from pdfsig, so index counts signatures in pdfsig's order, as in
  // TwoSignatures, where 1 is the later, timestamped one.
  const PdfsigReport report = pdfsig(pdf);
  const std::string bytes = readFile(pdf);
  const auto& r = report.ranges.at(index);
  // The byte after firstEnd and the byte before secondStart are skipped as the hex string's
  // delimiters. With firstEnd 100 and secondStart 8294, the hex runs from offset 101 for 8192
  // characters.
  const std::string hex = bytes.substr(r.firstEnd + 1, r.secondStart - r.firstEnd - 2);
  std::string der;
  // Two hex digits make one byte; a lone trailing digit would be dropped by the i + 1 bound.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    der.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i advances p past the DER it parsed. The resize below uses that to cut off the padding that
  // fills the rest of the reserved space: a 1800-byte value decoded from 4096 reserved bytes loses
  // the trailing 2296.
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  EXPECT_NE(cms, nullptr);
  CMS_ContentInfo_free(cms);
  der.resize(static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(der.data())));
  return der;
}

// The signed and unsigned attributes of the first signer, by NID.
struct Attributes {
  // NIDs in the order the signer info holds them; a repeated attribute would appear twice and
  // count twice in size().
  std::vector<int> signedNids, unsignedNids;
  // Stays empty unless a signingCertificateV2 attribute is found; only its first value is taken.
  std::string signingCertificateV2;  // DER of the attribute's value
  bool hasSigned(int nid) const { return std::find(signedNids.begin(), signedNids.end(), nid) != signedNids.end(); }
  bool hasUnsigned(int nid) const {
    return std::find(unsignedNids.begin(), unsignedNids.end(), nid) != unsignedNids.end();
  }
};
// Reads only the first signer info. A value that does not parse gives empty lists, so the tests
// fail on their attribute checks instead of crashing.
Attributes attributesOf(const std::string& der) {
  Attributes a;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  if (cms == nullptr) return a;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(si, i);
    a.signedNids.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attribute)));
    if (a.signedNids.back() == NID_id_smime_aa_signingCertificateV2) {
      // The attribute's first value, read as a SEQUENCE and kept as raw bytes; the tests only
      // search it for byte strings and never parse it.
      const ASN1_STRING* value = X509_ATTRIBUTE_get0_type(attribute, 0)->value.sequence;
      a.signingCertificateV2.assign(reinterpret_cast<const char*>(value->data), value->length);
    }
  }
  // For unsigned attributes only the NIDs are kept; the timestamp token itself is checked through
  // verifySignatureTimestamp.
  for (int i = 0; i < CMS_unsigned_get_attr_count(si); ++i) {
    a.unsignedNids.push_back(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_unsigned_get_attr(si, i))));
  }
  CMS_ContentInfo_free(cms);
  return a;
}

// openssl's text dump of the CMS structure; DefaultProfile and SignaturePolicy match literal
// pieces of it, indentation included.
std::string cmsPrint(const fs::path& der) {
  return run("openssl cms -cmsout -print -inform DER -in " + quote(der.string())).output;
}

// The name labels the scratch folder and, through the instantiation's lambda, the test itself.
struct ProfileCase {
  const char* name;
  SignatureProfile profile;
  Path path;
};
// Test names show the case's name, not its bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class EveryProfile : public ::testing::TestWithParam<ProfileCase> {};

// Each case signs classic.pdf once and checks three views. The PDF view is pdfsig's validity and
// SubFilter. The CMS view is openssl cms verify against signer.crt, where "" means success. The
// third is the attributes the profile requires.
TEST_P(EveryProfile, SignatureVerifiesAndCarriesTheProfilesAttributes) {
  const ProfileCase& c = GetParam();
  const fs::path dir = scratch(std::string("pades-") + c.name);
  const fs::path out = dir / "signed.pdf";
  sign(fixture("classic.pdf"), out, profile(c.profile), c.path);

  const PdfsigReport report = pdfsig(out);
  EXPECT_EQ(report.valid, 1) << report.output;
  // Every profile other than Pkcs7 is written as ETSI.CAdES.detached and must carry the CAdES
  // signed attributes.
  const bool cadesProfile = c.profile != SignatureProfile::Pkcs7;
  EXPECT_NE(report.output.find(cadesProfile ? "ETSI.CAdES.detached" : "adbe.pkcs7.detached"), std::string::npos)
      << report.output;
  EXPECT_EQ(cmsVerify(out, 0, fixture("signer.crt")), "");

  const std::string der = signatureDer(out, 0);
  // Written beside the PDF so a failing case leaves the value behind for inspection with openssl.
  writeFile(dir / "signature.der", der);
  const Attributes attributes = attributesOf(der);
  if (cadesProfile) {
    // The time is the dictionary's /M, never a signed attribute.
    EXPECT_FALSE(attributes.hasSigned(NID_pkcs9_signingTime));
    EXPECT_TRUE(attributes.hasSigned(NID_pkcs9_contentType));
    EXPECT_TRUE(attributes.hasSigned(NID_pkcs9_messageDigest));
    EXPECT_TRUE(attributes.hasSigned(NID_id_smime_aa_signingCertificateV2));
    EXPECT_FALSE(attributes.hasSigned(NID_id_smime_aa_ets_sigPolicyId));
    // Exactly contentType, messageDigest and signingCertificateV2. sigPolicyId appears only when a
    // policy is configured, as SignaturePolicy shows.
    EXPECT_EQ(attributes.signedNids.size(), 3u);
    // ESS signing-certificate-v2: the certificate's SHA-256, its issuer and its serial.
    const std::string pem = readFile(fixture("signer.crt"));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    unsigned char hash[32];
    unsigned hashLen = 0;
    X509_digest(cert, EVP_sha256(), hash, &hashLen);
    unsigned char* issuer = nullptr;
    const int issuerLen = i2d_X509_NAME(X509_get_issuer_name(cert), &issuer);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    const std::string& ess = attributes.signingCertificateV2;
    // Presence checks only: each of the three byte strings must occur somewhere in the attribute
    // value, with no check of its position or of the surrounding structure.
    EXPECT_NE(ess.find(std::string(reinterpret_cast<char*>(hash), hashLen)), std::string::npos);
    EXPECT_NE(ess.find(std::string(reinterpret_cast<char*>(issuer), issuerLen)), std::string::npos);
    EXPECT_NE(ess.find(std::string(reinterpret_cast<const char*>(serial->data), serial->length)), std::string::npos);
    OPENSSL_free(issuer);
    X509_free(cert);
  }
  // A Baseline-T signature carries exactly one unsigned attribute, the timestamp token, and the
  // other profiles carry none. The token must also verify over this signature.
  const bool stamped = c.profile == SignatureProfile::PadesBaselineT;
  EXPECT_EQ(attributes.hasUnsigned(NID_id_smime_aa_timeStampToken), stamped);
  EXPECT_EQ(attributes.unsignedNids.size(), stamped ? 1u : 0u);
  if (stamped) {
    EXPECT_EQ(testtsa::verifySignatureTimestamp(der, dir), "");
  }
}

// Each of the three profiles on both PFX paths gives six tests, named after the case, e.g.
// bt_manual.
INSTANTIATE_TEST_SUITE_P(
    Profiles, EveryProfile,
    ::testing::Values(ProfileCase{"pkcs7_library", SignatureProfile::Pkcs7, Path::LibraryPfx},
                      ProfileCase{"pkcs7_manual", SignatureProfile::Pkcs7, Path::ManualSigner},
                      ProfileCase{"bb_library", SignatureProfile::PadesBaselineB, Path::LibraryPfx},
                      ProfileCase{"bb_manual", SignatureProfile::PadesBaselineB, Path::ManualSigner},
                      ProfileCase{"bt_library", SignatureProfile::PadesBaselineT, Path::LibraryPfx},
                      ProfileCase{"bt_manual", SignatureProfile::PadesBaselineT, Path::ManualSigner}),
    [](const ::testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

// The default profile keeps the store signer's value exactly as existing clients know it: a
// PKCS#7 SignedData with one certificate and no signed or unsigned attributes.
TEST(DefaultProfile, StoreSignerValueHasNoAttributes) {
  // Default options on the manual path. Besides the printed value, the file itself is searched for
  // the SubFilter string.
  const fs::path dir = scratch("pades-default");
  const fs::path out = dir / "signed.pdf";
  sign(fixture("classic.pdf"), out, SignatureOptions{}, Path::ManualSigner);
  writeFile(dir / "signature.der", signatureDer(out, 0));
  const std::string printed = cmsPrint(dir / "signature.der");
  // Both strings follow openssl's print layout: a newline and ten spaces before <ABSENT>.
  EXPECT_NE(printed.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << printed;
  EXPECT_NE(printed.find("unsignedAttrs:\n          <ABSENT>"), std::string::npos) << printed;
  // Only the signer's own certificate is embedded, with no chain.
  EXPECT_EQ(cmsCertificateCount(out, 0), 1);
  EXPECT_NE(readFile(out).find("/SubFilter /adbe.pkcs7.detached"), std::string::npos);
  // The reserved space is that of today.
  EXPECT_EQ(SignatureOptions{}.reserveBytes(pdf::kSignatureReserveBytes), 4096u);
}

TEST(SignaturePolicy, PolicyIdentifierIsASignedAttributeWhenConfigured) {
  const fs::path dir = scratch("pades-policy");
  // A Baseline-B signature on the manual path with the three policy fields set. Without them no
  // sigPolicyId is written, as EveryProfile checks.
  SignatureOptions o = profile(SignatureProfile::PadesBaselineB);
  o.policyOid = "2.16.76.1.7.1.11.1.1";
  // Thirty-two bytes of 0xAB; nothing in this test compares the digest with any document.
  o.policyDigest.assign(32, 0xAB);
  o.policyUri = "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_1.der";
  sign(fixture("classic.pdf"), dir / "signed.pdf", o, Path::ManualSigner);
  EXPECT_EQ(pdfsig(dir / "signed.pdf").valid, 1);
  EXPECT_EQ(cmsVerify(dir / "signed.pdf", 0, fixture("signer.crt")), "");
  writeFile(dir / "signature.der", signatureDer(dir / "signed.pdf", 0));
  // The policy attribute is found by NID, then its OID and URI are looked for in the printed dump.
  EXPECT_TRUE(attributesOf(readFile(dir / "signature.der")).hasSigned(NID_id_smime_aa_ets_sigPolicyId));
  const std::string printed = cmsPrint(dir / "signature.der");
  EXPECT_NE(printed.find("2.16.76.1.7.1.11.1.1"), std::string::npos) << printed;
  // The policy's address rides along as an SPuri qualifier (id-spq-ets-uri).
  EXPECT_NE(printed.find("http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_1.der"), std::string::npos) << printed;
}

// A signature with default options goes through the library first, then a Baseline-T one is
// appended through the manual signer. Both must stay valid, which holds only if the second save
// leaves the first signature's signed bytes untouched.
TEST(TwoSignatures, Pkcs7ThenTimestampedBothStayValid) {
  const fs::path dir = scratch("pades-two");
  sign(fixture("classic.pdf"), dir / "first.pdf", SignatureOptions{}, Path::LibraryPfx);
  sign(dir / "first.pdf", dir / "second.pdf", profile(SignatureProfile::PadesBaselineT), Path::ManualSigner);
  const PdfsigReport report = pdfsig(dir / "second.pdf");
  EXPECT_EQ(report.listed, 2) << report.output;
  EXPECT_EQ(report.valid, 2) << report.output;
  EXPECT_EQ(cmsVerify(dir / "second.pdf", 0, fixture("signer.crt")), "");
  EXPECT_EQ(cmsVerify(dir / "second.pdf", 1, fixture("signer.crt")), "");
  // Index 1 is the second, timestamped signature in pdfsig's order.
  EXPECT_EQ(testtsa::verifySignatureTimestamp(signatureDer(dir / "second.pdf", 1), dir), "");
}

// One way the local authority can answer wrongly, with the text the resulting error must contain.
struct TsaFailure {
  const char* name;
  const char* mode;  // the local authority's behaviour, "" for a port nobody listens on
  const char* expected;
  bool anchored = false;  // TSA_CA_FILE names the local authority's root
};
void PrintTo(const TsaFailure& f, std::ostream* os) { *os << f.name; }

class BadAuthority : public ::testing::TestWithParam<std::tuple<TsaFailure, Path>> {};

// Every failure, on both PFX paths, must throw with a message naming the authority's URL and the
// reason, and must leave no file behind.
TEST_P(BadAuthority, GivesAClearErrorAndNoOutputFile) {
  const auto& [failure, path] = GetParam();
  const fs::path dir = scratch(std::string("pades-bad-") + failure.name);
  SignatureOptions o = profile(SignatureProfile::PadesBaselineT, failure.mode);
  // An empty mode swaps in port 1 on the loopback address, where nothing listens, giving the
  // "cannot be reached" case.
  if (std::string(failure.mode).empty()) o.tsa.url = "http://127.0.0.1:1/tsa";
  if (failure.anchored) o.tsa.caFile = testtsa::LocalTsa::get().caFile();
  const fs::path out = dir / "signed.pdf";
  // Stays empty if sign() does not throw, which makes both find checks below fail.
  std::string message;
  try {
    sign(fixture("classic.pdf"), out, o, path);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("Timestamp authority " + o.tsa.url), std::string::npos) << message;
  EXPECT_NE(message.find(failure.expected), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(out));
}

// Seven failures on two paths make fourteen tests.
INSTANTIATE_TEST_SUITE_P(
    Answers, BadAuthority,
    ::testing::Combine(::testing::Values(TsaFailure{"slow", "slow", "no answer within 2 seconds"},
                                         TsaFailure{"garbage", "garbage", "not an RFC 3161 timestamp response"},
                                         TsaFailure{"other", "other", "another message imprint"},
                                         TsaFailure{"badsig", "badsig", "the timestamp token does not verify: "},
                                         TsaFailure{"nocert", "nocert", "does not carry its authority's certificate"},
                                         TsaFailure{"otherca", "otherca", "does not verify against TSA_CA_FILE", true},
                                         TsaFailure{"closed", "", "cannot be reached"}),
                       ::testing::Values(Path::LibraryPfx, Path::ManualSigner)),
    [](const auto& info) {
      // Names join the failure's name and the path, e.g. slow_library or closed_manual, because
      // the tuple has no single name field.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Path::LibraryPfx ? "_library" : "_manual");
    });

// With TSA_CA_FILE the authority's root signs as before, and the token verifies on its own.
TEST(TimestampAnchors, AnAuthorityUnderTheGivenRootIsAccepted) {
  // With caFile set to the local authority's root, signing works on both paths and the token
  // verifies. A caFile that does not exist is then refused, with a message that names its path.
  const fs::path dir = scratch("pades-anchored");
  SignatureOptions o = profile(SignatureProfile::PadesBaselineT);
  o.tsa.caFile = testtsa::LocalTsa::get().caFile();
  for (const Path path : {Path::LibraryPfx, Path::ManualSigner}) {
    const fs::path out = dir / (path == Path::LibraryPfx ? "library.pdf" : "manual.pdf");
    sign(fixture("classic.pdf"), out, o, path);
    EXPECT_EQ(testtsa::verifySignatureTimestamp(signatureDer(out, 0), dir), "");
  }
  // A path in the scratch folder that nothing writes.
  o.tsa.caFile = dir / "missing.pem";
  std::string message;
  try {
    sign(fixture("classic.pdf"), dir / "missing.pdf", o, Path::ManualSigner);
  } catch (const std::exception& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("the certificates of TSA_CA_FILE " + (dir / "missing.pem").string() + " cannot be read"),
            std::string::npos)
      << message;
}

TEST(SignatureSpace, ValueLargerThanTheReservedSpaceIsRefused) {
  const fs::path dir = scratch("pades-small");
  // Baseline-T with signatureSize 1024: the value must not fit, so signing must fail on each path
  // with some message, whose text is not checked.
  SignatureOptions o = profile(SignatureProfile::PadesBaselineT);
  o.signatureSize = 1024;
  for (Path path : {Path::LibraryPfx, Path::ManualSigner}) {
    std::string message;
    try {
      sign(fixture("classic.pdf"), dir / "signed.pdf", o, path);
    } catch (const std::exception& e) {
      message = e.what();
    }
    EXPECT_FALSE(message.empty());
    // Both paths write to the same file, so the second pass also shows the first left nothing
    // behind.
    EXPECT_FALSE(fs::exists(dir / "signed.pdf"));
  }
}

// A key on a SoftHSM2 token: the token signs the digest of the signed attributes (C_Sign over
// its DigestInfo) once the PIN check has accepted its PIN, as a client's validate-pin does.
class TokenKey : public ::testing::TestWithParam<ProfileCase> {
 protected:
  // Each case gets a fresh SoftHSM2 folder holding a token labelled "A3 TESTE" with PIN 1234. The
  // key token-a3 is imported under id 01. The certificate stores live in the case's own scratch
  // folders and load the SoftHSM2 module.
  void SetUp() override {
    dir_ = scratch(std::string("pades-token-") + GetParam().name);
    tokens_ = std::make_unique<testsupport::SoftHsmTokens>(dir_ / "hsm");
    tokens_->initToken("A3 TESTE", "1234");
    tokens_->importKey("A3 TESTE", "1234", "token-a3", "01");
    certstore::StoreConfig config;
    config.machineStore = dir_ / "LocalMachine";
    config.userStore = dir_ / "CurrentUser";
    config.pkcs11Modules = {testsupport::softhsmModule()};
    // setStoreConfig is process-wide, so TearDown restores the default for the tests that follow.
    certstore::setStoreConfig(config);
  }
  void TearDown() override { certstore::setStoreConfig(certstore::StoreConfig{}); }

  fs::path dir_;
  // Owns the token folder's helper for the whole test.
  std::unique_ptr<testsupport::SoftHsmTokens> tokens_;
};

// The same sign call must first fail and then succeed, once ValidarSenhaCertificadoA3 has accepted
// the serial and the encoded PIN.
TEST_P(TokenKey, SignsTheSignedAttributesAfterThePinCheck) {
  const ProfileCase& c = GetParam();
  const fs::path out = dir_ / "signed.pdf";
  // No PIN accepted yet: the token does not sign, and nothing is written.
  EXPECT_ANY_THROW(sign(fixture("classic.pdf"), out, profile(c.profile), Path::Token));
  EXPECT_FALSE(fs::exists(out));

  std::string message;
  ASSERT_TRUE(
      certificates::ValidarSenhaCertificadoA3(kTokenSerial, certificates::CriptografarSenha("1234", true), message))
      << message;
  sign(fixture("classic.pdf"), out, profile(c.profile), Path::Token);

  const PdfsigReport report = pdfsig(out);
  EXPECT_EQ(report.valid, 1) << report.output;
  EXPECT_NE(report.output.find("ETSI.CAdES.detached"), std::string::npos) << report.output;
  EXPECT_NE(report.output.find("EMPRESA TOKEN A3 LTDA"), std::string::npos) << report.output;
  // The token certificate is not signer.crt, so the value is verified against the test PKI's
  // chain.pem.
  EXPECT_EQ(cmsVerify(out, 0, testsupport::testCertsFolder() / "chain.pem"), "");

  const std::string der = signatureDer(out, 0);
  const Attributes attributes = attributesOf(der);
  // The token path must write the same three signed attributes as the PFX paths.
  EXPECT_EQ(attributes.signedNids.size(), 3u);
  EXPECT_TRUE(attributes.hasSigned(NID_pkcs9_contentType));
  EXPECT_TRUE(attributes.hasSigned(NID_pkcs9_messageDigest));
  EXPECT_TRUE(attributes.hasSigned(NID_id_smime_aa_signingCertificateV2));
  const bool stamped = c.profile == SignatureProfile::PadesBaselineT;
  EXPECT_EQ(attributes.hasUnsigned(NID_id_smime_aa_timeStampToken), stamped);
  if (stamped) {
    EXPECT_EQ(testtsa::verifySignatureTimestamp(der, dir_), "");
  }
}

// Baseline-B and Baseline-T on the token path; Pkcs7 is not run here.
INSTANTIATE_TEST_SUITE_P(Profiles, TokenKey,
                         ::testing::Values(ProfileCase{"bb", SignatureProfile::PadesBaselineB, Path::Token},
                                           ProfileCase{"bt", SignatureProfile::PadesBaselineT, Path::Token}),
                         [](const ::testing::TestParamInfo<ProfileCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
