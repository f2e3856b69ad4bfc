#include "shared/package_database.h"

#include <fstream>
#include <set>

namespace zuzudid::shared {

namespace fs = std::filesystem;

namespace dpkg {

namespace {

struct Paragraph {
  std::string package, architecture, status, version;
};

// Calls f for every paragraph of the status file.
template <class F>
void forEachParagraph(const fs::path& status, F f) {
  std::ifstream in(status);
  Paragraph p;
  std::string line;
  // A paragraph without a Package field is dropped.
  auto flush = [&] {
    if (!p.package.empty()) f(p);
    p = Paragraph();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      flush();
      continue;
    }
    // Continuation lines are ignored, so multi-line fields such as Description are skipped.
    if (line.front() == ' ' || line.front() == '\t') continue;  // continuation of a long field
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string field = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // Only leading blanks are removed from the value.
    value.erase(0, value.find_first_not_of(" \t"));
    if (field == "Package")
      p.package = value;
    else if (field == "Architecture")
      p.architecture = value;
    else if (field == "Status")
      p.status = value;
    else if (field == "Version")
      p.version = value;
  }
  // Handles a last paragraph that has no blank line after it.
  flush();
}

// The ways the file may be written in a package's file list.
std::set<std::string> spellings(const fs::path& file) {
  std::set<std::string> out;
  // A relative path is made absolute against the current directory.
  const fs::path given = file.is_absolute() ? file.lexically_normal() : fs::absolute(file).lexically_normal();
  out.insert(given.string());
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(file, ec);
  if (!ec) out.insert(real.string());
  // Merged /usr: "/bin" -> "usr/bin", and packages still list "/bin/...".
  for (const std::string& path : std::set<std::string>(out)) {
    for (const char* top : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
      const std::string usr = std::string("/usr/") + top + "/";
      if (path.rfind(usr, 0) != 0) continue;
      const fs::path alias = fs::path("/") / top;
      // Only when /bin links to /usr/bin does "/usr/bin/ls" also yield "/bin/ls".
      if (fs::is_symlink(alias, ec) && fs::equivalent(alias, fs::path("/usr") / top, ec)) {
        out.insert("/" + std::string(top) + "/" + path.substr(usr.size()));
      }
    }
  }
  return out;
}

}  // namespace

PackageDatabase::PackageDatabase(fs::path root) : root_(std::move(root)) {}

std::vector<InstalledPackage> PackageDatabase::installed() const {
  std::vector<InstalledPackage> out;
  forEachParagraph(root_ / "status", [&out](const Paragraph& p) {
    if (p.status == "install ok installed") out.push_back({p.package, p.architecture, p.version});
  });
  return out;
}

std::optional<InstalledPackage> PackageDatabase::installedPackage(std::string_view name) const {
  const auto colon = name.find(':');
  const std::string_view bare = name.substr(0, colon);
  // "libc6:amd64" gives bare "libc6" and arch "amd64". Without a colon, any architecture matches.
  const std::string_view arch = colon == std::string_view::npos ? std::string_view() : name.substr(colon + 1);
  // The status file is parsed again on every call.
  for (auto& p : installed()) {
    if (p.name == bare && (arch.empty() || p.architecture == arch)) return p;
  }
  return std::nullopt;
}

std::optional<InstalledPackage> PackageDatabase::owner(const fs::path& file) const {
  const std::set<std::string> wanted = spellings(file);
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "info", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".list") continue;
    std::ifstream in(it->path());
    std::string line;
    bool found = false;
    while (!found && std::getline(in, line)) found = wanted.count(line) != 0;
    // The stem of "libc6:amd64.list" is "libc6:amd64", so the architecture filters the lookup.
    if (found) return installedPackage(it->path().stem().string());
  }
  return std::nullopt;
}

}  // namespace dpkg

std::string fourNumberVersion(std::string_view version) {
  // Drops the epoch: "1:2.36-9" becomes "2.36-9".
  if (const auto colon = version.find(':'); colon != std::string_view::npos) version.remove_prefix(colon + 1);
  if (const auto dash = version.rfind('-'); dash != std::string_view::npos) version = version.substr(0, dash);
  std::string out;
  int parts = 0;
  while (parts < 4 && !version.empty()) {
    const auto dot = version.find('.');
    const std::string_view part = version.substr(0, dot);
    std::size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    // A part that does not start with a digit ends the scan. If that happens on the first part,
    // the result is empty.
    if (digits == 0) break;
    if (parts > 0) out += '.';
    // Leading zeros are dropped as a number would drop them.
    std::string_view number = part.substr(0, digits);
    while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
    out += number;
    ++parts;
    if (digits < part.size() || dot == std::string_view::npos) break;  // "2rc1": the rest is not a number
    version.remove_prefix(dot + 1);
  }
  if (parts == 0) return {};
  for (; parts < 4; ++parts) out += ".0";
  return out;
}

}  // namespace zuzudid::shared
