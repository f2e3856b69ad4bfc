#pragma once
// The Debian package database as dpkg keeps it: <root>/status (one paragraph per package, with
// its Status and Version) and <root>/info/<package>[:<arch>].list (the files each installed
// package put on the system). Read only; nothing runs dpkg.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::shared {

namespace dpkg {

struct InstalledPackage {
  std::string name;
  std::string architecture;
  std::string version;
};

class PackageDatabase {
 public:
  explicit PackageDatabase(std::filesystem::path root = "/var/lib/dpkg");

  // Every package whose Status is "install ok installed", in the file's order. An unreadable
  // database reads as empty.
  std::vector<InstalledPackage> installed() const;
  // The installed package of that name ("name" or "name:arch"); nullopt when not installed.
  std::optional<InstalledPackage> installedPackage(std::string_view name) const;
  // The installed package whose file list names the file. The file is looked for as given, as
  // its real path, and, on a merged-/usr system, under the alias that dpkg may have recorded
  // ("/usr/bin/ls" was installed as "/bin/ls").
  std::optional<InstalledPackage> owner(const std::filesystem::path& file) const;

 private:
  std::filesystem::path root_;
};

}  // namespace dpkg

// A package version ("1:9.1-1+b2", "2.0.1-3.fc38") as the four numbers of a file version,
// "major.minor.release.build": the epoch and the packaging revision (after the last "-") are
// left out, the upstream version's dot-separated parts are read by their leading digits, at most
// four, missing ones 0 ("9.1-1" -> "9.1.0.0", "1.2rc1" -> "1.2.0.0"). Empty when the upstream
// version does not start with a digit.
std::string fourNumberVersion(std::string_view version);

}  // namespace zuzudid::shared
