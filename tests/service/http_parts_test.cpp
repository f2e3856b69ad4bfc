// The pieces of the HTTPS door that read what clients send: multipart bodies, the API key
// file, and the escaping of the status page.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/test_common.h"
#include "service/api_keys.h"
#include "service/multipart.h"
#include "service/status_page.h"

using namespace zuzudid::service;
using zuzudid::testcommon::sha256Hex;

namespace {

BodyReader readerOf(const std::string& body) {
  return [&body](std::uint64_t offset, std::size_t count, std::string& out) {
    out = offset < body.size() ? body.substr(static_cast<std::size_t>(offset), count) : std::string();
  };
}

TEST(Multipart, BoundaryOfTheContentType) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipartBoundary("application/json"), std::nullopt);
  EXPECT_EQ(multipartBoundary("multipart/form-data"), std::nullopt);
}

TEST(Multipart, PartsAreFoundWhereTheyLieEvenWithTheBoundaryTextInside) {
  // The document holds "--XyZ" without the line break before it, and CR LF of its own.
  const std::string document = std::string("%PDF-1.7 --XyZ not a delimiter\r\n") + std::string(3 << 20, 'p') + "\r\n";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"request\"\r\nContent-Type: "
      "application/json\r\n\r\n{\"lines\":[]}\r\n--XyZ\r\nContent-Disposition: form-data; "
      "name=\"document\"; filename=\"a.pdf\"\r\nContent-Type: Application/PDF\r\n\r\n" +
      document + "\r\n--XyZ--\r\n";
  const auto parts = readMultipart(readerOf(body), body.size(), "XyZ");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "request");
  EXPECT_EQ(parts[0].contentType, "application/json");
  EXPECT_EQ(body.substr(parts[0].offset, parts[0].length), "{\"lines\":[]}");
  EXPECT_EQ(parts[1].name, "document");
  EXPECT_EQ(parts[1].filename, "a.pdf");
  EXPECT_EQ(parts[1].contentType, "application/pdf");
  EXPECT_EQ(parts[1].length, document.size());
  EXPECT_TRUE(body.compare(parts[1].offset, parts[1].length, document) == 0);
}

TEST(Multipart, MalformedBodiesAreRefusedWithWhatIsWrong) {
  const struct {
    const char* body;
    const char* what;
  } cases[] = {
      {"no delimiter at all", "holds no part"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nnever closed", "ends inside a part"},
      {"--b\r\nContent-Disposition: form-data; name=\"x\"", "headers do not end"},
      {"--bX", "not followed by a line break"},
  };
  for (const auto& c : cases) {
    const std::string body = c.body;
    try {
      readMultipart(readerOf(body), body.size(), "b");
      ADD_FAILURE() << c.body << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.what), std::string::npos) << c.body << ": " << e.what();
    }
  }
}

TEST(ApiKeys, KnownKeysGiveTheirNamesOthersNothing) {
  const ApiKeys keys =
      ApiKeys::parse("# comment\n\nerp:" + sha256Hex("chave-1") + "\r\nportal:" + sha256Hex("chave-2") + "\n", "keys");
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.find("chave-1"), "erp");
  EXPECT_EQ(keys.find("chave-2"), "portal");
  EXPECT_EQ(keys.find("chave-3"), std::nullopt);
  EXPECT_EQ(keys.find(""), std::nullopt);
}

TEST(ApiKeys, BadLinesNameTheLineNeverItsText) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"erp " + sha256Hex("x"), "keys line 1: not name:sha256hex"},
      {"\nerp:abc", "keys line 2: the digest is not 64 hexadecimal digits"},
      {"erp:" + std::string(63, 'a') + "g", "keys line 1: the digest is not 64 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    try {
      ApiKeys::parse(c.text, "keys");
      ADD_FAILURE() << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(StatusPage, EveryOutsideTextIsEscaped) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  StatusPageFacts facts;
  facts.now = 2000000000;
  facts.health.items.push_back({"temp <folder>", false, "\"/tmp\" & more"});
  CertificateView c;
  c.commonName = "<b>EMPRESA</b>";
  c.serial = "01";
  c.notAfter = facts.now - 86400;
  facts.certificates.push_back(c);
  zuzudid::remote::AuditRecord r;
  r.method = "AssinarPDF";
  r.clientAddress = "10.0.0.5";
  r.keyName = "<key>";
  r.outcome = "wrong_password";
  r.cause = "wrong_password";
  r.facts.certificates.push_back({"", "PFX", "", "", "C:\\<x>.pfx"});
  facts.recentCalls.push_back(r);
  const std::string page = statusPageHtml(facts);
  for (const char* raw : {"<b>", "<folder>", "<key>", "<x>", "\"/tmp\""})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  EXPECT_NE(page.find("Health: <span class=\"bad\">failing</span>"), std::string::npos);
  EXPECT_NE(page.find("<tr class=\"expired\"><td>&lt;b&gt;EMPRESA&lt;/b&gt;</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("C:\\&lt;x&gt;.pfx"), std::string::npos) << page;
}

}  // namespace
