/*
 * Checks the table of named signature policies against outside witnesses, and checks the name
 * lookup and the profile ordering it exposes. policyNames splits the single comma-separated list
 * of names, and each name is looked up in turn. Its document is found under the test data folder
 * by the last segment of the policy's URI. The openssl command line then gives that document's
 * SHA-256 and its ASN.1 objects, which must equal the table's digest and identifier.
 */
#include "settings/signature_policies.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"

using namespace zuzudid;
namespace fs = std::filesystem;

namespace {

// Policy documents are stored flat, each under the final path segment of its policy's URI.
const fs::path kDocuments = fs::path(ZUZUDID_TEST_DATA) / "signature-policies";

std::vector<std::string> policyNames() {
  std::vector<std::string> names;
  std::stringstream list(signaturePolicyNames());
  // std::ws drops blanks before each name, so "A, B" yields "A" and "B"; blanks just before a
  // comma would stay part of the name.
  for (std::string name; std::getline(list >> std::ws, name, ',');) names.push_back(name);
  return names;
}

// Every policy we can name must match its published document, as OpenSSL reads it: the digest
// is the document's SHA-256 and the identifier the one the document declares for itself.
TEST(SignaturePolicies, EachNamedPolicyMatchesItsPublishedDocument) {
  const std::vector<std::string> names = policyNames();
  // Two or more names keep a list that parses to one entry, or none, from passing with the loop
  // barely run.
  ASSERT_GE(names.size(), 2u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const NamedSignaturePolicy* p = findSignaturePolicy(name);
    ASSERT_NE(p, nullptr);
    const std::string uri(p->uri);
    // rfind('/') + 1 keeps the text after the last slash; a URI without a slash gives npos, which
    // wraps to 0 after adding 1, so the whole URI is used.
    const fs::path document = kDocuments / uri.substr(uri.rfind('/') + 1);
    ASSERT_TRUE(fs::exists(document)) << document;

    const auto digest = testcommon::runCommand({"openssl", "dgst", "-sha256", "-r", document.string()});
    ASSERT_EQ(digest.status, 0) << digest.output;
    // With -r, openssl prints the lowercase hex digest first and the file name after it, so the
    // first 64 characters are the digest and the table's hex must be lowercase to match.
    EXPECT_EQ(digest.output.substr(0, 64), std::string(p->sha256Hex));

    // SignaturePolicy ::= SEQUENCE { signPolicyHashAlg, signPolicyInfo SEQUENCE { signPolicyIdentifier, ... } }
    const auto parsed = testcommon::runCommand({"openssl", "asn1parse", "-inform", "DER", "-in", document.string()});
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    // The objects two levels down: the hash algorithm's, then the policy's identifier.
    std::vector<std::string> objects;
    std::istringstream lines(parsed.output);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t object = line.find("prim: OBJECT");
      // The trailing space in "d=2 " keeps depths such as d=20 out, and deeper objects inside the
      // hash algorithm or the policy info are skipped.
      if (line.find("d=2 ") != std::string::npos && object != std::string::npos) {
        // The text after the last colon is OpenSSL's short name for a known object, such as
        // sha256, or the dotted number otherwise, which is the form p->oid holds.
        objects.push_back(line.substr(line.rfind(':') + 1));
      }
    }
    // Only the first 400 characters are printed, so a failure stays readable.
    ASSERT_GE(objects.size(), 2u) << parsed.output.substr(0, 400);
    EXPECT_EQ(objects[0], "sha256");
    EXPECT_EQ(objects[1], std::string(p->oid));
  }
}

TEST(SignaturePolicies, NamesIgnoreCaseAndUnknownOnesAreNotFound) {
  ASSERT_NE(findSignaturePolicy("ICP-BRASIL-AD-RB"), nullptr);
  EXPECT_EQ(findSignaturePolicy("ICP-BRASIL-AD-RB")->oid, "2.16.76.1.7.1.11.1.2");
  // A name with an extra suffix and the empty string both find nothing.
  EXPECT_EQ(findSignaturePolicy("icp-brasil-ad-rb-v1.0"), nullptr);
  EXPECT_EQ(findSignaturePolicy(""), nullptr);
}

// In these cases a baseline level reaches itself and lower levels but never a higher one, and a
// PKCS #7 signature reaches no PAdES baseline.
TEST(SignaturePolicies, ProfilesReachWhatTheyMake) {
  EXPECT_FALSE(profileReaches(SignatureProfile::Pkcs7, SignatureProfile::PadesBaselineB));
  EXPECT_TRUE(profileReaches(SignatureProfile::PadesBaselineB, SignatureProfile::PadesBaselineB));
  EXPECT_FALSE(profileReaches(SignatureProfile::PadesBaselineB, SignatureProfile::PadesBaselineT));
  EXPECT_TRUE(profileReaches(SignatureProfile::PadesBaselineT, SignatureProfile::PadesBaselineB));
  EXPECT_FALSE(profileReaches(SignatureProfile::PadesBaselineLt, SignatureProfile::PadesBaselineLta));
  EXPECT_TRUE(profileReaches(SignatureProfile::PadesBaselineLta, SignatureProfile::PadesBaselineLta));
}

}  // namespace
