/*
 * Implements the test helpers. ScratchFolder makes a fresh folder named after the running Google
 * Test case and the process id. Plain functions write, read and test for whole files, and the
 * write and read helpers throw when a file cannot be opened. ScopedCurrentFolder switches the
 * working directory and switches it back when the scope ends.
 */
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zuzudid::test {

ScratchFolder::ScratchFolder(const std::string& suffix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // current_test_info is null outside a running test, and the name then falls back to "scratch".
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
  // Parameterized test names contain '/'. Replacing it keeps the name a single path component.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // The pid keeps two processes running the same test apart, e.g. "TemporaryNames.X-cwd-4242/".
  // The trailing "/" is what lets operator/ join paths by plain concatenation.
  path_ = std::string(ZUZUDID_TEST_WORK) + "/support/" + name + suffix + "-" + std::to_string(::getpid()) + "/";
  // Clears anything left by an earlier run that had the same name and pid, so each test starts
  // empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps the destructor from throwing, and a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& text) {
  // trunc replaces any earlier content. Binary mode writes the bytes exactly, so "\r\n" in the
  // text stays as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << text;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // Streaming the whole rdbuf copies the entire file in one step.
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns an unreadable path into false instead of an exception.
  return std::filesystem::exists(path, ec);
}

// The old folder is captured in the initializer list, before the body changes it.
ScopedCurrentFolder::ScopedCurrentFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
  std::error_code ec;
  // Restoring uses the error_code overload, so a folder that has vanished fails silently rather
  // than throwing from a destructor.
  std::filesystem::current_path(previous_, ec);
}

}  // namespace zuzudid::test
