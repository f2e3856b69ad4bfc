#pragma once
// Windows error codes that this system produces, and the texts a Portuguese (Brazil) Windows
// gives for them. Callers compare codes and quote texts the way the Windows services did, so the
// codes keep their Windows values here.
#include <cstdint>
#include <string>

namespace zuzudid::certstore {

namespace winerr {
inline constexpr std::uint32_t kSuccess = 0;                             // ERROR_SUCCESS
inline constexpr std::uint32_t kFileNotFound = 2;                        // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kPathNotFound = 3;                        // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kAccessDenied = 5;                        // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kInvalidHandle = 6;                       // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kNotEnoughMemory = 8;                     // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t kInvalidData = 13;                        // ERROR_INVALID_DATA
inline constexpr std::uint32_t kInvalidPassword = 86;                    // ERROR_INVALID_PASSWORD
inline constexpr std::uint32_t kInvalidParameter = 87;                   // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kBusy = 170;                              // ERROR_BUSY
inline constexpr std::uint32_t kFileTooLarge = 223;                      // ERROR_FILE_TOO_LARGE
inline constexpr std::uint32_t kMoreData = 234;                          // ERROR_MORE_DATA
inline constexpr std::uint32_t kNoToken = 1008;                          // ERROR_NO_TOKEN
inline constexpr std::uint32_t kNteBadUid = 0x80090001;                  // NTE_BAD_UID
inline constexpr std::uint32_t kNteBadKey = 0x80090003;                  // NTE_BAD_KEY
inline constexpr std::uint32_t kNteBadData = 0x80090005;                 // NTE_BAD_DATA
inline constexpr std::uint32_t kNteBadAlgId = 0x80090008;                // NTE_BAD_ALGID
inline constexpr std::uint32_t kNteBadFlags = 0x80090009;                // NTE_BAD_FLAGS
inline constexpr std::uint32_t kNteBadType = 0x8009000A;                 // NTE_BAD_TYPE
inline constexpr std::uint32_t kNteNoKey = 0x8009000D;                   // NTE_NO_KEY
inline constexpr std::uint32_t kNteBadKeyset = 0x80090016;               // NTE_BAD_KEYSET
inline constexpr std::uint32_t kNteFail = 0x80090020;                    // NTE_FAIL (token gone, device error)
inline constexpr std::uint32_t kNteNotSupported = 0x80090029;            // NTE_NOT_SUPPORTED
inline constexpr std::uint32_t kCryptNotFound = 0x80092004;              // CRYPT_E_NOT_FOUND
inline constexpr std::uint32_t kCryptExists = 0x80092005;                // CRYPT_E_EXISTS
inline constexpr std::uint32_t kCryptAsn1Eod = 0x80093102;               // CRYPT_E_ASN1_EOD
inline constexpr std::uint32_t kCryptAsn1BadTag = 0x8009310B;            // CRYPT_E_ASN1_BADTAG
inline constexpr std::uint32_t kCertExpired = 0x800B0101;                // CERT_E_EXPIRED (outside its validity period)
inline constexpr std::uint32_t kScardNoSmartcard = 0x8010000C;           // SCARD_E_NO_SMARTCARD
inline constexpr std::uint32_t kScardRemovedCard = 0x80100069;           // SCARD_W_REMOVED_CARD
inline constexpr std::uint32_t kScardWrongChv = 0x8010006B;              // SCARD_W_WRONG_CHV (wrong PIN)
inline constexpr std::uint32_t kScardChvBlocked = 0x8010006C;            // SCARD_W_CHV_BLOCKED (PIN blocked)
inline constexpr std::uint32_t kScardCardNotAuthenticated = 0x8010006F;  // SCARD_W_CARD_NOT_AUTHENTICATED
}  // namespace winerr

// The system text for a code, as FormatMessage gives it on a pt-BR Windows, with the trailing
// blanks, line breaks and full stops removed (the form every caller quotes). Every code above
// has a text; an unknown code gives "" (as FormatMessage does when it has no text).
std::string systemErrorText(std::uint32_t code);

// "0x8010006B"-style upper-case, eight hexadecimal digits without prefix ("8010006B").
std::string hexCode(std::uint32_t code);

// The calling thread's last error, the stand-in for GetLastError: every store-layer function
// that fails sets it before it throws or returns its failure; nothing resets it on success.
std::uint32_t lastError() noexcept;
void setLastError(std::uint32_t code) noexcept;

}  // namespace zuzudid::certstore
