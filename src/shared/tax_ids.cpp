#include "shared/tax_ids.h"

#include <cstddef>

namespace zuzudid::shared {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string digitsOnly(std::string_view s) {
  std::string out;
  for (char c : s)
    if (isAsciiDigit(c)) out += c;
  return out;
}

// Value of one CNPJ character: digits count as their number, letters as their code minus 48
// (A = 17 ... Z = 42), the federal revenue's rule for the alphanumeric CNPJ.
int cnpjValue(char c) { return isAsciiDigit(c) ? c - '0' : static_cast<unsigned char>(c) - 48; }

int cnpjDigit(std::string_view chars, std::string_view weights) {
  int sum = 0;
  for (std::size_t i = 0; i < weights.size() && i < chars.size(); ++i) sum += cnpjValue(chars[i]) * (weights[i] - '0');
  const int rest = sum % 11;
  return rest < 2 ? 0 : 11 - rest;
}

int cpfDigit(const std::string& c, int count) {
  // Position count+1-k weighs k+1: the last of the counted positions weighs 2.
  int sum = 0;
  for (int k = 1; k <= count; ++k) {
    const std::size_t pos = static_cast<std::size_t>(count + 1 - k);  // 1-based
    const int digit = pos <= c.size() ? c[pos - 1] - '0' : 0;
    sum += digit * (k + 1);
  }
  const int rest = sum % 11;
  return rest > 1 ? 11 - rest : 0;
}

}  // namespace

std::string TCNPJ_CPF_CGC_Unificado::SemPontuacao(std::string_view prDoc) {
  std::string out;
  for (char c : prDoc) {
    if (isAsciiDigit(c))
      out += c;
    else if (isAsciiLetter(c))
      out += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  return out;
}

std::string TCNPJ_CPF_CGC_Unificado::GetDigitoVerificadorDaRaizCNPJ(std::string_view prRaiz) {
  std::string r = SemPontuacao(prRaiz);
  if (r.size() <= 11) return {};
  const int d1 = cnpjDigit(r, "543298765432");
  r += std::to_string(d1);
  const int d2 = cnpjDigit(r, "6543298765432");
  return std::to_string(d1) + std::to_string(d2);
}

bool TCNPJ_CPF_CGC_Unificado::fCGCCorreto(std::string_view prCGC) {
  const std::string c = SemPontuacao(prCGC);
  const std::string root = c.substr(0, 12);
  const std::string given = c.size() > 12 ? c.substr(12, 2) : std::string();
  return root.size() == 12 && given == GetDigitoVerificadorDaRaizCNPJ(root);
}

bool TCNPJ_CPF_CGC_Unificado::fCPFCorreto(std::string_view prCPF) {
  const std::string c = digitsOnly(prCPF);
  if (c.size() <= 8) return false;
  const std::string given = c.size() > 9 ? c.substr(9, 2) : std::string();
  const int d1 = cpfDigit(c, 9);
  const int d2 = cpfDigit(c, 10);
  return given == std::to_string(d1) + std::to_string(d2);
}

bool TCNPJ_CPF_CGC_Unificado::fCNPJ_CPF_Correto(std::string_view prCNPJ_CPF) {
  return SemPontuacao(prCNPJ_CPF).size() == 14 ? fCGCCorreto(prCNPJ_CPF) : fCPFCorreto(prCNPJ_CPF);
}

bool TCNPJ_CPF_CGC_Unificado::fCEICorreto(std::string_view prCEI) {
  std::string c = digitsOnly(prCEI);
  if (c.empty()) return true;
  c = std::string(12, '0') + c;
  c = c.substr(c.size() - 12);
  const int given = c[11] - '0';
  static constexpr int kWeights[11] = {7, 4, 1, 8, 5, 2, 1, 6, 3, 7, 4};
  int sum = 0;
  for (int i = 0; i < 11; ++i) sum += (c[static_cast<std::size_t>(i)] - '0') * kWeights[i];
  // The public rule: the tens and the units digit of the weighted sum are added (sums reach
  // 432, so the hundreds digit is left out), and the last digit of that decides.
  const int f = ((sum / 10) % 10 + sum % 10) % 10;
  int v = 10 - f;
  if (v > 9) v = 0;
  if (v == 1 && given == 0) v = 0;
  return v == given;
}

}  // namespace zuzudid::shared
