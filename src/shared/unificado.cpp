/*
 * Text, folder-listing and file-hash helpers. One function drops a fixed set of UTF-16 code units
 * from text. One lists the regular files of a folder that match a shell-style mask, in case-blind
 * order. One streams a file through OpenSSL's MD5 and returns the digest as lower-case hex. The
 * three functions share no state and can be called in any order.
 */
#include "shared/unificado.h"

#include <fnmatch.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "support/errors.h"
#include "support/openssl_ptr.h"
#include "text/hex.h"
#include "text/text.h"

namespace zuzudid::shared {

std::string fRemoveCaracteresEspeciais(std::string_view text) {
  // Converting to UTF-16 first lets the filter compare whole code units, so no multi-byte UTF-8
  // sequence is split, and the listed codes above 127 are single units here.
  std::u16string s = text::utf8ToUtf16(text);
  std::erase_if(s, [](char16_t c) {
    return (c >= 34 && c <= 42) || (c >= 44 && c <= 47) || c == 58 || c == 59 || c == 64 || c == 92 || c == 95 ||
           c == 96 || c == 124 || c == 170 || c == 176 || c == 180 || c == 186;
  });
  return text::utf16ToUtf8(s);
}

std::vector<std::string> fListaArquivos(const std::string& mask) {
  const auto slash = mask.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : mask.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? mask : mask.substr(slash + 1);
  std::vector<std::string> files;
  std::error_code ec;
  // A folder that cannot be opened sets ec and yields no entries, so the result is an empty list
  // rather than an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (!e.is_regular_file(ec)) continue;
    const std::string name = e.path().filename().string();
    // FNM_CASEFOLD lets "*.JSON" match "a.json". A mask without a slash searches the current
    // folder and returns bare names.
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0)
      files.push_back(slash == std::string::npos ? name : folder + name);
  }
  std::sort(files.begin(), files.end(),
            [](const std::string& a, const std::string& b) { return text::compareIgnoreCase(a, b) < 0; });
  return files;
}

std::string fMD5Arquivo(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const int err = errno;
    throw std::runtime_error("Não foi possível ler " + file + ": " + support::describeSystemError(err));
  }
  const support::OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 indisponível");
  char buf[65536];
  // Reads 64 KiB blocks. The last short read sets failbit but still reports its bytes through
  // gcount, so the tail is hashed before the loop ends.
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  // End of file and failbit end the loop normally, and only badbit marks a read error.
  if (in.bad()) throw std::runtime_error("Não foi possível ler " + file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return text::hexEncode(std::span<const unsigned char>(digest, len), text::HexDigits::lower);
}

}  // namespace zuzudid::shared
