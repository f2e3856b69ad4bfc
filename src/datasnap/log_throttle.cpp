/*
 * Keeps one map entry per key with its last line time and held-back count. held_ counts the
 * entries holding something, so due() returns early when nothing is held.
 */
#include "datasnap/log_throttle.h"

namespace zuzudid::datasnap {

void LogThrottle::forgetQuiet(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.held == 0 && now - it->second.lastLine >= interval_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<std::uint64_t> LogThrottle::note(const std::string& key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= maxKeys_) forgetQuiet(now);
    // When the map is still full after quiet keys are forgotten, the event is counted under
    // kOtherKeys. The key check stops the recursion, so that key can be added even past maxKeys.
    if (entries_.size() >= maxKeys_ && key != kOtherKeys) return note(kOtherKeys, now);
    entries_.emplace(key, Entry{now, 0});
    return 1;
  }
  Entry& e = it->second;
  if (now - e.lastLine >= interval_) {
    // Example: three events were held since the key's last line, so this one reports n = 4 and
    // starts a new interval.
    std::uint64_t n = e.held + 1;
    if (e.held > 0) --held_;
    e.held = 0;
    e.lastLine = now;
    return n;
  }
  if (e.held++ == 0) ++held_;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::uint64_t>> LogThrottle::due(Clock::time_point now) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  if (held_ == 0) return out;
  for (auto& [key, e] : entries_) {
    // Only counts whose key's last line is at least an interval old are reported; the rest wait
    // for a later due().
    if (e.held == 0 || now - e.lastLine < interval_) continue;
    out.emplace_back(key, e.held);
    e.held = 0;
    e.lastLine = now;
    --held_;
  }
  return out;
}

}  // namespace zuzudid::datasnap
