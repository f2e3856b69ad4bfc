#pragma once
// A fresh scratch folder per test under the build tree's test-work folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace zuzudid::testing {

inline std::filesystem::path scratchFolder(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (auto& c : name)
    if (c == '/') c = '_';
  const auto folder = std::filesystem::path(ZUZUDID_TEST_WORK) / "shared" /
                      (tag + "-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

} // namespace zuzudid::testing
