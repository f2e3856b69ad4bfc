// The pieces of the HTTPS door that read what clients send: multipart bodies, the places of a
// marker the HTTP loop notes as a body arrives, the API key file, and the escaping of the
// status page.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/test_common.h"
#include "service/api_keys.h"
#include "service/http_loop.h"
#include "service/multipart.h"
#include "service/status_page.h"

using namespace zuzudid::service;
using zuzudid::testcommon::sha256Hex;

namespace {

// The lambda captures body by reference, so the string must outlive the reader. An offset at or
// past the end yields an empty string, and substr cuts count short at the end of the body.
BodyReader readerOf(const std::string& body) {
  return [&body](std::uint64_t offset, std::size_t count, std::string& out) {
    out = offset < body.size() ? body.substr(static_cast<std::size_t>(offset), count) : std::string();
  };
}

// The media type is matched case-insensitively and quotes around the boundary are removed. A
// different media type, or a missing boundary parameter, gives nullopt.
TEST(Multipart, BoundaryOfTheContentType) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  EXPECT_EQ(multipartBoundary("application/json"), std::nullopt);
  EXPECT_EQ(multipartBoundary("multipart/form-data"), std::nullopt);
}

// The document holds "--XyZ" that is not at a line start, and it must stay inside the part. 3 <<
// 20 is 3145728 filler bytes, so the document spans many reads.
TEST(Multipart, PartsAreFoundWhereTheyLieEvenWithTheBoundaryTextInside) {
  // The document holds "--XyZ" without the line break before it, and CR LF of its own.
  const std::string document = std::string("%PDF-1.7 --XyZ not a delimiter\r\n") + std::string(3 << 20, 'p') + "\r\n";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"request\"\r\nContent-Type: "
      "application/json\r\n\r\n{\"lines\":[]}\r\n--XyZ\r\nContent-Disposition: form-data; "
      "name=\"document\"; filename=\"a.pdf\"\r\nContent-Type: Application/PDF\r\n\r\n" +
      document + "\r\n--XyZ--\r\n";
  // Offsets and lengths point into body; they are not copies.
  const auto parts = readMultipart(readerOf(body), body.size(), "XyZ");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "request");
  EXPECT_EQ(parts[0].contentType, "application/json");
  EXPECT_EQ(body.substr(parts[0].offset, parts[0].length), "{\"lines\":[]}");
  EXPECT_EQ(parts[1].name, "document");
  EXPECT_EQ(parts[1].filename, "a.pdf");
  // "Application/PDF" comes back lower-cased.
  EXPECT_EQ(parts[1].contentType, "application/pdf");
  // The length equals the document's size, so the document's own trailing CR LF stays in the part.
  // Only the CR LF before "--XyZ--" is left out.
  EXPECT_EQ(parts[1].length, document.size());
  EXPECT_TRUE(body.compare(parts[1].offset, parts[1].length, document) == 0);
}

// Every place where text starts in body.
std::vector<std::uint64_t> placesOf(const std::string& body, const std::string& text) {
  // The search resumes one byte after each hit, so overlapping occurrences are listed as well.
  std::vector<std::uint64_t> places;
  for (auto at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) places.push_back(at);
  return places;
}

// Given where the delimiters lie, the parse finds the same parts, and the same faults, without
// reading the document.
TEST(Multipart, GivenTheDelimiterPlacesTheDocumentIsNotRead) {
  const std::string document = std::string("%PDF-1.7 --XyZ not a delimiter\r\n") + std::string(3 << 20, 'p') + "\r\n";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"document\"; filename=\"a.pdf\"\r\n\r\n" + document +
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"request\"\r\n\r\n{\"lines\":[]}\r\n--XyZ--\r\n";
  // Counts every byte the parse asks the reader for.
  std::uint64_t bytesRead = 0;
  const BodyReader counting = [&](std::uint64_t offset, std::size_t count, std::string& out) {
    readerOf(body)(offset, count, out);
    bytesRead += out.size();
  };
  // Both parses here run over the same body, one given the delimiter places and one left to find
  // them, and their parts must match field by field.
  const auto places = placesOf(body, multipartDelimiter("XyZ"));
  const auto parts = readMultipart(counting, body.size(), "XyZ", &places);
  const auto read = readMultipart(readerOf(body), body.size(), "XyZ");
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(read.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parts[i].name, read[i].name);
    EXPECT_EQ(parts[i].offset, read[i].offset);
    EXPECT_EQ(parts[i].length, read[i].length);
  }
  EXPECT_EQ(parts[0].length, document.size());
  // Under 64 KiB read out of a body over 3 MiB shows that, with the places given, the parse reads
  // only near the delimiters.
  EXPECT_LT(bytesRead, 64u * 1024) << "the document was read";

  // For each broken body, the parse with places and the parse without must throw the same
  // std::invalid_argument message.
  for (const std::string bad :
       {"no delimiter at all", "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nnever closed"}) {
    const auto badPlaces = placesOf(bad, multipartDelimiter("b"));
    std::string given, found;
    try {
      readMultipart(readerOf(bad), bad.size(), "b", &badPlaces);
    } catch (const std::invalid_argument& e) {
      given = e.what();
    }
    try {
      readMultipart(readerOf(bad), bad.size(), "b");
    } catch (const std::invalid_argument& e) {
      found = e.what();
    }
    EXPECT_FALSE(given.empty()) << bad;
    EXPECT_EQ(given, found) << bad;
  }
}

// What the loop handed over: the body deciphered from its spool file, and the places noted.
class RecordingHandler : public HttpHandler {
 public:
  // Accepts every request and caps its body at 1 MiB (1 << 20 bytes).
  std::optional<HttpAnswer> admit(const HttpRequest&, std::uint64_t& maxBody) override {
    maxBody = 1 << 20;
    return std::nullopt;
  }
  std::string bodyMarker(const HttpRequest&) override { return multipartDelimiter("XyZ"); }
  // bodyLength sizes the buffer in both branches. A spooled body is read raw with pread at offset
  // 0 and searched for the password before bodyCipher deciphers it in place from offset 0. A body
  // kept in memory is copied as is.
  void handle(HttpRequest r, HttpReply reply) override {
    std::string body(r.bodyLength, '\0');
    if (r.bodyFile) {
      EXPECT_EQ(::pread(r.bodyFile.get(), body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
      spooledInTheClear = body.find("senha-secreta") != std::string::npos;
      r.bodyCipher->apply(0, reinterpret_cast<unsigned char*>(body.data()), body.size());
    } else {
      body = r.body;
    }
    {
      // received is locked because handle is called by the loop, not by the test's own code.
      const std::lock_guard lock(mutex);
      received.push_back({body, r.markers, r.marked});
    }
    reply(plainAnswer(200, "ok"));
  }
  struct Received {
    std::string body;
    std::vector<std::uint64_t> markers;
    bool marked;
  };
  std::mutex mutex;
  std::vector<Received> received;
  // This is set only while handling a spooled body; otherwise it stays false.
  bool spooledInTheClear = false;
};

// The loop notes every place of the handler's marker, also one cut in two by the pieces the
// body arrives in, on a body it spools (enciphered) and on one it keeps in memory, two requests
// on one connection.
TEST(HttpLoop, EveryPlaceOfTheMarkerIsNotedAsTheBodyArrives) {
  // The process id keeps concurrent test runs out of each other's spool folder.
  const std::filesystem::path spool =
      std::filesystem::temp_directory_path() / ("loop-spool-" + std::to_string(::getpid()));
  std::filesystem::create_directories(spool);
  RecordingHandler handler;
  HttpLoopLimits limits;
  // With 1024 bytes in memory, the large body (over 200 KiB) is spooled and the small one (a dozen
  // or so bytes) is kept in memory.
  limits.memoryBodyBytes = 1024;
  limits.spoolFolder = spool.string() + "/";
  HttpLoop loop("test listener", "TEST_ADDRESS", handler, limits, {zuzudid::NetworkRange::parse("127.0.0.0/8")});
  loop.start("127.0.0.1", 0);

  const std::string delimiter = multipartDelimiter("XyZ");
  // The large body has four whole delimiters, two of them back to back. It ends with "\r\n--Xy",
  // which matches only the start of a delimiter and must not be noted.
  const std::string large = "{\"password\": \"senha-secreta\"}" + delimiter + std::string(200 * 1024, 'a') + delimiter +
                            "b" + delimiter + delimiter + "\r\n--Xy";
  const std::string small = "x" + delimiter + "y";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // TCP_NODELAY below sends each piece without waiting to merge it with the next.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A 20-second receive timeout makes a missing answer fail the test instead of hanging it.
  const timeval wait{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(loop.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string answers;
  // Both requests go over the same connection, the large one first.
  for (const std::string* body : {&large, &small}) {
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Pieces cut in the middle of each delimiter, each sent after a pause so that it arrives alone.
    std::size_t from = 0;
    for (const std::uint64_t at : placesOf(*body, delimiter)) {
      // Cutting 3 bytes into each delimiter splits the marker across two pieces. A cut that is not
      // past the previous one is skipped.
      const std::size_t cut = static_cast<std::size_t>(at) + 3;
      if (cut <= from) continue;
      ASSERT_EQ(::send(fd, body->data() + from, cut - from, MSG_NOSIGNAL), static_cast<ssize_t>(cut - from));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    ASSERT_EQ(::send(fd, body->data() + from, body->size() - from, MSG_NOSIGNAL),
              static_cast<ssize_t>(body->size() - from));
    char buffer[4096];
    while (answers.find("ok", answers.size() > 2 ? answers.size() - 2 : 0) == std::string::npos) {
      // recv gives 0 when the connection closes and -1 when the timeout runs out, and either one
      // fails the assertion.
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "an answer";
      answers.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  loop.stop();
  std::filesystem::remove_all(spool);

  ASSERT_EQ(handler.received.size(), 2u);
  // The large body holds "senha-secreta", so finding it in the raw spool bytes would mean the file
  // was written in the clear.
  EXPECT_FALSE(handler.spooledInTheClear) << "the spool file holds the body enciphered";
  const std::string* bodies[] = {&large, &small};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // EXPECT_TRUE on == keeps a failure from printing the 200 KiB body.
    EXPECT_TRUE(handler.received[i].body == *bodies[i]);
    EXPECT_TRUE(handler.received[i].marked);
    // The noted places must equal every place in the whole body, including those cut across
    // pieces.
    EXPECT_EQ(handler.received[i].markers, placesOf(*bodies[i], delimiter));
  }
  // Four, because the trailing "\r\n--Xy" is not a whole delimiter.
  EXPECT_EQ(handler.received[0].markers.size(), 4u);
}

// Each body must raise std::invalid_argument whose message contains the phrase. In "--bX", the
// delimiter is followed by something other than a line break.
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

// The comment line and the blank line are skipped, and a CR LF line end is accepted. Each line is
// name:digest, where the digest is the SHA-256 hex of the key. find takes the plain key and
// returns its name, or nullopt for an unknown or empty key.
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

// Every text taken from outside (health item, certificate CN, key name, PFX path) goes through the
// escaping of <, >, &, double and single quotes shown by htmlEscape. The certificate ended a day
// before facts.now, so its row gets the "expired" class, and the failing health item makes the
// health show "failing".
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
  // The backslash of the Windows path passes through unchanged.
  EXPECT_NE(page.find("C:\\&lt;x&gt;.pfx"), std::string::npos) << page;
}

}  // namespace
