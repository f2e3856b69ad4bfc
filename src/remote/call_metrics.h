#pragma once
// Counters of the remote calls, for the /metrics page: calls by method and outcome, a duration
// histogram per method, the calls running now and the document bytes that came in and went
// out. Recording takes no lock: every figure is an atomic, and the list of outcomes of a
// method grows by a lock-free push (outcomes are a few error class names).
//
//   CallMetrics metrics({"AssinarPDF", "ValidarSenhaCertificado"});
//   { CallMetrics::Running running(metrics);  ...the call...  }
//   metrics.record(0, "success", elapsed);
//   std::string text = metrics.prometheusText();
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::remote {

class CallMetrics {
 public:
  // Upper bounds of the duration buckets, in seconds (the last bucket, +Inf, is implied).
  static constexpr std::array<double, 14> kBucketSeconds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                            1,     2.5,  5,     10,   30,  60,   300};

  explicit CallMetrics(std::vector<std::string> methods);
  ~CallMetrics();
  CallMetrics(const CallMetrics&) = delete;
  CallMetrics& operator=(const CallMetrics&) = delete;

  // The index of a method given at construction; methods().size() for an unknown one.
  std::size_t methodIndex(std::string_view method) const;
  const std::vector<std::string>& methods() const { return methods_; }

  // One finished call of method (an index from methodIndex) with its outcome ("success", or the
  // error class name) and how long it took. An unknown index is ignored.
  void record(std::size_t method, std::string_view outcome, std::chrono::nanoseconds duration);
  // The same call counted by the door it came through and its cause ("success", or why it
  // failed: "wrong_password", ...). An empty door counts as "datasnap".
  void recordByDoor(std::string_view door, std::size_t method, std::string_view cause);
  std::uint64_t callsByDoor(std::string_view door, std::size_t method, std::string_view cause) const;
  // Every count by door, method and cause, as "door method cause" and the count.
  std::vector<std::pair<std::string, std::uint64_t>> callsByDoor() const;
  // Bytes of documents received (unpacked) and sent back (signed).
  void addDocumentBytes(std::uint64_t in, std::uint64_t out);

  // Counts a call as running while it lives.
  class Running {
   public:
    explicit Running(CallMetrics* metrics) : metrics_(metrics) {
      if (metrics_) metrics_->running_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Running() {
      if (metrics_) metrics_->running_.fetch_sub(1, std::memory_order_relaxed);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    CallMetrics* metrics_;
  };

  std::int64_t running() const { return running_.load(std::memory_order_relaxed); }
  // Calls of method with outcome so far (0 for an outcome never seen).
  std::uint64_t calls(std::size_t method, std::string_view outcome) const;

  // The series of these figures in the Prometheus text format (0.0.4): zuzudid_calls_total,
  // zuzudid_call_duration_seconds, zuzudid_busy_threads, zuzudid_document_bytes_total.
  std::string prometheusText() const;

 private:
  struct Outcome {
    std::string name;
    std::atomic<std::uint64_t> count{0};
    Outcome* next = nullptr;  // set before the node is published, never changed afterwards
  };
  struct Method {
    std::atomic<Outcome*> outcomes{nullptr};
    std::array<std::atomic<std::uint64_t>, kBucketSeconds.size() + 1> buckets{};  // not cumulative
    std::atomic<std::uint64_t> sumNanoseconds{0};
    std::atomic<std::uint64_t> count{0};
  };
  Outcome& outcome(Method& method, std::string_view name);

  std::vector<std::string> methods_;
  mutable std::mutex byDoorMutex_;
  std::map<std::string, std::uint64_t> byDoor_;     // by the series' label text
  std::map<std::string, std::string> byDoorNames_;  // label text: "door method cause"
  std::unique_ptr<Method[]> figures_;
  std::atomic<std::int64_t> running_{0};
  std::atomic<std::uint64_t> documentBytesIn_{0};
  std::atomic<std::uint64_t> documentBytesOut_{0};
};

// A label value of the Prometheus text format: "\" and "\"" escaped, line breaks as "\n".
std::string prometheusLabel(std::string_view value);

}  // namespace zuzudid::remote
