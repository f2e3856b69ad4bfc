#include "shared/tax_ids.h"

#include <gtest/gtest.h>

namespace zuzudid::shared {
namespace {

using T = TCNPJ_CPF_CGC_Unificado;

TEST(SemPontuacao, KeepsLettersAndDigitsUpperCased) {
  EXPECT_EQ(T::SemPontuacao("a.b-c/1"), "ABC1");
  EXPECT_EQ(T::SemPontuacao("12.abc.345/01de-35"), "12ABC34501DE35");
  EXPECT_EQ(T::SemPontuacao("ção"), "O");  // accented letters are not A-Z
  EXPECT_EQ(T::SemPontuacao(""), "");
}

struct DigitCase {
  const char* root;
  const char* digits;
};

class CnpjRootDigits : public ::testing::TestWithParam<DigitCase> {};

TEST_P(CnpjRootDigits, Computed) { EXPECT_EQ(T::GetDigitoVerificadorDaRaizCNPJ(GetParam().root), GetParam().digits); }

INSTANTIATE_TEST_SUITE_P(Cases, CnpjRootDigits,
                         ::testing::Values(DigitCase{"11.222.333/0001", "81"},
                                           DigitCase{"112223330001", "81"},
                                           DigitCase{"12.ABC.345/01DE", "35"},  // alphanumeric form
                                           DigitCase{"12abc34501de", "35"},     // lower case counts as upper
                                           DigitCase{"11222333000", ""},        // 11 characters
                                           DigitCase{"", ""}));

struct ValidityCase {
  const char* text;
  bool valid;
};

class CnpjValidity : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CnpjValidity, Judged) { EXPECT_EQ(T::fCGCCorreto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Cases, CnpjValidity,
                         ::testing::Values(ValidityCase{"11.222.333/0001-81", true},
                                           ValidityCase{"11222333000181", true},
                                           ValidityCase{"11222333000182", false},
                                           ValidityCase{"12.ABC.345/01DE-35", true},
                                           ValidityCase{"12.abc.345/01de-35", true},
                                           ValidityCase{"1122233300018", false},  // 13 characters
                                           ValidityCase{"", false}));

class CpfValidity : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CpfValidity, Judged) { EXPECT_EQ(T::fCPFCorreto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Cases, CpfValidity,
                         ::testing::Values(ValidityCase{"529.982.247-25", true},
                                           ValidityCase{"52998224725", true},
                                           ValidityCase{"52998224724", false},
                                           ValidityCase{"111.111.111-11", true},   // all equal, digits match
                                           ValidityCase{"5299822472599", true},    // after the 11th: ignored
                                           ValidityCase{"529982247", false},       // 9 digits
                                           ValidityCase{"5299822472", false},      // 10 digits
                                           ValidityCase{"52998224", false},        // 8 digits
                                           ValidityCase{"", false}));

class CnpjOrCpf : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CnpjOrCpf, Judged) { EXPECT_EQ(T::fCNPJ_CPF_Correto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Cases, CnpjOrCpf,
                         ::testing::Values(ValidityCase{"11.222.333/0001-81", true},  // 14: CNPJ
                                           ValidityCase{"12ABC34501DE35", true},      // 14 letters and digits
                                           ValidityCase{"529.982.247-25", true},      // otherwise CPF
                                           ValidityCase{"A529982247-25", true},       // 12 characters: CPF rules, digits only
                                           ValidityCase{"11222333000180", false}));

class CeiValidity : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CeiValidity, Judged) { EXPECT_EQ(T::fCEICorreto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Cases, CeiValidity,
                         ::testing::Values(ValidityCase{"", true},
                                           ValidityCase{"abc", true},                // no digits
                                           ValidityCase{"11.111.11111/18", true},    // sum 48
                                           ValidityCase{"11.111.11111/17", false},
                                           ValidityCase{"123456789012", true},       // three-digit sum 173
                                           ValidityCase{"100000000000", true},       // V = 1 with G = 0
                                           ValidityCase{"100000000001", true},
                                           ValidityCase{"14", true},                 // padded with zeros
                                           ValidityCase{"99123456789012", true}));   // last 12 digits kept

} // namespace
} // namespace zuzudid::shared
