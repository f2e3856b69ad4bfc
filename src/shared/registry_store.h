#pragma once
// The family's registry-backed settings live here in a file-backed key/value store of ours.
//
// Layout under the store folder:
//   HKEY_LOCAL_MACHINE.json        the machine's keys
//   HKEY_USERS/<user>.json         one file per user; the current user is the effective user
//   .lock                          flock'ed while a hive is read (shared) or written (exclusive)
// Key paths use "\" between segments and, like Windows, are compared without regard to case;
// so are value names. Values are text (REG_SZ) or 32-bit numbers (REG_DWORD). A hive is
// replaced atomically (temporary file + rename), so readers never see half a file.
//
// The process's store folder is <modules folder>/registry/ unless setProcessFolder() moved it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuzudid::registry {

enum class Root { LocalMachine, CurrentUser, Users };

using Value = std::variant<std::string, std::uint32_t>;

// A hive file that cannot be read, parsed or written.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  explicit Store(std::filesystem::path folder);

  // The process's store (folder as described above).
  static Store process();
  static void setProcessFolder(const std::filesystem::path& folder);
  static std::filesystem::path processFolder();

  const std::filesystem::path& folder() const { return folder_; }

  // A key exists when it was created or any value or subkey lies below it.
  bool keyExists(Root root, std::string_view key) const;
  std::optional<Value> readValue(Root root, std::string_view key, std::string_view name) const;
  std::optional<std::string> readString(Root root, std::string_view key, std::string_view name) const;
  std::optional<std::uint32_t> readDword(Root root, std::string_view key, std::string_view name) const;
  // Creates the key (and its parents) when missing.
  void writeValue(Root root, std::string_view key, std::string_view name, const Value& value) const;
  // Names of the direct subkeys, in the order they were first written. Under Users at the top
  // ("" key) these are the user hives.
  std::vector<std::string> subkeys(Root root, std::string_view key) const;

 private:
  struct Location {
    std::filesystem::path file;
    std::string key;  // path inside the hive
  };
  Location locate(Root root, std::string_view key) const;
  std::filesystem::path folder_;
};

// Splits and rejoins a key path: empty segments dropped ("\SOFTWARE\\X\" -> "SOFTWARE\X").
std::string normaliseKey(std::string_view key);

}  // namespace zuzudid::registry
