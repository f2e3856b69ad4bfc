#pragma once
// Text operations the product family shares: digit checks and extraction, removal of
// punctuation, delimited lines with quoted fields, CSV-like lines with a guessed delimiter,
// padding, counting, number text for databases and decoding of escaped accented letters.
// Text is UTF-8; lengths and characters are UTF-16 code units. Stateless; never instantiated.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::shared {

using TArraySplit = std::vector<std::string>;

class TStrings_Padrao_ZEQ_Unificado {
 public:
  TStrings_Padrao_ZEQ_Unificado() = delete;

  // True when prStr is not blank and every character is one of 0-9.
  static bool GetSoNumeros(std::string_view prStr);
  // prStr as a decimal 32-bit integer (optional sign); 0 when it is not one.
  static int GetStrToInt(std::string_view prStr);
  static std::string GetRetornaSoNumeros(std::string_view prStr);
  // Without " $ ( ) * , - . / : \ _ | and the two ordinal indicators (U+00AA, U+00BA).
  static std::string GetTiraTodosSinais(std::string_view prString);
  // Puts prPreenche in front while the length is below prTamanho (a longer fill may
  // overshoot). An empty fill throws std::invalid_argument.
  static std::string GetPreencheEsquerda(std::string_view prString, int prTamanho, std::string_view prPreenche);
  // Non-overlapping occurrences of Value, scanning from the left. An empty Value throws
  // std::invalid_argument.
  static int GetNVezes(std::string_view Text, std::string_view Value);
  // Shortest general text of Value (15 significant digits) with "." as decimal separator.
  static std::string GetFloatToStrBD(long double Value);
  static bool ContemString(std::string_view prStringOrigem, const std::vector<std::string>& prStringsAProcurar);
  static bool GetEndsWithStringArray(std::string_view prCompara, const std::vector<std::string>& prArrayAComparar,
                                     bool prIgnoreCase);
  static TArraySplit Split(std::string_view prTexto, char16_t prDelimitador, bool prTiraAspasString,
                           bool prProcuraSeparador);
  // Fields of a line split at ";", else at tabs, else at "|".
  static TArraySplit GetQuebraLinhaCSV(std::string_view prLinha);
  // Decodes "\u00xx" (lower-case hex) escapes of the family's 46 accented letters.
  static std::string fEncodeText(std::string_view prTexto);
};

}  // namespace zuzudid::shared
