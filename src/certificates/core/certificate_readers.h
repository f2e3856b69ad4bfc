#pragma once
// Readers of a certificate context: the values of TDadosCertificado as the clients expect them.
// Each gives "" (or 0) for a null context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "certificates/core/certificate_record.h"

namespace zuzudid::certificates {

// Upper-case hexadecimal, most significant byte first, a leading 00 byte kept.
std::string GetNumeroSerie(const CertContext& context);
// X.500 form, RDNs in encoded order ("C=BR, O=ICP-Brasil, ..., CN=NAME:CNPJ"), at most 1023
// UTF-16 units as the fixed conversion buffer gives it.
std::string GetSubjectName(const CertContext& context);
std::string GetIssuerName(const CertContext& context);
// End of validity as a local date-time.
TDateTime GetDataVencimento(const CertContext& context);
// CNPJ (other name 2.16.76.1.3.3) or else CPF (2.16.76.1.3.1, after the birth date) of the holder.
std::string GetDocumento(const CertContext& context);
// Base64 of the DER encoding.
std::string GetDERBase64(const CertContext& context);

// The extension with this identifier, if the certificate has it.
std::optional<certstore::Extension> GetCertExtension(const CertContext& context, std::string_view oid);
// The decoded entries of an alternative-name extension. Undecodable: ExceptionCertificadoZEQ.
std::vector<certstore::AltName> GetCertExtensionName(const certstore::Extension& extension, std::string_view oid);
// Encoded value (tag, length, content) of the first other name with exactly this identifier.
std::optional<certstore::Bytes> GetOtherNameValue(const std::vector<certstore::AltName>& names, std::string_view oid);
// The content of a short-form OCTET STRING or PrintableString; other bytes unchanged.
// Single-byte text (Windows-1252 bytes).
std::string GetConteudoDER(const certstore::Bytes& bytes);

// The document of an other-name CPF value (birth date, CPF, ...), as GetDocumento reads it:
// the CPF after a valid date whose year is after 1900, else one character further on.
// An invalid date there too: std::runtime_error "'<date>' is not a valid date".
std::string documentFromCpfValue(std::string_view contentAnsi);

// True when the private key lives behind a PKCS#11 module (an A3 key). No key, or a key that
// cannot be reached (token removed): ExceptionA3NaoPlugado.
bool IsHardwareKey(const CertContext& context);

// Unsigned decimal text of a code; 0 stands for the calling thread's last error.
std::string GetCodigoErro(std::uint32_t code);

// GetCodigoErro(code), CR and the system text of the code: how the certificate messages end.
std::string codeCrSystemText(std::uint32_t code);

}  // namespace zuzudid::certificates
