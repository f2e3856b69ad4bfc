// The HTTPS door of the real server against the DataSnap door: the same scenarios through both
// give the same outcome, the same message, the same audit entry and the same metrics, with
// HTTP clients that share no code with the server (curl and Python requests). Also: the lockout
// shared by both doors, API keys, TLS, bodies too large, slow clients, the OpenAPI document
// (checked by an outside validator) and the status page (read by a headless browser).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "certstore/dated_certificates.h"
#include "certstore/testtoken.h"
#include "e2e/server_process.h"
#include "e2e/server_records.h"

namespace zuzudid::e2e {
namespace {

namespace ts = zuzudid::testsupport;
using nlohmann::json;

constexpr const char* kSourceDir = ZUZUDID_SOURCE_DIR;
constexpr const char* kApiKey = "chave-do-erp-7731";
constexpr const char* kPin = "Pin-Porta-4411";

// A multipart body of a signature request: the request JSON and the document.
std::string signatureBody(const std::string& request, const std::string& document) {
  return "--x\r\nContent-Disposition: form-data; name=\"request\"\r\nContent-Type: application/json\r\n\r\n" + request +
         "\r\n--x\r\nContent-Disposition: form-data; name=\"document\"; filename=\"in.pdf\"\r\n"
         "Content-Type: application/pdf\r\n\r\n" +
         document + "\r\n--x--\r\n";
}

// A socket to the door whose every wait ends: a server that stops answering fails the test
// instead of hanging it.
support::FileDescriptor rawConnection(std::uint16_t port, const char* from = "127.0.0.1", int waitSeconds = 20) {
  support::FileDescriptor c = connectFrom(from, port);
  const timeval wait{waitSeconds, 0};
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  return c;
}

bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One answer off a raw socket, framed by its Content-Length.
struct RawAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Reads the next answer; bytes past it stay in pending for the next call. nullopt when the
// connection ends or the wait runs out first.
std::optional<RawAnswer> readAnswer(int fd, std::string& pending, bool headOnly = false) {
  const auto more = [&] {
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t blank;
  while ((blank = pending.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return std::nullopt;
  RawAnswer a;
  std::istringstream head(pending.substr(0, blank));
  std::string line, version;
  std::getline(head, line);
  std::istringstream(line) >> version >> a.status;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  pending.erase(0, blank + 4);
  const std::size_t length = headOnly ? 0 : std::stoul(a.header("content-length"));
  while (pending.size() < length)
    if (!more()) return std::nullopt;
  a.body = pending.substr(0, length);
  pending.erase(0, length);
  return a;
}

// True when the server ends the connection (an orderly close, or a reset) before the socket's
// wait runs out.
bool endedByServer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// What a signing call through either door came to.
struct Outcome {
  bool ok = false;
  int httpStatus = 0;  // the HTTP door's
  std::string message;
  json problem;  // the HTTP door's problem document
};

enum class Door { DataSnap, Http };
const char* doorName(Door d) { return d == Door::DataSnap ? "datasnap" : "http"; }

// One certificate line in both forms: the DataSnap line (its password from a file) and the
// HTTP door's object.
struct Line {
  std::string dataSnap;
  std::string passwordFile;  // for the DataSnap client; "" when none
  json http;
};

class HttpDoorTest : public ServerFixture {
 public:
  Line pfxLine(const std::string& name, const std::string& passwordFile) const {
    const std::string path = (file("pfx") / name).string();
    std::string password = readFile(file(passwordFile));
    password.erase(password.find_last_not_of('\n') + 1);
    return {"0;10;10;60;30;;PFX;" + path + ";", passwordFile,
            json{{"rectangle", {{"left", 10}, {"top", 10}, {"right", 60}, {"bottom", 30}}},
                 {"pfx_file", path},
                 {"password", password}}};
  }

 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    fs::create_directories(file("pfx"));
    server_->env()["ZUZUDID_PFX_FOLDERS"] = file("pfx").string();
    server_->env()["ZUZUDID_AUDIT_FILE"] = (folder_ / "audit.jsonl").string();
    metricsPort_ = freeLoopbackPort();
    httpPort_ = freeLoopbackPort();
    server_->env()["ZUZUDID_METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort_);
    server_->env()["ZUZUDID_HTTP_ADDRESS"] = "127.0.0.1:" + std::to_string(httpPort_);
    server_->env()["ZUZUDID_HANDSHAKE_TIMEOUT_SECONDS"] = "2";
    writeFile(file("pfx-password"), "1234\n");
    writeFile(file("wrong-password"), "Tentativa-Falsa-5521\n");
    fs::copy_file(ts::testCertsFolder() / "ecnpj.pfx", file("pfx") / "typist.pfx");
    fs::copy_file(ts::testCertsFolder() / "ecnpj.pfx", file("pfx") / "colleague.pfx");
    writeFile(file("in.pdf"), makePdf(1));
    writeFile(file("damaged.pdf"), "%PDF-1.7\nthis is no document at all\n%%EOF\n");
    const RunResult imported = server_->certs({"import", "--machine", (ts::testCertsFolder() / "ecnpj.pfx").string(),
                                               "--password-file", file("pfx-password").string()});
    ASSERT_EQ(imported.status, 0) << describe(imported);
    const ts::DatedCertificate expired =
        ts::makeDatedCertificate(file("pki"), "vencido", "EMPRESA VENCIDA LTDA:12345678000195", 0x7A01, -400, -3.5);
    const RunResult importedExpired =
        server_->certs({"import", "--machine", expired.pfx.string(), "--password-file", file("pfx-password").string()});
    ASSERT_EQ(importedExpired.status, 0) << describe(importedExpired);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

  static Line storeLine(const std::string& subject) {
    return {"0;10;10;60;30;Local Machine Store;A1;" + subject, "",
            json{{"page", 0},
                 {"rectangle", {{"left", 10}, {"top", 10}, {"right", 60}, {"bottom", 30}}},
                 {"store", "machine"},
                 {"subject", subject}}};
  }
  Outcome signThroughDataSnap(const Line& line, const std::string& document) {
    std::vector<std::string> extra;
    if (!line.passwordFile.empty()) extra = {"--pfx-password-file", file(line.passwordFile).string()};
    fs::remove(file("out.pdf"));
    const RunResult r = runClient(signArguments(file(document), file("out.pdf"), {line.dataSnap}, extra));
    Outcome o;
    o.ok = r.status == 0;
    o.message = r.err;
    if (o.message.rfind("Remote error: ", 0) == 0) o.message = o.message.substr(14);
    if (!o.message.empty() && o.message.back() == '\n') o.message.pop_back();
    return o;
  }

  // POST /v1/signatures with curl.
  Outcome signThroughHttp(const Line& line, const std::string& document, const std::vector<std::string>& extra = {}) {
    writeFile(file("request.json"), json{{"field_name", "Contrato"}, {"lines", json::array({line.http})}}.dump());
    fs::remove(file("out.pdf"));
    std::vector<std::string> argv = {"curl",
                                     "--silent",
                                     "--show-error",
                                     "--max-time",
                                     "60",
                                     "--output",
                                     file("answer").string(),
                                     "--write-out",
                                     "%{http_code} %{content_type}",
                                     "-F",
                                     "document=@" + file(document).string() + ";type=application/pdf",
                                     "-F",
                                     "request=<" + file("request.json").string() + ";type=application/json"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(base() + "/v1/signatures");
    const RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << describe(r);
    Outcome o;
    std::istringstream status(r.out);
    std::string type;
    status >> o.httpStatus >> type;
    o.ok = o.httpStatus == 200;
    if (o.ok) {
      EXPECT_EQ(type, "application/pdf");
      fs::copy_file(file("answer"), file("out.pdf"));
    } else {
      EXPECT_EQ(type, "application/problem+json") << readFile(file("answer"));
      o.problem = json::parse(readFile(file("answer")));
      o.message = o.problem.value("detail", "");
      EXPECT_EQ(o.problem["status"], o.httpStatus) << o.problem;
    }
    return o;
  }

  Outcome sign(Door door, const Line& line, const std::string& document = "in.pdf") {
    return door == Door::DataSnap ? signThroughDataSnap(line, document) : signThroughHttp(line, document);
  }

  std::vector<json> audit() {
    const fs::path trail = folder_ / "audit.jsonl";
    return fs::exists(trail) ? jsonLines(readFile(trail)) : std::vector<json>();
  }

  std::string metrics() {
    const RunResult r = runProgram({"curl", "--silent", "--show-error", "--max-time", "20",
                                    "http://127.0.0.1:" + std::to_string(metricsPort_) + "/metrics"});
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.out;
  }

  // Python requests against the door; the parsed summary the script prints.
  json python(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(kSourceDir) + "/tests/e2e/http_door_client.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << describe(r);
    return r.status == 0 ? json::parse(r.out) : json::object();
  }

  std::uint16_t metricsPort_ = 0;
  std::uint16_t httpPort_ = 0;
};

struct Scenario {
  const char* name;
  std::function<Line(const HttpDoorTest&)> line;
  const char* document;
  const char* cause;  // "" for a success
  int httpStatus;
};

// Each scenario through one door and then the other: the same outcome, message and audit entry
// (but for the door), and one count for each door in the metrics.
TEST_F(HttpDoorTest, BothDoorsGiveTheSameOutcomeAuditEntryAndMetrics) {
  const Scenario scenarios[] = {
      {"success", [](const HttpDoorTest&) { return storeLine("EMPRESA EXEMPLO LTDA"); }, "in.pdf", "", 200},
      {"certificate not found", [](const HttpDoorTest&) { return storeLine("NINGUEM SA"); }, "in.pdf",
       "certificate_not_found", 422},
      {"wrong password", [](const HttpDoorTest& t) { return t.pfxLine("colleague.pfx", "wrong-password"); }, "in.pdf",
       "wrong_password", 403},
      {"expired certificate", [](const HttpDoorTest&) { return storeLine("EMPRESA VENCIDA"); }, "in.pdf",
       "expired_certificate", 422},
      {"damaged document", [](const HttpDoorTest&) { return storeLine("EMPRESA EXEMPLO LTDA"); }, "damaged.pdf",
       "damaged_document", 422},
  };
  server_->start();
  std::map<std::string, int> counts;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const Line line = s.line(*this);
    Outcome outcomes[2];
    json entries[2];
    for (const Door door : {Door::DataSnap, Door::Http}) {
      const std::size_t before = audit().size();
      outcomes[static_cast<int>(door)] = sign(door, line, s.document);
      const std::vector<json> after = audit();
      ASSERT_EQ(after.size(), before + 1) << doorName(door);
      entries[static_cast<int>(door)] = after.back();
      EXPECT_EQ(after.back()["door"], doorName(door));
    }
    const Outcome& ds = outcomes[0];
    const Outcome& http = outcomes[1];
    EXPECT_EQ(ds.ok, *s.cause == '\0') << ds.message;
    EXPECT_EQ(http.ok, ds.ok) << http.message;
    EXPECT_EQ(http.httpStatus, s.httpStatus) << http.problem;
    EXPECT_EQ(http.message, ds.message);
    if (!http.ok) {
      EXPECT_EQ(http.problem["cause"], s.cause) << http.problem;
      EXPECT_EQ(http.message.find(server_->folder().string()), std::string::npos) << http.message;
    }
    for (const char* key : {"method", "outcome", "cause", "error_class", "certificates", "size_before"})
      EXPECT_EQ(entries[0].value(key, json()), entries[1].value(key, json())) << key;
    EXPECT_EQ(entries[0].value("cause", ""), s.cause) << entries[0];
    if (ds.ok) {
      EXPECT_EQ(entries[1]["sha256_before"], sha256Hex(readFile(file(s.document))));
    }
    const std::string cause = *s.cause == '\0' ? "success" : s.cause;
    ++counts[cause];
    const std::string m = metrics();
    for (const char* door : {"datasnap", "http"})
      EXPECT_EQ(seriesValue(m, std::string("zuzudid_calls_by_cause_total{door=\"") + door +
                                   "\",method=\"AssinarPDF\",cause=\"" + cause + "\"}"),
                counts[cause])
          << door << "\n"
          << m;
  }
}

// Two people behind one address: the one who keeps typing a wrong password is locked out of
// that PFX file through both doors at once; the colleague signing with another file is not.
TEST_F(HttpDoorTest, TheLockoutIsSharedByBothDoorsAndKeepsToTheTypistsTarget) {
  server_->start();
  const Line typistWrong = pfxLine("typist.pfx", "wrong-password");
  for (int i = 0; i < 5; ++i) {
    const Outcome o = sign(i % 2 == 0 ? Door::DataSnap : Door::Http, typistWrong);
    EXPECT_FALSE(o.ok);
  }
  const Line typistRight = pfxLine("typist.pfx", "pfx-password");
  const Outcome lockedDs = sign(Door::DataSnap, typistRight);
  const Outcome lockedHttp = sign(Door::Http, typistRight);
  EXPECT_FALSE(lockedDs.ok);
  EXPECT_EQ(lockedHttp.httpStatus, 429) << lockedHttp.problem;
  EXPECT_EQ(lockedHttp.problem.value("cause", ""), "locked_out");
  EXPECT_EQ(lockedHttp.message, lockedDs.message);
  const std::vector<json> entries = audit();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2]["cause"], "locked_out");
  EXPECT_EQ(entries.back()["cause"], "locked_out");
  EXPECT_EQ(entries.back()["error_class"], "ETentativasSenhaExcedidas");

  const Line colleague = pfxLine("colleague.pfx", "pfx-password");
  EXPECT_TRUE(sign(Door::Http, colleague).ok);
  EXPECT_TRUE(sign(Door::DataSnap, colleague).ok);
  EXPECT_EQ(server_->output().find("Tentativa-Falsa-5521"), std::string::npos) << "a password reached the log:\n"
                                                                               << server_->output();
}

// Python requests: the certificate list, one certificate, a signature with the line in the
// DataSnap form, and the description of the API.
TEST_F(HttpDoorTest, PythonClientListsDescribesAndSigns) {
  server_->start();
  const json list = python({base(), "GET", "/v1/certificates"});
  ASSERT_EQ(list["status"], 200) << list;
  const json certificates = json::parse(list["body"].get<std::string>())["certificates"];
  ASSERT_EQ(certificates.size(), 2u) << certificates;
  json valid;
  json expired;
  for (const json& c : certificates) (c["days_left"].get<long>() < 0 ? expired : valid) = c;
  EXPECT_EQ(valid["serial"], "41C2A0B1D3E4F501") << certificates;
  EXPECT_EQ(valid["tax_id"], "12345678000195");
  EXPECT_EQ(valid["store"], "machine");
  EXPECT_EQ(valid["hardware"], false);
  EXPECT_EQ(valid["not_after"], "2036-12-10T09:45:34Z");
  EXPECT_EQ(expired["days_left"], -4) << expired;

  const json one = python({base(), "GET", "/v1/certificates/41c2a0b1d3e4f501"});
  EXPECT_EQ(one["status"], 200);
  EXPECT_EQ(json::parse(one["body"].get<std::string>())["common_name"], valid["common_name"]);
  const json none = python({base(), "GET", "/v1/certificates/00"});
  EXPECT_EQ(none["status"], 404);
  EXPECT_EQ(none["content_type"], "application/problem+json");

  writeFile(
      file("request.json"),
      json{{"field_name", "Contrato"}, {"lines", {"0;10;10;60;30;Local Machine Store;A1;EMPRESA EXEMPLO"}}}.dump());
  const json signedAnswer = python({base(), "POST", "/v1/signatures", "--document", file("in.pdf").string(),
                                    "--request", file("request.json").string(), "--out", file("py.pdf").string()});
  ASSERT_EQ(signedAnswer["status"], 200) << signedAnswer;
  const PdfsigReport report = pdfsig(file("py.pdf"));
  ASSERT_EQ(report.signatures.size(), 1u) << report.output;
  EXPECT_TRUE(report.signatures[0].valid) << report.output;
  EXPECT_EQ(report.signatures[0].fieldName, "Contrato (1)");
}

// With a key file, calls need a known key; its name goes into the audit entry.
TEST_F(HttpDoorTest, ApiKeysAreAskedAndNamedInTheAudit) {
  writeFile(file("keys"), "# name:sha256 of the key\nerp:" + sha256Hex(kApiKey) + "\n");
  server_->env()["ZUZUDID_HTTP_API_KEYS_FILE"] = file("keys").string();
  server_->start();
  const Line line = storeLine("EMPRESA EXEMPLO LTDA");
  const Outcome missing = signThroughHttp(line, "in.pdf");
  EXPECT_EQ(missing.httpStatus, 401);
  EXPECT_EQ(missing.problem.value("cause", ""), "missing_api_key");
  const Outcome wrong = signThroughHttp(line, "in.pdf", {"-H", "X-API-Key: outra-chave"});
  EXPECT_EQ(wrong.httpStatus, 401);
  EXPECT_TRUE(audit().empty()) << "a refused key reaches no call";
  const Outcome right = signThroughHttp(line, "in.pdf", {"-H", std::string("Authorization: Bearer ") + kApiKey});
  EXPECT_TRUE(right.ok) << right.problem;
  const json listed = python({base(), "GET", "/v1/certificates", "--key", kApiKey});
  EXPECT_EQ(listed["status"], 200);
  ASSERT_EQ(audit().size(), 1u);
  EXPECT_EQ(audit()[0]["key_name"], "erp");
  EXPECT_EQ(server_->output().find(kApiKey), std::string::npos);
  // The description stays open.
  EXPECT_EQ(python({base(), "GET", "/v1/openapi.json"})["status"], 200);
}

// TLS: the door serves HTTPS with the given certificate; plain HTTP off loopback does not start.
TEST_F(HttpDoorTest, TlsServesAndPlainHttpOffLoopbackRefusesToStart) {
  const RunResult made = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                     file("tls.key").string(), "-out", file("tls.crt").string()});
  ASSERT_EQ(made.status, 0) << describe(made);
  server_->env()["ZUZUDID_HTTP_ADDRESS"] = "0.0.0.0:" + std::to_string(httpPort_);
  const RunResult refused = server_->runAnotherCopy({}, {{"ZUZUDID_PORT", std::to_string(freeLoopbackPort())}});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.out + refused.err).find("HTTP_ADDRESS 0.0.0.0 is not a loopback address"), std::string::npos)
      << describe(refused);

  server_->env()["ZUZUDID_HTTP_ADDRESS"] = "127.0.0.1:" + std::to_string(httpPort_);
  server_->env()["ZUZUDID_HTTP_TLS_CERT_FILE"] = file("tls.crt").string();
  server_->env()["ZUZUDID_HTTP_TLS_KEY_FILE"] = file("tls.key").string();
  server_->start();
  const std::string https = "https://127.0.0.1:" + std::to_string(httpPort_);
  writeFile(file("pin.json"), json{{"serial", "41C2A0B1D3E4F501"}, {"pin", kPin}}.dump());
  const json pin = python(
      {https, "POST", "/v1/pin-checks", "--json", file("pin.json").string(), "--cafile", file("tls.crt").string()});
  EXPECT_EQ(pin["status"], 200) << pin;
  EXPECT_EQ(json::parse(pin["body"].get<std::string>())["accepted"], false);
  const Line line = pfxLine("colleague.pfx", "pfx-password");
  writeFile(file("request.json"), json{{"field_name", "Contrato"}, {"lines", json::array({line.http})}}.dump());
  // A body past what is kept in memory: spooled to a file (enciphered) and read back.
  writeFile(file("large.pdf"), makePdf(1, 1 << 20));
  const json signedAnswer =
      python({https, "POST", "/v1/signatures", "--document", file("large.pdf").string(), "--request",
              file("request.json").string(), "--out", file("tls.pdf").string(), "--cafile", file("tls.crt").string()});
  EXPECT_EQ(signedAnswer["status"], 200) << signedAnswer;
  EXPECT_EQ(pdfsig(file("tls.pdf")).signatures.size(), 1u);
  // Plain HTTP on the TLS port gets nowhere.
  const RunResult plain = runProgram({"curl", "--silent", "--max-time", "10", base() + "/v1/certificates"});
  EXPECT_NE(plain.status, 0);
}

// A body larger than allowed is refused before it is read; a document larger than
// MAX_INFLATED_BYTES fails as the DataSnap door fails it. A client that sends its request
// slowly is dropped while others are served.
TEST_F(HttpDoorTest, OversizedBodiesAndSlowClients) {
  server_->env()["ZUZUDID_MAX_INFLATED_BYTES"] = "200K";
  writeFile(file("big.pdf"), makePdf(1, 300 * 1024));
  server_->start();
  const Line line = storeLine("EMPRESA EXEMPLO LTDA");
  const Outcome ds = sign(Door::DataSnap, line, "big.pdf");
  const Outcome http = sign(Door::Http, line, "big.pdf");
  EXPECT_FALSE(ds.ok);
  EXPECT_EQ(http.httpStatus, 413) << http.problem;
  EXPECT_EQ(http.problem.value("cause", ""), "document_too_large");
  const std::vector<json> entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["cause"], "document_too_large");
  EXPECT_EQ(entries[1]["cause"], "document_too_large");

  // A Content-Length past every limit: refused at once, nothing read.
  const RunResult huge = runProgram({"curl", "--silent", "--max-time", "20", "--output", "-", "--write-out",
                                     "\n%{http_code}", "-H", "Content-Type: multipart/form-data; boundary=x", "-H",
                                     "Content-Length: 9000000000", "--data-binary", "x", base() + "/v1/signatures"});
  EXPECT_NE(huge.out.find("\n413"), std::string::npos) << describe(huge);

  // A slow client holds no thread and is dropped after the handshake time.
  support::FileDescriptor slow = connectFrom("127.0.0.1", httpPort_);
  const std::string part = "POST /v1/signatures HTTP/1.1\r\nHost: x\r\n";
  ASSERT_EQ(::send(slow.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  EXPECT_TRUE(sign(Door::Http, line).ok) << "served beside the slow client";
  timeval wait{10, 0};
  ::setsockopt(slow.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(::recv(slow.get(), &byte, 1, 0), 0) << "the slow client is closed";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

// A client that asks before sending its body (Expect: 100-continue, as curl does for a large
// upload) gets the go-ahead at once instead of waiting out its own timer, and then its answer.
TEST_F(HttpDoorTest, AClientThatAsksBeforeItsBodyIsToldToGoOn) {
  server_->start();
  const std::string document = makePdf(1, 2 * 1024 * 1024);
  const std::string request =
      R"({"field_name": "Contrato", "lines": [")" + storeLine("EMPRESA EXEMPLO LTDA").dataSnap + R"("]})";
  const std::string body =
      "--x\r\nContent-Disposition: form-data; name=\"request\"\r\nContent-Type: application/json\r\n\r\n" + request +
      "\r\n--x\r\nContent-Disposition: form-data; name=\"document\"; filename=\"in.pdf\"\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      document + "\r\n--x--\r\n";
  const std::string head =
      "POST /v1/signatures HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=x\r\n"
      "Expect: 100-continue\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  support::FileDescriptor c = connectFrom("127.0.0.1", httpPort_);
  timeval wait{20, 0};  // a server that never answers fails the test instead of hanging it
  ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ASSERT_EQ(::send(c.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string got(interim.size(), '\0');
  ASSERT_EQ(::recv(c.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, interim);
  for (std::size_t at = 0; at < body.size();) {
    const ssize_t n = ::send(c.get(), body.data() + at, body.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(c.get(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
  EXPECT_NE(answer.find("%PDF-"), std::string::npos);
}

// One connection carries a signature and the requests after it, some sent before the answers
// they follow (pipelined, the GET glued to the signature's body): each is answered in turn with
// nothing lost, and "Connection: close" ends the connection after its answer.
TEST_F(HttpDoorTest, OneConnectionCarriesSeveralRequests) {
  server_->start();
  const std::string document = makePdf(1, 200 * 1024);
  const std::string body = signatureBody(
      R"({"field_name": "Contrato", "lines": [")" + storeLine("EMPRESA EXEMPLO LTDA").dataSnap + R"("]})", document);
  const std::string signature =
      "POST /v1/signatures HTTP/1.1\r\nHost: door\r\nContent-Type: multipart/form-data; boundary=x\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string listing = "GET /v1/certificates HTTP/1.1\r\nHost: door\r\n\r\n";
  const support::FileDescriptor c = rawConnection(httpPort_);
  std::string pending;
  ASSERT_TRUE(sendAll(c.get(), signature + listing));
  const auto signedAnswer = readAnswer(c.get(), pending);
  ASSERT_TRUE(signedAnswer) << "the signature's answer";
  EXPECT_EQ(signedAnswer->status, 200) << signedAnswer->body.substr(0, 300);
  EXPECT_EQ(signedAnswer->header("content-type"), "application/pdf");
  EXPECT_EQ(signedAnswer->header("connection"), "keep-alive");
  EXPECT_EQ(signedAnswer->body.rfind("%PDF-", 0), 0u);
  EXPECT_GT(signedAnswer->body.size(), document.size()) << "the document with its signature";
  const auto listed = readAnswer(c.get(), pending);
  ASSERT_TRUE(listed) << "the GET sent right after the signature's body";
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(json::parse(listed->body)["certificates"].dump().find("41C2A0B1D3E4F501"), std::string::npos);

  // A refusal of a request without a body keeps the connection too; a HEAD has no body after its
  // head; the last request asks to close.
  ASSERT_TRUE(sendAll(c.get(),
                      "GET /nowhere HTTP/1.1\r\nHost: door\r\n\r\nHEAD /v1/openapi.json HTTP/1.1\r\nHost: door\r\n\r\n"
                      "GET /v1/openapi.json HTTP/1.1\r\nHost: door\r\nConnection: close\r\n\r\n"));
  const auto missing = readAnswer(c.get(), pending);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->header("content-type"), "application/problem+json");
  EXPECT_EQ(missing->header("connection"), "keep-alive");
  const auto head = readAnswer(c.get(), pending, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_GT(std::stoul(head->header("content-length")), 0u);
  const auto description = readAnswer(c.get(), pending);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->status, 200);
  EXPECT_EQ(description->header("connection"), "close");
  EXPECT_EQ(std::stoul(description->header("content-length")), std::stoul(head->header("content-length")));
  EXPECT_TRUE(json::parse(description->body).contains("paths"));
  EXPECT_TRUE(pending.empty()) << pending.substr(0, 200);
  EXPECT_TRUE(endedByServer(c.get())) << "closed after the answer to Connection: close";

  const std::vector<json> entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["door"], "http");
  EXPECT_EQ(entries[0]["outcome"], "success");
}

// Whether a connection stays open after its answer, by the request's version and Connection
// header, and after a refusal that leaves the body unread.
TEST_F(HttpDoorTest, TheConnectionStaysOpenUnlessTheRequestEndsIt) {
  server_->start();
  const struct {
    const char* name;
    std::string request;
    int status;
    bool kept;
  } cases[] = {
      {"HTTP/1.1", "GET /v1/certificates HTTP/1.1\r\nHost: door\r\n\r\n", 200, true},
      {"HTTP/1.1, close", "GET /v1/certificates HTTP/1.1\r\nHost: door\r\nConnection: close\r\n\r\n", 200, false},
      {"HTTP/1.1, close among tokens", "GET /v1/certificates HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", 200, false},
      {"HTTP/1.0", "GET /v1/certificates HTTP/1.0\r\n\r\n", 200, false},
      {"HTTP/1.0, keep-alive", "GET /v1/certificates HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 200, true},
      {"refused before its body",
       "POST /v1/signatures HTTP/1.1\r\nHost: door\r\nContent-Type: multipart/form-data; boundary=x\r\n"
       "Content-Length: 9000000000\r\n\r\n--x",
       413, false},
      {"refused, with a body", "POST /nowhere HTTP/1.1\r\nHost: door\r\nContent-Length: 5\r\n\r\nabcde", 404, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const support::FileDescriptor c = rawConnection(httpPort_);
    std::string pending;
    ASSERT_TRUE(sendAll(c.get(), k.request));
    const auto first = readAnswer(c.get(), pending);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, k.status);
    EXPECT_EQ(first->header("connection"), k.kept ? "keep-alive" : "close");
    if (!k.kept) {
      EXPECT_TRUE(endedByServer(c.get()));
      continue;
    }
    ASSERT_TRUE(sendAll(c.get(), "GET /v1/openapi.json HTTP/1.1\r\nHost: door\r\n\r\n"));
    const auto second = readAnswer(c.get(), pending);
    ASSERT_TRUE(second) << "a second request on the same connection";
    EXPECT_EQ(second->status, 200);
  }
}

// A kept connection that sends nothing more is closed after HANDSHAKE_TIMEOUT_SECONDS, and while
// it waits it counts against MAX_CONNECTIONS_PER_ADDRESS as a new idle connection does: the
// oldest one gives its place to a new client.
TEST_F(HttpDoorTest, IdleKeptConnectionsAreClosedAndGiveWay) {
  server_->env()["ZUZUDID_MAX_CONNECTIONS_PER_ADDRESS"] = "2";
  server_->start();
  const std::string listing = "GET /v1/certificates HTTP/1.1\r\nHost: door\r\n\r\n";
  std::vector<support::FileDescriptor> kept;
  for (int i = 0; i < 2; ++i) {
    kept.push_back(rawConnection(httpPort_, "127.0.0.7", 10));
    std::string pending;
    ASSERT_TRUE(sendAll(kept.back().get(), listing));
    const auto a = readAnswer(kept.back().get(), pending);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->header("connection"), "keep-alive");
  }
  // A third client of that address is served; the oldest kept connection made room for it.
  const support::FileDescriptor third = rawConnection(httpPort_, "127.0.0.7", 10);
  std::string pending;
  ASSERT_TRUE(sendAll(third.get(), listing));
  const auto served = readAnswer(third.get(), pending);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(endedByServer(kept[0].get())) << "the oldest idle connection gave way";

  // The others, left idle, are closed after the handshake time (2 s here), well within the wait.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(endedByServer(kept[1].get()));
  EXPECT_TRUE(endedByServer(third.get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
}

// curl keeps one connection for its calls: a signature, then a GET.
TEST_F(HttpDoorTest, CurlReusesOneConnectionForTwoCalls) {
  server_->start();
  writeFile(file("request.json"),
            json{{"field_name", "Contrato"}, {"lines", json::array({storeLine("EMPRESA EXEMPLO LTDA").http})}}.dump());
  const RunResult r = runProgram({"curl",
                                  "--verbose",
                                  "--silent",
                                  "--show-error",
                                  "--max-time",
                                  "60",
                                  "--output",
                                  file("signed.pdf").string(),
                                  "--write-out",
                                  "%{http_code} ",
                                  "-F",
                                  "document=@" + file("in.pdf").string() + ";type=application/pdf",
                                  "-F",
                                  "request=<" + file("request.json").string() + ";type=application/json",
                                  base() + "/v1/signatures",
                                  "--next",
                                  "--silent",
                                  "--max-time",
                                  "60",
                                  "--output",
                                  file("certificates.json").string(),
                                  "--write-out",
                                  "%{http_code}",
                                  base() + "/v1/certificates"});
  ASSERT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "200 200") << describe(r);
  EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(file("signed.pdf")).rfind("%PDF-", 0), 0u);
  EXPECT_TRUE(json::parse(readFile(file("certificates.json"))).contains("certificates"));
}

// The OpenAPI document, checked by an outside validator (installed by scripts/install-deps.sh).
TEST_F(HttpDoorTest, OpenApiDocumentIsValid) {
  const fs::path validator = fs::path(kSourceDir) / "tools/openapi-check";
  if (!fs::exists(validator / "node_modules/@apidevtools/swagger-parser"))
    GTEST_SKIP() << "the OpenAPI validator is not installed (scripts/install-deps.sh test)";
  server_->start();
  const RunResult got = runProgram({"curl", "--silent", "--show-error", "--max-time", "20", "--output",
                                    file("openapi.json").string(), base() + "/v1/openapi.json"});
  ASSERT_EQ(got.status, 0) << describe(got);
  const RunResult checked = runProgram({"node", (validator / "validate.js").string(), file("openapi.json").string()});
  EXPECT_EQ(checked.status, 0) << describe(checked);
  const json doc = json::parse(readFile(file("openapi.json")));
  for (const char* path : {"/v1/signatures", "/v1/certificates", "/v1/certificates/{serial}", "/v1/pin-checks"})
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
}

// The status page of both listeners: served whole, escaped, and read by a headless browser.
TEST_F(HttpDoorTest, StatusPageShowsHealthCertificatesAndTheLastCalls) {
  server_->start();
  EXPECT_TRUE(sign(Door::Http, storeLine("EMPRESA EXEMPLO LTDA")).ok);
  // A client's text on the page: the PFX file it names.
  EXPECT_FALSE(sign(Door::DataSnap, pfxLine("<script>alert(1)</script>.pfx", "pfx-password")).ok);
  for (const std::string& url : {base() + "/", "http://127.0.0.1:" + std::to_string(metricsPort_) + "/"}) {
    SCOPED_TRACE(url);
    const RunResult page = runProgram({"curl", "--silent", "--show-error", "--max-time", "20", url});
    ASSERT_EQ(page.status, 0) << describe(page);
    EXPECT_NE(page.out.find("<meta name=\"viewport\""), std::string::npos);
    EXPECT_NE(page.out.find("Health: <span class=\"ok\">ok</span>"), std::string::npos) << page.out;
    EXPECT_NE(page.out.find("41C2A0B1D3E4F501"), std::string::npos);
    EXPECT_NE(page.out.find("<tr class=\"expired\">"), std::string::npos) << "the expired certificate in red";
    EXPECT_NE(page.out.find("pfx_unusable"), std::string::npos);
    EXPECT_EQ(page.out.find("<script>"), std::string::npos) << "an unescaped client text";
    EXPECT_EQ(page.out.find("src="), std::string::npos) << "no outside asset";
    EXPECT_EQ(page.out.find("href="), std::string::npos) << "no outside asset";
  }
  const char* chromium = nullptr;
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (fs::exists(candidate)) chromium = candidate;
  if (chromium == nullptr) GTEST_SKIP() << "no headless Chromium here (scripts/install-deps.sh test installs it)";
  const std::vector<std::string> common = {chromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--user-data-dir=" + file("chromium").string(),
                                           "--window-size=412,915"};
  std::vector<std::string> dump = common;
  dump.insert(dump.end(), {"--dump-dom", base() + "/"});
  const RunResult dom = runProgram(dump);
  ASSERT_EQ(dom.status, 0) << describe(dom);
  EXPECT_NE(dom.out.find("id=\"certificates\""), std::string::npos) << dom.out;
  EXPECT_NE(dom.out.find("EMPRESA EXEMPLO LTDA"), std::string::npos);
  EXPECT_NE(dom.out.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << dom.out;
  std::vector<std::string> shot = common;
  shot.insert(shot.end(), {"--screenshot=" + file("status.png").string(), base() + "/"});
  const RunResult taken = runProgram(shot);
  EXPECT_EQ(taken.status, 0) << describe(taken);
  ASSERT_TRUE(fs::exists(file("status.png")));
  EXPECT_EQ(readFile(file("status.png")).substr(1, 3), "PNG");
}

}  // namespace
}  // namespace zuzudid::e2e
