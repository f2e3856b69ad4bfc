/*
 * Performs one libcurl easy transfer per call: a fresh handle, request headers built from the
 * exchange, the answer collected in memory up to maxBytes, and transport problems mapped to
 * HttpFailure kinds. Global curl initialisation happens once per process before the first handle
 * is created. Answers of any status are returned, and judging the status is the caller's job.
 */
#include "pades/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "support/owned_ptr.h"

namespace zuzudid::pades {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  // call_once keeps concurrent first callers from running curl_global_init twice.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Collected {
  std::string body;
  std::size_t limit = 0;
  bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* answer = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  // Returning fewer bytes than were delivered makes curl abort the transfer. With a limit of
  // 1048576, a body already at 1048000 plus a 1000-byte chunk stops here.
  if (answer->body.size() + n > answer->limit) {
    answer->tooLarge = true;
    return 0;
  }
  answer->body.append(data, n);
  return n;
}

}  // namespace

HttpAnswer httpExchange(const HttpExchange& x) {
  initCurlOnce();
  support::OwnedPtr<CURL, curl_easy_cleanup> curl(curl_easy_init());
  if (!curl) throw HttpFailure{HttpFailure::Kind::Unreachable, "the HTTP client cannot start"};
  curl_slist* headers = nullptr;
  // A non-empty content type selects a POST with that type.
  if (!x.contentType.empty()) headers = curl_slist_append(headers, ("Content-Type: " + x.contentType).c_str());
  if (!x.accept.empty()) headers = curl_slist_append(headers, ("Accept: " + x.accept).c_str());
  // The header list is owned from here on and freed when the function returns, after
  // curl_easy_perform.
  support::OwnedPtr<curl_slist, curl_slist_free_all> headerList(headers);
  Collected answer;
  answer.limit = x.maxBytes;
  char error[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, x.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // CURLOPT_NOSIGNAL keeps curl from using signals for timeouts, which matters in threaded
  // programs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (!x.contentType.empty()) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so x.body must stay alive through curl_easy_perform. The
    // explicit size allows binary bodies that contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, x.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(x.body.size()));
  }
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  // The same number of seconds bounds both the connection phase and the whole transfer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(x.timeoutSeconds));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(x.timeoutSeconds));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (!x.user.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, x.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, x.password.c_str());
  }
  const CURLcode rc = curl_easy_perform(c);
  // This is checked before rc, because an aborted write shows up as a curl write error that would
  // otherwise be reported as Unreachable.
  if (answer.tooLarge) throw HttpFailure{HttpFailure::Kind::TooLarge, std::to_string(x.maxBytes)};
  if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpFailure{HttpFailure::Kind::TimedOut, std::to_string(x.timeoutSeconds)};
  if (rc != CURLE_OK) {
    // The error buffer usually has more detail than the generic text for the curl code.
    throw HttpFailure{HttpFailure::Kind::Unreachable, error[0] != '\0' ? error : curl_easy_strerror(rc)};
  }
  HttpAnswer out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(answer.body);
  return out;
}

}  // namespace zuzudid::pades
