#include "remote/password_attempts.h"

#include <algorithm>
#include <utility>

namespace zuzudid::remote {

namespace {

std::string minutesText(std::chrono::seconds d) {
  const auto minutes = (d.count() + 59) / 60;
  return std::to_string(minutes) + (minutes == 1 ? " minuto" : " minutos");
}

// Records past this number are pruned of those that hold nothing any more.
constexpr std::size_t kPruneAbove = 1024;

long long minutesOf(std::chrono::seconds d) { return std::chrono::duration_cast<std::chrono::minutes>(d).count(); }

}  // namespace

std::string passwordAttemptsRefusal(std::chrono::seconds left) {
  return "Muitas senhas erradas de PFX ou PIN foram enviadas deste computador. Novas tentativas serão aceitas em " +
         minutesText(left) + ".";
}

PasswordAttempts::PasswordAttempts(PasswordAttemptLimits limits, Clock clock, Log log)
    : limits_(limits), clock_(std::move(clock)), log_(std::move(log)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!log_) log_ = [](support::LogPriority priority, const std::string& line) { support::logMessage(priority, line); };
  limits_.maxFailures = std::max(limits_.maxFailures, 1u);
  limits_.targetCeiling = std::max(limits_.targetCeiling, 1u);
}

// ------------------------------------------------------------------------------- one attempt

PasswordAttempts::Attempt::Attempt(PasswordAttempts* owner, std::string key, std::string target,
                                   std::optional<std::string> refusal)
    : owner_(owner), key_(std::move(key)), target_(std::move(target)), refusal_(std::move(refusal)) {}

PasswordAttempts::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      key_(std::move(other.key_)),
      target_(std::move(other.target_)),
      refusal_(std::move(other.refusal_)) {}

PasswordAttempts::Attempt::~Attempt() {
  if (owner_ != nullptr) owner_->end(key_, target_, End::Released);
}

void PasswordAttempts::Attempt::right() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->end(key_, target_, End::Right);
}

void PasswordAttempts::Attempt::wrong() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->end(key_, target_, End::Wrong);
}

// ------------------------------------------------------------------------------- the counter

void PasswordAttempts::dropOld(TimePoint now) {
  // A record ends when nothing is in flight, its failures have left the window and a window
  // has passed since its last lockout ended: the address starts again from the first delay.
  const auto expire = [&](std::deque<TimePoint>& failures) {
    while (!failures.empty() && now - failures.front() >= limits_.window) failures.pop_front();
  };
  for (auto it = records_.begin(); it != records_.end();) {
    Record& r = it->second;
    expire(r.failures);
    if (r.inFlight == 0 && r.failures.empty() && now >= r.lockedUntil + limits_.window)
      it = records_.erase(it);
    else
      ++it;
  }
  for (auto it = targets_.begin(); it != targets_.end();) {
    TargetRecord& t = it->second;
    expire(t.failures);
    if (t.inFlight == 0 && t.failures.empty() && (!t.lastReport || now >= *t.lastReport + limits_.window))
      it = targets_.erase(it);
    else
      ++it;
  }
}

std::optional<std::string> PasswordAttempts::ceilingRefusal(const std::string& target, TargetRecord& t, TimePoint now,
                                                            std::string& logLine) {
  while (!t.failures.empty() && now - t.failures.front() >= limits_.window) t.failures.pop_front();
  if (t.failures.size() < limits_.targetCeiling) return std::nullopt;
  if (!t.lastReport || now >= *t.lastReport + limits_.window) {
    t.lastReport = now;
    logLine = target + ": " + std::to_string(t.failures.size()) + " wrong passwords or PINs within " +
              std::to_string(minutesOf(limits_.window)) +
              " min from all addresses; every address is refused for it until they leave that time";
  }
  // Room again when the oldest of the last targetCeiling failures leaves the window.
  const TimePoint freed = t.failures[t.failures.size() - limits_.targetCeiling] + limits_.window;
  return passwordAttemptsRefusal(std::chrono::ceil<std::chrono::seconds>(freed - now));
}

PasswordAttempts::Attempt PasswordAttempts::reserve(const std::string& address, const std::string& target) {
  std::string key = address + "\n" + target;
  std::string logLine;
  std::optional<std::string> refusal;
  {
    std::unique_lock lock(mutex_);
    const auto giveUpAt = std::chrono::steady_clock::now() + limits_.longestWait;
    for (;;) {
      const TimePoint now = clock_();
      if (records_.size() > kPruneAbove || targets_.size() > kPruneAbove) dropOld(now);
      Record& r = records_[key];
      r.address = address;
      TargetRecord& t = targets_[target];
      while (!r.failures.empty() && now - r.failures.front() >= limits_.window) r.failures.pop_front();
      if (now < r.lockedUntil) {
        refusal = passwordAttemptsRefusal(std::chrono::ceil<std::chrono::seconds>(r.lockedUntil - now));
        break;
      }
      if ((refusal = ceilingRefusal(target, t, now, logLine))) break;
      // Tries in flight may all turn out wrong: together with the failures they stay within
      // both limits. Right after a lockout the failures are still in the window: one try at a
      // time, as the next wrong one locks again.
      const std::size_t room = r.failures.size() >= limits_.maxFailures ? 1 : limits_.maxFailures - r.failures.size();
      if (r.inFlight < room && t.failures.size() + t.inFlight < limits_.targetCeiling) {
        ++r.inFlight;
        ++t.inFlight;
        return Attempt(this, std::move(key), target, std::nullopt);
      }
      if (ended_.wait_until(lock, giveUpAt) == std::cv_status::timeout) {
        refusal = passwordAttemptsRefusal(limits_.firstDelay);
        break;
      }
    }
  }
  if (!logLine.empty()) log_(support::LogPriority::Error, logLine);
  return Attempt(nullptr, std::move(key), target, std::move(refusal));
}

void PasswordAttempts::end(const std::string& key, const std::string& target, End how) {
  const TimePoint now = clock_();
  std::string lockoutLine;
  std::string ceilingLine;
  {
    const std::lock_guard lock(mutex_);
    // Both records hold this try in flight: neither can have been dropped.
    const auto record = records_.find(key);
    const auto targetRecord = targets_.find(target);
    if (record == records_.end() || targetRecord == targets_.end()) return;
    Record& r = record->second;
    TargetRecord& t = targetRecord->second;
    if (r.inFlight > 0) --r.inFlight;
    if (t.inFlight > 0) --t.inFlight;
    if (how == End::Right) {
      // The one who knows the password is no guesser: the count for this address starts over.
      // The target's count from all addresses stays: it is no one person's.
      r.failures.clear();
      r.lockouts = 0;
      r.lockedUntil = {};
    } else if (how == End::Wrong) {
      t.failures.push_back(now);
      while (t.failures.size() > limits_.targetCeiling) t.failures.pop_front();
      (void)ceilingRefusal(target, t, now, ceilingLine);

      while (!r.failures.empty() && now - r.failures.front() >= limits_.window) r.failures.pop_front();
      // Quiet for a window after the last lockout: the delays start over.
      if (r.failures.empty() && r.lockouts > 0 && now >= r.lockedUntil + limits_.window) r.lockouts = 0;
      r.failures.push_back(now);
      // A cap on what one record keeps: only the last maxFailures count.
      while (r.failures.size() > limits_.maxFailures) r.failures.pop_front();
      if (r.failures.size() >= limits_.maxFailures && now >= r.lockedUntil) {
        // The failures stay in the window: after the lockout, the next wrong one locks again
        // at once, for twice as long.
        const unsigned shift = std::min(r.lockouts, 20u);
        const auto delay = std::min<std::chrono::seconds>(limits_.firstDelay * (1ll << shift), limits_.longestDelay);
        r.lockedUntil = now + delay;
        ++r.lockouts;
        lockoutLine = r.address + ": " + std::to_string(r.failures.size()) + " wrong passwords or PINs for " + target +
                      " within " + std::to_string(minutesOf(limits_.window)) +
                      " min; passwords and PINs for it from this address refused for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) + " s";
      }
    }
    if (r.inFlight == 0 && r.failures.empty() && r.lockouts == 0) records_.erase(record);
    if (t.inFlight == 0 && t.failures.empty() && !t.lastReport) targets_.erase(targetRecord);
  }
  ended_.notify_all();
  if (!lockoutLine.empty()) log_(support::LogPriority::Warning, lockoutLine);
  if (!ceilingLine.empty()) log_(support::LogPriority::Error, ceilingLine);
}

}  // namespace zuzudid::remote
