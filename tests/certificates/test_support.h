#pragma once
// Helpers shared by the certificate tests: outside commands and hexadecimal text; scratch
// folders and files come from tests/common.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/test_common.h"

namespace zuzudid::certificates::testing {

using testcommon::readFile;
using testcommon::scratchFolder;
using testcommon::writeFile;

// Runs a shell command; returns its standard output. A non-zero exit fails the test.
inline std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << "command failed: " << command;
  return output;
}

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace zuzudid::certificates::testing
