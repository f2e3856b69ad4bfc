/*
 * Turns HTTP requests into calls on a shared signing service. The loop calls admit once the
 * headers are in, before any body is read. admit checks path, method, API key and content type,
 * and sets the body limit. handle answers the OpenAPI document itself and posts every other
 * request to the worker threads, where serve routes it to listing, describing, PIN checking or
 * signing. Signing reads the multipart body through readBody, which takes it from memory or from a
 * spooled and possibly enciphered file. It parses the JSON request into certificate lines, checks
 * token PINs first, then lets the service pull the document through copyPart. Problem throws and
 * service exceptions become problem+json answers, and parsed texts that hold passwords or PINs are
 * wiped however the call ends.
 */
#include "service/http_door.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "certificates/core/password_codec.h"
#include "certificates/store/certstore.h"
#include "certificates/store/validity.h"
#include "datasnap/errors.h"
#include "envelope/errors.h"
#include "remote/certificate_line.h"
#include "remote/errors.h"
#include "service/api_keys.h"
#include "service/certificate_views.h"
#include "service/job_threads.h"
#include "service/multipart.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/log.h"
#include "support/secret_memory.h"
#include "text/text.h"

namespace zuzudid::service {
namespace {

using nlohmann::json;
using remote::ClientIdentity;
using remote::Operation;

constexpr const char* kDoor = "http";
// 1 << 20 is 1,048,576 bytes. It caps the "request" part, and it is added to maxDocumentBytes to
// make the body limit of /v1/signatures.
constexpr std::uint64_t kLargestJson = 1 << 20;
// 262,144 bytes: the size of each read and write in copyPart, so a 1 MiB document takes four
// reads.
constexpr std::size_t kCopyPiece = 256 * 1024;

// A failure the door itself finds in a request, before or besides the service.
struct Problem {
  int status;
  std::string cause;
  std::string detail;
};

// Thrown here and caught in the job that handle posts, where it becomes a problemAnswer. Because
// it never returns, a caller such as storeField needs no return after it.
[[noreturn]] void refuse(int status, std::string cause, std::string detail) {
  throw Problem{status, std::move(cause), std::move(detail)};
}

// The type is the cause under a fixed URN prefix and the title is the status's reason phrase.
// error_class is written only when given, which only failureAnswer does.
HttpAnswer problemAnswer(int status, const std::string& cause, const std::string& detail,
                         const std::string& errorClass = {}) {
  json j;
  j["type"] = "urn:zuzudid:problem:" + cause;
  j["title"] = reasonPhrase(status);
  j["status"] = status;
  j["detail"] = detail;
  j["cause"] = cause;
  if (!errorClass.empty()) j["error_class"] = errorClass;
  HttpAnswer a;
  a.status = status;
  a.contentType = "application/problem+json";
  // With the replace handler, invalid UTF-8 in detail (an exception text, or a serial taken from
  // the path) is replaced instead of making the dump throw while the answer is built.
  a.body = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return a;
}

HttpAnswer jsonAnswer(const json& j) {
  HttpAnswer a;
  a.contentType = "application/json";
  a.body = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return a;
}

// The HTTP status of a failure the service raised, by its cause.
int statusOfCause(const std::string& cause) {
  // Any cause not listed falls to 422. For example, the service's certificate_not_found gives 422,
  // while describeCertificate's own refusal gives 404. Also used for PIN rejections inside sign.
  if (cause == "wrong_password" || cause == "pin_blocked") return 403;
  if (cause == "locked_out") return 429;
  if (cause == "document_too_large") return 413;
  if (cause == "tsa_failed") return 502;
  if (cause == "token_absent") return 503;
  if (cause == "internal" || cause == "signing_failed") return 500;
  return 422;  // what the request names cannot be used: certificate, line, document, PFX file
}

// The answer of a failure the service raised: its message, as the DataSnap door gives it.
HttpAnswer failureAnswer(const std::exception& e) {
  // The cause picks the status, the exception text becomes detail, and the wire class name becomes
  // error_class.
  const std::string cause = remote::failureCause(e);
  return problemAnswer(statusOfCause(cause), cause, e.what(), datasnap::wireClassName(e));
}

// Reads up to count bytes of the request body at offset into into, deciphered; fewer only at
// its end.
std::size_t readBody(const HttpRequest& request, std::uint64_t offset, unsigned char* into, std::size_t count) {
  // A body kept in memory is returned as it is, never deciphered. Past the end it gives 0.
  // Otherwise count is clipped: a 10-byte body read at offset 8 for 5 bytes gives 2.
  if (!request.bodyFile) {
    if (offset >= request.body.size()) return 0;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, request.body.size() - offset));
    std::copy_n(request.body.begin() + static_cast<std::ptrdiff_t>(offset), n, into);
    return n;
  }
  std::size_t got = 0;
  // pread may return short, so it loops. EINTR is retried, and 0 stops early at end of file. The
  // offset is passed on every call, so no shared file position is involved.
  while (got < count) {
    const ssize_t n = ::pread(request.bodyFile.get(), into + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("the request body cannot be read: " + support::systemErrorText(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The cipher is given the absolute offset, so any range can be deciphered on its own, in
  // whatever order the parts are read.
  if (request.bodyCipher) request.bodyCipher->apply(offset, into, got);
  return got;
}

// The request body, wherever the loop left it, for the small reads of the multipart parse.
BodyReader bodyReader(const HttpRequest& request) {
  // Captures the request by reference, so the reader must not outlive it; in sign, the request is
  // owned by the job's shared_ptr. out is sized to count, then shrunk to the bytes actually read.
  return [&request](std::uint64_t offset, std::size_t count, std::string& out) {
    out.resize(count);
    out.resize(readBody(request, offset, reinterpret_cast<unsigned char*>(out.data()), count));
  };
}

// Copies a part of the body to a new file at path, showing every byte to observe: one pass,
// deciphered in place in a buffer the thread keeps. A failure removes the file; its message
// does not name the server's path.
void copyPart(const HttpRequest& request, const MultipartPart& part, const std::string& path,
              const remote::ByteObserver& observe) {
  // Taken once per thread: fresh pages for every call cost more than the copy.
  thread_local const std::unique_ptr<unsigned char[]> piece(new unsigned char[kCopyPiece]);
  // Mode 0600, with O_TRUNC so an existing file at path is overwritten. Any failure to open throws
  // before the try, so there is no file to remove.
  support::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) throw remote::EFCreateError("Cannot create the document's file. " + support::systemErrorText(errno));
  try {
    // Reads min(kCopyPiece, remaining) each time. For example, a part of 600,000 bytes is copied
    // as 262,144, 262,144 and 75,712.
    for (std::uint64_t done = 0; done < part.length;) {
      const std::size_t got =
          readBody(request, part.offset + done, piece.get(),
                   static_cast<std::size_t>(std::min<std::uint64_t>(kCopyPiece, part.length - done)));
      // The body is shorter than the part claims. Throwing here makes the catch below remove the
      // partial file.
      if (got == 0) throw std::runtime_error("the request body ended early");
      // The observer sees each deciphered piece once, in order, before it is written.
      if (observe) observe(piece.get(), got);
      for (std::size_t put = 0; put < got;) {
        const ssize_t n = ::write(file.get(), piece.get() + put, got - put);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes is reported with ENOSPC's text, since errno is not set then.
        if (n <= 0)
          throw remote::EFCreateError("Cannot create the document's file. " +
                                      support::systemErrorText(n < 0 ? errno : ENOSPC));
        put += static_cast<std::size_t>(n);
      }
      done += got;
    }
    // close is checked because a write failure may show only when the file is closed; it gives the
    // same message as a failed write.
    if (file.close() != 0)
      throw remote::EFCreateError("Cannot create the document's file. " + support::systemErrorText(errno));
  } catch (...) {
    // The descriptor is closed before the file is unlinked, and the original exception type
    // (EFCreateError or runtime_error) is rethrown.
    file.reset();
    ::unlink(path.c_str());
    throw;
  }
}

// Overwrites every text of a parsed request: passwords and PINs are among them.
void wipeTexts(json& j) {
  // Recurses through arrays and object values. Numbers, booleans and object keys are left as they
  // are.
  if (j.is_string()) {
    support::wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (json& item : j) wipeTexts(item);
  }
}

// Wipes a parsed request's texts however the call ends.
class WipedJson {
 public:
  // Holds a reference, so j must be declared before the guard and outlive it; the guard is then
  // destroyed first.
  explicit WipedJson(json& j) : j_(j) {}
  ~WipedJson() {
    try {
      wipeTexts(j_);
    } catch (const std::exception& e) {
      // Only texts are taken as texts, so nothing here throws; should it, the call goes on.
      support::logMessage(support::LogPriority::Error, std::string("HTTP door: wiping a request: ") + e.what());
    }
  }
  // Not copyable, so the wipe runs once per guard.
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;

 private:
  json& j_;
};

// A missing member and an explicit null are the same: {"serial": null} reads as if serial were
// omitted.
const json* member(const json& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Absent gives an empty string, so callers cannot tell absent from "". lineOf's count of kinds
// treats both as not given.
std::string stringMember(const json& object, const char* name, const std::string& where) {
  const json* v = member(object, name);
  if (v == nullptr) return {};
  if (!v->is_string()) refuse(400, "bad_request", where + ": \"" + name + "\" must be a string");
  return v->get<std::string>();
}

// Returns the number as decimal text, because line fields are text. fallback is used only when the
// member is not required, so an absent page gives "0". Non-integers such as 1.5 are refused.
std::string integerMember(const json& object, const char* name, const std::string& where, long fallback,
                          bool required) {
  const json* v = member(object, name);
  if (v == nullptr) {
    if (required) refuse(400, "bad_request", where + ": \"" + name + "\" is missing");
    return std::to_string(fallback);
  }
  if (!v->is_number_integer()) refuse(400, "bad_request", where + ": \"" + name + "\" must be an integer");
  return std::to_string(v->get<long long>());
}

// A store's field as the DataSnap lines write it.
std::string storeField(const std::string& store, const std::string& where) {
  // An empty store means machine, which matches the default in the line schema.
  if (store.empty() || store == "machine") return "Local Machine Store";
  if (store == "user") return "Current User Store";
  refuse(400, "bad_request", where + ": \"store\" must be \"machine\" or \"user\"");
}

// The subject text that picks the certificate of serial in a store: its common name; the
// serial itself when the store has no such certificate (the signature then fails as a subject
// that matches nothing does).
std::string subjectOfSerial(const std::string& serial, certstore::StoreLocation location) {
  // The serial is upper-cased before the lookup. Any exception from opening or searching the store
  // is swallowed, and the serial itself is returned.
  try {
    if (const auto c = certstore::CertificateStore::open(location).findBySerial(text::asciiUpper(serial)))
      return certstore::commonName(*c);
  } catch (const std::exception&) {
    // The store that cannot be read fails the signature with its own message.
  }
  return serial;
}

// A token line's PIN check, done before its signature.
struct PinToCheck {
  // The token's serial and the PIN already passed through CriptografarSenha; the plain PIN is not
  // kept.
  std::string serial;
  std::string encodedPin;
};

struct ParsedSignRequest {
  remote::SignRequest request;
  std::vector<PinToCheck> pins;
  // Set when any line holds a password or PIN; sign then requires TLS or a loopback peer.
  bool carriesSecrets = false;
};

// One line of the request: the DataSnap line text, or an object.
remote::CertificateLine lineOf(const json& entry, std::size_t number, ParsedSignRequest& parsed) {
  // Zero-based index, so messages read like "lines[2].rectangle: "left" is missing".
  const std::string where = "lines[" + std::to_string(number) + "]";
  if (entry.is_string()) {
    // Text lines are taken as they are. A non-empty ninth field (index 8, the encoded password in
    // page;left;top;right;bottom;store;kind;subject;password) marks the request as carrying
    // secrets.
    remote::CertificateLine line(entry.get<std::string>());
    if (line.fields().size() > 8 && !line.fields()[8].empty()) parsed.carriesSecrets = true;
    return line;
  }
  if (!entry.is_object()) refuse(400, "bad_request", where + " must be a string or an object");
  std::vector<std::string> fields;
  // Builds fields in the order of the text line: page, the four edges, then store, kind, subject
  // or path, and password.
  fields.push_back(integerMember(entry, "page", where, 0, false));
  const json* rect = member(entry, "rectangle");
  if (rect == nullptr || !rect->is_object()) refuse(400, "bad_request", where + ": \"rectangle\" is missing");
  for (const char* edge : {"left", "top", "right", "bottom"})
    fields.push_back(integerMember(*rect, edge, where + ".rectangle", 0, true));
  const std::string subject = stringMember(entry, "subject", where);
  const std::string serial = stringMember(entry, "serial", where);
  const std::string pfxFile = stringMember(entry, "pfx_file", where);
  const std::string tokenSerial = stringMember(entry, "token_serial", where);
  // Adds the booleans to count the named kinds. Naming both subject and serial gives 2 and is
  // refused, and naming none gives 0.
  const int kinds = !subject.empty() + !serial.empty() + !pfxFile.empty() + !tokenSerial.empty();
  if (kinds != 1)
    refuse(400, "bad_request", where + " must name one certificate: subject, serial, pfx_file or token_serial");
  // Read for every kind, so a non-string store is refused even on PFX and token lines, though only
  // the store branch uses it.
  const std::string store = stringMember(entry, "store", where);
  if (!pfxFile.empty()) {
    std::string password = stringMember(entry, "password", where);
    if (!password.empty()) parsed.carriesSecrets = true;
    // PFX lines get an empty store field. The password is encoded even when it is empty, so the
    // line always has its ninth field.
    fields.insert(fields.end(), {"", "PFX", pfxFile, certificates::CriptografarSenha(password, true)});
    support::wipe(password);
  } else if (!tokenSerial.empty()) {
    std::string pin = stringMember(entry, "pin", where);
    // An empty PIN counts as missing.
    if (pin.empty()) refuse(400, "bad_request", where + ": \"pin\" is missing");
    parsed.carriesSecrets = true;
    // The PIN is checked in sign before any signing; only its encoded form is kept, and the plain
    // text is wiped.
    parsed.pins.push_back({tokenSerial, certificates::CriptografarSenha(pin, true)});
    support::wipe(pin);
    // Token lines always use the current user store, and their subject is resolved from the token
    // serial there.
    fields.insert(fields.end(),
                  {"Current User Store", "A3", subjectOfSerial(tokenSerial, certstore::StoreLocation::CurrentUser)});
  } else {
    const std::string storeText = storeField(store, where);
    const auto location =
        store == "user" ? certstore::StoreLocation::CurrentUser : certstore::StoreLocation::LocalMachine;
    // A given subject is used as it is. Otherwise the serial is resolved in the chosen store,
    // falling back to the serial text.
    fields.insert(fields.end(), {storeText, "A1", subject.empty() ? subjectOfSerial(serial, location) : subject});
  }
  return remote::CertificateLine(std::move(fields));
}

ParsedSignRequest parseSignRequest(const std::string& text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception&) {
    // The parser's message quotes the text, which may hold a password.
    refuse(400, "bad_request", "the \"request\" part is not valid JSON");
  }
  // Made right after the parse, so every refuse below still wipes j while the exception unwinds.
  const WipedJson wiped(j);
  if (!j.is_object()) refuse(400, "bad_request", "the \"request\" part must be a JSON object");
  ParsedSignRequest parsed;
  parsed.request.fieldName = stringMember(j, "field_name", "request");
  const json* lines = member(j, "lines");
  if (lines == nullptr || !lines->is_array()) refuse(400, "bad_request", "request: \"lines\" must be an array");
  // Lines are parsed in order, and the first bad entry refuses the whole request. An empty array
  // passes here.
  for (std::size_t i = 0; i < lines->size(); ++i) parsed.request.lines.push_back(lineOf((*lines)[i], i, parsed));
  return parsed;
}

// not_after goes through utcText. days_left is the view's own count, made against the time passed
// to certificateViews.
json certificateJson(const CertificateView& v) {
  json j;
  j["subject"] = v.subject;
  j["common_name"] = v.commonName;
  j["tax_id"] = v.taxId;
  j["serial"] = v.serial;
  j["store"] = v.store;
  j["hardware"] = v.hardware;
  j["not_after"] = utcText(v.notAfter);
  j["days_left"] = v.daysLeft;
  return j;
}

}  // namespace

// The HttpHandler the loop calls: admit on headers, bodyMarker before the body, handle with the
// full request, and refusal for failures the loop finds itself.
class HttpDoor::Handler final : public HttpHandler {
 public:
  Handler(std::shared_ptr<remote::SigningService> service, const HttpDoorOptions& options, std::optional<ApiKeys> keys)
      : service_(std::move(service)), options_(options), keys_(std::move(keys)), workers_(options.workers) {}

  // Returning an answer ends the request before its body is read. The checks run path, then
  // method, then key, then content type, so an unknown path without a key gets 404, not 401.
  // maxBody stays 0 except on the two POST paths.
  std::optional<HttpAnswer> admit(const HttpRequest& r, std::uint64_t& maxBody) override {
    maxBody = 0;
    const bool get = r.method == "GET" || r.method == "HEAD";
    // These two return before the key check, so they need no API key.
    if (r.path == "/v1/openapi.json" || (r.path == "/" && options_.statusPage)) {
      if (!get) return problemAnswer(405, "method_not_allowed", "only GET is answered here");
      return std::nullopt;
    }
    // rfind with position 0 is a prefix test.
    const bool certificates = r.path == "/v1/certificates" || r.path.rfind("/v1/certificates/", 0) == 0;
    const bool signatures = r.path == "/v1/signatures";
    const bool pins = r.path == "/v1/pin-checks";
    if (!certificates && !signatures && !pins) return problemAnswer(404, "not_found", "no such resource");
    if (certificates && !get) return problemAnswer(405, "method_not_allowed", "only GET is answered here");
    if ((signatures || pins) && r.method != "POST")
      return problemAnswer(405, "method_not_allowed", "only POST is answered here");
    if (keys_ && !keyName(r)) return problemAnswer(401, "missing_api_key", "a known API key is needed");
    if (signatures) {
      const std::string* type = r.header("content-type");
      if (type == nullptr || !multipartBoundary(*type))
        return problemAnswer(415, "unsupported_media_type",
                             "the body must be multipart/form-data with a \"document\" and a \"request\" part");
      // For example, a maxDocumentBytes of 10,000,000 gives a limit of 11,048,576 bytes.
      maxBody = options_.maxDocumentBytes + kLargestJson;
    } else if (pins) {
      const std::string* type = r.header("content-type");
      if (type == nullptr || text::asciiLower(*type).rfind("application/json", 0) != 0)
        return problemAnswer(415, "unsupported_media_type", "the body must be application/json");
      maxBody = 64 * 1024;
    }
    return std::nullopt;
  }

  // Only signature bodies get a marker: the multipart delimiter for the boundary. This lets the
  // loop record where it appears, and sign passes those markers to readMultipart.
  std::string bodyMarker(const HttpRequest& r) override {
    const std::string* type = r.header("content-type");
    if (r.path != "/v1/signatures" || type == nullptr) return {};
    const std::optional<std::string> boundary = multipartBoundary(*type);
    return boundary ? multipartDelimiter(*boundary) : std::string();
  }

  // The OpenAPI document is answered on the loop's thread; every other request goes to the
  // workers.
  void handle(HttpRequest request, HttpReply reply) override {
    if (request.path == "/v1/openapi.json") {
      HttpAnswer a;
      a.contentType = "application/json";
      a.body = httpDoorOpenApi();
      return reply(std::move(a));
    }
    // Moved into a shared_ptr so the job owns the request after handle returns.
    auto shared = std::make_shared<HttpRequest>(std::move(request));
    workers_.post([this, shared, reply = std::move(reply)] {
      HttpAnswer a;
      try {
        // A Problem becomes the door's own answer. Any other std::exception is read as a service
        // failure through failureAnswer.
        a = serve(*shared);
      } catch (const Problem& p) {
        a = problemAnswer(p.status, p.cause, p.detail);
      } catch (const std::exception& e) {
        a = failureAnswer(e);
      }
      // Wipes only the in-memory body, after serve is done with it.
      support::wipe(shared->body);  // may hold a password or PIN
      reply(std::move(a));
    });
  }

  // Maps the loop's own statuses to causes; any other, such as 400 or 408, becomes bad_request.
  HttpAnswer refusal(int status, const std::string& message) override {
    const char* cause = status == 403   ? "address_not_allowed"
                        : status == 413 ? "body_too_large"
                        : status == 431 ? "headers_too_large"
                        : status == 501 ? "not_implemented"
                        : status == 503 ? "unavailable"
                        : status == 500 ? "internal"
                                        : "bad_request";
    return problemAnswer(status, cause, message);
  }

 private:
  // X-API-Key wins over Authorization. The scheme is compared case-insensitively on its first
  // seven characters, so "BEARER abc" presents "abc". An empty key gives nullopt.
  std::optional<std::string> keyName(const HttpRequest& r) const {
    std::string presented;
    if (const std::string* key = r.header("x-api-key")) {
      presented = *key;
    } else if (const std::string* authorization = r.header("authorization")) {
      if (text::asciiLower(authorization->substr(0, 7)) == "bearer ") presented = authorization->substr(7);
    }
    if (presented.empty()) return std::nullopt;
    return keys_->find(presented);
  }

  // keyName is looked up again here; admit already refused a request without a known key when keys
  // are set.
  ClientIdentity clientOf(const HttpRequest& r) const {
    ClientIdentity c;
    c.address = r.peerAddress;
    c.port = r.peerPort;
    c.door = kDoor;
    if (keys_) c.keyName = keyName(r).value_or("");
    return c;
  }

  // Relies on admit: by now the path is one of the admitted ones, so anything unmatched is
  // /v1/signatures.
  HttpAnswer serve(const HttpRequest& r) {
    const ClientIdentity client = clientOf(r);
    if (r.path == "/") {
      HttpAnswer a;
      a.contentType = "text/html; charset=utf-8";
      a.body = options_.statusPage();
      return a;
    }
    if (r.path == "/v1/certificates") return listCertificates(client);
    // 17 is the length of "/v1/certificates/", so "/v1/certificates/0A1B" describes "0A1B".
    if (r.path.rfind("/v1/certificates/", 0) == 0) return describeCertificate(r.path.substr(17), client);
    if (r.path == "/v1/pin-checks") return checkPin(r, client);
    return sign(r, client);
  }

  HttpAnswer listCertificates(const ClientIdentity& client) {
    json list = json::array();
    // The listing runs inside the service's run under Operation::List, with the client's identity.
    service_->run(Operation::List, client, [&] {
      for (const CertificateView& v : certificateViews(surveyCertificates(), std::time(nullptr)))
        list.push_back(certificateJson(v));
    });
    return jsonAnswer(json{{"certificates", list}});
  }

  HttpAnswer describeCertificate(const std::string& serial, const ClientIdentity& client) {
    std::optional<json> found;
    service_->run(Operation::Describe, client, [&] {
      for (const CertificateView& v : certificateViews(surveyCertificates(), std::time(nullptr)))
        if (text::asciiUpper(v.serial) == text::asciiUpper(serial)) {
          found = certificateJson(v);
          break;
        }
    });
    // Refused after run returns, so not finding the serial is the door's 404, not a service
    // failure.
    if (!found) refuse(404, "certificate_not_found", "no certificate that can sign has the serial " + serial);
    return jsonAnswer(*found);
  }

  void requireSafeChannel(const HttpRequest& r) const {
    // Plain HTTP is allowed only from a loopback peer.
    if (!r.tls && !isLoopbackAddress(r.peerAddress))
      refuse(403, "tls_required", "passwords and PINs are taken only over TLS");
  }

  HttpAnswer checkPin(const HttpRequest& r, const ClientIdentity& client) {
    // The channel is checked before the body is parsed, since this body always holds a PIN field.
    requireSafeChannel(r);
    json j;
    try {
      j = json::parse(r.body);
    } catch (const json::exception&) {
      refuse(400, "bad_request", "the body is not valid JSON");
    }
    const WipedJson wiped(j);
    if (!j.is_object()) refuse(400, "bad_request", "the body must be a JSON object");
    const std::string serial = stringMember(j, "serial", "body");
    std::string pin = stringMember(j, "pin", "body");
    // serial is required, but an empty pin is encoded and passed on.
    if (serial.empty()) refuse(400, "bad_request", "body: \"serial\" is missing");
    std::string encoded = certificates::CriptografarSenha(pin, true);
    support::wipe(pin);
    const remote::PinCheck check = service_->checkPin(serial, encoded, client);
    support::wipe(encoded);
    json answer{{"accepted", check.accepted}, {"message", check.message}};
    // cause is added only when the token refused the PIN.
    if (!check.accepted) answer["cause"] = check.cause;
    return jsonAnswer(answer);
  }

  HttpAnswer sign(const HttpRequest& r, const ClientIdentity& client) {
    // Dereferenced without a check because admit already refused a request with no usable
    // multipart content type.
    const std::string boundary = *multipartBoundary(*r.header("content-type"));
    const BodyReader read = bodyReader(r);
    std::vector<MultipartPart> parts;
    try {
      // Markers are passed only when the loop marked the body.
      parts = readMultipart(read, r.bodyLength, boundary, r.marked ? &r.markers : nullptr);
    } catch (const std::invalid_argument& e) {
      refuse(400, "bad_request", std::string("the multipart body is not well formed: ") + e.what());
    }
    const MultipartPart* document = nullptr;
    const MultipartPart* requestPart = nullptr;
    for (const MultipartPart& p : parts) {
      // The first part of each name wins, and later duplicates are ignored.
      if (p.name == "document" && document == nullptr) document = &p;
      if (p.name == "request" && requestPart == nullptr) requestPart = &p;
    }
    if (document == nullptr || requestPart == nullptr)
      refuse(400, "bad_request", "the body needs a \"document\" part and a \"request\" part");
    // A document part with no content type, or with octet-stream, is accepted too.
    if (!document->contentType.empty() && document->contentType != "application/pdf" &&
        document->contentType != "application/octet-stream")
      refuse(415, "unsupported_media_type", "the \"document\" part must be application/pdf");
    // Checked before reading, so an oversized request part is never loaded into memory.
    if (requestPart->length > kLargestJson) refuse(413, "body_too_large", "the \"request\" part is too large");
    std::string requestText;
    read(requestPart->offset, static_cast<std::size_t>(requestPart->length), requestText);
    ParsedSignRequest parsed = parseSignRequest(requestText);
    support::wipe(requestText);
    // Known only after the parse, so the request text was already read; it is wiped just above.
    if (parsed.carriesSecrets) requireSafeChannel(r);

    // Every token PIN is checked, in order, before anything is signed. The first rejection refuses
    // the whole request with its cause's status, so wrong_password gives 403.
    for (PinToCheck& pin : parsed.pins) {
      const remote::PinCheck check = service_->checkPin(pin.serial, pin.encodedPin, client);
      support::wipe(pin.encodedPin);
      if (!check.accepted)
        refuse(statusOfCause(check.cause), check.cause,
               check.message.empty() ? "no token certificate has the serial " + pin.serial : check.message);
    }

    // The service calls this with the target path and an observer. It captures r and document by
    // reference, so it is valid only during this sign call.
    parsed.request.writeDocument = [&](const std::string& path, const remote::ByteObserver& observe) {
      // Refused here, within the call, so that the audit trail has it as the DataSnap door's.
      if (document->length > options_.maxDocumentBytes)
        throw EDocumentTooLarge("The document has more than " + std::to_string(options_.maxDocumentBytes) +
                                " bytes, the largest document allowed (MAX_INFLATED_BYTES)");
      copyPart(r, *document, path, observe);
    };
    HttpAnswer a;
    a.contentType = "application/pdf";
    // Keeps the signed file open in the answer, with its size from fstat, for the loop to send.
    service_->sign(parsed.request, client, [&](const std::string& signedFile) {
      a.file = support::FileDescriptor(::open(signedFile.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      if (!a.file || ::fstat(a.file.get(), &st) != 0)
        throw std::runtime_error("the signed document cannot be read: " + support::systemErrorText(errno));
      a.fileSize = static_cast<std::uint64_t>(st.st_size);
    });
    return a;
  }

  std::shared_ptr<remote::SigningService> service_;
  // A reference to HttpDoor's options_, which must outlive the handler and its threads.
  const HttpDoorOptions& options_;
  std::optional<ApiKeys> keys_;
  JobThreads workers_;  // last: its threads end before the rest goes
};

HttpDoorOptions HttpDoorOptions::fromSettings(const Settings& settings, const std::string& spoolFolder) {
  HttpDoorOptions o;
  o.host = settings.httpHost;
  o.port = settings.httpPort;
  o.tlsCertFile = settings.httpTlsCertFile;
  o.tlsKeyFile = settings.httpTlsKeyFile;
  o.apiKeysFile = settings.httpApiKeysFile;
  o.allowedNetworks = settings.allowedNetworks;
  o.maxDocumentBytes = settings.maxInflatedBytes;
  // Keeps the pool between 1 and 16 threads: 0 gives 1, and 40 gives 16.
  o.workers = std::clamp(settings.maxBusyCalls, 1u, 16u);
  o.limits.headerTime = std::chrono::seconds(settings.handshakeTimeoutSeconds);
  o.limits.bodyIdleTime = std::chrono::seconds(settings.readTimeoutSeconds);
  // The answer time reuses the read timeout. Handling a call is capped at one hour.
  o.limits.answerTime = std::chrono::seconds(settings.readTimeoutSeconds);
  o.limits.longestHandling = std::chrono::hours(1);
  o.limits.connections = settings.maxConnections;
  o.limits.connectionsPerAddress = settings.maxConnectionsPerAddress;
  o.limits.spoolFolder = spoolFolder;
  return o;
}

HttpDoor::HttpDoor(std::shared_ptr<remote::SigningService> service, HttpDoorOptions options)
    : options_(std::move(options)) {
  std::optional<ApiKeys> keys;
  // Keys are loaded here, so an unusable key file makes the constructor fail, not start.
  if (!options_.apiKeysFile.empty()) keys = ApiKeys::load(options_.apiKeysFile);
  handler_ = std::make_unique<Handler>(std::move(service), options_, std::move(keys));
}

HttpDoor::~HttpDoor() { stop(); }

void HttpDoor::start() {
  // Does nothing while a loop is running.
  if (loop_) return;
  const bool tlsAsked = !options_.tlsCertFile.empty() || !options_.tlsKeyFile.empty();
  // Setting just one of the two TLS files is refused.
  if (tlsAsked && (options_.tlsCertFile.empty() || options_.tlsKeyFile.empty()))
    throw std::runtime_error("HTTP_TLS_CERT_FILE and HTTP_TLS_KEY_FILE go together: set both or neither");
  // Without TLS, only a loopback host is allowed.
  if (!tlsAsked && !isLoopbackAddress(options_.host))
    throw std::runtime_error("HTTP_ADDRESS " + options_.host +
                             " is not a loopback address: plain HTTP is served only on loopback; set "
                             "HTTP_TLS_CERT_FILE and HTTP_TLS_KEY_FILE");
  std::shared_ptr<TlsContext> tls;
  if (tlsAsked) tls = loadTlsContext(options_.tlsCertFile.string(), options_.tlsKeyFile.string());
  loop_ = std::make_unique<HttpLoop>("HTTP door", "HTTP_ADDRESS", *handler_, options_.limits, options_.allowedNetworks,
                                     std::move(tls));
  try {
    // On failure the loop is dropped, so loop_ stays empty and a later start can try again.
    loop_->start(options_.host, options_.port);
  } catch (...) {
    loop_.reset();
    throw;
  }
  support::logMessage(support::LogPriority::Info, std::string("HTTP door on ") + options_.host + " port " +
                                                      std::to_string(loop_->port()) + (tlsAsked ? " (TLS)" : "") +
                                                      (options_.apiKeysFile.empty() ? "" : ", API keys asked"));
}

// Dropping the loop stops it. The destructor calls this, so the loop ends before the handler.
void HttpDoor::stop() { loop_.reset(); }

// Before start, this is the configured port, which may be 0. After start, it is the port the loop
// actually bound.
std::uint16_t HttpDoor::port() const { return loop_ ? loop_->port() : options_.port; }

void HttpDoor::changeAllowedNetworks(std::vector<NetworkRange> networks) {
  // Does nothing before start; start then uses options_.allowedNetworks.
  if (loop_) loop_->changeAllowedNetworks(std::move(networks));
}

}  // namespace zuzudid::service
