/*
 * Both public calls fill a Sink and pass it to transfer, which sets up one curl handle, runs it
 * and turns any failure into HttpsError. The write callback sends the body either into a string
 * capped at 64 KiB or into an open FILE. curl_global_init runs once per process, guarded by
 * call_once.
 */
#include "shared/https_client.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace zuzudid::shared {

namespace {

constexpr std::size_t kLargestText = 64 * 1024;

struct Sink {
  std::string* text = nullptr;
  std::FILE* file = nullptr;
  bool tooLarge = false;
};

std::size_t write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->text) {
    // Returning 0 makes curl abort with a write error, and transfer then reports the size through
    // tooLarge.
    if (sink->text->size() + n > kLargestText) {
      sink->tooLarge = true;
      return 0;
    }
    sink->text->append(data, n);
    return n;
  }
  // A short fwrite likewise aborts the transfer.
  return std::fwrite(data, 1, n, sink->file);
}

void transfer(const std::string& url, const HttpsOptions& o, Sink& sink) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw HttpsError("HTTPS: não foi possível iniciar o cliente");
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.caFile.c_str());
  // HTTP statuses of 400 and above become errors instead of a body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals, which matters for timeouts in threaded programs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.stallSeconds);
  if (o.proxyPort > 0) {
    curl_easy_setopt(c, CURLOPT_PROXY, o.proxyHost.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPORT, static_cast<long>(o.proxyPort));
    if (!o.proxyUser.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, o.proxyUser.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, o.proxyPassword.c_str());
    }
  } else {
    // An empty proxy string disables the proxy environment variables as well.
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // no proxy from the environment either
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  // Checked before rc, so an oversized answer gets its own message rather than curl's write error.
  if (sink.tooLarge) throw HttpsError("HTTPS: resposta grande demais de " + url);
  if (rc != CURLE_OK)
    throw HttpsError("HTTPS: falha ao obter " + url + ": " + (error[0] ? std::string(error) : curl_easy_strerror(rc)));
}

}  // namespace

std::string httpsGetText(const std::string& url, const HttpsOptions& options) {
  std::string body;
  Sink sink;
  sink.text = &body;
  transfer(url, options, sink);
  return body;
}

void httpsDownload(const std::string& url, const std::filesystem::path& file, const HttpsOptions& options) {
  // The file is created before the transfer starts.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(file.c_str(), "wb"), std::fclose);
  if (!out) throw HttpsError("HTTPS: não foi possível criar " + file.string());
  Sink sink;
  sink.file = out.get();
  transfer(url, options, sink);
  // The flush surfaces write errors still held in the stdio buffer.
  if (std::fflush(out.get()) != 0) throw HttpsError("HTTPS: não foi possível gravar " + file.string());
}

}  // namespace zuzudid::shared
