/*
 * Keeps call figures for the fixed list of methods given at construction, each method addressed by
 * its index in that list. record adds to an outcome's count, a duration bucket, a nanosecond sum
 * and a total, all atomics, so concurrent calls never wait on each other. A method's outcomes form
 * a singly linked list that only grows, pushed at its head by compare-and-swap and freed only by
 * the destructor. Counts by door, method and cause sit in two maps under byDoorMutex_.
 * prometheusText reads it all back into the text format while calls may still be recorded.
 */
#include "remote/call_metrics.h"

#include <cstdio>

namespace zuzudid::remote {

// figures_ gets one Method per name, at the same index as in methods_. Its size comes from
// methods_, which is declared earlier and so is already filled here.
CallMetrics::CallMetrics(std::vector<std::string> methods)
    : methods_(std::move(methods)), figures_(std::make_unique<Method[]>(methods_.size())) {}

// Outcome nodes are never unlinked while the object lives, so walking each list from its head
// frees every node once. No call may still be recording when this runs.
CallMetrics::~CallMetrics() {
  for (std::size_t i = 0; i < methods_.size(); ++i) {
    Outcome* node = figures_[i].outcomes.load(std::memory_order_acquire);
    while (node != nullptr) {
      Outcome* next = node->next;
      delete node;
      node = next;
    }
  }
}

// The returned methods_.size() is the out-of-range index that record, recordByDoor, callsByDoor
// and calls all ignore or answer with 0.
std::size_t CallMetrics::methodIndex(std::string_view method) const {
  for (std::size_t i = 0; i < methods_.size(); ++i)
    if (methods_[i] == method) return i;
  return methods_.size();
}

// The first scan finds an existing outcome without allocating, which is the usual case once a
// method has seen its few outcomes.
CallMetrics::Outcome& CallMetrics::outcome(Method& method, std::string_view name) {
  Outcome* head = method.outcomes.load(std::memory_order_acquire);
  for (Outcome* n = head; n != nullptr; n = n->next)
    if (n->name == name) return *n;
  auto fresh = std::make_unique<Outcome>();
  fresh->name = std::string(name);
  // When the CAS fails, head is reloaded with the current list, so only the nodes pushed since
  // fresh->next are new and need checking. If none has the name, fresh is relinked to the new head
  // and tried again. A spurious failure leaves head equal to fresh->next, so the scan ends at once
  // and the push is retried.
  for (;;) {
    fresh->next = head;
    if (method.outcomes.compare_exchange_weak(head, fresh.get(), std::memory_order_acq_rel, std::memory_order_acquire))
      return *fresh.release();
    // Another call pushed first: it may have pushed this very outcome.
    for (Outcome* n = head; n != fresh->next && n != nullptr; n = n->next)
      if (n->name == name) return *n;
  }
}

void CallMetrics::record(std::size_t method, std::string_view outcomeName, std::chrono::nanoseconds duration) {
  if (method >= methods_.size()) return;
  Method& m = figures_[method];
  outcome(m, outcomeName).count.fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(duration).count();
  // Bucket b is the first bound not below the duration. For example, 0.03 s passes 0.005, 0.01 and
  // 0.025 and stops at 0.05, giving bucket 3; anything over 300 s lands in bucket 14, the +Inf
  // slot.
  std::size_t bucket = 0;
  while (bucket < kBucketSeconds.size() && seconds > kBucketSeconds[bucket]) ++bucket;
  m.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0 to the sum but is still counted in bucket 0 and in the total.
  m.sumNanoseconds.fetch_add(static_cast<std::uint64_t>(duration.count() > 0 ? duration.count() : 0),
                             std::memory_order_relaxed);
  m.count.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The label text is both the map key and the series' label set. Turning an empty door into
// "datasnap" here makes an empty door and an explicit "datasnap" share one count.
std::string byDoorLabels(std::string_view door, const std::string& method, std::string_view cause) {
  return "door=\"" + prometheusLabel(door.empty() ? "datasnap" : door) + "\",method=\"" + prometheusLabel(method) +
         "\",cause=\"" + prometheusLabel(cause) + "\"";
}

}  // namespace

void CallMetrics::recordByDoor(std::string_view door, std::size_t method, std::string_view cause) {
  if (method >= methods_.size()) return;
  const std::string labels = byDoorLabels(door, methods_[method], cause);
  const std::lock_guard lock(byDoorMutex_);
  // The readable name is stored only when a key first appears, so each key of byDoor_ has its
  // entry in byDoorNames_, which the at() in callsByDoor relies on.
  if (++byDoor_[labels] == 1)
    byDoorNames_[labels] =
        std::string(door.empty() ? "datasnap" : door) + " " + methods_[method] + " " + std::string(cause);
}

std::vector<std::pair<std::string, std::uint64_t>> CallMetrics::callsByDoor() const {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  const std::lock_guard lock(byDoorMutex_);
  for (const auto& [labels, count] : byDoor_) counts.emplace_back(byDoorNames_.at(labels), count);
  return counts;
}

std::uint64_t CallMetrics::callsByDoor(std::string_view door, std::size_t method, std::string_view cause) const {
  if (method >= methods_.size()) return 0;
  const std::string labels = byDoorLabels(door, methods_[method], cause);
  const std::lock_guard lock(byDoorMutex_);
  const auto it = byDoor_.find(labels);
  return it == byDoor_.end() ? 0 : it->second;
}

void CallMetrics::addDocumentBytes(std::uint64_t in, std::uint64_t out) {
  documentBytesIn_.fetch_add(in, std::memory_order_relaxed);
  documentBytesOut_.fetch_add(out, std::memory_order_relaxed);
}

// An unknown index and an outcome never recorded both give 0.
std::uint64_t CallMetrics::calls(std::size_t method, std::string_view name) const {
  if (method >= methods_.size()) return 0;
  for (Outcome* n = figures_[method].outcomes.load(std::memory_order_acquire); n != nullptr; n = n->next)
    if (n->name == name) return n->count.load(std::memory_order_relaxed);
  return 0;
}

// Only backslash, double quote and line feed are escaped: a"b becomes a\"b.
std::string prometheusLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

namespace {

// %.9g prints the bucket bounds without trailing zeros, so 0.005 gives "0.005" and 300 gives
// "300".
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return buffer;
}

}  // namespace

std::string CallMetrics::prometheusText() const {
  std::string t;
  t += "# HELP zuzudid_calls_total Remote calls answered, by method and outcome (success or the error class).\n"
       "# TYPE zuzudid_calls_total counter\n";
  for (std::size_t i = 0; i < methods_.size(); ++i) {
    const std::string method = prometheusLabel(methods_[i]);
    // Outcomes print newest first, the order in which the list was pushed.
    for (Outcome* n = figures_[i].outcomes.load(std::memory_order_acquire); n != nullptr; n = n->next)
      t += "zuzudid_calls_total{method=\"" + method + "\",outcome=\"" + prometheusLabel(n->name) + "\"} " +
           std::to_string(n->count.load(std::memory_order_relaxed)) + "\n";
  }
  t += "# HELP zuzudid_calls_by_cause_total Remote calls answered, by door, method and cause (success or why it "
       "failed).\n"
       "# TYPE zuzudid_calls_by_cause_total counter\n";
  {
    const std::lock_guard lock(byDoorMutex_);
    for (const auto& [labels, count] : byDoor_)
      t += "zuzudid_calls_by_cause_total{" + labels + "} " + std::to_string(count) + "\n";
  }
  t += "# HELP zuzudid_call_duration_seconds How long remote calls took, by method.\n"
       "# TYPE zuzudid_call_duration_seconds histogram\n";
  for (std::size_t i = 0; i < methods_.size(); ++i) {
    const Method& m = figures_[i];
    const std::string method = prometheusLabel(methods_[i]);
    // Read the buckets first: the count printed is their sum, so the series agree even while
    // calls finish during the rendering.
    std::uint64_t cumulative = 0;
    // b runs through kBucketSeconds.size() to print the +Inf bucket. Summing the non-cumulative
    // buckets makes le="0.05" count every call of 0.05 s or less.
    for (std::size_t b = 0; b <= kBucketSeconds.size(); ++b) {
      cumulative += m.buckets[b].load(std::memory_order_relaxed);
      const std::string le = b < kBucketSeconds.size() ? number(kBucketSeconds[b]) : "+Inf";
      t += "zuzudid_call_duration_seconds_bucket{method=\"" + method + "\",le=\"" + le + "\"} " +
           std::to_string(cumulative) + "\n";
    }
    t += "zuzudid_call_duration_seconds_sum{method=\"" + method + "\"} " +
         number(static_cast<double>(m.sumNanoseconds.load(std::memory_order_relaxed)) / 1e9) + "\n";
    t += "zuzudid_call_duration_seconds_count{method=\"" + method + "\"} " + std::to_string(cumulative) + "\n";
  }
  t += "# HELP zuzudid_busy_threads Connection threads running a remote call now.\n"
       "# TYPE zuzudid_busy_threads gauge\n"
       "zuzudid_busy_threads " +
       std::to_string(running()) + "\n";
  t += "# HELP zuzudid_document_bytes_total Bytes of documents received to be signed (in) and sent back signed (out).\n"
       "# TYPE zuzudid_document_bytes_total counter\n"
       "zuzudid_document_bytes_total{direction=\"in\"} " +
       std::to_string(documentBytesIn_.load(std::memory_order_relaxed)) +
       "\n"
       "zuzudid_document_bytes_total{direction=\"out\"} " +
       std::to_string(documentBytesOut_.load(std::memory_order_relaxed)) + "\n";
  return t;
}

}  // namespace zuzudid::remote
