/*
 * Maps the Windows error codes of winerr to their pt-BR system texts by a linear scan of a
 * constant table, formats a code as eight upper-case hexadecimal digits, and keeps a per-thread
 * last-error value that store functions set and callers read. The table and the last-error value
 * are independent: setLastError stores any code, whether or not the table has a text for it.
 */
#include "certificates/store/system_errors.h"

#include <cstdio>
#include <string_view>

namespace zuzudid::certstore {

namespace {

// One row of the lookup table; text views a string literal, so it stays valid for the whole run of
// the program.
struct SystemText {
  std::uint32_t code;
  std::string_view text;
};

// As FormatMessage words them on a pt-BR Windows (trailing full stop already removed).
constexpr SystemText kTexts[] = {
    {winerr::kSuccess, "A operação foi concluída com êxito"},
    {winerr::kFileNotFound, "O sistema não pode encontrar o arquivo especificado"},
    {winerr::kPathNotFound, "O sistema não pode encontrar o caminho especificado"},
    {winerr::kAccessDenied, "Acesso negado"},
    {winerr::kInvalidHandle, "O identificador é inválido"},
    {winerr::kNotEnoughMemory, "Não há armazenamento suficiente disponível para processar este comando"},
    {winerr::kInvalidData, "Os dados são inválidos"},
    {winerr::kInvalidPassword, "A senha de rede especificada não está correta"},
    {winerr::kInvalidParameter, "O parâmetro está incorreto"},
    {winerr::kBusy, "O recurso solicitado está em uso"},
    {winerr::kFileTooLarge, "O tamanho do arquivo excede o limite permitido e não pode ser salvo"},
    {winerr::kMoreData, "Há mais dados disponíveis"},
    {winerr::kNoToken, "Foi feita uma tentativa de fazer referência a um token que não existe"},
    {winerr::kNteBadUid, "Identificador de provedor inválido"},
    {winerr::kNteBadKey, "Chave inválida"},
    {winerr::kNteBadData, "Dados inválidos"},
    {winerr::kNteBadAlgId, "Algoritmo especificado inválido"},
    {winerr::kNteBadFlags, "Sinalizadores especificados inválidos"},
    {winerr::kNteBadType, "Tipo especificado inválido"},
    {winerr::kNteNoKey, "A chave não existe"},
    {winerr::kNteBadKeyset, "O conjunto de chaves não existe"},
    {winerr::kNteFail, "Erro interno"},
    {winerr::kNteNotSupported, "Não há suporte para a operação solicitada"},
    {winerr::kCryptNotFound, "Não é possível localizar o objeto ou a propriedade"},
    {winerr::kCryptExists, "O objeto ou a propriedade já existe"},
    {winerr::kCryptAsn1Eod, "Fim de dados ASN1 inesperado"},
    {winerr::kCryptAsn1BadTag, "Valor de marca ASN1 inválido encontrado"},
    {winerr::kCertExpired,
     "Um certificado obrigatório não está dentro do período de validade ao verificar em relação ao relógio do "
     "sistema atual ou ao carimbo de data/hora no arquivo assinado"},
    {winerr::kScardNoSmartcard,
     "A operação requer um cartão inteligente, mas nenhum cartão inteligente está no dispositivo no momento"},
    {winerr::kScardRemovedCard, "O cartão inteligente foi removido, portanto não é possível continuar a comunicação"},
    {winerr::kScardWrongChv, "O cartão não pode ser acessado porque o PIN errado foi apresentado"},
    {winerr::kScardChvBlocked,
     "O cartão não pode ser acessado porque o número máximo de tentativas de entrada de PIN foi atingido"},
    {winerr::kScardCardNotAuthenticated, "Nenhum PIN foi apresentado ao cartão inteligente"},
};

// thread_local, so each thread sees only the codes its own calls set; a thread that has set
// nothing reads 0, which is kSuccess.
thread_local std::uint32_t tLastError = 0;

}  // namespace

// Scans kTexts in order and copies the first text whose code matches; a code that is absent from
// the table falls through to an empty string rather than throwing.
std::string systemErrorText(std::uint32_t code) {
  for (const SystemText& entry : kTexts)
    if (entry.code == code) return std::string(entry.text);
  return {};
}

std::string hexCode(std::uint32_t code) {
  // Eight digits and the terminating NUL fit in 16 bytes; %08X pads with zeros, so 5 gives
  // "00000005" and 0x8010006B gives "8010006B".
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(code));
  return buffer;
}

// Plain reads and writes of the calling thread's own slot, so no thread sees another's value and
// no locking is involved.
std::uint32_t lastError() noexcept { return tLastError; }
void setLastError(std::uint32_t code) noexcept { tLastError = code; }

}  // namespace zuzudid::certstore
