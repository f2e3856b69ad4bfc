/*
 * Renders the status page as a single HTML string from a StatusPageFacts snapshot, covering health
 * with its items, the certificates, the recent calls and the counters. The certificate and call
 * tables are written only when their lists are non-empty; otherwise a sentence takes their place.
 * All text taken from the facts goes through htmlEscape. Only fixed markup and the output of the
 * two time formatters, which yield digits and separators, go in unescaped. All times are printed
 * in UTC.
 */
#include "service/status_page.h"

#include <cstdio>

namespace zuzudid::service {
namespace {

// Formats the time as YYYY-MM-DD HH:MM:SS in UTC; a time_t of 0 gives 1970-01-01 00:00:00.
std::string utcMinute(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// Gives the date only, in UTC: 86399 gives 1970-01-01, and 86400 gives 1970-01-02.
std::string day(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

// The style is kept inline so the page needs no outside assets. Its class names (ok, bad, warn,
// expired, wrap) match those that statusPageHtml writes.
constexpr const char* kStyle =
    "body{font-family:system-ui,sans-serif;margin:0 auto;padding:0.8em;max-width:60em;color:#222}"
    "h1{font-size:1.4em}h2{font-size:1.1em;margin-top:1.4em}"
    "table{border-collapse:collapse;width:100%;font-size:0.9em}"
    "th,td{text-align:left;padding:0.3em 0.4em;border-bottom:1px solid #ddd;vertical-align:top}"
    ".wrap{overflow-x:auto}.ok{color:#176c2c}.bad{color:#b00020;font-weight:bold}"
    ".expired td{color:#b00020}.warn{color:#8a5300}code{word-break:break-all}";

}  // namespace

// Each of the five characters that carry meaning in HTML text or attributes becomes an entity, and
// every other character is copied unchanged: a<b & 'c' gives a&lt;b &amp; &#39;c&#39;.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string statusPageHtml(const StatusPageFacts& f) {
  const bool ok = f.health.ok();
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>ZuzuDID status</title><style>";
  h += kStyle;
  h += "</style></head><body>\n<h1>ZuzuDID ";
  h += htmlEscape(f.version);
  h += "</h1>\n<p id=\"health\">Health: <span class=\"";
  // These literals also close the class attribute's opening quote, so the span reads class="ok">ok
  // or class="bad">failing.
  h += ok ? "ok\">ok" : "bad\">failing";
  h += "</span></p>\n<ul>";
  for (const HealthItem& item : f.health.items) {
    h += "<li class=\"";
    h += item.ok ? "ok" : "bad";
    h += "\">" + htmlEscape(item.name) + ": " + (item.ok ? "ok" : "failing");
    if (!item.detail.empty()) h += " (" + htmlEscape(item.detail) + ")";
    h += "</li>";
  }
  for (const std::string& w : f.health.warnings) h += "<li class=\"warn\">" + htmlEscape(w) + "</li>";
  h += "</ul>\n<h2>Certificates</h2>\n";
  for (const std::string& e : f.certificateErrors) h += "<p class=\"bad\">" + htmlEscape(e) + "</p>";
  if (f.certificates.empty()) {
    h += "<p>No certificate can sign.</p>\n";
  } else {
    h += "<div class=\"wrap\"><table id=\"certificates\"><tr><th>Subject</th><th>CNPJ/CPF</th><th>Serial</th>"
         "<th>Store</th><th>Valid to</th><th>Days left</th></tr>\n";
    for (const CertificateView& c : f.certificates) {
      // A certificate whose notAfter equals now already counts as expired, and its row shows
      // "expired" in place of daysLeft.
      const bool expired = c.notAfter <= f.now;
      h += expired ? "<tr class=\"expired\">" : "<tr>";
      h += "<td>" + htmlEscape(c.commonName) + "</td><td>" + htmlEscape(c.taxId) + "</td><td><code>" +
           htmlEscape(c.serial) + "</code></td><td>" + htmlEscape(c.store) + (c.hardware ? " (token)" : "") +
           "</td><td>" + day(c.notAfter) + "</td><td>" + (expired ? "expired" : std::to_string(c.daysLeft)) +
           "</td></tr>\n";
    }
    h += "</table></div>\n";
  }
  h += "<h2>Last calls</h2>\n";
  if (f.recentCalls.empty()) {
    h += "<p>No signature or PIN check since the start.</p>\n";
  } else {
    h += "<div class=\"wrap\"><table id=\"calls\"><tr><th>Time (UTC)</th><th>Call</th><th>Client</th>"
         "<th>Outcome</th><th>Certificates</th></tr>\n";
    for (const remote::AuditRecord& r : f.recentCalls) {
      std::string certificates;
      for (const remote::AuditCertificate& c : r.facts.certificates) {
        if (!certificates.empty()) certificates += ", ";
        // A certificate without a common name is shown by its PFX file when its kind is PFX, and
        // by its serial otherwise.
        certificates += c.commonName.empty() ? (c.kind == "PFX" ? c.pfxFile : c.serial) : c.commonName;
      }
      const bool success = r.outcome == "success";
      std::string client = r.clientAddress;
      if (!r.door.empty()) client += " (" + r.door + ")";
      if (!r.keyName.empty()) client += " key " + r.keyName;
      // A failed call shows its cause, falling back to the outcome when no cause was recorded.
      h += "<tr><td>" + utcMinute(r.time) + "</td><td>" + htmlEscape(r.method) + "</td><td>" + htmlEscape(client) +
           "</td><td class=\"" + (success ? "ok" : "bad") + "\">" +
           htmlEscape(success ? r.outcome : (r.cause.empty() ? r.outcome : r.cause)) + "</td><td>" +
           htmlEscape(certificates) + "</td></tr>\n";
    }
    h += "</table></div>\n";
  }
  h += "<h2>Counters</h2>\n<div class=\"wrap\"><table id=\"counters\">";
  for (const auto& [name, value] : f.counters)
    h += "<tr><td>" + htmlEscape(name) + "</td><td>" + htmlEscape(value) + "</td></tr>";
  h += "</table></div>\n</body></html>\n";
  return h;
}

}  // namespace zuzudid::service
