#pragma once
// Check digits of the Brazilian tax identifiers: CNPJ (companies, formerly CGC; 14 characters,
// the first 12 may be letters in the alphanumeric form), CPF (persons, 11 digits) and CEI
// (social security registration, 12 digits). Stateless; never instantiated.
#include <string>
#include <string_view>

namespace zuzudid::shared {

class TCNPJ_CPF_CGC_Unificado {
 public:
  TCNPJ_CPF_CGC_Unificado() = delete;

  // Letters A-Z/a-z and digits of prDoc in order, everything else dropped, upper-cased.
  static std::string SemPontuacao(std::string_view prDoc);
  // The two check digits of a CNPJ root ("00"-"99" as text); empty when the cleaned root has
  // fewer than 12 characters.
  static std::string GetDigitoVerificadorDaRaizCNPJ(std::string_view prRaiz);
  static bool fCGCCorreto(std::string_view prCGC);
  static bool fCPFCorreto(std::string_view prCPF);
  // A CNPJ when the cleaned text has 14 characters, a CPF otherwise.
  static bool fCNPJ_CPF_Correto(std::string_view prCNPJ_CPF);
  // True for an argument without digits.
  static bool fCEICorreto(std::string_view prCEI);
};

}  // namespace zuzudid::shared
