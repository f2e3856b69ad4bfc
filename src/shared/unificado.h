#pragma once
// Small file and text routines the family's units share.
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::shared {

// Without the characters with the codes 34-42, 44-47, 58, 59, 64, 92, 95, 96, 124, 170, 176,
// 180 and 186.
std::string fRemoveCaracteresEspeciais(std::string_view text);

// Full names of the files of a folder whose names match the mask ("*" and "?"), sorted as
// text without regard to case. A mask is "<folder>/<pattern>".
std::vector<std::string> fListaArquivos(const std::string& mask);

// MD5 of the file's bytes in lower-case hexadecimal; throws std::runtime_error when the file
// cannot be read.
std::string fMD5Arquivo(const std::string& file);

}  // namespace zuzudid::shared
