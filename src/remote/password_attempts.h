#pragma once
// Wrong PFX passwords and PINs, counted per client address and target (the PFX file or the
// certificate a PIN opens), so that no client can guess them and one person's typos lock out
// only what that person typed for: after maxFailures wrong ones within the window, that
// address may try no password or PIN for that target for a delay that doubles with every
// lockout in a row (firstDelay, 2x, 4x, ... at most longestDelay). Across all addresses, a
// target with targetCeiling wrong ones within the window takes no more tries until they leave
// the window (an attack from many addresses; logged as an error once a window).
//
// Every try is reserved before the password reaches the file or token: reservations in flight
// count as wrong ones until they end, so calls made at once never try more than the limit.
// A call that finds no room waits (at most longestWait) for the tries in flight to end.
//
//   PasswordAttempts attempts;                      // shared by every connection
//   auto attempt = attempts.reserve(address, "PFX file /srv/pfx/a.pfx");
//   if (attempt.refusal()) ... refuse with *attempt.refusal() ...
//   ... try the password ...
//   attempt.right();  or  attempt.wrong();          // neither: the try did not happen (released)
//
// A lockout is logged once, naming the address and the target. The count is the server's own:
// a refused attempt never reaches a PFX file or a token, so no token's retry counter is spent.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "support/log.h"

namespace zuzudid::remote {

struct PasswordAttemptLimits {
  unsigned maxFailures = 5;
  std::chrono::seconds window{std::chrono::minutes(10)};
  std::chrono::seconds firstDelay{std::chrono::minutes(1)};
  std::chrono::seconds longestDelay{std::chrono::hours(1)};
  unsigned targetCeiling = 20;                   // wrong ones for one target from all addresses
  std::chrono::milliseconds longestWait{30000};  // for tries in flight to end
};

class PasswordAttempts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Log = std::function<void(support::LogPriority, const std::string&)>;

  // clock: the time (steady_clock::now when empty); log: where lockout lines go (the process
  // log when empty).
  explicit PasswordAttempts(PasswordAttemptLimits limits = {}, Clock clock = {}, Log log = {});
  PasswordAttempts(const PasswordAttempts&) = delete;
  PasswordAttempts& operator=(const PasswordAttempts&) = delete;

  // One reserved try. Ends as right(), wrong(), or, when it is destroyed without either,
  // released without counting (the password never got to be tried).
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // The message that refuses the try; nullopt when it is reserved.
    const std::optional<std::string>& refusal() const { return refusal_; }
    void right();
    void wrong();

   private:
    friend class PasswordAttempts;
    Attempt(PasswordAttempts* owner, std::string key, std::string target, std::optional<std::string> refusal);
    PasswordAttempts* owner_;
    std::string key_;
    std::string target_;
    std::optional<std::string> refusal_;
  };

  // Reserves a try of a password or PIN for target (a readable name: it goes into the log)
  // from address, waiting for tries in flight when they fill the room left.
  Attempt reserve(const std::string& address, const std::string& target);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum class End { Right, Wrong, Released };
  struct Record {  // one address and target
    std::string address;
    std::deque<TimePoint> failures;  // within the window
    TimePoint lockedUntil{};
    unsigned lockouts = 0;  // in a row: the next delay is firstDelay * 2^lockouts
    unsigned inFlight = 0;
  };
  struct TargetRecord {  // one target, all addresses
    std::deque<TimePoint> failures;
    unsigned inFlight = 0;
    std::optional<TimePoint> lastReport;
  };
  void end(const std::string& key, const std::string& target, End how);
  void dropOld(TimePoint now);
  std::optional<std::string> ceilingRefusal(const std::string& target, TargetRecord& t, TimePoint now,
                                            std::string& logLine);

  PasswordAttemptLimits limits_;
  Clock clock_;
  Log log_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::unordered_map<std::string, Record> records_;  // by address "\n" target
  std::unordered_map<std::string, TargetRecord> targets_;
};

// One client's way to the counter, handed down to where its passwords are tried.
struct ClientAttempts {
  PasswordAttempts& attempts;
  std::string address;
  PasswordAttempts::Attempt reserve(const std::string& target) const { return attempts.reserve(address, target); }
};

// The message of a refused attempt, with the time left rounded up to whole minutes.
std::string passwordAttemptsRefusal(std::chrono::seconds left);

}  // namespace zuzudid::remote
