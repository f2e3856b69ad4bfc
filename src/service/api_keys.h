#pragma once
// The API keys of the HTTPS door: a file of lines "name:sha256hex", the SHA-256 of each key in
// hexadecimal beside the name it goes by in the audit trail. The keys themselves are never
// stored. Blank lines and lines starting with "#" are skipped.
//
//   ApiKeys keys = ApiKeys::load("/etc/zuzudid/api-keys");
//   if (auto name = keys.find(presented)) ...   // the key's name; nullopt for an unknown key
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::service {

class ApiKeys {
 public:
  // Throws std::runtime_error naming the file and line that cannot be read (never a key).
  static ApiKeys load(const std::filesystem::path& file);
  static ApiKeys parse(std::string_view text, const std::string& where);

  // The name of the key whose digest is the presented key's; every entry is compared, each in
  // constant time, so the time taken tells nothing about the keys.
  std::optional<std::string> find(std::string_view presented) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    std::array<unsigned char, 32> digest{};
  };
  std::vector<Entry> entries_;
};

}  // namespace zuzudid::service
