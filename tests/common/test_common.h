#pragma once
// Helpers every test folder shares: scratch folders, whole files, lines and digests of a text,
// the message an action throws.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace zuzudid::testcommon {

// A fresh, empty folder for the running test:
// <test-work>/<test program>/<Suite.Test>[.<name>].<pid> (<Suite> alone in SetUpTestSuite). It
// stays after the test, so that what a failed test left can be looked at.
std::filesystem::path scratchFolder(const std::string& name = "");

// A scratch folder (as scratchFolder) that is removed when the object goes.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name = "");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder with a trailing "/".
  const std::string& path() const { return path_; }
  // path() + relative.
  std::string operator/(const std::string& relative) const { return path_ + relative; }

 private:
  std::string path_;
};

// Changes the current folder for one scope.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder);
  ~ScopedCurrentFolder();
  ScopedCurrentFolder(const ScopedCurrentFolder&) = delete;
  ScopedCurrentFolder& operator=(const ScopedCurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

// Sets the process's time zone (TZ) for one scope and puts the previous one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string previous_;
};

// Whole files; both throw std::runtime_error naming the file when it cannot be read or written.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, std::string_view bytes);
bool fileExists(const std::filesystem::path& path);

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);
// How many times what stands in text, not overlapping.
std::size_t countOf(const std::string& text, const std::string& what);
// SHA-256 of bytes in lower-case hex, as sha256sum prints it.
std::string sha256Hex(std::string_view bytes);

// Waits (up to timeout) until pred holds, looking every 10 ms; false when it never does.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The message of the E that action throws: "no exception" when it throws nothing,
// "other exception: <what>" when it throws another std::exception.
template <class E = std::exception>
std::string thrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    if constexpr (std::is_same_v<E, std::exception>)
      return e.what();
    else if (dynamic_cast<const E*>(&e) != nullptr)
      return e.what();
    return std::string("other exception: ") + e.what();
  }
  return "no exception";
}

}  // namespace zuzudid::testcommon
