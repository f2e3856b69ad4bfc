#pragma once
// Log lines about one kind of event per key (a peer's address), at most one line per key per
// interval: the first event is reported at once, the ones after it are counted and reported
// together once the interval has passed. A peer that is refused thousands of times a second
// fills the log with one line a minute.
//
//   LogThrottle refusals(std::chrono::minutes(1));
//   if (auto n = refusals.note(address, now)) log(line + (*n > 1 ? count text : ""));
//   for (auto& [address, n] : refusals.due(now)) log(line with n);   // now and then
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zuzudid::datasnap {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // maxKeys bounds the memory: past it, keys that are quiet are forgotten first, and then the
  // events of new keys are counted under the key "other addresses".
  explicit LogThrottle(std::chrono::milliseconds interval, std::size_t maxKeys = 4096)
      : interval_(interval), maxKeys_(maxKeys) {}

  // One event of key at now. Returns the number of events to report in a line now (this one
  // and those held back since the key's last line), or nullopt when the line is held back.
  std::optional<std::uint64_t> note(const std::string& key, Clock::time_point now);

  // Counts held back for longer than the interval, to report now; they are cleared.
  std::vector<std::pair<std::string, std::uint64_t>> due(Clock::time_point now);

  // True when some count is held back (due() will have something to say one day).
  bool pending() const { return held_ > 0; }

  static constexpr const char* kOtherKeys = "other addresses";

 private:
  struct Entry {
    Clock::time_point lastLine;
    std::uint64_t held = 0;
  };
  void forgetQuiet(Clock::time_point now);

  std::chrono::milliseconds interval_;
  std::size_t maxKeys_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t held_ = 0;  // entries with held > 0
};

}  // namespace zuzudid::datasnap
