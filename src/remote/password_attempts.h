#pragma once
// Wrong PFX passwords and PINs, counted per client address, so that no client can guess them:
// after maxFailures wrong ones within the window, that address may try no password or PIN for
// a delay that doubles with every lockout in a row (firstDelay, 2x, 4x, ... at most
// longestDelay). A lockout is logged once, naming the address. The count is the server's own:
// a refused attempt never reaches a PFX file or a token, so no token's retry counter is spent.
//
//   PasswordAttempts attempts;                    // shared by every connection
//   if (auto refusal = attempts.refusal(address)) // before a password is tried
//     ... refuse with *refusal ...
//   attempts.failed(address);                     // the password or PIN was wrong
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zuzudid::remote {

struct PasswordAttemptLimits {
  unsigned maxFailures = 5;
  std::chrono::seconds window{std::chrono::minutes(10)};
  std::chrono::seconds firstDelay{std::chrono::minutes(1)};
  std::chrono::seconds longestDelay{std::chrono::hours(1)};
};

class PasswordAttempts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Log = std::function<void(const std::string&)>;

  // clock: the time (steady_clock::now when empty); log: where the lockout line goes (the
  // process log, as a warning, when empty).
  explicit PasswordAttempts(PasswordAttemptLimits limits = {}, Clock clock = {}, Log log = {});

  // The message that refuses a password or PIN from address now, or nullopt when one may be
  // tried.
  std::optional<std::string> refusal(const std::string& address);
  // A wrong password or PIN from address.
  void failed(const std::string& address);

 private:
  struct Record {
    std::deque<std::chrono::steady_clock::time_point> failures;  // within the window
    std::chrono::steady_clock::time_point lockedUntil{};
    unsigned lockouts = 0;  // in a row: the next delay is firstDelay * 2^lockouts
  };
  void forgetOld(std::chrono::steady_clock::time_point now);

  PasswordAttemptLimits limits_;
  Clock clock_;
  Log log_;
  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
};

// The message of a refused attempt, with the time left rounded up to whole minutes.
std::string passwordAttemptsRefusal(std::chrono::seconds left);

}  // namespace zuzudid::remote
