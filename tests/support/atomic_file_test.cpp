/*
 * Checks writeFileAtomically from outside. A mode given to it decides the permission bits of the
 * result, whatever the replaced file had (0600) and whatever the umask is (0077). A failure throws
 * std::system_error whose code is the errno and whose text holds the path. After a failure, the
 * folder keeps no stray file.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/test_common.h"

namespace zuzudid::support {
namespace {

using testcommon::readFile;
using testcommon::ScratchFolder;
using testcommon::writeFile;

// Masks with 07777 so that only the permission, setuid, setgid and sticky bits are compared, not
// the file-type bits. If stat fails, the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AtomicFile, AGivenModeWinsOverTheReplacedFilesAndTheUmask) {
  ScratchFolder dir;
  const std::string path = dir / "unit.service";
  writeFile(path, "old");
  ::chmod(path.c_str(), 0600);
  // A 0077 umask alone would strip the group and other read bits, so getting 0644 back shows the
  // given mode was applied in spite of it.
  const mode_t previous = ::umask(0077);
  writeFileAtomically(path, "new", 0644);
  ::umask(previous);
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST(AtomicFile, AFailureNamesTheFileCarriesItsErrnoAndLeavesNothing) {
  ScratchFolder dir;
  const std::string path = dir / "missing/file";
  try {
    writeFileAtomically(path, "x");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  // A folder in the way: the rename fails after the new file was written, which goes again.
  std::filesystem::create_directory(dir / "taken");
  EXPECT_THROW(writeFileAtomically(dir / "taken", "x"), std::system_error);
  // The count of 1 means only the "taken" folder remains. The new file written before the failed
  // rename was removed.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace zuzudid::support
