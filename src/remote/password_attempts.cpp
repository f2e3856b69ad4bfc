#include "remote/password_attempts.h"

#include <algorithm>

#include "support/log.h"

namespace zuzudid::remote {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

std::string minutesText(std::chrono::seconds d) {
  const auto minutes = (d.count() + 59) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minuto" : " minutos");
}

// Records past this number are pruned of those that hold nothing any more.
constexpr std::size_t kPruneAbove = 1024;

}  // namespace

std::string passwordAttemptsRefusal(std::chrono::seconds left) {
  return "Muitas senhas erradas de PFX ou PIN foram enviadas deste computador. Novas tentativas serão aceitas em " +
         minutesText(left) + ".";
}

PasswordAttempts::PasswordAttempts(PasswordAttemptLimits limits, Clock clock, Log log)
    : limits_(limits), clock_(std::move(clock)), log_(std::move(log)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!log_) log_ = [](const std::string& line) { support::logMessage(support::LogPriority::Warning, line); };
  if (limits_.maxFailures == 0) limits_.maxFailures = 1;
}

std::optional<std::string> PasswordAttempts::refusal(const std::string& address) {
  const TimePoint now = clock_();
  std::lock_guard lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end() || now >= it->second.lockedUntil) return std::nullopt;
  return passwordAttemptsRefusal(std::chrono::ceil<std::chrono::seconds>(it->second.lockedUntil - now));
}

void PasswordAttempts::forgetOld(TimePoint now) {
  // A record ends when its failures have left the window and a window has passed since its
  // last lockout ended: the address starts again from the first delay.
  for (auto it = records_.begin(); it != records_.end();) {
    Record& r = it->second;
    while (!r.failures.empty() && now - r.failures.front() >= limits_.window) r.failures.pop_front();
    if (r.failures.empty() && now >= r.lockedUntil + limits_.window) {
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
}

void PasswordAttempts::failed(const std::string& address) {
  const TimePoint now = clock_();
  std::string line;
  {
    std::lock_guard lock(mutex_);
    if (records_.size() > kPruneAbove) forgetOld(now);
    Record& r = records_[address];
    while (!r.failures.empty() && now - r.failures.front() >= limits_.window) r.failures.pop_front();
    // Quiet for a window after the last lockout: the delays start over.
    if (r.failures.empty() && r.lockouts > 0 && now >= r.lockedUntil + limits_.window) r.lockouts = 0;
    r.failures.push_back(now);
    // A cap on what one record keeps: only the last maxFailures count.
    while (r.failures.size() > limits_.maxFailures) r.failures.pop_front();
    if (r.failures.size() < limits_.maxFailures || now < r.lockedUntil) return;
    // The failures stay in the window: after the lockout, the next wrong one locks again at
    // once, for twice as long.
    const unsigned shift = std::min(r.lockouts, 20u);
    const auto delay = std::min<std::chrono::seconds>(limits_.firstDelay * (1ll << shift), limits_.longestDelay);
    r.lockedUntil = now + delay;
    ++r.lockouts;
    line = address + ": " + std::to_string(r.failures.size()) + " wrong PFX passwords or PINs within " +
           std::to_string(std::chrono::duration_cast<std::chrono::minutes>(limits_.window).count()) +
           " min; passwords and PINs from this address refused for " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s";
  }
  log_(line);
}

}  // namespace zuzudid::remote
