/*
 * Keys and values are kept in JSON files below one folder: HKEY_LOCAL_MACHINE.json for the machine
 * and HKEY_USERS/<user>.json per user. Each operation maps root and key to one file and an inner
 * key with locate, then takes FolderLock. It loads the whole hive, and a write saves it whole
 * again while still holding the exclusive lock. Key paths and value names compare
 * case-insensitively and keep the spelling of their first write. The folder that Store::process()
 * uses is process-wide state under gFolderMutex.
 */
#include "shared/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/modules_folder.h"
#include "support/temp_names.h"
#include "text/text.h"

namespace zuzudid::registry {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMachineHive = "HKEY_LOCAL_MACHINE.json";
constexpr const char* kUsersFolder = "HKEY_USERS";

std::mutex gFolderMutex;
fs::path gFolder;  // empty: the default below the modules folder

struct ValueEntry {
  std::string name;
  Value value;
};
// A hive is a flat list of full key paths; parents are not stored on their own, so subkeys and
// keyExists infer them from the paths below.
struct KeyEntry {
  std::string path;
  std::vector<ValueEntry> values;
};
using Hive = std::vector<KeyEntry>;

bool sameText(std::string_view a, std::string_view b) { return text::equalsIgnoreCase(a, b); }

// True when key lies at or below parent (case-insensitive, whole segments).
bool isAtOrBelow(std::string_view key, std::string_view parent) {
  if (parent.empty()) return true;
  if (key.size() < parent.size()) return false;
  if (!sameText(key.substr(0, parent.size()), parent)) return false;
  // The next character must be a backslash: "Software\App" is not below "Software\Ap", while
  // "software\app\x" is below "Software\App".
  return key.size() == parent.size() || key[parent.size()] == '\\';
}

// flock on the store's ".lock" file: shared for reading, exclusive for writing. flock locks
// belong to the open file, so this also orders threads of one process.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, bool exclusive) {
    std::error_code ec;
    // Writers create the folder so the lock file can be made; a failure shows up at the open
    // below.
    if (exclusive) fs::create_directories(folder, ec);
    fd_.reset(::open((folder / ".lock").c_str(), (exclusive ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC, 0644));
    if (!fd_) {
      if (!exclusive) return;  // nothing written yet: nothing to order against
      const int err = errno;
      throw RegistryError("registry: cannot open " + (folder / ".lock").string() + ": " + std::to_string(err) + " - " +
                          support::systemErrorText(err));
    }
    // Blocks until granted, retrying on EINTR; the lock goes when fd_ closes with the FolderLock.
    while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }

 private:
  support::FileDescriptor fd_;
};

Hive loadHive(const fs::path& file) {
  Hive hive;
  const std::optional<std::string> text = support::readWholeFile(file);
  if (!text) return hive;  // a hive that was never written is empty
  try {
    const auto doc = nlohmann::json::parse(*text);
    for (const auto& k : doc.at("keys")) {
      KeyEntry entry{k.at("path").get<std::string>(), {}};
      for (const auto& v : k.at("values")) {
        const auto type = v.at("type").get<std::string>();
        // Any type other than REG_DWORD is read as text.
        if (type == "REG_DWORD")
          entry.values.push_back({v.at("name").get<std::string>(), v.at("data").get<std::uint32_t>()});
        else
          entry.values.push_back({v.at("name").get<std::string>(), v.at("data").get<std::string>()});
      }
      hive.push_back(std::move(entry));
    }
  } catch (const nlohmann::json::exception& e) {
    // Bad JSON, a missing field and data of the wrong kind all end here.
    throw RegistryError("registry: " + file.string() + " is damaged: " + e.what());
  }
  return hive;
}

void saveHive(const fs::path& file, const Hive& hive) {
  // ordered_json keeps fields in insertion order, so each value is written as name, type, data.
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& k : hive) {
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& v : k.values) {
      nlohmann::ordered_json jv;
      jv["name"] = v.name;
      if (const auto* n = std::get_if<std::uint32_t>(&v.value)) {
        jv["type"] = "REG_DWORD";
        jv["data"] = *n;
      } else {
        jv["type"] = "REG_SZ";
        jv["data"] = std::get<std::string>(v.value);
      }
      values.push_back(std::move(jv));
    }
    nlohmann::ordered_json jk;
    jk["path"] = k.path;
    jk["values"] = std::move(values);
    keys.push_back(std::move(jk));
  }
  nlohmann::ordered_json doc;
  doc["keys"] = std::move(keys);
  std::error_code ec;
  // A failure here is left for the write below to report.
  fs::create_directories(file.parent_path(), ec);
  try {
    support::writeFileAtomically(file, doc.dump(2) + '\n');
  } catch (const std::system_error& e) {
    throw RegistryError("registry: cannot write " + file.string() + ": " +
                        support::describeSystemError(e.code().value()));
  }
}

// The first key whose path matches without regard to case.
KeyEntry* findKey(Hive& hive, std::string_view key) {
  for (auto& k : hive)
    if (sameText(k.path, key)) return &k;
  return nullptr;
}

const ValueEntry* findValue(const Hive& hive, std::string_view key, std::string_view name) {
  for (const auto& k : hive) {
    if (!sameText(k.path, key)) continue;
    for (const auto& v : k.values)
      if (sameText(v.name, name)) return &v;
  }
  return nullptr;
}

// A new key keeps the spelling given. The reference points into the vector and holds only until
// the hive grows again.
KeyEntry& ensureKey(Hive& hive, const std::string& key) {
  if (KeyEntry* k = findKey(hive, key)) return *k;
  hive.push_back({key, {}});
  return hive.back();
}

}  // namespace

// Empty segments are dropped, so leading, trailing and doubled backslashes vanish:
// "\Software\\App\" becomes "Software\App", and "" stays "".
std::string normaliseKey(std::string_view key) {
  std::string out;
  std::size_t i = 0;
  // <= lets the segment after the last backslash be taken too.
  while (i <= key.size()) {
    const std::size_t next = key.find('\\', i);
    const std::size_t end = next == std::string_view::npos ? key.size() : next;
    if (end > i) {
      if (!out.empty()) out += '\\';
      out.append(key.substr(i, end - i));
    }
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

Store::Store(fs::path folder) : folder_(std::move(folder)) {}

Store Store::process() { return Store(processFolder()); }

void Store::setProcessFolder(const fs::path& folder) {
  std::lock_guard lock(gFolderMutex);
  gFolder = folder;
}

// The set folder is read under the lock, and the default is built outside it; Stores already made
// keep their own folder.
fs::path Store::processFolder() {
  {
    std::lock_guard lock(gFolderMutex);
    if (!gFolder.empty()) return gFolder;
  }
  return fs::path(support::modulesFolderOrExecutable()) / "registry";
}

Store::Location Store::locate(Root root, std::string_view key) const {
  const std::string k = normaliseKey(key);
  switch (root) {
    case Root::LocalMachine:
      return {folder_ / kMachineHive, k};
    case Root::CurrentUser:
      return {folder_ / kUsersFolder / (support::userName() + ".json"), k};
    case Root::Users: {
      // The first segment names the user file and the rest is the inner key: "u1\Software\X" maps
      // to HKEY_USERS/u1.json and "Software\X", and "u1" alone to that hive's root.
      const std::size_t sep = k.find('\\');
      const std::string user = k.substr(0, sep);
      // Empty names, "." and "..", and names holding "/" are refused, so each user maps to one
      // file directly in HKEY_USERS.
      if (user.empty() || user == "." || user == ".." || user.find('/') != std::string::npos)
        throw RegistryError("registry: no such user hive: '" + user + "'");
      return {folder_ / kUsersFolder / (user + ".json"), sep == std::string::npos ? std::string() : k.substr(sep + 1)};
    }
  }
  throw RegistryError("registry: unknown root");
}

bool Store::keyExists(Root root, std::string_view key) const {
  // Under Users a single segment names a hive, so existence is a case-insensitive match among hive
  // files; the empty key is the root and always exists.
  if (root == Root::Users && normaliseKey(key).find('\\') == std::string::npos) {
    const std::string user = normaliseKey(key);
    if (user.empty()) return true;
    for (const auto& s : subkeys(Root::Users, ""))
      if (sameText(s, user)) return true;
    return false;
  }
  const Location loc = locate(root, key);
  FolderLock lock(folder_, false);
  const Hive hive = loadHive(loc.file);
  // A hive's root exists once its file does, even with no keys.
  if (loc.key.empty()) return fs::exists(loc.file);
  // A key exists when it or any key below it was written, since parents are not stored.
  for (const auto& k : hive)
    if (isAtOrBelow(k.path, loc.key)) return true;
  return false;
}

std::optional<Value> Store::readValue(Root root, std::string_view key, std::string_view name) const {
  const Location loc = locate(root, key);
  FolderLock lock(folder_, false);
  const Hive hive = loadHive(loc.file);
  if (const ValueEntry* v = findValue(hive, loc.key, name)) return v->value;
  return std::nullopt;
}

std::optional<std::string> Store::readString(Root root, std::string_view key, std::string_view name) const {
  const auto v = readValue(root, key, name);
  if (!v) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  // A DWORD read as text gives its decimal digits: 42 gives "42".
  return std::to_string(std::get<std::uint32_t>(*v));
}

std::optional<std::uint32_t> Store::readDword(Root root, std::string_view key, std::string_view name) const {
  const auto v = readValue(root, key, name);
  if (!v) return std::nullopt;
  if (const auto* n = std::get_if<std::uint32_t>(&*v)) return *n;
  // A text value is never converted to a number.
  throw RegistryError("registry: value '" + std::string(name) + "' is not a number");
}

void Store::writeValue(Root root, std::string_view key, std::string_view name, const Value& value) const {
  const Location loc = locate(root, key);
  // Taking the exclusive lock before the load keeps other writers from saving between this load
  // and the save below, where their change would be lost.
  FolderLock lock(folder_, true);
  Hive hive = loadHive(loc.file);
  KeyEntry& k = ensureKey(hive, loc.key);
  bool replaced = false;
  // Every value whose name matches without regard to case gets the value; the stored name keeps
  // its first spelling.
  for (auto& v : k.values)
    if (sameText(v.name, name)) {
      v.value = value;
      replaced = true;
    }
  if (!replaced) k.values.push_back({std::string(name), value});
  saveHive(loc.file, hive);
}

std::vector<std::string> Store::subkeys(Root root, std::string_view key) const {
  std::vector<std::string> names;
  // A name already listed in another case is dropped, keeping the first spelling.
  auto add = [&names](const std::string& n) {
    for (const auto& existing : names)
      if (sameText(existing, n)) return;
    names.push_back(n);
  };
  if (root == Root::Users && normaliseKey(key).empty()) {
    std::error_code ec;
    std::vector<std::string> files;
    // Hive files are listed by sorted file name; a missing folder gives an empty list through ec.
    for (const auto& e : fs::directory_iterator(folder_ / kUsersFolder, ec))
      if (e.path().extension() == ".json") files.push_back(e.path().stem().string());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) add(f);
    return names;
  }
  const Location loc = locate(root, key);
  FolderLock lock(folder_, false);
  const Hive hive = loadHive(loc.file);
  for (const auto& k : hive) {
    // Only keys strictly below the asked key count, and their next segment is the subkey: below
    // "Software", "Software\A\B" then "software\a" give only "A".
    if (!isAtOrBelow(k.path, loc.key) || k.path.size() == loc.key.size()) continue;
    // At the hive root the whole path is the remainder.
    const std::string rest = loc.key.empty() ? k.path : k.path.substr(loc.key.size() + 1);
    add(rest.substr(0, rest.find('\\')));
  }
  return names;
}

}  // namespace zuzudid::registry
