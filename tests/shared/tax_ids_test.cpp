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
// Test names show the text under test, not the case's bytes.
void PrintTo(const DigitCase& c, std::ostream* os) { *os << '"' << c.root << '"'; }

class CnpjRootDigits : public ::testing::TestWithParam<DigitCase> {};

TEST_P(CnpjRootDigits, Computed) { EXPECT_EQ(T::GetDigitoVerificadorDaRaizCNPJ(GetParam().root), GetParam().digits); }

INSTANTIATE_TEST_SUITE_P(Cases, CnpjRootDigits,
                         ::testing::Values(DigitCase{"11.222.333/0001", "81"}, DigitCase{"112223330001", "81"},
                                           DigitCase{"12.ABC.345/01DE", "35"},  // alphanumeric form
                                           DigitCase{"12abc34501de", "35"},     // lower case counts as upper
                                           DigitCase{"11222333000", ""},        // 11 characters
                                           DigitCase{"", ""}));

struct ValidityCase {
  const char* text;
  bool valid;
};
void PrintTo(const ValidityCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CnpjValidity : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CnpjValidity, Judged) { EXPECT_EQ(T::fCGCCorreto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Cases, CnpjValidity,
                         ::testing::Values(ValidityCase{"11.222.333/0001-81", true},
                                           ValidityCase{"11222333000181", true}, ValidityCase{"11222333000182", false},
                                           ValidityCase{"12.ABC.345/01DE-35", true},
                                           ValidityCase{"12.abc.345/01de-35", true},
                                           ValidityCase{"1122233300018", false},  // 13 characters
                                           ValidityCase{"", false}));

class CpfValidity : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CpfValidity, Judged) { EXPECT_EQ(T::fCPFCorreto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Cases, CpfValidity,
                         ::testing::Values(ValidityCase{"529.982.247-25", true}, ValidityCase{"52998224725", true},
                                           ValidityCase{"52998224724", false},
                                           ValidityCase{"111.111.111-11", true},  // all equal, digits match
                                           ValidityCase{"5299822472599", true},   // after the 11th: ignored
                                           ValidityCase{"529982247", false},      // 9 digits
                                           ValidityCase{"5299822472", false},     // 10 digits
                                           ValidityCase{"52998224", false},       // 8 digits
                                           ValidityCase{"", false}));

class CnpjOrCpf : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CnpjOrCpf, Judged) { EXPECT_EQ(T::fCNPJ_CPF_Correto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(Cases, CnpjOrCpf,
                         ::testing::Values(ValidityCase{"11.222.333/0001-81", true},  // 14: CNPJ
                                           ValidityCase{"12ABC34501DE35", true},      // 14 letters and digits
                                           ValidityCase{"529.982.247-25", true},      // otherwise CPF
                                           ValidityCase{"A529982247-25",
                                                        true},  // 12 characters: CPF rules, digits only
                                           ValidityCase{"11222333000180", false}));

// CEI: weights 7 4 1 8 5 2 1 6 3 7 4 over the first 11 digits; the tens and units digits of
// the sum S are added; the check digit is (10 - last digit of that) mod 10. The numbers below
// were computed apart from this code, with
//   python3 -c 'W=[7,4,1,8,5,2,1,6,3,7,4]; b="21753377274"; s=sum(int(c)*w for c,w in zip(b,W));
//               print(s, (10-((s//10)%10+s%10)%10)%10)'
// and one by hand: 2*7+1*4+7*1+5*8+3*5+3*2+7*1+7*6+2*3+7*7+4*4 = 206; 0+6 = 6; 10-6 = 4.
// Each valid number is followed by the same base with a wrong digit.
class CeiValidity : public ::testing::TestWithParam<ValidityCase> {};
TEST_P(CeiValidity, Judged) { EXPECT_EQ(T::fCEICorreto(GetParam().text), GetParam().valid) << GetParam().text; }
INSTANTIATE_TEST_SUITE_P(
    Cases, CeiValidity,
    ::testing::Values(ValidityCase{"", true}, ValidityCase{"abc", true},                           // no digits
                      ValidityCase{"217533772744", true},                                          // S = 206
                      ValidityCase{"217533772742", false}, ValidityCase{"74.341.58232/33", true},  // S = 170
                      ValidityCase{"74.341.58232/34", false}, ValidityCase{"359837344058", true},  // S = 202
                      ValidityCase{"359837344057", false}, ValidityCase{"636859984490", true},     // S = 300
                      ValidityCase{"636859984499", false}, ValidityCase{"481479827236", true},     // S = 213
                      ValidityCase{"481479827235", false}, ValidityCase{"858717272712", true},     // S = 262
                      ValidityCase{"858717272718", false}, ValidityCase{"123456789010", true},     // S = 173
                      ValidityCase{"123456789012", false},    // the first two digits' reading
                      ValidityCase{"11.111.11111/18", true},  // S = 48
                      ValidityCase{"11.111.11111/17", false}, ValidityCase{"000001021309", true},  // S = 38
                      ValidityCase{"000001021308", false}, ValidityCase{"16", true},    // padded with zeros; S = 4
                      ValidityCase{"14", false}, ValidityCase{"99217533772744", true},  // last 12 digits kept
                      // Digit 1: a given 0 is taken as well, as the family
                      // has always accepted it.
                      ValidityCase{"886647083301", true},  // S = 254
                      ValidityCase{"886647083300", true}, ValidityCase{"886647083302", false},
                      ValidityCase{"000001033311", true},  // S = 54
                      ValidityCase{"000001033310", true}));

}  // namespace
}  // namespace zuzudid::shared
