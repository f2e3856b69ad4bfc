/*
 * Implements the helpers shared by the test programs. ScopedTimeZone and ScopedCurrentFolder
 * change process-wide state in their constructors and restore it in their destructors. Scratch
 * folders are made fresh under ZUZUDID_TEST_WORK, named after the running test or suite and the
 * process id. The rest reads and writes whole files, splits and counts text, and hashes bytes with
 * OpenSSL's SHA-256.
 */
#include "common/test_common.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zuzudid::testcommon {

namespace fs = std::filesystem;

// had_ records whether TZ was set at all, so the destructor can unset it instead of leaving it set
// to an empty value.
ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    previous_ = old;
  }
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (had_)
    ::setenv("TZ", previous_.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The process id in the name keeps parallel runs of the same test apart. Anything left from an
// earlier run with that name is removed first.
fs::path scratchFolder(const std::string& name) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  std::string test = info != nullptr    ? std::string(info->test_suite_name()) + "." + info->name()
                     : suite != nullptr ? suite->name()  // SetUpTestSuite
                                        : "global";
  if (!name.empty()) test += "." + name;
  // Parameterised test names contain '/', which would otherwise create subfolders.
  for (char& c : test)
    if (c == '/') c = '_';  // parameterised tests
  const fs::path folder =
      fs::path(ZUZUDID_TEST_WORK) / program_invocation_short_name / (test + "." + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

ScratchFolder::ScratchFolder(const std::string& name) : path_(scratchFolder(name).string() + "/") {}

// The error_code overloads keep these destructors from throwing.
ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// previous_ is captured in the initializer, before the change.
ScopedCurrentFolder::ScopedCurrentFolder(const fs::path& folder) : previous_(fs::current_path()) {
  fs::current_path(folder);
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
  std::error_code ec;
  fs::current_path(previous_, ec);
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  // Only a real read error throws; an empty file yields "".
  if (in.bad()) throw std::runtime_error("cannot read " + file.string());
  return s.str();
}

void writeFile(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  // The flush comes before the check so a failed buffered write is caught here.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

bool fileExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Each search resumes after the previous match, so "aaaa" holds "aa" 2 times, not 3.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Each digest byte becomes two hex digits, high nibble first: 32 bytes give 64 characters.
std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char* const kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace zuzudid::testcommon
