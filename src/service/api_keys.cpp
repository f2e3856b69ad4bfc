/*
 * Keys are matched by digest only. parse turns each "name:hex" line into a name and 32 raw bytes,
 * load reads the whole file and refuses one without any entry, and find hashes the presented key
 * with SHA-256 and looks for those bytes among the entries.
 */
#include "service/api_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zuzudid::service {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ApiKeys ApiKeys::parse(std::string_view text, const std::string& where) {
  ApiKeys keys;
  std::size_t number = 0;
  std::size_t at = 0;
  // The text is walked line by line, and the last line needs no line feed: when it ends the text,
  // the break after a kept entry stops the loop, and a skipped line leaves at past the end.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::string place = where + " line " + std::to_string(number);
    // The last colon splits the line, so a name may contain colons; a colon at the very start
    // leaves no name and is refused.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string_view::npos || colon == 0) throw std::runtime_error(place + ": not name:sha256hex");
    Entry entry;
    entry.name = std::string(line.substr(first, colon - first));
    const std::string_view hex = line.substr(colon + 1);
    // Exactly 64 characters must follow the colon, so trailing spaces throw too; the message names
    // the file and line but never the text.
    if (hex.size() != 64) throw std::runtime_error(place + ": the digest is not 64 hexadecimal digits");
    for (std::size_t i = 0; i < 32; ++i) {
      const int high = hexValue(hex[2 * i]);
      const int low = hexValue(hex[2 * i + 1]);
      if (high < 0 || low < 0) throw std::runtime_error(place + ": the digest is not 64 hexadecimal digits");
      entry.digest[i] = static_cast<unsigned char>(high * 16 + low);
    }
    keys.entries_.push_back(std::move(entry));
    if (end == text.size()) break;
  }
  return keys;
}

ApiKeys ApiKeys::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("HTTP_API_KEYS_FILE " + file.string() + " cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  ApiKeys keys = parse(text.str(), "HTTP_API_KEYS_FILE " + file.string());
  if (keys.entries_.empty()) throw std::runtime_error("HTTP_API_KEYS_FILE " + file.string() + " holds no key");
  return keys;
}

std::optional<std::string> ApiKeys::find(std::string_view presented) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // A digest failure answers the same as an unknown key.
  if (EVP_Digest(presented.data(), presented.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
    return std::nullopt;
  const Entry* found = nullptr;
  for (const Entry& e : entries_)
    if (CRYPTO_memcmp(e.digest.data(), digest, 32) == 0 && found == nullptr) found = &e;
  if (found == nullptr) return std::nullopt;
  return found->name;
}

}  // namespace zuzudid::service
